#include "Linux/Loader/Bitmap.h"

#include <cstring>
#include <vector>

bool IsLittleEndian()
{
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy (&first, &one, 1);
    return first == 1;
}

void ByteShift (uint8_t* bytes, int count)
{
    for (int i = 0; i < count / 2; ++i)
        std::swap (bytes[i], bytes[count - 1 - i]);
}

uint16_t LittleEndian16 (uint16_t value)
{
    if (! IsLittleEndian())
        ByteShift (reinterpret_cast<uint8_t*> (&value), 2);
    return value;
}

uint32_t LittleEndian32 (uint32_t value)
{
    if (! IsLittleEndian())
        ByteShift (reinterpret_cast<uint8_t*> (&value), 4);
    return value;
}

namespace qvl
{
namespace
{
constexpr int fileHeaderSize = 14;
constexpr int infoHeaderSize = 40;
constexpr int pixelOffset = fileHeaderSize + infoHeaderSize;
// Far beyond any picture of this program; keeps the size arithmetic small.
constexpr int64_t maxSide = 16384;

template <typename T>
T readAt (const std::vector<uint8_t>& buffer, size_t offset)
{
    T value;
    std::memcpy (&value, buffer.data() + offset, sizeof (T));
    return value;
}
} // namespace

juce::Image decodeBitmap (const char* data, int length)
{
    if (data == nullptr || length < pixelOffset)
        return {};

    std::vector<uint8_t> buffer (data, data + length);
    if (buffer[0] != 0x42 || buffer[1] != 0x4D)
        return {};

    const int bits = LittleEndian16 (readAt<uint16_t> (buffer, 28));
    if (bits != 24 && bits != 32)
        return {};

    // Signed per the file format: a negative height (top-down rows) is not
    // handled by this reader and is rejected like a zero size.
    const auto width = (int32_t) LittleEndian32 (readAt<uint32_t> (buffer, 18));
    const auto height = (int32_t) LittleEndian32 (readAt<uint32_t> (buffer, 22));
    if (width <= 0 || height <= 0 || width > maxSide || height > maxSide)
        return {};

    const int bytesPerPixel = bits / 8;
    const int64_t stride = (((int64_t) width * bytesPerPixel) + 3) / 4 * 4;
    if (pixelOffset + stride * height > length)
        return {};

    juce::Image image (bits == 24 ? juce::Image::RGB : juce::Image::ARGB, width, height, true);
    {
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int i = 0; i < height; ++i)
        {
            auto* row = buffer.data() + pixelOffset + stride * i;
            const int y = height - 1 - i; // rows are stored bottom first
            for (int x = 0; x < width; ++x)
            {
                auto* px = row + x * bytesPerPixel;
                // The file stores blue first: reversed, a pixel reads R G B,
                // or A R G B with alpha.
                ByteShift (px, bytesPerPixel);
                const auto colour = bits == 24 ? juce::Colour (px[0], px[1], px[2])
                                               : juce::Colour (px[1], px[2], px[3], px[0]);
                pixels.setPixelColour (x, y, colour);
            }
        }
    }
    return image;
}
} // namespace qvl
