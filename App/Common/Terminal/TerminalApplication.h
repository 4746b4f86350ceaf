#pragma once
// The terminal front end of the update: the application object that runs
// the updater headless (never on the desktop, no display opened) and follows
// its screens, taking the window's buttons' paths for the user, with the
// progress bars or lines and the exit code of the run.

#include "Common/Terminal/CommandLine.h"
#include "Common/MainComponent.h"
#include "Common/Terminal/JsonLines.h"
#include "Common/Terminal/TerminalOutput.h"
#include "Common/Terminal/TerminalView.h"
#include "Common/Terminal/UpdateFlow.h"
#include "Linux/Instance/SingleInstance.h"
#include "Linux/Session/QuitSignals.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvl::terminal
{
// What the application is given by main and leaves to it.
struct TerminalRun
{
    cli::Options options;
    unsigned int locale = 0;
    qvl::platform::InstanceClaim* claim = nullptr;   // taken over by the listener
    std::string endReason;                            // for the last diagnostic line
    // Claims the controller this run is about to update, by its stable
    // identity (see controllerKey), before anything is written to it: the
    // claim, which the application holds until the run ends; otherRunning
    // when another updater of this user updates that controller now. None:
    // nothing to claim.
    std::function<qvl::platform::InstanceClaim (const std::string& identity)> claimController;
};

// What tells a controller from every other on this machine for as long as it
// stays in its place: its place on the USB tree, else its node.
std::string controllerKey (const qvl::hid::ControllerIdentity& controller);

// What the running terminal instance answers a later start.
inline constexpr const char* terminalInstanceAnswer = "terminal";

class TerminalApplication final : public juce::JUCEApplication, private juce::AsyncUpdater
{
public:
    explicit TerminalApplication (TerminalRun& run);
    ~TerminalApplication() override;

    void initialise (const juce::String&) override;
    void shutdown() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    // One instance per user is kept by the claim in main.
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

private:
    struct Ticker;

    void screenShown (const qvl::ScreenReport& report);
    void handleAsyncUpdate() override;
    void show (const qvl::ScreenReport& report, ScreenState state);
    void act (ScreenState state, int errorNo);

    void ask();
    void answerTyped();
    void stopAsking();
    void waitForController();
    void tick();
    void sampleProgress (bool force);
    void stopProgress (bool lastValues);
    void quitSignalled (int signal);
    // Prints the end, sets the exit code and ends through the screen's
    // leaving button (or, after a signal, the system's quit).
    void finish (const Decision& decision, const std::string& lastLine, bool bySignal = false);

    juce::String terminalText (unsigned int id) const;
    // The last line of an end that --device or several controllers decided.
    std::string choiceLine (int exit) const;
    juce::String product() const;
    // The file-error screen's lines: a missing package told as missing.
    juce::StringArray packageTexts (const juce::StringArray& screen) const;
    // --quiet, and the lines are for people: the last screen only.
    bool quietText() const;

    TerminalRun& m_run;
    FlowSettings m_settings;
    std::unique_ptr<TerminalOutput> m_out;
    std::unique_ptr<MainComponent> m_component;
    std::unique_ptr<qvl::platform::InstanceListener> m_listener;
    // The controllers this run has claimed, and their listeners.
    // True when the controller held may be updated by this run (claimed now
    // or before); false when the run has ended here.
    bool claimHeldController();
    std::vector<std::string> m_claimedControllers;
    std::vector<qvl::platform::InstanceClaim> m_controllerClaims;
    std::vector<std::unique_ptr<qvl::platform::InstanceListener>> m_controllerListeners;
    std::unique_ptr<qvl::platform::QuitSignals> m_quitSignals;

    std::vector<qvl::ScreenReport> m_reports;   // shown, not yet followed
    std::optional<ScreenState> m_lastState;
    juce::StringArray m_lastTexts;
    std::string m_lastScreen;   // with --quiet: the screen's lines, shown at the end
    bool m_finished = false;
    // The controller held when a screen was last shown with one: the one
    // chosen in this run, for the end event.
    ChosenController m_chosen;

    std::unique_ptr<Ticker> m_progressTicker, m_waitTicker;
    double m_waitEnd = 0;        // ms counter; 0: no limit
    bool m_waiting = false;
    bool m_asking = false;
    std::string m_answer;
    int m_lastController = -1, m_lastDisplay = -1;
    PlainProgress m_plain;
    BarLabels m_labels;
};
} // namespace qvl::terminal
