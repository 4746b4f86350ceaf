#include "Common/Package/Crc.h"

#include "Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

using namespace qvl::package;
using qvl::package::test::bytesOf;

TEST (Crc16, KnownVectors)
{
    struct Case
    {
        std::string data;
        uint16_t crc;
    };
    const Case cases[] = {
        { "", 0x0000 },
        { "A", 0x58E5 },
        { "123456789", 0x31C3 },
        { std::string (1, '\0'), 0x0000 },
        { std::string ("\xFF\xFF", 2), 0x1D0F },
    };
    for (const auto& c : cases)
    {
        const auto data = bytesOf (c.data);
        EXPECT_EQ (calcCRC (data.data(), data.size()), c.crc) << '"' << c.data << '"';
    }
}

TEST (Crc16, StreamedInPiecesEqualsWhole)
{
    const auto data = bytesOf ("The quick brown fox jumps over the lazy dog");
    for (size_t split = 0; split <= data.size(); split += 7)
    {
        Crc16 crc;
        crc.update (data.data(), split);
        crc.update (data.data() + split, data.size() - split);
        EXPECT_EQ (crc.finish(), calcCRC (data.data(), data.size())) << split;
    }
}

// The checksum as it is defined: a 24-bit register, each byte placed in its
// low 8 bits and shifted out at the top one bit at a time (XOR-ed with
// 0x1102100 whenever bit 24 becomes set), then 16 empty shifts; the result
// is bits 8 to 23.
namespace
{
uint16_t registerCrc16 (const uint8_t* data, size_t length)
{
    uint32_t reg = 0;
    const auto shift = [&reg] {
        reg <<= 1;
        if (reg & 0x1000000)
            reg ^= 0x1102100;
    };
    for (size_t i = 0; i < length; ++i)
    {
        reg |= data[i];
        for (int bit = 0; bit < 8; ++bit)
            shift();
    }
    for (int bit = 0; bit < 16; ++bit)
        shift();
    return static_cast<uint16_t> ((reg >> 8) & 0xFFFF);
}
} // namespace

// Several bytes go through the tables per step, the rest one by one: every
// length around the step sizes, at every alignment, in one piece and split,
// must give what the register gives.
TEST (Crc16, EqualsTheBitRegisterAtEveryLengthAlignmentAndSplit)
{
    std::vector<uint8_t> data (4096 + 64);
    uint32_t x = 0x2545F491u;
    for (auto& b : data)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t> (x >> 24);
    }
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length : { 0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100, 1021, 1022, 4096 })
        {
            const auto* p = data.data() + offset;
            const auto expected = registerCrc16 (p, length);
            ASSERT_EQ (calcCRC (p, length), expected) << "offset " << offset << " length " << length;
            for (size_t split : { size_t (1), size_t (3), size_t (16), length / 2 })
            {
                if (split > length)
                    continue;
                Crc16 crc;
                crc.update (p, split);
                crc.update (p + split, length - split);
                ASSERT_EQ (crc.finish(), expected) << "offset " << offset << " length " << length << " split " << split;
            }
        }
    // All ones and all zeros, long enough for many table steps.
    for (uint8_t fill : { uint8_t { 0x00 }, uint8_t { 0xFF } })
    {
        const std::vector<uint8_t> same (1000, fill);
        EXPECT_EQ (calcCRC (same.data(), same.size()), registerCrc16 (same.data(), same.size())) << int (fill);
    }
}

TEST (Crc32, KnownVectors)
{
    struct Case
    {
        std::string data;
        uint32_t crc;
    };
    const Case cases[] = {
        { "", 0x00000000u },
        { "a", 0xE8B7BE43u },
        { "123456789", 0xCBF43926u },
        { "The quick brown fox jumps over the lazy dog", 0x414FA339u },
    };
    for (const auto& c : cases)
    {
        const auto data = bytesOf (c.data);
        EXPECT_EQ (common_crc32 (data.data(), data.size()), c.crc) << '"' << c.data << '"';
    }
}

// The checksum is meant to be the one whose table has entry n = n shifted
// right 8 times, XOR-ed with 0xEDB88320 whenever a 1 bit falls out. zlib's
// own table must be exactly that one for its crc32 to stand in.
TEST (Crc32, ZlibTableIsTheReflectedPolynomialTable)
{
    const auto* table = get_crc_table();
    for (uint32_t n = 0; n < 256; ++n)
    {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        ASSERT_EQ (table[n], c) << n;
    }
}

TEST (Crc32, RunningValueCarriesAcrossBlocks)
{
    const auto data = bytesOf ("123456789");
    const auto first = update_crc (0xFFFFFFFFu, data.data(), 4);
    EXPECT_EQ (~update_crc (first, data.data() + 4, data.size() - 4), 0xCBF43926u);
    // With nothing to add, the running value is unchanged.
    EXPECT_EQ (update_crc (0x12345678u, data.data(), 0), 0x12345678u);
}

TEST (ConvertAsciiToHex, DigitsLettersAndOthers)
{
    struct Case
    {
        uint8_t ch;
        uint8_t value;
    };
    const Case cases[] = {
        { '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'f', 15 }, { 'A', 10 }, { 'F', 15 },
        { 'g', 0 }, { 'Z', 0 }, { ' ', 0 }, { '\0', 0 }, { '-', 0 }, { 0xC1, 0 }, { 0xFF, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ConvertAsciiToHex (c.ch), c.value) << int (c.ch);
}
