#pragma once
// What the terminal's update does on each screen the updater shows: press
// the window's button for it, ask, wait, or end with an exit code. Pure, so
// that every screen's outcome is tested without a device.

#include "Common/Terminal/TerminalView.h"

#include <string>

namespace qvl::terminal
{
struct FlowSettings
{
    bool yes = false;               // --yes
    bool wait = false;              // --wait
    bool stdinIsTerminal = false;   // the question can be asked
};

enum class Step
{
    none,          // nothing to do: the updater goes on by itself
    chooseLanguage, // the language screen's OK
    ask,           // the confirmation question, then Start
    start,         // Start
    waitForController,
    end
};

// What the controller was left in, for the last line.
enum class ControllerState
{
    untouched,
    cutShort,
    updated,
    failed
};

const char* controllerStateName (ControllerState state); // "untouched", "cut-short", ...

// The end's reason with several controllers connected and none chosen.
inline constexpr const char* severalControllersReason = "several controllers: choose one with --device";

struct Decision
{
    Step step = Step::none;
    // With Step::end:
    int exit = 0;
    std::string reason;   // short English words: "complete", "error 6", "not found"
    ControllerState controller = ControllerState::untouched;
};

// The step for the screen just entered; errorNo is the error screen's number,
// transfer what the controller transfer left on the error screen (nothing
// written when the controller refused the start, updated when only the
// display part failed, failed when it stopped in the middle).
Decision decide (ScreenState state, int errorNo, const FlowSettings& settings,
                 ControllerState transfer = ControllerState::failed);

// The end by a quit signal; cuttingShort: the update was under way.
Decision decideSignal (int signal, bool cuttingShort);

// "SIGINT", "SIGTERM", "SIGHUP", or the number of another.
std::string signalName (int signal);
} // namespace qvl::terminal
