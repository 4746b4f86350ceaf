// The start-up checks of both packages: one table of cases each, through the
// functions the updater's checkUPD calls, with fixtures written to disk.

#include "Common/Package/PackageCheck.h"

#include "Common/Package/Crc.h"
#include "Common/Package/FileCrc.h"
#include "Common/Package/PackageLocation.h"
#include "Fixtures.h"
#include "PackageBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <numeric>
#include <utility>

using namespace qvl::package;
using qvl::package::test::bytesOf;
using qvl::package::test::PackageDir;
using qvl::package::test::PackageFileCases;
using qvl::test::caseName;

namespace
{
const auto* const expectedName = reinterpret_cast<const uint8_t*> (productName);
// Shifted as a 64-bit value because 2^31 is one more than the largest int, the type in which the
// tables hold the results.
constexpr int64_t twoGiB = int64_t { 1 } << 31;

// A sound controller package with sections of 0, 1, 2, ... 10 times 37 bytes
// (section 0 empty), and the sum of those sizes.
ControllerRecipe soundController()
{
    ControllerRecipe recipe;
    for (size_t i = 0; i < recipe.sections.size(); ++i)
    {
        // The % 10 keeps the code at four digits: section 10 gets "1000", the same as section 0.
        // Tests repeat this generatedData call to get the expected bytes again, so its arguments
        // must stay the same in both places.
        recipe.sections[i].code = "100" + std::to_string (i % 10);
        recipe.sections[i].data = generatedData (i * 37, static_cast<uint32_t> (i));
    }
    return recipe;
}

// 37 * 55 = 2035 bytes of data. The whole package is 2489 bytes long: a 36-byte file header,
// eleven times 38 bytes of section header and CRC, and the data.
constexpr int soundTotal = 37 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10);

using Maker = std::function<void (const juce::File&)>;
using Damage = std::function<void (std::vector<uint8_t>&)>;

// Writes a package built from the sound recipe, changed before it is built
// and damaged after.
template <typename Recipe>
Maker packageMaker (Recipe (*sound)(), std::vector<uint8_t> (*build) (const Recipe&),
                    std::function<void (Recipe&)> change, Damage damage)
{
    // Everything is captured by value, since the Maker is stored in a case table and called after
    // packageMaker has returned. Each call starts from a fresh recipe, so changes do not add up.
    return [=] (const juce::File& file) {
        auto recipe = sound();
        if (change)
            change (recipe);
        auto bytes = build (recipe);
        // Damage comes after the build, so the stored CRCs still belong to the intact data.
        // Flipping a bit at size() - 3 hits the last data byte of section 10, because just its two
        // CRC bytes follow.
        if (damage)
            damage (bytes);
        PackageDir::write (file, bytes);
    };
}

// Gives the generic lambdas of the tables a concrete std::function type; template deduction in
// packageMaker would fail on a bare lambda.
Maker controller (std::function<void (ControllerRecipe&)> change, Damage damage = {})
{
    return packageMaker (soundController, buildControllerPackage, std::move (change), std::move (damage));
}

// One row: how to make the file and what the check must report. The result is -1 for a missing
// file or a folder, 0 for a refused file, and otherwise the file length less 454 bytes of headers
// and CRCs. Trailing bytes therefore count: with ten of them, 2499 - 454 = 2045.
struct ControllerCase
{
    const char* name;
    Maker make; // empty: the file does not exist
    int result;
    // Three characters, each less '0', weighted 100, 10 and 1: "1a2" gives 100 + 49 * 10 + 2 =
    // 592. It is -1 if the 36-byte file header is incomplete or the file is too large.
    int version;
    // A section is reached once its header is complete and names the product, even if its data
    // then fail: a bad CRC in section 4 gives 5, a wrong name in section 2 gives 2.
    int sectionsReached;
    std::function<void (const ControllerCheck&)> more = {};
};

const ControllerCase controllerCases[] = {
    { "missing file", {}, -1, -1, 0 },
    { "directory", [] (const juce::File& f) { f.createDirectory(); }, -1, -1, 0 },
    { "sound package returns the sum of the sizes", controller ({}), soundTotal, 102, 11,
      [] (const ControllerCheck& c) {
          for (size_t i = 0; i < sectionCount; ++i)
          {
              const auto data = generatedData (i * 37, static_cast<uint32_t> (i));
              EXPECT_EQ (c.sections[i].size, i * 37);
              EXPECT_EQ (c.sections[i].code, 0x1000 + i % 10);
              EXPECT_EQ (c.sections[i].write, 1);
              EXPECT_TRUE (c.sections[i].crcComputed);
              EXPECT_EQ (c.sections[i].crc, calcCRC (data.data(), data.size()));
          }
      } },
    { "ten bytes after the last section count", controller ([] (auto& s) { s.trailing.assign (10, 0xAB); }),
      soundTotal + 10, 102, 11 },
    { "empty file", [] (const juce::File& f) { PackageDir::write (f, {}); }, 0, -1, 0 },
    { "shorter than the file header", controller ({}, [] (auto& b) { b.resize (35); }), 0, -1, 0 },
    { "header only: version is kept", controller ({}, [] (auto& b) { b.resize (36); }), 0, 102, 0 },
    { "header and part of a section header", controller ({}, [] (auto& b) { b.resize (36 + 35); }), 0, 102, 0 },
    { "version digits are not tested for being digits",
      controller ([] (auto& s) { s.versionDigits = "1a2"; }), soundTotal, 100 + ('a' - '0') * 10 + 2, 11 },
    { "stored CRC differs in section 4", controller ([] (auto& s) { s.sections[4].storedCrc = 0x1234; }), 0, 102, 5,
      [] (const ControllerCheck& c) {
          const auto data = generatedData (4 * 37, 4);
          EXPECT_TRUE (c.sections[4].crcComputed);
          EXPECT_EQ (c.sections[4].crc, calcCRC (data.data(), data.size())); // the computed one
      } },
    { "one data byte changed in section 10", controller ({}, [] (auto& b) { b[b.size() - 3] ^= 0x01; }), 0, 102, 11 },
    { "wrong product name in section 2", controller ([] (auto& s) { s.sections[2].name = "QVL-KWX"; }), 0, 102, 2 },
    { "product name in the wrong case", controller ([] (auto& s) { s.sections[0].name = "qvl-kwt"; }), 0, 102, 0 },
    { "a section not marked Y is verified and counted",
      controller ([] (auto& s) {
          s.sections[1].writeFlag = 'N';
          s.sections[2].writeFlag = 'y';
      }),
      soundTotal, 102, 11,
      [] (const ControllerCheck& c) {
          EXPECT_EQ (c.sections[1].write, 0);
          EXPECT_EQ (c.sections[2].write, 0);
          EXPECT_EQ (c.sections[3].write, 1);
          EXPECT_TRUE (c.sections[1].crcComputed);
      } },
    { "a section not marked Y with a bad CRC is still refused",
      controller ([] (auto& s) {
          s.sections[3].writeFlag = 'N';
          s.sections[3].storedCrc = 0;
      }),
      0, 102, 4 },
    { "section codes are hex digits, others count as 0",
      controller ([] (auto& s) {
          // Both letter cases are accepted, and a wrong character keeps its place as a zero digit:
          // "0g10" becomes 0x0010. The last code needs the explicit length 4, since a plain
          // literal would end at its first NUL.
          s.sections[0].code = "0a1F";
          s.sections[1].code = "0g10";
          s.sections[2].code = "FFFF";
          s.sections[3].code = std::string ("\0\0 -", 4);
      }),
      soundTotal, 102, 11,
      [] (const ControllerCheck& c) {
          EXPECT_EQ (c.sections[0].code, 0x0A1F);
          EXPECT_EQ (c.sections[1].code, 0x0010);
          EXPECT_EQ (c.sections[2].code, 0xFFFF);
          EXPECT_EQ (c.sections[3].code, 0x0000);
      } },
    { "eleven empty sections give 0",
      controller ([] (auto& s) {
          // Leaves 454 bytes of headers and CRCs. All sections pass, yet the sum is 0, the same
          // number as a refusal; the test below therefore knows this row by its name, and renaming
          // it means changing both.
          for (auto& section : s.sections)
              section.data.clear();
      }),
      0, 102, 11 },
    { "cut inside the data of section 6", controller ({}, [] (auto& b) { b.resize (36 + 6 * 38 + 37 * 15 + 36 + 100); }),
      0, 102, 7, [] (const ControllerCheck& c) { EXPECT_FALSE (c.sections[6].crcComputed); } },
    { "last CRC byte missing", controller ({}, [] (auto& b) { b.pop_back(); }), 0, 102, 11,
      [] (const ControllerCheck& c) { EXPECT_FALSE (c.sections[10].crcComputed); } },
    { "only ten sections", controller ([] (auto& s) { s.sections.pop_back(); }), 0, 102, 10 },
    { "size field 0xFFFFFFFF in a small file", controller ([] (auto& s) { s.sections[0].storedSize = 0xFFFFFFFFu; }),
      0, 102, 1,
      [] (const ControllerCheck& c) {
          // The size is reported as stored although the data would run past the end of the file;
          // the section counts as reached, but its CRC is not computed.
          EXPECT_EQ (c.sections[0].size, 0xFFFFFFFFu);
          EXPECT_FALSE (c.sections[0].crcComputed);
      } },
    // 2^32 - 38 makes the next section start where this one did in 32-bit
    // arithmetic: the check must neither wrap nor loop.
    { "size field that wraps a 32-bit position", controller ([] (auto& s) { s.sections[3].storedSize = 0xFFFFFFDAu; }),
      0, 102, 4 },
    { "size field of 2^31", controller ([] (auto& s) { s.sections[5].storedSize = 0x80000000u; }), 0, 102, 6 },
    { "sound start, file of 2 GiB and more (sparse)",
      [] (const juce::File& f) {
          // The package is sound before it is lengthened and truncateTo keeps its bytes, so only
          // the size can cause the refusal. Less the 454 bytes of headers and CRCs, the length is
          // exactly 2^31, too much for a 32-bit int. Version -1 instead of 102 shows that the size
          // is judged first.
          controller ({}) (f);
          PackageDir::truncateTo (f, twoGiB + 454);
      },
      0, -1, 0 },
    { "file of exactly 2 GiB (sparse)",
      [] (const juce::File& f) {
          controller ({}) (f);
          PackageDir::truncateTo (f, twoGiB);
      },
      0, -1, 0 },
};

using ControllerPackageCheck = PackageFileCases<ControllerCase>;

TEST_P (ControllerPackageCheck, ResultVersionAndSections)
{
    const auto& c = GetParam();
    if (c.make)
        c.make (controllerFile);

    std::string why;
    const auto check = checkControllerPackage (controllerFile, expectedName, &why);
    EXPECT_EQ (check.result, c.result);
    EXPECT_EQ (check.version, c.version);
    EXPECT_EQ (check.sectionsReached, c.sectionsReached);
    if (c.more)
        c.more (check);
    // A cause for every check that stopped; a package that ran to its end
    // (also one whose sections hold no data) has none.
    const bool ranToTheEnd = c.result > 0 || std::string (c.name) == "eleven empty sections give 0";
    EXPECT_EQ (why.empty(), ranToTheEnd) << why;
    // The same result without asking for the cause.
    EXPECT_EQ (checkControllerPackage (controllerFile, expectedName).result, c.result);
}

INSTANTIATE_TEST_SUITE_P (Cases, ControllerPackageCheck, testing::ValuesIn (controllerCases), caseName);

// A sound display package with a 5000-byte image.
DisplayRecipe soundDisplay()
{
    DisplayRecipe recipe;
    recipe.image = generatedData (5000, 7);
    return recipe;
}

Maker display (std::function<void (DisplayRecipe&)> change, Damage damage = {})
{
    return packageMaker (soundDisplay, buildDisplayPackage, std::move (change), std::move (damage));
}

// Unlike the controller's, this result is 0 for a missing file or a folder too, and a sound
// package gives its whole length: 5000 image bytes + 16 trailer bytes = 5016.
struct DisplayCase
{
    const char* name;
    Maker make;
    int result;
    // Dots are skipped and the characters, less '0', are read as decimal digits: "01.02" gives
    // 102, "1.0a" gives 10 * 10 + 49 = 149. The character is signed, so byte 0xB0 gives -80 - 48 =
    // -128, and the package still counts as sound. A failed image CRC keeps the version; a wrong
    // model name leaves -1.
    int version;
};

const DisplayCase displayCases[] = {
    { "missing file", {}, 0, -1 },
    { "directory", [] (const juce::File& f) { f.createDirectory(); }, 0, -1 },
    { "sound package returns its length", display ({}), 5016, 102 },
    { "version 01.02", display ([] (auto& s) { s.version = "01.02"; }), 5016, 102 },
    { "version 1.2.3", display ([] (auto& s) { s.version = "1.2.3"; }), 5016, 123 },
    { "version characters are not tested for being digits", display ([] (auto& s) { s.version = "1.0a"; }), 5016,
      10 * 10 + ('a' - '0') },
    { "version byte above 0x7F counts as negative", display ([] (auto& s) { s.version = "\xB0"; }), 5016,
      static_cast<int8_t> (0xB0) - '0' },
    { "empty image", display ([] (auto& s) { s.image.clear(); }), 16, 102 },
    { "wrong CRC keeps the version", display ([] (auto& s) { s.storedCrc = 0xDEADBEEFu; }), 0, 102 },
    { "one image byte changed", display ({}, [] (auto& b) { b[100] ^= 0x80; }), 0, 102 },
    { "wrong model name", display ([] (auto& s) { s.model = "QVLKWU"; }), 0, -1 },
    { "fifteen bytes", [] (const juce::File& f) { PackageDir::write (f, bytesOf (std::string ("QVLKWT1.02\0\0\0\0\0", 15))); }, 0, -1 },
    { "empty file", [] (const juce::File& f) { PackageDir::write (f, {}); }, 0, -1 },
    { "file of 2 GiB and more with a trailer (sparse)",
      [] (const juce::File& f) {
          DisplayRecipe recipe;
          const auto trailer = buildDisplayPackage (recipe); // empty image: the trailer alone
          // The trailer ends exactly at the end of the file, where a sound one belongs, yet the
          // version must stay -1: the size is decided before the trailer counts.
          PackageDir::truncateTo (f, twoGiB + 16);
          PackageDir::writeAt (f, twoGiB, trailer);
      },
      0, -1 },
};

using DisplayPackageCheck = PackageFileCases<DisplayCase>;

TEST_P (DisplayPackageCheck, ResultAndVersion)
{
    const auto& c = GetParam();
    if (c.make)
        c.make (displayFile);

    std::string why;
    const auto check = checkDisplayPackage (displayFile, &why);
    EXPECT_EQ (check.result, c.result);
    EXPECT_EQ (check.version, c.version);
    EXPECT_EQ (why.empty(), c.result > 0) << why;
}

// The causes name what is wrong and where.
TEST (PackageCheckCause, NamesTheFault)
{
    PackageDir dir;
    const struct
    {
        const char* name;
        Maker make;
        bool controllerPackage;
        // Compared as a whole text. Sections are counted from 1 here: damage to sections[3] is
        // reported as section 4 of 11.
        const char* cause;
    } cases[] = {
        { "missing", {}, true, "the file is missing" },
        { "folder", [] (const juce::File& f) { f.createDirectory(); }, true, "it is a folder, not a file" },
        { "short", [] (const juce::File& f) { PackageDir::write (f, bytesOf ("QVL")); }, true,
          "the file is 3 bytes, shorter than its header" },
        { "crc", controller ([] (auto& r) { r.sections[3].storedCrc = 0x1234; }), true,
          "the data of section 4 of 11 do not match their CRC" },
        { "name", controller ([] (auto& r) { r.sections[1].name = "QVL-XYZ"; }), true,
          "the header of section 2 of 11 does not name this product" },
        { "display crc", display ([] (auto& s) { s.storedCrc = 0xDEADBEEFu; }), false, "its image does not match its CRC" },
        { "display model", display ([] (auto& s) { s.model = "QVLKWU"; }), false,
          "its trailer does not name this product's display" },
    };
    for (const auto& c : cases)
    {
        // The cases share one folder, so each gets a file name of its own; otherwise a file or
        // folder left by an earlier case would get in the way.
        const auto file = dir.file ((std::string ("p-") + c.name).c_str());
        if (c.make)
            c.make (file);
        std::string why;
        if (c.controllerPackage)
            checkControllerPackage (file, expectedName, &why);
        else
            checkDisplayPackage (file, &why);
        EXPECT_EQ (why, c.cause) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, DisplayPackageCheck, testing::ValuesIn (displayCases), caseName);

// A plain TEST has no access to the fixture's folder and paths, so it makes its own. The file is
// sound; only the null name makes the result 0, while the version from the file header is still
// reported.
TEST (ControllerPackageCheck, NullExpectedNameNeverMatches)
{
    PackageDir dir;
    const auto file = dir.file ("p.upd");
    controller ({}) (file);
    const auto check = checkControllerPackage (file, nullptr);
    EXPECT_EQ (check.result, 0);
    EXPECT_EQ (check.version, 102);
}

// The updater's fields keep their old values for the sections the check did
// not reach, and the CRC of a section whose data was not reached.
TEST (StoreSections, WritesOnlyWhatTheCheckReached)
{
    PackageDir dir;
    const auto file = dir.file ("p.upd");
    // Section 2 passes its header but its data run past the end, which gives all three states in
    // one check: 0 and 1 complete, 2 with its header only, 3 to 10 not reached.
    controller ([] (auto& s) { s.sections[2].storedSize = 0xFFFFFFFFu; }) (file);
    const auto check = checkControllerPackage (file, expectedName);
    ASSERT_EQ (check.sectionsReached, 3);

    uint16_t codes[sectionCount];
    uint8_t writes[sectionCount];
    uint32_t sizes[sectionCount];
    uint16_t crcs[sectionCount];
    // Codes in this package are 0x1000 to 0x1009 and flags 0 or 1, so 0xEEEE and 0xEE can only
    // mean an element left alone.
    std::fill (std::begin (codes), std::end (codes), uint16_t { 0xEEEE });
    std::fill (std::begin (writes), std::end (writes), uint8_t { 0xEE });
    std::fill (std::begin (sizes), std::end (sizes), 0xEEEEEEEEu);
    std::fill (std::begin (crcs), std::end (crcs), uint16_t { 0xEEEE });
    storeSections (check, codes, writes, sizes, crcs);

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (codes[i], check.sections[i].code);
        EXPECT_EQ (writes[i], check.sections[i].write);
        EXPECT_EQ (sizes[i], check.sections[i].size);
    }
    EXPECT_EQ (crcs[1], check.sections[1].crc);
    EXPECT_EQ (crcs[2], 0xEEEE); // its data lies past the end
    for (size_t i = 3; i < sectionCount; ++i)
    {
        EXPECT_EQ (codes[i], 0xEEEE);
        EXPECT_EQ (writes[i], 0xEE);
        EXPECT_EQ (sizes[i], 0xEEEEEEEEu);
        EXPECT_EQ (crcs[i], 0xEEEE);
    }
}

TEST (PackageSet, SoundOnlyWhenAllFourNumbersArePositive)
{
    struct Case
    {
        int rc, vc, rd, vd;
        int deviceType, version, totalSize;
    };
    // An accepted set takes its size from the first number and its version from the second; the
    // third and fourth only have to be positive. Otherwise the three fields are 0, -1 and 0.
    const Case cases[] = {
        { 5000, 102, 9000, 102, 1, 102, 5000 },
        { 5000, 102, 9000, 1, 1, 102, 5000 }, // the display version only has to be positive
        { -1, -1, 9000, 102, 0, -1, 0 },      // controller package missing
        { 0, 102, 9000, 102, 0, -1, 0 },      // controller package unsound
        { 5000, 0, 9000, 102, 0, -1, 0 },     // version 000
        { 5000, -5, 9000, 102, 0, -1, 0 },
        { 5000, 102, 0, 102, 0, -1, 0 },      // display package missing or unsound
        { 5000, 102, 9000, -1, 0, -1, 0 },
        { 5000, 102, 9000, 0, 0, -1, 0 },
    };
    for (const auto& c : cases)
    {
        const auto set = judgePackages (c.rc, c.vc, c.rd, c.vd);
        EXPECT_EQ (set.deviceType, c.deviceType) << c.rc << ' ' << c.vc << ' ' << c.rd << ' ' << c.vd;
        EXPECT_EQ (set.updateVersion, c.version);
        EXPECT_EQ (set.totalSize, c.totalSize);
    }
}

TEST (Version, ShownAsMajorDotMinor)
{
    const struct
    {
        int version, major, minor;
    } cases[] = { { 102, 1, 2 }, { 1000, 10, 0 }, { 99, 0, 99 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (versionMajor (c.version), c.major) << c.version;
        EXPECT_EQ (versionMinor (c.version), c.minor) << c.version;
    }
}

// QVL_BIN_DIR is fixed when the tests are built, so this fails if the binary is moved to another
// folder.
TEST (PackageLocation, BesideTheRunningExecutable)
{
    // The tests run from the build's bin directory, as the program does.
    EXPECT_EQ (executableDirectory(), juce::File (QVL_BIN_DIR));
    EXPECT_TRUE (executableFile().existsAsFile());
    EXPECT_EQ (packageFile ("QVL-KWT_UP.upd"), juce::File (QVL_BIN_DIR).getChildFile ("QVL-KWT_UP.upd"));
    // An empty name gives the empty File, not the directory itself.
    EXPECT_EQ (packageFile (""), juce::File());
}
} // namespace

// A package that is not a regular file is refused at once, by every reader,
// with what it is: a named pipe never keeps a check waiting for a writer.
// Each reader runs on a thread of its own, bounded: one that waits is let go
// by a writer of the test's own and fails the test.
TEST (PackageCheckCause, NotARegularFileIsRefusedAtOnce)
{
    PackageDir dir;
    const auto fifo = dir.file ("fifo.upd");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto socketFile = dir.file ("socket.upd");
    const int sock = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE (sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto socketPath = socketFile.getFullPathName().toStdString();
    ASSERT_LT (socketPath.size(), sizeof (address.sun_path));
    std::memcpy (address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ (::bind (sock, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);

    const struct
    {
        const char* name;
        juce::File file;
        const char* cause;
    } files[] = {
        { "named pipe", fifo, "it is a named pipe (FIFO), not a file" },
        { "socket", socketFile, "it is a socket, not a file" },
        { "device", juce::File ("/dev/null"), "it is a device, not a file" },
    };
    using Reader = std::function<std::string (const juce::File&)>;
    const std::pair<const char*, Reader> readers[] = {
        { "controller check", [] (const juce::File& f) { std::string why; checkControllerPackage (f, expectedName, &why); return why; } },
        { "display check", [] (const juce::File& f) { std::string why; checkDisplayPackage (f, &why); return why; } },
        { "section read", [] (const juce::File& f) {
              std::string why;
              std::vector<uint8_t> data;
              uint32_t sizes[sectionCount] = { 1 };
              readSectionData (f, sizes, 0, 0, data, &why);
              return why; } },
        { "display read", [] (const juce::File& f) { std::string why; std::vector<uint8_t> data; readDisplayPackage (f, data, &why); return why; } },
        { "CRC-32", [] (const juce::File& f) { uint32_t crc = 0; return crc32OfFile (f, 1, crc, 1) ? std::string ("read") : std::string ("refused"); } },
    };
    for (const auto& file : files)
        for (const auto& [what, read] : readers)
        {
            auto result = std::async (std::launch::async, read, file.file);
            if (result.wait_for (std::chrono::seconds (20)) != std::future_status::ready)
            {
                // Lets an open that waits for a writer go on.
                const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK);
                ADD_FAILURE() << what << " of a " << file.name << " still waits after 20 s";
                result.wait();
                ::close (writer);
                continue;
            }
            const auto why = result.get();
            EXPECT_EQ (why, std::string (what) == "CRC-32" ? "refused" : file.cause) << what << ", " << file.name;
        }
    ::close (sock);
}
