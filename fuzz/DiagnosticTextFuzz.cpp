// A diagnostic line's text from any bytes, as a display unit may send them:
// nothing a terminal would act on is left, and what is left is well-formed
// UTF-8.

#include "FuzzSupport.h"

#include "Base/Diagnostics.h"
#include "Base/Utf8.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string message (reinterpret_cast<const char*> (data), size);
    const std::string shown = qvl::diagnosticText (message);
    QVL_FUZZ_EXPECT (qvl::text::isWellFormedUtf8 (shown));
    for (size_t i = 0; i < shown.size(); ++i)
    {
        const auto c = static_cast<unsigned char> (shown[i]);
        QVL_FUZZ_EXPECT (c >= 0x20 && c != 0x7F);
        // C1 controls in UTF-8: U+0080 to U+009F.
        if (c == 0xC2 && i + 1 < shown.size())
            QVL_FUZZ_EXPECT (static_cast<unsigned char> (shown[i + 1]) >= 0xA0);
    }
    // At most 2 KiB and the piece that crossed it (a C1 control in UTF-8,
    // escaped, is the longest), then "...": one line stays within what a
    // pipe takes whole.
    QVL_FUZZ_EXPECT (shown.size() <= 2048 + 8 + 3);
    // Printable ASCII is kept as it is.
    bool plain = size <= 2048;
    for (size_t i = 0; i < size && plain; ++i)
        plain = data[i] >= 0x20 && data[i] < 0x7F;
    if (plain)
        QVL_FUZZ_EXPECT (shown == message);
    return 0;
}
