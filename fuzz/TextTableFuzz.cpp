// The text-table reader on any bytes: all three sections it reads.

#include "FuzzSupport.h"

#include "Linux/Loader/Loader.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto* loader = TxtLoader::getInstance();
    // The reader takes the address of the data's pointer and length, as the
    // compiled-in tables give them. No trailing terminator: the reader must
    // keep to the length.
    std::vector<char> copy (data, data + size);
    const char* pointer = copy.data();
    const int length = static_cast<int> (size);

    for (const auto section : { FLG_FONT_MAC, FLG_LANG, FLG_STR })
    {
        std::vector<juce::String> entries (TXT_MAX);
        loader->Load (&pointer, &length, section, entries.data(), TXT_MAX);
        for (const auto& entry : entries)
            // An entry comes from one line of at most the buffer's size; each
            // byte of it gives at most three (an ill-formed one becomes U+FFFD).
            QVL_FUZZ_EXPECT (entry.toUTF8().sizeInBytes() <= 3 * static_cast<size_t> (TxtLoader::lineBufferSize));
    }
    return 0;
}
