// The image loader: the embedded warning image and the bitmap reader.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Linux/Loader/Bitmap.h"
#include "Linux/Loader/Loader.h"

TEST (ImageLoader, WarningImageDecodesWithTransparentCorners)
{
    auto* image = ImageLoader::getInstance()->getImage (IMAGE_WARNING);
    ASSERT_NE (image, nullptr);
    EXPECT_EQ (image->getWidth(), 56);
    EXPECT_EQ (image->getHeight(), 55);
    EXPECT_TRUE (image->hasAlphaChannel());
    for (auto [x, y] : { std::pair { 0, 0 }, { 55, 0 }, { 0, 54 }, { 55, 54 } })
        EXPECT_EQ (image->getPixelAt (x, y).getAlpha(), 0) << x << "," << y;
    // The body of the sign is opaque yellow.
    const auto body = image->getPixelAt (20, 42);
    EXPECT_EQ (body.getAlpha(), 255);
    EXPECT_GT (body.getRed(), 200);
    EXPECT_GT (body.getGreen(), 180);
    EXPECT_LT (body.getBlue(), 100);
    EXPECT_EQ (ImageLoader::getInstance()->getImage (1), nullptr);
    ImageLoader::releaseInstance();
}

namespace
{
// A bottom-up BMP of w x h pixels; pixel (x, y) of the picture gets
// colour (x * 40, y * 40, 7), opaque, but for a half-transparent pixel
// (0, 0) in the 32-bit form.
std::vector<char> makeBitmap (int w, int h, int bits)
{
    const int bpp = bits / 8;
    const int stride = (w * bpp + 3) / 4 * 4;
    std::vector<char> b (54 + stride * h, 0);
    auto put32 = [&] (int at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = (char) (v >> (8 * i)); };
    b[0] = 'B';
    b[1] = 'M';
    put32 (2, (uint32_t) b.size());
    put32 (10, 54);
    put32 (14, 40);
    put32 (18, (uint32_t) w);
    put32 (22, (uint32_t) h);
    b[26] = 1;
    b[28] = (char) bits;
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x)
        {
            const int y = h - 1 - row;
            char* px = &b[54 + row * stride + x * bpp];
            px[0] = 7;
            px[1] = (char) (y * 40);
            px[2] = (char) (x * 40);
            if (bpp == 4)
                px[3] = (char) (x == 0 && y == 0 ? 128 : 255);
        }
    return b;
}
} // namespace

TEST (Bitmap, DecodesBottomUpRowsInTheirColours)
{
    for (int bits : { 24, 32 })
    {
        const auto b = makeBitmap (3, 2, bits);
        const auto image = qvl::decodeBitmap (b.data(), (int) b.size());
        ASSERT_TRUE (image.isValid()) << bits;
        EXPECT_EQ (image.getWidth(), 3);
        EXPECT_EQ (image.getHeight(), 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                if (bits == 32 && x == 0 && y == 0)
                {
                    EXPECT_EQ (c.getAlpha(), 128);
                    continue;
                }
                EXPECT_EQ (c.getRed(), x * 40);
                EXPECT_EQ (c.getGreen(), y * 40);
                EXPECT_EQ (c.getBlue(), 7);
                EXPECT_EQ (c.getAlpha(), 255);
            }
    }
}

TEST (Bitmap, RejectsWhatItCannotRead)
{
    auto good = makeBitmap (3, 2, 24);
    auto withBits = [&] (int bits) { auto b = good; b[28] = (char) bits; return b; };
    // The good one with a little-endian 32-bit header field at offset at changed.
    auto with32 = [&] (int at, uint32_t v) { auto b = good; for (int i = 0; i < 4; ++i) b[at + i] = (char) (v >> (8 * i)); return b; };
    auto withWidth = [&] (uint32_t w) { return with32 (18, w); };
    auto withHeight = [&] (uint32_t h) { return with32 (22, h); };
    auto notBm = good;
    notBm[0] = 'X';
    auto truncated = good;
    truncated.resize (truncated.size() - 1);
    const std::vector<std::vector<char>> bad = {
        notBm, withBits (8), withBits (16), withHeight (0), withHeight (0xFFFFFFFE), withHeight (100000), truncated,
        std::vector<char> (good.begin(), good.begin() + 40),
        // Sizes whose low 16 bits are those of the good one: the fields are read whole.
        withWidth (0x10003), withHeight (0x10002),
    };
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE (qvl::decodeBitmap (bad[i].data(), (int) bad[i].size()).isValid()) << "case " << i;
}

#include "Binary.h"

TEST (WarningImage, FileHasTheExpectedChunks)
{
    const auto* p = reinterpret_cast<const uint8_t*> (warning_png_pointer);
    const size_t size = (size_t) warning_png_length;
    ASSERT_GT (size, 8u);
    ASSERT_EQ (std::memcmp (p, "\x89PNG\r\n\x1a\n", 8), 0);
    auto be32 = [] (const uint8_t* b) { return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | b[3]; };

    std::vector<std::string> chunks;
    for (size_t at = 8; at + 12 <= size;)
    {
        const uint32_t length = be32 (p + at);
        const std::string type (reinterpret_cast<const char*> (p + at + 4), 4);
        ASSERT_LE (at + 12 + length, size) << type;
        const uint8_t* body = p + at + 8;
        if (type == "IHDR")
        {
            EXPECT_EQ (be32 (body), 56u);
            EXPECT_EQ (be32 (body + 4), 55u);
            EXPECT_EQ (body[8], 8);  // bits per channel
            EXPECT_EQ (body[9], 6);  // RGBA
            EXPECT_EQ (body[12], 0); // not interlaced
        }
        if (type == "pHYs")
        {
            EXPECT_EQ (be32 (body), 2834u);
            EXPECT_EQ (be32 (body + 4), 2834u);
            EXPECT_EQ (body[8], 1); // per metre
        }
        chunks.push_back (type);
        at += 12 + length;
    }
    const std::vector<std::string> expected = { "IHDR", "sBIT", "pHYs", "tEXt", "tEXt", "IDAT", "IEND" };
    EXPECT_EQ (chunks, expected);
}

#include "Linux/Loader/ImageDecode.h"

// A damaged PNG is no picture. The toolkit's PNG reader cannot survive
// libpng's errors (it crashed on each of these), so such data never reaches
// it; nor does anything reach the toolkit's other readers.
TEST (ImageDecode, DamagedPngIsRejectedWithoutReachingTheToolkitReader)
{
    const std::vector<char> good (warning_png_pointer, warning_png_pointer + warning_png_length);
    ASSERT_TRUE (qvl::isSoundPng (good.data(), (int) good.size()));
    const auto decoded = qvl::decodeImage (good.data(), (int) good.size());
    ASSERT_TRUE (decoded.isValid());
    EXPECT_EQ (decoded.getWidth(), 56);
    EXPECT_EQ (decoded.getHeight(), 55);

    auto flipped = [&] (size_t at) { auto b = good; b[at] = (char) (b[at] ^ 0x5a); return b; };
    auto cut = [&] (size_t keep) { return std::vector<char> (good.begin(), good.begin() + (std::ptrdiff_t) keep); };
    const struct
    {
        const char* what;
        std::vector<char> bytes;
    } cases[] = {
        { "image data changed (chunk CRC no longer matches)", flipped (good.size() - 40) },
        { "header changed", flipped (20) },
        { "cut inside the image data", cut (good.size() - 158) },
        { "cut before the image data", cut (60) },
        { "signature only", cut (8) },
        // libpng would have allocated the gigabyte this length field names.
        { "a chunk longer than the data", [&] { auto b = good; b[33] = 0x40; return b; }() },
        { "signature damaged after its first four bytes", flipped (6) },
        // The toolkit's GIF reader shifted past an int's width on this one.
        { "a GIF header in front", [&] { auto b = good; b.insert (b.begin(), { 'G', 'I', 'F', '8', '9', 'a' }); return b; }() },
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE (qvl::isSoundPng (c.bytes.data(), (int) c.bytes.size())) << c.what;
        EXPECT_FALSE (qvl::decodeImage (c.bytes.data(), (int) c.bytes.size()).isValid()) << c.what;
    }
}
