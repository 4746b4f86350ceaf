// The classifier of the display unit's messages on any bytes, as the
// listener hands them over: zero-terminated, at most its buffer's size.

#include "FuzzSupport.h"

#include "Common/MainComponent.h"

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
    const bool progress = NetListen::isProgressMessage (message.data(), percent);
    if (progress)
        QVL_FUZZ_EXPECT (percent >= 0 && percent <= 100);
    const bool error = NetListen::isErrorMessage (message.data());
    // Neither reader changes the message.
    QVL_FUZZ_EXPECT (message == before);
    // Without its keyword a message is neither.
    const char* text = message.data();
    if (std::strstr (text, "progress ") == nullptr && std::strstr (text, "prgress ") == nullptr)
        QVL_FUZZ_EXPECT (! progress);
    if (std::strstr (text, "error ") == nullptr)
        QVL_FUZZ_EXPECT (! error);
    return 0;
}
