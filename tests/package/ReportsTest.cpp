// The bytes of the controller transfer's output reports and how the
// controller's answers are judged.

#include "Common/Package/Reports.h"

#include "Common/Package/Crc.h"
#include "Fixtures.h"
#include "PackageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace qvl::package;
using qvl::package::test::PackageDir;

namespace
{
// Pins the layout of each 1024-byte report and the codes accepted at each step. The start report
// tests fill the four parallel arrays, by hand or through storeSections from a checked package,
// and compare the bytes built from them. The other reports take a section index from 0 and carry
// it as a number from 1. Buffers are filled with 0xAA before building, so a byte the builder
// leaves untouched shows up as a wrong value.
struct Table
{
    uint16_t codes[sectionCount] {};
    uint8_t writes[sectionCount] {};
    uint32_t sizes[sectionCount] {};
    uint16_t crcs[sectionCount] {};
};

// Looks at bytes from up to but not including to, so 131 and 1024 cover the rest of a report after
// the last entry.
bool allBytesAre (const Report& r, size_t from, size_t to, uint8_t value)
{
    return std::all_of (r.begin() + static_cast<std::ptrdiff_t> (from), r.begin() + static_cast<std::ptrdiff_t> (to),
                        [value] (uint8_t b) { return b == value; });
}

TEST (StartReport, HeaderVersionNibblesAndTotalSize)
{
    struct Case
    {
        int version;
        int totalSize;
        // The low three hex digits of the version, highest first, one per byte: 999 is 0x3E7 and
        // gives 3, E, 7. Higher digits are dropped.
        uint8_t nibbles[3];
        // The total size as four bytes, lowest first: 454 is 0x1C6 and gives C6 01 00 00.
        uint8_t size[4];
    };
    const Case cases[] = {
        { 102, 0x00012345, { 0, 6, 6 }, { 0x45, 0x23, 0x01, 0x00 } }, // 102 = 0x066
        { 0xABC, 1, { 0xA, 0xB, 0xC }, { 1, 0, 0, 0 } },
        { 0x1234, 0x7FFFFFFF, { 2, 3, 4 }, { 0xFF, 0xFF, 0xFF, 0x7F } }, // only the low three groups
        { 999, 454, { 3, 0xE, 7 }, { 0xC6, 0x01, 0, 0 } },
    };
    const Table t;
    for (const auto& c : cases)
    {
        Report r;
        r.fill (0xAA);
        buildStartReport (r, c.version, c.totalSize, t.codes, t.writes, t.sizes, t.crcs);
        EXPECT_EQ (r[0], 0xF0);
        EXPECT_EQ (r[1], 0);
        EXPECT_EQ (r[2], c.nibbles[0]) << c.version;
        EXPECT_EQ (r[3], c.nibbles[1]) << c.version;
        EXPECT_EQ (r[4], c.nibbles[2]) << c.version;
        EXPECT_EQ (r[5], 0);
        EXPECT_TRUE (std::equal (r.begin() + 6, r.begin() + 10, c.size)) << c.totalSize;
        // The table starts at byte 10 and takes 11 entries of 11 bytes, so it ends at 130 and
        // zeros must follow from 131.
        EXPECT_TRUE (allBytesAre (r, 131, 1024, 0));
    }
}

TEST (StartReport, ElevenUcomInfoEntries)
{
    Table t;
    for (size_t i = 0; i < sectionCount; ++i)
    {
        t.codes[i] = static_cast<uint16_t> (0x1000 + i);
        // Sections 0, 3, 6 and 9 are left out of writing; the others get bit 7 set in the first
        // byte of their entry.
        t.writes[i] = i % 3 == 0 ? 0 : 1;
        t.sizes[i] = static_cast<uint32_t> (i * 1000);
        t.crcs[i] = static_cast<uint16_t> (0xC000 + i);
    }
    // Section 4 gets values whose digits and bytes differ from one another, so a swapped nibble or
    // byte order cannot pass unnoticed. The top bit of the size is set as well, which would expose
    // a signed conversion.
    t.codes[4] = 0x0A1F;
    t.sizes[4] = 0x89ABCDEFu;
    t.crcs[4] = 0xBEEF;

    Report r;
    buildStartReport (r, 102, 55000, t.codes, t.writes, t.sizes, t.crcs);

    // Section 4 (number 5), to be written, spelt out byte by byte.
    const uint8_t entry4[11] = { 0x85, 0x0, 0xA, 0x1, 0xF, 0xEF, 0xCD, 0xAB, 0x89, 0xEF, 0xBE };
    // An entry holds the number with the write bit, four code nibbles with the highest first, then
    // the size in four bytes and the CRC in two, both lowest byte first. Entry 4 starts at 10 + 44
    // = 54.
    EXPECT_TRUE (std::equal (entry4, entry4 + 11, r.begin() + 10 + 4 * 11));
    // Section 0 (number 1), not to be written.
    const uint8_t entry0[11] = { 0x01, 0x1, 0x0, 0x0, 0x0, 0, 0, 0, 0, 0x00, 0xC0 };
    EXPECT_TRUE (std::equal (entry0, entry0 + 11, r.begin() + 10));
    // Section 10 (number 11), the last entry, ends at byte 130.
    const uint8_t entry10[11] = { 0x8B, 0x1, 0x0, 0x0, 0xA, 0x10, 0x27, 0, 0, 0x0A, 0xC0 };
    EXPECT_TRUE (std::equal (entry10, entry10 + 11, r.begin() + 10 + 10 * 11));
    for (size_t i = 0; i < sectionCount; ++i)
        EXPECT_EQ (r[10 + i * 11] & 0x7F, i + 1);
    EXPECT_EQ (r[131], 0);
}

// From a checked package to the start report, as the updater does it.
TEST (StartReport, FromACheckedPackage)
{
    PackageDir dir;
    const auto file = dir.file ("QVL-KWT_UP.upd");
    ControllerRecipe recipe;
    for (size_t i = 0; i < sectionCount; ++i)
        recipe.sections[i].data = generatedData (100 + i, static_cast<uint32_t> (i));
    recipe.sections[2].writeFlag = 'N';
    recipe.sections[3].data.clear(); // an empty section marked Y
    recipe.sections[3].code = "1003";
    // Mixed upper and lower case, so the check has to read hex digits of either case.
    recipe.sections[6].code = "0a1F";
    PackageDir::write (file, buildControllerPackage (recipe));
    const auto check = checkControllerPackage (file, reinterpret_cast<const uint8_t*> (productName));
    ASSERT_GT (check.result, 0);

    Table t;
    storeSections (check, t.codes, t.writes, t.sizes, t.crcs);
    Report r;
    buildStartReport (r, check.version, check.result, t.codes, t.writes, t.sizes, t.crcs);

    // Two bytes are enough for a result below 65536; the sections here hold only 1052 bytes of
    // data together.
    EXPECT_EQ (r[6] | (r[7] << 8), check.result);
    EXPECT_EQ (r[10 + 2 * 11], 3); // not to be written: bit 7 clear
    // The first byte is 0x80 + 4: being empty does not clear the write bit of a section marked Y.
    const uint8_t empty[11] = { 0x84, 0x1, 0x0, 0x0, 0x3, 0, 0, 0, 0, 0, 0 }; // CRC of nothing is 0
    EXPECT_TRUE (std::equal (empty, empty + 11, r.begin() + 10 + 3 * 11));
    EXPECT_EQ (r[10 + 6 * 11 + 2], 0xA);
    // Computed afresh from the recipe's data, so this follows the CRC all the way from the package
    // through the check into bytes 118 and 119.
    const auto crc = calcCRC (recipe.sections[9].data.data(), recipe.sections[9].data.size());
    EXPECT_EQ (r[10 + 9 * 11 + 9] | (r[10 + 9 * 11 + 10] << 8), crc);
}

// A report carries 1022 data bytes, and a started chunk counts as a whole one. The largest size
// guards against overflow: adding 1021 before dividing would wrap in 32 bits and give 0 instead of
// 4202513.
TEST (DataReports, ChunkCounts)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        { 0, 0 }, { 1, 1 }, { 1021, 1 }, { 1022, 1 }, { 1023, 2 }, { 2044, 2 }, { 2045, 3 }, { 0xFFFFFFFFu, 4202513 },
    };
    for (const auto& [size, count] : cases)
        EXPECT_EQ (chunkCount (size), count) << size;
}

// Every report must be fully rewritten: the transfer keeps one buffer.
Report dirtyReport()
{
    Report r;
    r.fill (0xAA);
    return r;
}

TEST (DataReports, SectionOf2044BytesGoesOutInTwoFullReports)
{
    const auto data = generatedData (2044, 9);
    ASSERT_EQ (chunkCount (2044), 2u);
    for (uint32_t k = 0; k < 2; ++k)
    {
        auto r = dirtyReport();
        buildSectionDataReport (r, 6, data, k);
        EXPECT_EQ (r[0], 0xF3);
        EXPECT_EQ (r[1], 7);
        // Chunk k starts at k * 1022 and fills the report to its end, so an exact multiple leaves
        // no padding and needs no extra report.
        EXPECT_TRUE (std::equal (r.begin() + 2, r.end(), data.begin() + k * 1022)) << k;
    }
}

TEST (DataReports, SectionOf2045BytesEndsWithOneByteAndPadding)
{
    const auto data = generatedData (2045, 10);
    ASSERT_EQ (chunkCount (2045), 3u);
    auto r = dirtyReport();
    buildSectionDataReport (r, 0, data, 1);
    EXPECT_TRUE (std::equal (r.begin() + 2, r.end(), data.begin() + 1022));
    // Built over the previous full chunk without refilling, as in a transfer with one buffer: old
    // data left after the single last byte would be seen here.
    buildSectionDataReport (r, 0, data, 2);
    EXPECT_EQ (r[0], 0xF3);
    EXPECT_EQ (r[1], 1);
    EXPECT_EQ (r[2], data[2044]);
    EXPECT_TRUE (allBytesAre (r, 3, 1024, 0xFF)); // 1021 bytes of padding
}

TEST (DataReports, ShortSectionIsPadded)
{
    const auto data = generatedData (5, 11);
    auto r = dirtyReport();
    buildSectionDataReport (r, 10, data, 0);
    EXPECT_EQ (r[1], 11);
    EXPECT_TRUE (std::equal (data.begin(), data.end(), r.begin() + 2));
    // Five data bytes take positions 2 to 6. Data reports are padded with 0xFF, while the other
    // kinds are filled up with zeros.
    EXPECT_TRUE (allBytesAre (r, 7, 1024, 0xFF));
}

TEST (OtherReports, SectionStartAndPoll)
{
    auto r = dirtyReport();
    buildSectionStartReport (r, 3); // also what an empty section marked Y gets, and no data report
    EXPECT_EQ (r[0], 0xF1);
    EXPECT_EQ (r[1], 4);
    EXPECT_TRUE (allBytesAre (r, 2, 1024, 0));

    r = dirtyReport();
    buildPollReport (r);
    EXPECT_EQ (r[0], 0xF2);
    EXPECT_TRUE (allBytesAre (r, 1, 1024, 0));
}

TEST (Answers, EachStepAcceptsOnlyItsCodes)
{
    // Holds the codes that some step accepts, and also 0x00 and 0xFF, which every step must
    // refuse.
    const uint8_t codes[] = { 0x00, 0xF7, 0xF8, 0xF9, 0xFB, 0xFC, 0xFE, 0xFF };
    for (const auto code : codes)
    {
        SCOPED_TRACE (int (code));
        EXPECT_EQ (isStartAccepted (code), code == 0xF8);
        EXPECT_EQ (isSectionStartAccepted (code), code == 0xF9);
        EXPECT_EQ (isDataAnswerAccepted (code, false), code == 0xF9);
        // With true the accepted set changes completely: 0xFE and 0xFB pass, and 0xF9, right for
        // false, is refused.
        EXPECT_EQ (isDataAnswerAccepted (code, true), code == 0xFE || code == 0xFB);
        const auto poll = classifyPollAnswer (code);
        EXPECT_EQ (poll, code == 0xFC ? PollAnswer::done : code == 0xF7 ? PollAnswer::busy : PollAnswer::bad);
    }
}

TEST (Answers, PercentageByteToProgress)
{
    // Above 100 the bar stays full.
    const struct
    {
        uint8_t percent;
        double progress;
    } cases[] = { { 0, 0.0 }, { 50, 0.5 }, { 100, 1.0 }, { 101, 1.0 }, { 255, 1.0 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (progressOfPercent (c.percent), c.progress) << int (c.percent);
}
} // namespace
