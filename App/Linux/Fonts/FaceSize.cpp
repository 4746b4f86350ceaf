#include "Linux/Fonts/FaceSize.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qvl::platform
{
float designLineHeight (const juce::String& family)
{
    // Ascender plus descender over the em, as the toolkit reads them on the
    // system these faces come with: Arial 1854 + 434 of 2048, Helvetica Neue
    // 952 + 213 of 1000; the Han, kana and Hangul faces fill about one em.
    constexpr float hanKanaHangul = 1.0f;
    struct Entry
    {
        const char* family;
        float lineHeight;
    };
    static constexpr Entry entries[] = {
        { "Arial", 2288.0f / 2048.0f },
        { "sans-serif", 2288.0f / 2048.0f },
        { "Helvetica Neue", 1.165f },
        { "Helvetica", 1.165f },
        { "Heiti SC", hanKanaHangul },
        { "Heiti TC", hanKanaHangul },
        { "AppleGothic Regular", hanKanaHangul },
        { "AppleGothic", hanKanaHangul },
        { "Hiragino Maru Gothic Pro W4", hanKanaHangul },
    };
    for (const auto& entry : entries)
        if (family.equalsIgnoreCase (entry.family))
            return entry.lineHeight;
    return 0.0f;
}

LineMetrics drawnLineMetrics (FT_Face face, float lineHeight)
{
    LineMetrics own { (long) face->ascender, (long) face->descender };
    if (lineHeight <= 0.0f || own.height() <= 0 || face->units_per_EM == 0)
        return own;

    const double scale = (double) lineHeight * (double) face->units_per_EM / (double) own.height();
    LineMetrics drawn;
    drawn.ascender = std::lround ((double) own.ascender * scale);
    drawn.descender = drawn.ascender - std::lround ((double) lineHeight * (double) face->units_per_EM);
    return drawn;
}

namespace
{
// Big-endian fields of the file, bounds checked by the caller.
std::uint32_t read32 (const juce::MemoryBlock& data, size_t at)
{
    const auto* p = static_cast<const std::uint8_t*> (data.getData()) + at;
    return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
}

std::uint16_t read16 (const juce::MemoryBlock& data, size_t at)
{
    const auto* p = static_cast<const std::uint8_t*> (data.getData()) + at;
    return (std::uint16_t) ((p[0] << 8) | p[1]);
}

void write16 (juce::MemoryBlock& data, size_t at, long value)
{
    auto* p = static_cast<std::uint8_t*> (data.getData()) + at;
    const auto v = (std::uint16_t) (std::int16_t) value;
    p[0] = (std::uint8_t) (v >> 8);
    p[1] = (std::uint8_t) v;
}

constexpr std::uint32_t tag (const char (&t)[5])
{
    return ((std::uint32_t) (std::uint8_t) t[0] << 24) | ((std::uint32_t) (std::uint8_t) t[1] << 16)
           | ((std::uint32_t) (std::uint8_t) t[2] << 8) | (std::uint32_t) (std::uint8_t) t[3];
}

// The offset of the table directory of face `index`; false when there is
// none.
bool faceDirectory (const juce::MemoryBlock& data, int index, size_t& directory)
{
    if (data.getSize() < 12 || index < 0)
        return false;
    if (read32 (data, 0) == tag ("ttcf"))
    {
        const auto faces = read32 (data, 8);
        if ((std::uint32_t) index >= faces || 12 + 4 * ((size_t) index + 1) > data.getSize())
            return false;
        directory = read32 (data, 12 + 4 * (size_t) index);
    }
    else
    {
        if (index != 0)
            return false;
        directory = 0;
    }
    return directory + 12 <= data.getSize();
}

// Where a table of the face lies; false when it has none of at least
// `needed` bytes inside the data.
bool findTable (const juce::MemoryBlock& data, size_t directory, std::uint32_t wanted, size_t needed, size_t& offset)
{
    const size_t tables = read16 (data, directory + 4);
    if (directory + 12 + 16 * tables > data.getSize())
        return false;
    for (size_t i = 0; i < tables; ++i)
    {
        const size_t record = directory + 12 + 16 * i;
        if (read32 (data, record) != wanted)
            continue;
        offset = read32 (data, record + 8);
        const size_t length = read32 (data, record + 12);
        return length >= needed && offset + needed <= data.getSize();
    }
    return false;
}

bool fitsInt16 (long v)
{
    return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max();
}
} // namespace

bool writeLineMetrics (juce::MemoryBlock& fontFile, int index, LineMetrics metrics)
{
    size_t directory = 0, hhea = 0, os2 = 0;
    if (! faceDirectory (fontFile, index, directory) || ! findTable (fontFile, directory, tag ("hhea"), 8, hhea))
        return false;
    if (! fitsInt16 (metrics.ascender) || ! fitsInt16 (metrics.descender) || metrics.height() <= 0)
        return false;

    // hhea: ascender at 4, descender at 6; OS/2: sTypoAscender at 68,
    // sTypoDescender at 70 (FreeType takes these when the face asks for them).
    write16 (fontFile, hhea + 4, metrics.ascender);
    write16 (fontFile, hhea + 6, metrics.descender);
    if (findTable (fontFile, directory, tag ("OS/2"), 72, os2))
    {
        write16 (fontFile, os2 + 68, metrics.ascender);
        write16 (fontFile, os2 + 70, metrics.descender);
    }
    return true;
}

bool makeFirstFace (juce::MemoryBlock& fontFile, int index)
{
    size_t directory = 0;
    if (! faceDirectory (fontFile, index, directory))
        return false;
    if (index == 0)
        return true;
    auto* p = static_cast<std::uint8_t*> (fontFile.getData()) + 12;
    p[0] = (std::uint8_t) (directory >> 24);
    p[1] = (std::uint8_t) (directory >> 16);
    p[2] = (std::uint8_t) (directory >> 8);
    p[3] = (std::uint8_t) directory;
    return true;
}
} // namespace qvl::platform
