// The terminal front end of the updater, as a separate program, through the
// kernel's hidraw into the uhid controller: the controller listed (outside
// the sanitizer build), then one whole update as a script runs it. The
// guest has no network card, so the display part finds no link: the update
// ends on the complete screen with error 9 recorded, as the window ends it,
// and exits with 0.

#include "StagePackages.h"
#include "StageTime.h"
#include "StageProgram.h"
#include "UhidDevice.h"
#include "support/TempDir.h"

#include "Base/BuildConfig.h"
#include "PackageBuilder.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using qvl::kerneltest::jsonLines;
using qvl::kerneltest::runProgram;
using qvl::kerneltest::UhidController;

namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::filesystem::path ownFolder()
{
    return std::filesystem::read_symlink ("/proc/self/exe").parent_path();
}

void writeFile (const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

} // namespace

TEST (KernelTerminal, ListsTheControllerThenUpdatesItAsAScriptWould)
{
    ASSERT_TRUE (std::filesystem::exists ("/dev/uhid")) << "not in the test guest";
    const auto program = ownFolder() / "qvl-kernel-updater";
    ASSERT_TRUE (std::filesystem::exists (program)) << program;

    // The packages beside the program, which reads them from its own folder.
    auto recipe = qvl::kerneltest::stageControllerRecipe();
    recipe.versionDigits = "105";
    const auto display = qvl::kerneltest::stageDisplayRecipe();
    const auto controllerPackage = ownFolder() / qvl::config::controllerPackageName;
    const auto displayPackage = ownFolder() / qvl::config::displayPackageName;
    writeFile (controllerPackage, qvl::package::buildControllerPackage (recipe));
    writeFile (displayPackage, qvl::package::buildDisplayPackage (display));
    // A home and runtime folder of the run's own, only its user's.
    const qvl::test::TempDir homeFolder ("qvl-terminal");
    ASSERT_TRUE (homeFolder.made());
    const std::string home = homeFolder.path().string();

    UhidController device;
    ASSERT_TRUE (device.running());
    ASSERT_TRUE (device.create ("ctl", qvl::config::controllerProductId));
    ASSERT_TRUE (device.command ("answer ctl on", "answering ctl on"));

    // The controller as the kernel shows it: a hidraw node this user opens.
    // (Not in the sanitizer build, whose every start under emulation takes
    // a good part of the stage's time.)
    auto started = juce::Time::getMillisecondCounter();
    if (! sanitized)
    {
        const auto listed = runProgram (program, { "devices", "--json" }, home);
        std::printf ("devices: %u ms\n", juce::Time::getMillisecondCounter() - started);
        ASSERT_EQ (listed.exitCode, 0) << listed.out << listed.err;
        int controllers = 0;
        for (const auto& line : jsonLines (listed.out))
            if (line["event"] == "device")
            {
                ++controllers;
                EXPECT_TRUE (line["node"].toString().startsWith ("/dev/hidraw")) << listed.out;
                EXPECT_TRUE ((bool) line["access"]) << listed.out;
            }
        EXPECT_EQ (controllers, 1) << listed.out;
    }

    started = juce::Time::getMillisecondCounter();
    const auto run = runProgram (program, { "update", "--yes", "--json" }, home);
    std::printf ("update: %u ms\n", juce::Time::getMillisecondCounter() - started);
    std::fflush (stdout);
    ASSERT_EQ (run.exitCode, 0) << run.out << run.err;
    const auto lines = jsonLines (run.out);
    ASSERT_GE (lines.size(), 3u) << run.out;
    juce::var finalState;
    for (const auto& line : lines)
        if (line["event"] == "state")
            finalState = line;
    EXPECT_EQ (finalState["state"].toString(), "complete") << run.out;
    // No network card: the display unit's link never appears.
    EXPECT_EQ ((int) finalState["error"], 9) << run.out;
    const auto& end = lines.back();
    EXPECT_EQ (end["event"].toString(), "end") << run.out;
    EXPECT_EQ ((int) end["exit"], 0) << run.out;
    EXPECT_EQ (end["controller_state"].toString(), "updated") << run.out;

    // What the device took: exactly sections 1 and 3, size and CRC as packaged.
    qvl::kerneltest::expectSectionsOneAndThreeTaken (device, recipe);

    std::filesystem::remove (controllerPackage);
    std::filesystem::remove (displayPackage);
}
