// The simulated bus's text messages on any bytes. A message that parses is
// written out again in its plain form, which must parse to the same values.

#include "FuzzSupport.h"

#include "Linux/HidUtil/SimBusMessage.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace
{
std::string format (const qvl::hid::SimBusMessage& m)
{
    using Kind = qvl::hid::SimBusMessage::Kind;
    char text[128];
    switch (m.kind)
    {
        case Kind::attach:
            std::snprintf (text, sizeof (text), "attach id=%u vendor=0x%04x product=0x%04x version=0x%04x",
                           static_cast<unsigned> (m.id), m.vendorId, m.productId, m.version);
            return text;
        case Kind::remove:
            std::snprintf (text, sizeof (text), "remove id=%u", static_cast<unsigned> (m.id));
            return text;
        case Kind::sync:
            break;
    }
    return "sync";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using qvl::hid::parseSimBusMessage;
    // A view on exactly the input: nothing past its end may be read.
    const auto parsed = parseSimBusMessage (std::string_view (reinterpret_cast<const char*> (data), size));
    if (! parsed)
        return 0;
    const auto again = parseSimBusMessage (format (*parsed));
    QVL_FUZZ_EXPECT (again.has_value());
    QVL_FUZZ_EXPECT (again->kind == parsed->kind && again->id == parsed->id && again->vendorId == parsed->vendorId
                     && again->productId == parsed->productId && again->version == parsed->version);
    return 0;
}
