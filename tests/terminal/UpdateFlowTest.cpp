// What the terminal's update does on each screen, and the exit code each end
// of the updater gives.

#include "Common/Terminal/ExitCodes.h"
#include "Common/Terminal/UpdateFlow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace qvl::terminal;

namespace
{
// Tables the decisions of the terminal's update: decide maps a screen, an error number, the
// settings and the transfer's outcome to a step, and for an end also to an exit code, a reason and
// the controller's state. The remaining tests hold the numbering behind those ends, that is
// exitCodeForError for the updater's errors and decideSignal for a run ended by a signal. Exit
// codes and reasons are compared exactly, so a change to either shows up here.
struct Case
{
    ScreenState state;
    int errorNo;
    FlowSettings settings;
    Step step;
    // This and the next two fields are compared only for rows whose step is an end; other rows
    // leave them at their defaults.
    int exit = 0;
    std::string reason = {};
    ControllerState controller = ControllerState::untouched;
    // What the controller transfer left, given for the error screen.
    ControllerState transfer = ControllerState::failed;
};

// By the rows below, the first flag lets the ready screen start at once, the second turns not
// found into waiting, and the third makes the ready screen ask. With none of them set, ready ends
// as not confirmed.
constexpr FlowSettings yes { true, false, false };
constexpr FlowSettings asking { false, false, true };
constexpr FlowSettings piped { false, false, false };
constexpr FlowSettings waiting { true, true, false };

class FlowStep : public ::testing::TestWithParam<Case>
{
};

TEST_P (FlowStep, FollowsTheScreen)
{
    const auto& c = GetParam();
    const auto d = decide (c.state, c.errorNo, c.settings, c.transfer);
    EXPECT_EQ (d.step, c.step) << stateName (c.state);
    // For a step that goes on, the exit code, reason and controller state are not looked at.
    if (c.step != Step::end)
        return;
    EXPECT_EQ (d.exit, c.exit) << stateName (c.state);
    EXPECT_EQ (d.reason, c.reason) << stateName (c.state);
    // Compared by name, so a failure prints words instead of bare enum values.
    EXPECT_STREQ (controllerStateName (d.controller), controllerStateName (c.controller)) << stateName (c.state);
}

// Waiting changes only the not found row; no access and several connected end the run even then.
// The complete row expects updated although its transfer field stays at failed, so that field
// counts for the error screen alone. There the controller's state is the transfer's, whatever the
// error number: error 0 gives failed or updated depending on it.
INSTANTIATE_TEST_SUITE_P (
    Screens, FlowStep,
    ::testing::Values (
        Case { ScreenState::language, 0, piped, Step::chooseLanguage },
        Case { ScreenState::ready, 0, yes, Step::start },
        Case { ScreenState::ready, 0, asking, Step::ask },
        Case { ScreenState::ready, 0, piped, Step::end, exitNotConfirmed, "not confirmed" },
        Case { ScreenState::notFound, 0, yes, Step::end, exitNotFound, "not found" },
        Case { ScreenState::notFound, 0, waiting, Step::waitForController },
        Case { ScreenState::noAccess, 0, waiting, Step::end, exitNoAccess, "no access" },
        // Several connected: nothing is written, waiting or not.
        Case { ScreenState::several, 0, yes, Step::end, exitSeveralControllers,
               "several controllers: choose one with --device" },
        Case { ScreenState::several, 0, waiting, Step::end, exitSeveralControllers,
               "several controllers: choose one with --device" },
        Case { ScreenState::fileError, 0, yes, Step::end, exitPackageFailed, "package check failed" },
        Case { ScreenState::updating, 0, yes, Step::none },
        Case { ScreenState::hold, 0, yes, Step::none },
        Case { ScreenState::complete, 0, yes, Step::end, exitSuccess, "complete", ControllerState::updated },
        Case { ScreenState::error, 6, yes, Step::end, 6, "error 6", ControllerState::failed },
        Case { ScreenState::error, 1, yes, Step::end, 1, "error 1", ControllerState::failed },
        Case { ScreenState::error, 10, yes, Step::end, 10, "error 10", ControllerState::failed },
        // The display unit's own error: the error screen without a number.
        Case { ScreenState::error, 0, yes, Step::end, exitDisplayError, "error 0", ControllerState::failed },
        // The error screen tells what the controller transfer left: nothing
        // written after a refused start, the firmware written when only the
        // display part failed.
        Case { ScreenState::error, 4, yes, Step::end, 4, "error 4", ControllerState::untouched, ControllerState::untouched },
        Case { ScreenState::error, 0, yes, Step::end, exitDisplayError, "error 0", ControllerState::updated,
               ControllerState::updated }));

TEST (ExitCodes, ErrorNumbersAreTheirOwnCodesAndTheRestDoNotCollide)
{
    for (int n = firstErrorNumber; n <= lastErrorNumber; ++n)
        EXPECT_EQ (exitCodeForError (n), n);
    // 0 and 11 lie just outside the numbered errors on either side, and both give the display
    // unit's code.
    EXPECT_EQ (exitCodeForError (0), exitDisplayError);
    EXPECT_EQ (exitCodeForError (11), exitDisplayError);
    // Each of these codes lies above the last error number, so an exit code from the error range
    // cannot be mistaken for one of them.
    for (int code : { exitPackageFailed, exitNotFound, exitNoAccess, exitAlreadyRunning, exitNotConfirmed, exitDisplayError,
                      exitSeveralControllers })
        EXPECT_GT (code, lastErrorNumber);
}

TEST (ExitCodes, ASignalEndsWith128AndItsNumber)
{
    struct SignalCase
    {
        int signal;
        bool cutShort;
        int exit;
        const char* reason;
        const char* controller;
    };
    // The exit codes are 128 + 2, 128 + 1 and 128 + 15. The flag decides only the controller's
    // state: cut-short when a transfer was broken off, untouched otherwise.
    const SignalCase cases[] = { { SIGINT, true, 130, "signal SIGINT", "cut-short" },
                                 { SIGHUP, false, 129, "signal SIGHUP", "untouched" },
                                 { SIGTERM, true, 143, "signal SIGTERM", "cut-short" } };
    for (const auto& c : cases)
    {
        const auto d = decideSignal (c.signal, c.cutShort);
        EXPECT_EQ (d.step, Step::end);
        EXPECT_EQ (d.exit, c.exit);
        EXPECT_EQ (d.reason, c.reason);
        EXPECT_STREQ (controllerStateName (d.controller), c.controller);
    }
}
} // namespace
