// The packages are found beside the executable whatever bytes the name of
// its folder holds: a probe program is copied into folders so named and runs
// both package checks there.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/BuildConfig.h"
#include "Common/Package/PackageLocation.h"
#include "PackageBuilder.h"
#include "support/Cases.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace qvl::package;

namespace
{
// Copies the probe program into a folder of each listed name, writes freshly built packages beside
// it, runs it and compares its printed line with the sizes of those packages. A separate test asks
// folderFromPathBytes directly for folders that differ only in the encoding of one letter. Folder
// names stay raw bytes in std::string and go to mkdir unchanged, so names that are not valid UTF-8
// reach the disk as given.
struct FolderName
{
    const char* name;
    std::string bytes;
};

void writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

class PackageFolderTest : public testing::TestWithParam<FolderName>
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so nothing is written under a
    // root that was not made.
    void SetUp() override { ASSERT_TRUE (rootFolder.made()); }

    // Must stay declared before root, which is initialised from its path.
    qvl::test::TempDir rootFolder { "qvl-location" };
    const std::string root = rootFolder.path().string();
};
} // namespace

TEST_P (PackageFolderTest, BothPackagesAreFoundBesideTheExecutable)
{
    const auto folder = root + "/" + GetParam().bytes;
    ASSERT_EQ (::mkdir (folder.c_str(), 0755), 0);
    const auto probe = folder + "/probe";
    // The single quotes keep the folder name with a space in it as one shell argument; a name
    // containing a single quote would break the command.
    ASSERT_EQ (std::system (("cp '" QVL_BIN_DIR "/qvl-package-location-probe' '" + probe + "'").c_str()), 0);

    ControllerRecipe controllerRecipe;
    controllerRecipe.sections[0].data = generatedData (1000, 3);
    const auto controller = buildControllerPackage (controllerRecipe);
    DisplayRecipe displayRecipe;
    displayRecipe.image = generatedData (4096, 7);
    const auto display = buildDisplayPackage (displayRecipe);
    writeFile (folder + "/" + qvl::config::controllerPackageName, controller);
    writeFile (folder + "/" + qvl::config::displayPackageName, display);

    const auto output = root + "/probe.out";
    qvl::test::ChildProcess child;
    ASSERT_TRUE (child.start (probe, {}, output));
    // The probe returns 0 whatever the checks find, so this only shows that it ran; the verdict is
    // in its output.
    ASSERT_EQ (child.wait (30000), 0);

    std::ifstream in (output);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_EQ (said.str(), "controller " + std::to_string ((int) controller.size() - 454) + " display "
                               + std::to_string ((int) display.size()) + "\n");
}

// In latin1WithUtf8Lookalike the bytes C3 E9 are not valid UTF-8 although the later C3 A9 are, so
// a valid part must not decide how the whole name is read.
INSTANTIATE_TEST_SUITE_P (
    Names,
    PackageFolderTest,
    testing::Values (FolderName { "ascii", "updater" },
                     FolderName { "utf8", "caf\xC3\xA9" },
                     FolderName { "latin1", "caf\xE9" },
                     FolderName { "latin1WithUtf8Lookalike", "\xC3\xE9 caf\xC3\xA9" },
                     FolderName { "invalidEverywhere", "\xFF\xFE\x80" }),
    qvl::test::caseName);

TEST (PackageLocation, FolderFromBytesOpensThatVeryFolder)
{
    qvl::test::TempDir folder { "qvl-location" };
    ASSERT_TRUE (folder.made());
    const std::string root = folder.path().string();
    const auto latin1 = root + "/caf\xE9";
    // A folder with the name the UTF-8 decoding of the bytes would give,
    // so that a wrong decoding is seen, not just a missing file.
    const auto decoded = root + "/caf\xC3\xA9";
    ASSERT_EQ (::mkdir (latin1.c_str(), 0755), 0);
    ASSERT_EQ (::mkdir (decoded.c_str(), 0755), 0);
    writeFile (latin1 + "/which", { 'l' });
    writeFile (decoded + "/which", { 'u' });

    EXPECT_EQ (folderFromPathBytes (latin1).getChildFile ("which").loadFileAsString(), "l");
    EXPECT_EQ (folderFromPathBytes (decoded).getChildFile ("which").loadFileAsString(), "u");
    EXPECT_EQ (folderFromPathBytes ("relative/caf\xE9"), juce::File());

    // Shown to a person by the folder's own bytes, never by the handle.
    EXPECT_EQ (systemPath (folderFromPathBytes (latin1).getChildFile ("which")), latin1 + "/which");
    EXPECT_EQ (systemPath (folderFromPathBytes (latin1)), latin1);
    EXPECT_EQ (systemPath (folderFromPathBytes (decoded).getChildFile ("which")), decoded + "/which");
    EXPECT_EQ (systemPath (juce::File ("/proc/self/fd/1234567/x")), "/proc/self/fd/1234567/x");
}
