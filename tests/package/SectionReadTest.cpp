// Reading the packages again at transfer time: only data that still match
// what the start-up check found go out.

#include "Common/Package/PackageCheck.h"

#include "Fixtures.h"
#include "PackageBuilder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qvl::package;
using qvl::package::test::PackageDir;
using qvl::package::test::PackageFileCases;

namespace
{
// Builds a package, checks it once, then reads sections back using the sizes and CRCs that check
// returned. Between check and read the damage cases alter the file, and the read must fail, empty
// the output buffer and name the cause. Offsets come from the remembered sizes and not from the
// file, so a package that is sound in itself but differs from the checked one is refused too. The
// display package is read whole, without remembered values.
const auto* const expectedName = reinterpret_cast<const uint8_t*> (productName);

struct Checked
{
    // Kept so that a damage case can rebuild the same package with one thing changed.
    ControllerRecipe recipe;
    ControllerCheck check;
    // The sizes the check reported, as the plain array that sectionDataOffset and readSectionData
    // take.
    uint32_t sizes[sectionCount] {};
};

// Writes a sound package with sections of varied sizes (section 3 empty,
// section 5 not marked Y) and checks it as the updater does at start-up.
Checked writeAndCheck (const juce::File& file)
{
    Checked c;
    // Sizes run from 500 for section 0 to 3610 for section 10, and each section has its own seed,
    // so reading the wrong section cannot give the right data.
    for (size_t i = 0; i < sectionCount; ++i)
        c.recipe.sections[i].data = generatedData (i == 3 ? 0 : 500 + i * 311, static_cast<uint32_t> (i + 20));
    c.recipe.sections[5].writeFlag = 'N';
    PackageDir::write (file, buildControllerPackage (c.recipe));
    c.check = checkControllerPackage (file, expectedName);
    for (size_t i = 0; i < sectionCount; ++i)
        c.sizes[i] = c.check.sections[i].size;
    return c;
}

TEST (SectionData, OffsetsFollowTheSizes)
{
    const uint32_t sizes[sectionCount] = { 10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7 };
    EXPECT_EQ (sectionDataOffset (sizes, 0), 72);
    EXPECT_EQ (sectionDataOffset (sizes, 1), 72 + 10 + 38);
    // Section 0's data start at 72, and every earlier section adds its size and 38 more, even when
    // it is empty: this comes to 201.
    EXPECT_EQ (sectionDataOffset (sizes, 3), 72 + 10 + 38 + 0 + 38 + 5 + 38);
    const uint32_t huge[sectionCount] = { 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ (sectionDataOffset (huge, 2), 72 + 2 * (int64_t { 0xFFFFFFFF } + 38)); // no 32-bit wrap
}

TEST (SectionData, EverySectionOfASoundPackageReadsBack)
{
    PackageDir dir;
    const auto file = dir.file ("QVL-KWT_UP.upd");
    const auto c = writeAndCheck (file);
    ASSERT_GT (c.check.result, 0);
    for (int i = 0; i < sectionCount; ++i)
    {
        // Starts with stale bytes to show that a read replaces the content instead of appending;
        // for the empty section 3 the vector must end up empty.
        std::vector<uint8_t> data { 1, 2, 3 };
        EXPECT_EQ (readSectionData (file, c.sizes, i, c.check.sections[static_cast<size_t> (i)].crc, data),
                   PackageRead::ok)
            << i;
        EXPECT_EQ (data, c.recipe.sections[static_cast<size_t> (i)].data) << i;
    }
}

// What may have happened to the package between the start-up check and the
// transfer. Every case must fail the section and hand out no data.
struct DamageCase
{
    const char* name;
    // Gets the checked state as well as the file, because most cases need the sizes to aim at a
    // byte or the recipe to rebuild the package.
    std::function<void (const juce::File&, const Checked&)> damage;
    int section;
    const char* cause; // what the failure's words must say
};

const DamageCase damageCases[] = {
    { "removed", [] (const juce::File& f, const Checked&) { f.deleteFile(); }, 0, "the file is missing" },
    { "replaced by a directory",
      [] (const juce::File& f, const Checked&) {
          f.deleteFile();
          f.createDirectory();
      },
      0, "it is a folder" },
    { "one data byte changed",
      [] (const juce::File& f, const Checked& c) {
          const auto at = static_cast<size_t> (sectionDataOffset (c.sizes, 4) + 17);
          auto bytes = buildControllerPackage (c.recipe);
          // One bit flips and the length stays the same, so only the CRC of the data can reveal
          // it.
          bytes[at] ^= 0x01;
          PackageDir::write (f, bytes);
      },
      4, "the file has changed" },
    { "cut inside the section",
      [] (const juce::File& f, const Checked& c) { PackageDir::truncateTo (f, sectionDataOffset (c.sizes, 7) + 100); },
      7, "too short for the section's data" },
    { "cut just before the section's last byte",
      [] (const juce::File& f, const Checked& c) {
          // The boundary case: one byte less than needed must already count as too short.
          PackageDir::truncateTo (f, sectionDataOffset (c.sizes, 10) + c.sizes[10] - 1);
      },
      10, "too short for the section's data" },
    { "cut before the section", [] (const juce::File& f, const Checked&) { PackageDir::truncateTo (f, 40); }, 2, "too short for the section's data" },
    { "an earlier section grew, moving this one",
      [] (const juce::File& f, const Checked& c) {
          auto recipe = c.recipe;
          // The new file is a sound package, but section 2 now begins one byte later. Reading at
          // the remembered offset takes in one byte too early and misses the last one, so the
          // remembered CRC no longer fits.
          recipe.sections[1].data.push_back (0x42);
          PackageDir::write (f, buildControllerPackage (recipe));
      },
      2, "the file has changed" },
};

using SectionDamage = PackageFileCases<DamageCase>;

TEST_P (SectionDamage, SectionIsRefused)
{
    const auto& d = GetParam();
    const auto c = writeAndCheck (controllerFile);
    ASSERT_GT (c.check.result, 0);
    d.damage (controllerFile, c);

    // Filled beforehand, so the check for an empty vector proves that a failed read clears it.
    std::vector<uint8_t> data { 1, 2, 3 };
    std::string why;
    EXPECT_EQ (readSectionData (controllerFile, c.sizes, d.section, c.check.sections[static_cast<size_t> (d.section)].crc, data,
                                &why),
               PackageRead::failed);
    EXPECT_TRUE (data.empty());
    EXPECT_NE (why.find (d.cause), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P (Cases, SectionDamage, testing::ValuesIn (damageCases), qvl::test::caseName);

TEST (SectionData, IndexOutsideTheTableFails)
{
    PackageDir dir;
    const auto file = dir.file ("QVL-KWT_UP.upd");
    const auto c = writeAndCheck (file);
    std::vector<uint8_t> data;
    // The package is sound, so only the index can cause the refusal: valid ones run from 0 to
    // sectionCount - 1.
    EXPECT_EQ (readSectionData (file, c.sizes, -1, 0, data), PackageRead::failed);
    EXPECT_EQ (readSectionData (file, c.sizes, sectionCount, 0, data), PackageRead::failed);
    EXPECT_EQ (readSectionData (juce::File(), c.sizes, 0, c.check.sections[0].crc, data), PackageRead::failed);
}

TEST (DisplayPackageRead, WholeFileWhenStillSound)
{
    PackageDir dir;
    const auto file = dir.file ("QVLKWT.UPD");
    DisplayRecipe recipe;
    recipe.image = generatedData (3000, 3);
    const auto bytes = buildDisplayPackage (recipe);
    PackageDir::write (file, bytes);

    std::vector<uint8_t> data;
    EXPECT_EQ (readDisplayPackage (file, data), PackageRead::ok);
    EXPECT_EQ (data, bytes);

    // Changes one bit in place and keeps the length. The vector still holds the good bytes from
    // the first read, which the failed read must remove.
    PackageDir::writeAt (file, 10, { static_cast<uint8_t> (bytes[10] ^ 1) });
    EXPECT_EQ (readDisplayPackage (file, data), PackageRead::failed);
    EXPECT_TRUE (data.empty());

    file.deleteFile();
    EXPECT_EQ (readDisplayPackage (file, data), PackageRead::failed);
}
} // namespace
