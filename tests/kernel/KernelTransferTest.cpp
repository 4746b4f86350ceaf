// A whole controller transfer by the updater core, with no window, into the
// uhid controller: the kernel's hidraw carries every report.

#include "StagePackages.h"
#include "StageProgram.h"
#include "StageTime.h"
#include "UhidDevice.h"

#include "Base/BuildConfig.h"
#include "Common/MainComponent.h"
#include "Common/Package/PackageLocation.h"
#include "PackageBuilder.h"

#include <cstdlib>
#include <fstream>

using qvl::kerneltest::UhidController;
using qvl::kerneltest::stageWait;

namespace
{
juce::Button* buttonCaptioned (MainComponent& updater, const juce::String& caption)
{
    for (auto* child : updater.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            if (button->isVisible() && button->getButtonText() == caption)
                return button;
    return nullptr;
}

void writeFile (const juce::File& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}
} // namespace

TEST (KernelTransfer, UpdaterCoreWritesExactlyTheMarkedSections)
{
    ASSERT_TRUE (std::filesystem::exists ("/dev/uhid")) << "not in the test guest";
    // Short pauses and limits; the guest has no network card, so the display
    // side finds no link and its traffic goes nowhere.
    ::setenv ("QVL_SIM_TIME_SCALE", "0.01", 1);
    ::setenv ("QVL_SIM_ANSWER_SCALE", std::to_string (qvl::kerneltest::answerScale (0.01)).c_str(), 1);
    ::setenv ("LANGUAGE", "en", 1);

    const auto recipe = qvl::kerneltest::stageControllerRecipe();
    const auto display = qvl::kerneltest::stageDisplayRecipe();

    const auto dir = juce::File::createTempFile ("pkg");
    ASSERT_TRUE (dir.createDirectory());
    writeFile (dir.getChildFile (qvl::config::controllerPackageName), qvl::package::buildControllerPackage (recipe));
    writeFile (dir.getChildFile (qvl::config::displayPackageName), qvl::package::buildDisplayPackage (display));
    qvl::package::setPackageDirectoryForTests (dir);

    UhidController device;
    ASSERT_TRUE (device.running());
    ASSERT_TRUE (device.create ("ctl", qvl::config::controllerProductId));
    ASSERT_TRUE (device.command ("answer ctl on", "answering ctl on"));

    int finalStatus = -1;
    {
        MainComponent updater;
        ASSERT_EQ (updater.getDeviceType(), 1);
        ASSERT_TRUE (stageWait ([&] { return buttonCaptioned (updater, "OK") != nullptr; }, 5000));
        updater.buttonClicked (buttonCaptioned (updater, "OK"));
        ASSERT_EQ (updater.getStatus(), MainComponent::STATUS_READY);
        updater.buttonClicked (buttonCaptioned (updater, "Start"));
        // About 5 s on the idle normal build.
        ASSERT_TRUE (stageWait ([&] {
            const auto s = updater.getStatus();
            return s == MainComponent::STATUS_COMPLETE || s == MainComponent::STATUS_ERROR;
        }, 60000));
        finalStatus = updater.getStatus();
        EXPECT_EQ (finalStatus, MainComponent::STATUS_COMPLETE) << "error " << updater.getErrorNo();
    }
    qvl::package::setPackageDirectoryForTests ({});

    // What the device took: exactly sections 1 and 3, size and CRC as packaged.
    qvl::kerneltest::expectSectionsOneAndThreeTaken (device, recipe);
    dir.deleteRecursively();
}
