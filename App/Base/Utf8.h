#pragma once
// Well-formed UTF-8 from bytes of unknown origin.

#include <cstddef>
#include <string>

namespace qvl::text
{
// The bytes with every ill-formed UTF-8 piece replaced by U+FFFD, one for
// each maximal piece that cannot begin a well-formed sequence: truncated or
// overlong sequences, surrogates, values above U+10FFFF, stray continuation
// bytes. Well-formed input comes back unchanged. The toolkit's decoder takes
// such bytes at their word for a sequence's length and runs past its buffer,
// so text from outside goes through here first.
inline std::string wellFormedUtf8 (const char* text, size_t size)
{
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve (size);
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    size_t i = 0;
    while (i < size)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            out += static_cast<char> (lead);
            ++i;
            continue;
        }

        // The sequence's length and the allowed range of its second byte.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead == 0xE0)
            length = 3, low = 0xA0;
        else if (lead == 0xED)
            length = 3, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF)
            length = 3;
        else if (lead == 0xF0)
            length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3)
            length = 4;
        else if (lead == 0xF4)
            length = 4, high = 0x8F;

        size_t end = i + 1;
        while (length != 0 && end < size && end - i < length)
        {
            const unsigned char c = bytes[end];
            const bool second = end == i + 1;
            if (c < (second ? low : 0x80) || c > (second ? high : 0xBF))
                break;
            ++end;
        }
        if (length != 0 && end - i == length)
            out.append (text + i, length);
        else
            out += replacement;
        i = end;
    }
    return out;
}

inline bool isWellFormedUtf8 (const std::string& bytes)
{
    return wellFormedUtf8 (bytes.data(), bytes.size()) == bytes;
}
} // namespace qvl::text
