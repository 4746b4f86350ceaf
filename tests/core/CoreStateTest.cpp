// The updater's state machine, driven by its buttons and by the controller
// plugged in and out on the simulator's control channel.

#include "CoreTestSupport.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
class StateTest : public CoreTest
{
protected:
    void attach()
    {
        control ("attach");
        ASSERT_TRUE (
            waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }));
        settle();
    }
    void detach()
    {
        control ("detach");
        ASSERT_TRUE (
            waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) == HidCtrl::stateAbsent; }));
        settle();
    }
    // Lets a pending hand-off reach the screen.
    void settle() { settleFor (100); }
};
} // namespace

TEST_F (StateTest, LanguageScreenIgnoresTheControllerUntilOk)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_SELECT_LANGUAGE);

    attach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_SELECT_LANGUAGE);
    detach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_SELECT_LANGUAGE);
    EXPECT_EQ (m_updater->getCurrentVersion(), -1);
    attach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_SELECT_LANGUAGE);

    // OK goes straight to Ready with the controller's version.
    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    EXPECT_EQ (m_updater->getCurrentVersion(), 110);
    EXPECT_EQ (m_okButton->getButtonText(), "Start");
    settle();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

// Choosing another language rebuilds the screen and leaves the state alone.
TEST_F (StateTest, LanguageChoiceLeavesTheState)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    juce::ComboBox* languages = nullptr;
    for (auto* child : m_updater->getChildren())
        if (auto* combo = dynamic_cast<juce::ComboBox*> (child))
            languages = combo;
    ASSERT_NE (languages, nullptr);
    ASSERT_GT (languages->getNumItems(), 1);
    languages->setSelectedItemIndex (languages->getNumItems() - 1, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_SELECT_LANGUAGE);

    ASSERT_TRUE (
        waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

TEST_F (StateTest, OkWithAControllerPresentFromTheStartGoesToReady)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    ASSERT_TRUE (
        waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    EXPECT_EQ (m_updater->getCurrentVersion(), 110);
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

TEST_F (StateTest, NotFoundThenAttachGoesToReadyAndDetachBack)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_EQ (m_updater->getCurrentVersion(), -1);

    attach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    EXPECT_EQ (m_updater->getCurrentVersion(), 110);

    detach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_EQ (m_updater->getCurrentVersion(), -1);

    attach();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

//==============================================================================
// With a bad package the controller is never found: OK leads to the
// update-file error, which attach and detach do not leave.
struct BadPackageCase
{
    const char* name;
    std::function<void (const std::string& controller, const std::string& display)> spoil;
};

class BadPackageTest : public StateTest, public ::testing::WithParamInterface<BadPackageCase>
{
};

TEST_P (BadPackageTest, StaysNotFound)
{
    writePackages (smallLayout());
    GetParam().spoil (controllerPackagePath(), displayPackagePath());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    EXPECT_EQ (m_updater->getDeviceType(), 0);
    EXPECT_EQ (m_updater->getUpdateVersion(), -1);
    settle();

    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    // No controller matches device type 0, so plugging changes nothing.
    control ("detach");
    settle();
    control ("attach");
    settle();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_EQ (MainComponentTestAccess::controllerState (*m_updater), HidCtrl::stateAbsent);
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
    EXPECT_TRUE (reportCommands().empty());
}

INSTANTIATE_TEST_SUITE_P (
    State,
    BadPackageTest,
    ::testing::Values (
        BadPackageCase { "ControllerPackageMissing",
                         [] (const std::string& controller, const std::string&) { std::filesystem::remove (controller); } },
        BadPackageCase { "DisplayPackageMissing",
                         [] (const std::string&, const std::string& display) { std::filesystem::remove (display); } },
        BadPackageCase { "ControllerPackageDamaged",
                         [] (const std::string& controller, const std::string&) {
                             auto bytes = readFile (controller);
                             bytes[bytes.size() / 2] ^= 0xFF;
                             ASSERT_TRUE (writeFile (controller, bytes));
                         } },
        BadPackageCase { "ControllerPackageCutShort",
                         [] (const std::string& controller, const std::string&) {
                             auto bytes = readFile (controller);
                             bytes.resize (bytes.size() - 1);
                             ASSERT_TRUE (writeFile (controller, bytes));
                         } }),
    qvl::test::caseName);

//==============================================================================
// A final state is never left: attach and detach afterwards change nothing.
struct FinalCase
{
    const char* name;
    std::vector<std::string> simArgs;
    Status status;
};

class FinalStateTest : public StateTest, public ::testing::WithParamInterface<FinalCase>
{
};

TEST_P (FinalStateTest, IsNeverLeft)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (GetParam().simArgs));
    createUpdater();
    runUpdate();
    ASSERT_EQ (m_updater->getStatus(), GetParam().status);
    const int error = m_updater->getErrorNo();

    detach();
    EXPECT_EQ (m_updater->getStatus(), GetParam().status);
    attach();
    EXPECT_EQ (m_updater->getStatus(), GetParam().status);
    EXPECT_EQ (m_updater->getErrorNo(), error);
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

INSTANTIATE_TEST_SUITE_P (State,
                          FinalStateTest,
                          ::testing::Values (FinalCase { "Complete", {}, MainComponent::STATUS_COMPLETE },
                                             FinalCase { "Error", { "--refuse-start" }, MainComponent::STATUS_ERROR }),
                          qvl::test::caseName);

//==============================================================================
TEST_F (StateTest, SecondStartPressStartsNoSecondRun)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    ASSERT_TRUE (
        waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
    clickOk();
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    // Both clicks arrive before the screen has switched to updating.
    m_okButton->triggerClick();
    m_okButton->triggerClick();
    ASSERT_TRUE (waitForFinalStatus());
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE);

    const auto commands = reportCommands();
    EXPECT_EQ (std::count (commands.begin(), commands.end(), 0xF0), 1) << simulatorOutput();
    destroyUpdater();
    // A second start report in the middle of the update would be a violation.
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
}

// The first error number recorded stays.
TEST_F (StateTest, SetErrorNoKeepsTheFirstNumber)
{
    writePackages (smallLayout());
    createUpdater();
    EXPECT_EQ (m_updater->getErrorNo(), 0);
    m_updater->setErrorNo (5);
    m_updater->setErrorNo (6);
    EXPECT_EQ (m_updater->getErrorNo(), 5);
}


// The run has ended but its final state has not reached the screen yet (the
// message loop is held), while the re-attached controller shows Start: a
// press then must not start the update a second time. Runs at a tenth of
// the time limits (ctest sets it): the controller must be back while the
// run still waits for the display result.
class RunEndTest : public StateTest
{
};

TEST_F (RunEndTest, StartAfterTheRunHasEndedStartsNoSecondRun)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--detach-at", "7" }));
    createUpdater();
    ASSERT_TRUE (
        waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
    clickOk();
    clickOk();
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_NOT_FOUND));
    control ("attach");
    ASSERT_TRUE (waitFor ([&] {
        return m_updater->getStatus() == MainComponent::STATUS_READY || m_updater->getStatus() == MainComponent::STATUS_ERROR;
    }));
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY) << "the run ended before the controller was back";

    for (int i = 0; i < 1000 && m_updater->isThreadRunning(); ++i)
        ::usleep (10000);
    ASSERT_FALSE (m_updater->isThreadRunning());
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    m_updater->buttonClicked (m_okButton);

    ASSERT_TRUE (waitForFinalStatus());
    // Whatever that press started has had its time to reach the controller.
    ASSERT_TRUE (waitFor ([&] { return ! m_updater->isThreadRunning(); }, 10000));
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR);
    EXPECT_EQ (m_updater->getErrorNo(), 6);
    const auto commands = reportCommands();
    EXPECT_EQ (std::count (commands.begin(), commands.end(), 0xF0), 1) << simulatorOutput();
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
}
