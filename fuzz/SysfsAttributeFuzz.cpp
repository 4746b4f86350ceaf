// The sysfs readers' text parsers on any bytes: a uevent file, its HID_ID
// value (bus, vendor, product) and a hexadecimal attribute such as idVendor
// or bcdDevice.

#include "FuzzSupport.h"

#include "Linux/HidUtil/SysfsIdentity.h"

#include <cctype>
#include <string>
#include <string_view>

namespace
{
bool isHexText (std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (! std::isxdigit (static_cast<unsigned char> (c)))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace qvl::hid;
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    const auto values = parseUevent (text);
    for (const auto& [key, value] : values)
    {
        QVL_FUZZ_EXPECT (! key.empty() && key.find ('\n') == std::string::npos && key.find ('=') == std::string::npos);
        QVL_FUZZ_EXPECT (value.find ('\n') == std::string::npos);
    }
    if (const auto hidId = values.find ("HID_ID"); hidId != values.end())
    {
        (void) parseHidId (hidId->second);
        (void) parseHidBus (hidId->second);
    }

    // The whole input as one value, as a file holding only it gives it. A
    // bus is only taken from a text whose IDs read too.
    const auto ids = parseHidId (text);
    if (parseHidBus (text))
        QVL_FUZZ_EXPECT (ids.has_value());

    if (const auto attribute = parseHexAttribute (text))
    {
        // Only hexadecimal digits (four at most), with spaces or line ends around.
        std::string_view digits = text;
        while (! digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
            digits.remove_suffix (1);
        while (! digits.empty() && digits.front() == ' ')
            digits.remove_prefix (1);
        QVL_FUZZ_EXPECT (digits.size() <= 4 && isHexText (digits));
        QVL_FUZZ_EXPECT (std::stoul (std::string (digits), nullptr, 16) == *attribute);
    }
    return 0;
}
