#include "Linux/Loader/ImageDecode.h"

#include "Linux/Loader/Bitmap.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace qvl
{
namespace
{
constexpr unsigned char pngSignature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
// Far beyond any picture of this program.
constexpr png_uint_32 maxSide = 4096;
// libpng's own suggested limit for one chunk's buffer.
constexpr png_alloc_size_t maxChunkAllocation = 8 * 1024 * 1024;

struct MemoryReader
{
    const png_byte* data;
    size_t size;
    size_t at = 0;
};

// Every chunk's length field stays inside the data: libpng takes the field's
// word for the size of the buffer it allocates.
bool chunksFit (const png_byte* data, size_t size)
{
    size_t at = sizeof (pngSignature);
    while (at + 12 <= size)
    {
        const size_t length = (size_t) data[at] << 24 | (size_t) data[at + 1] << 16 | (size_t) data[at + 2] << 8 | data[at + 3];
        if (length > size - at - 12)
            return false;
        if (std::memcmp (data + at + 4, "IEND", 4) == 0)
            return true;
        at += 12 + length;
    }
    return false;
}

void readFromMemory (png_structp png, png_bytep out, png_size_t count)
{
    auto* reader = static_cast<MemoryReader*> (png_get_io_ptr (png));
    if (count > reader->size - reader->at)
        png_error (png, "PNG data ends early");
    std::memcpy (out, reader->data + reader->at, count);
    reader->at += count;
}

// The calls the toolkit's reader makes, in its order and with its
// transformations; libpng's errors jump back here and give false.
bool readHeader (png_structp png, png_infop info, png_uint_32& width, png_uint_32& height)
{
    if (setjmp (png_jmpbuf (png)) != 0)
        return false;
    png_read_info (png, info);
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR (png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    if (bitDepth == 16)
        png_set_strip_16 (png);
    if (colourType == PNG_COLOR_TYPE_PALETTE || bitDepth < 8)
        png_set_expand (png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb (png);
    return true;
}

bool readRows (png_structp png, png_infop info, png_bytepp rows)
{
    if (setjmp (png_jmpbuf (png)) != 0)
        return false;
    if (png_get_valid (png, info, PNG_INFO_tRNS) != 0)
        png_set_expand (png);
    png_set_add_alpha (png, 0xff, PNG_FILLER_AFTER);
    png_read_image (png, rows);
    png_read_end (png, info);
    return true;
}
} // namespace

bool isSoundPng (const char* data, int length)
{
    if (data == nullptr || length < static_cast<int> (sizeof (pngSignature))
        || std::memcmp (data, pngSignature, sizeof (pngSignature)) != 0
        || ! chunksFit (reinterpret_cast<const png_byte*> (data), static_cast<size_t> (length)))
        return false;

    png_structp png = png_create_read_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct (png);
    if (info == nullptr)
    {
        png_destroy_read_struct (&png, nullptr, nullptr);
        return false;
    }

    // No chunk of a picture this size needs more: a damaged length field
    // must not make libpng ask for gigabytes.
    png_set_chunk_malloc_max (png, maxChunkAllocation);
    MemoryReader reader { reinterpret_cast<const png_byte*> (data), static_cast<size_t> (length) };
    png_set_read_fn (png, &reader, readFromMemory);

    bool sound = false;
    png_uint_32 width = 0, height = 0;
    if (readHeader (png, info, width, height) && width > 0 && height > 0 && width <= maxSide && height <= maxSide)
    {
        // Four bytes a pixel, as the toolkit reads it.
        const size_t stride = static_cast<size_t> (width) * 4;
        std::vector<png_byte> pixels (stride * height);
        std::vector<png_bytep> rows (height);
        for (size_t y = 0; y < height; ++y)
            rows[y] = pixels.data() + stride * y;
        sound = readRows (png, info, rows.data());
    }
    png_destroy_read_struct (&png, &info, nullptr);
    return sound;
}

juce::Image decodeImage (const char* data, int length)
{
    if (data == nullptr || length <= 0)
        return {};

    // Only the toolkit's PNG reader is used, and only on sound data: its
    // other readers (GIF, JPEG) misbehave on damaged data, and the program
    // ships no picture of theirs.
    if (isSoundPng (data, length))
    {
        juce::MemoryInputStream in (data, static_cast<size_t> (length), false);
        return juce::PNGImageFormat().decodeImage (in);
    }
    return decodeBitmap (data, length);
}
} // namespace qvl
