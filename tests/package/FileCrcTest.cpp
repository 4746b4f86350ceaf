/*
 * Checks crc32OfFile against common_crc32 run over the same bytes in memory, for several file
 * lengths and thread counts. makeFile produces both sides of the comparison: it writes the file
 * and returns the contents it must have, so the two have to be filled alike. A second test asks
 * for more bytes than exist, or names no regular file, and expects failure with the output value
 * untouched.
 */
#include "Common/Package/Crc.h"
#include "Common/Package/FileCrc.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qvl::package;
using qvl::package::test::PackageDir;

namespace
{
constexpr int64_t MiB = 1 << 20;

// A sparse file of the given length with distinct bytes around every place
// where the file may be cut into pieces, so that a piece read from the wrong
// offset, or joined in the wrong order, changes the sum.
std::vector<uint8_t> makeFile (const juce::File& file, int64_t length)
{
    PackageDir::truncateTo (file, length);
    // Zero-filled, as the holes of the sparse file read back, so only the written blocks need
    // copying.
    std::vector<uint8_t> whole (static_cast<size_t> (length));
    uint32_t x = 0x9E3779B9u;
    // x runs on from block to block, so the blocks differ. For 16 MiB they start at 0, 4190211,
    // 8380422, 12570633 and 16760844; a length of 0 writes none.
    for (int64_t at = 0; at < length; at += 4 * MiB - 4093)
    {
        std::vector<uint8_t> bytes (static_cast<size_t> (std::min<int64_t> (8192, length - at)));
        for (auto& b : bytes)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t> (x);
        }
        PackageDir::writeAt (file, at, bytes);
        std::copy (bytes.begin(), bytes.end(), whole.begin() + at);
    }
    return whole;
}
} // namespace

TEST (FileCrc, EqualsTheCrcOfTheBytesForEveryLengthAndThreadCount)
{
    const PackageDir dir;
    // The two largest lengths are not multiples of 2, 3, 4 or 7, so several threads cannot share
    // them evenly.
    const int64_t lengths[] = { 0, 1, 16 * MiB - 1, 16 * MiB, 33 * MiB + 7, 70 * MiB + 3 };
    for (const auto length : lengths)
    {
        const auto file = dir.file ("image.bin");
        const auto bytes = makeFile (file, length);
        const auto expected = common_crc32 (bytes.data(), bytes.size());
        for (const int threads : { 1, 2, 3, 4, 7 })
        {
            uint32_t crc = 0;
            ASSERT_TRUE (crc32OfFile (file, static_cast<uint64_t> (length), crc, threads)) << length << " " << threads;
            EXPECT_EQ (crc, expected) << length << " bytes, " << threads << " threads";
        }
        // Only the bytes asked for count: the trailer after the image does not.
        if (length > 5)
        {
            // For lengths 0 and 1 the subtraction would go negative and turn into a huge unsigned
            // count, hence the guard.
            uint32_t crc = 0;
            ASSERT_TRUE (crc32OfFile (file, static_cast<uint64_t> (length - 5), crc, 4));
            EXPECT_EQ (crc, common_crc32 (bytes.data(), bytes.size() - 5)) << length;
        }
        file.deleteFile();
    }
}

TEST (FileCrc, FailsWithoutTheBytesAskedFor)
{
    const PackageDir dir;
    const auto file = dir.file ("short.bin");
    makeFile (file, 40 * MiB);
    struct Case
    {
        const char* name;
        juce::File file;
        uint64_t count;
    };
    const Case cases[] = {
        { "one byte past the end", file, 40 * MiB + 1 },
        { "twice the file", file, 80 * MiB },
        { "a missing file", dir.file ("missing.bin"), 1 },
        { "a folder", dir.file ("."), 1 },
    };
    for (const auto& c : cases)
        for (const int threads : { 1, 4 })
        {
            uint32_t crc = 0x12345678u;
            EXPECT_FALSE (crc32OfFile (c.file, c.count, crc, threads)) << c.name << ", " << threads << " threads";
            EXPECT_EQ (crc, 0x12345678u) << c.name;
        }
}
