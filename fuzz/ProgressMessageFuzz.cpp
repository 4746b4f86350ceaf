// The classifier of the display unit's messages on any bytes, as the
// progress listener hands them over: at most its buffer's size, with the
// count it received, zero bytes included, and a terminator after them.

#include "FuzzSupport.h"

#include "Common/Network/displaymsg.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The listener's buffer holds 256 bytes and a terminator.
    constexpr size_t bufferSize = 256;
    const size_t n = std::min (size, bufferSize);
    std::vector<char> message (data, data + n);
    message.push_back ('\0');
    const std::vector<char> before = message;

    int percent = -12345;
    const auto kind = classify_display_message (message.data(), n, &percent);
    if (kind == display_message::progress)
        QVL_FUZZ_EXPECT (percent >= 0 && percent <= 100);
    else
        QVL_FUZZ_EXPECT (percent == -12345);
    // The classifier reads the message only.
    QVL_FUZZ_EXPECT (message == before);
    // The message ends at its first zero byte; without its keyword there it
    // is neither kind of report.
    const char* text = message.data();
    const bool progressKeyword = std::strstr (text, "progress ") != nullptr || std::strstr (text, "prgress ") != nullptr;
    if (! progressKeyword)
        QVL_FUZZ_EXPECT (kind != display_message::progress && kind != display_message::bad_progress);
    if (std::strstr (text, "error ") == nullptr)
        QVL_FUZZ_EXPECT (kind != display_message::error);
    return 0;
}
