#pragma once

// Helpers of the updater core tests: the updater run in-process against the
// controller simulator, packages in a directory of the test's own, a bounded
// message loop, and a record of the states the updater went through.

#include "Common/MainComponent.h"
#include "support/Cases.h"
#include "support/ChildProcess.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Reaches the parts of the updater that its user interface cannot set.
struct MainComponentTestAccess
{
    static void setTotalSize (MainComponent& c, int32_t size) { c.m_totalSize = size; }
    static int32_t totalSize (const MainComponent& c) { return c.m_totalSize; }
    static int controllerState (const MainComponent& c) { return c.m_hidCtrl->getState(); }
    static void showState (MainComponent& c, MainComponent::UpdaterStatus_t status, int errorNo = 0)
    {
        c.m_status = status;
        c.m_errorNo = errorNo;
        c.updateCtrl();
    }
    static void setVersions (MainComponent& c, int current, int update)
    {
        c.m_currentVersion = current;
        c.m_updateVersion = update;
    }
    static double controllerProgress (MainComponent& c)
    {
        return std::atomic_ref<double> (c.m_controllerProgressShared).load();
    }
    static double displayProgress (MainComponent& c) { return c.getDisplayProgress(); }
    // The screen laid out for a screen of this scale (0: the desktop's).
    static void setScreenScale (MainComponent& c, double scale) { c.m_fixedScale = scale; }
    // The screen held after a run, as while the update thread still ends.
    static void holdScreen (MainComponent& c, bool holding)
    {
        c.m_runStarted = holding;
        if (holding)
            c.triggerAsyncUpdate();
        else
            c.cancelPendingUpdate();
    }
};

namespace qvl::coretest
{
// One section of a generated controller package.
struct Section
{
    uint32_t size = 0;
    bool write = false;
};
using Layout = std::vector<Section>; // 11 entries

// True when this process runs in a network namespace without a default
// route that holds the test's own display link (192.168.110.2 on loopback,
// where nothing answers): see tests/support/with-silent-display-link.
// Otherwise why not.
bool isolatedNetwork (std::string& whyNot);

using SimProcess = qvl::test::ControllerSimProcess;

// The bounded message-loop pumps.
using qvl::test::pumpFor;
using qvl::test::pumpUntil;

std::vector<uint8_t> readFile (const std::string& path);
bool writeFile (const std::string& path, const std::vector<uint8_t>& data);

// Lays each of the screen's texts out alone, as the screen does, and checks
// it: whole (no character dropped for an ellipsis), within its box (what is
// drawn: a space the toolkit leaves at a line's end, as JUCE 8 keeps it,
// may reach past it unseen), above the button row, every character with a
// glyph. The number of glyphs laid out, to compare with the screen's own.
int expectTextsLaidOutWhole (const std::vector<MainComponent::ScreenText>& texts);

// The updater's screen as a picture in the folder, named for the language;
// nothing without a folder.
void saveScreenPicture (MainComponent& updater, const juce::File& folder, unsigned int locale);

class CoreTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The two packages: the controller package of the layout (data of
    // section i generated with seed i + 1) and a sound display package.
    void writePackages (const Layout& layout, size_t displayImageSize = 4096);
    std::string controllerPackagePath() const;
    std::string displayPackagePath() const;
    // The data of section index (0 to 10) as written.
    const std::vector<uint8_t>& sectionData (int index) const { return m_sectionData.at ((size_t) index); }

    // Starts the simulator with the bus, record and control paths of this
    // test, and waits for its bus.
    bool startSimulator (const std::vector<std::string>& extraArgs);
    // A line on the simulator's control channel.
    void control (const std::string& line);
    // Ends the simulator (quit command, else SIGTERM); its exit code.
    int stopSimulator();
    // The command codes of the reports the simulator received, in order.
    std::vector<int> reportCommands() const;
    std::string simulatorOutput() const;

    // Constructs the updater on the message thread and finds its two
    // buttons by their captions on the language screen.
    void createUpdater();
    void destroyUpdater();
    void clickOk();
    // Pumps until the updater shows the state, recording every state seen.
    bool waitForStatus (MainComponent::UpdaterStatus_t status, int timeoutMs = 10000);
    bool waitForFinalStatus (int timeoutMs = 60000);
    bool waitFor (const std::function<bool()>& condition, int timeoutMs = 10000);
    // Pumps for exactly ms in every build, recording every state seen: for
    // pending messages to arrive, or a while in which nothing may follow.
    void settleFor (int ms);
    // Whether the state was seen after the first sighting of `after`.
    bool sawAfter (MainComponent::UpdaterStatus_t after, MainComponent::UpdaterStatus_t status) const;

    // Runs OK, Start and the transfer to its final state.
    void runUpdate();

    // Makes the font layer the default look, as the program runs. The test's
    // end gives the faces back, after the updater has gone, on every way
    // out: faces still installed when the test program ends outlive the
    // toolkit and crash it.
    void installFonts();

    // The diagnostic line that told error `number` first ("error N: ..."),
    // empty when none did.
    std::string errorLine (int number) const;

    std::string recorded (int number) const; // path of section-NN.bin
    std::string partial (int number) const;  // path of section-NN.partial

    std::optional<qvl::test::TempDir> m_folder;
    std::string m_dir, m_bus, m_record, m_control, m_simOut;
    std::unique_ptr<MainComponent> m_updater;
    juce::Button* m_okButton = nullptr;
    juce::Button* m_cancelButton = nullptr;
    std::vector<MainComponent::UpdaterStatus_t> m_seen;
    SimProcess m_sim;

private:
    void noteStatus();
    bool m_fontsInstalled = false;
    std::vector<std::vector<uint8_t>> m_sectionData;
    mutable std::mutex m_diagnosticsLock;
    std::vector<std::string> m_diagnostics;
};

// Layouts shared by the cases.
Layout smallLayout(); // 1: 1500 Y, 2: 300 N, 3: 100 Y, 4..11: empty N
} // namespace qvl::coretest
