/*
 * Maps the screen just shown, or a quit signal, to the next step of the run. Both decide and
 * decideSignal build their ends through one helper that packs the exit code, the reason and what
 * the controller was left in; the other steps carry no more than the step itself. No state is kept
 * between calls.
 */
#include "Common/Terminal/UpdateFlow.h"

#include "Common/Terminal/ExitCodes.h"

#include <csignal>

namespace qvl::terminal
{
namespace
{
Decision ending (int exit, std::string reason, ControllerState controller = ControllerState::untouched)
{
    return { Step::end, exit, std::move (reason), controller };
}
} // namespace

const char* controllerStateName (ControllerState state)
{
    switch (state)
    {
        case ControllerState::untouched: return "untouched";
        case ControllerState::cutShort: return "cut-short";
        case ControllerState::updated: return "updated";
        case ControllerState::failed: return "failed";
    }
    return "untouched";
}

Decision decide (ScreenState state, int errorNo, const FlowSettings& settings, ControllerState transfer)
{
    switch (state)
    {
        case ScreenState::language: return { Step::chooseLanguage };
        case ScreenState::fileError: return ending (exitPackageFailed, "package check failed");
        case ScreenState::noAccess: return ending (exitNoAccess, "no access");
        // Which one is meant is for the user to say: never the first one listed.
        case ScreenState::several: return ending (exitSeveralControllers, severalControllersReason);
        case ScreenState::notFound: return settings.wait ? Decision { Step::waitForController } : ending (exitNotFound, "not found");
        case ScreenState::ready:
            // --yes is looked at first, so a run with it starts even when standard input is no
            // terminal. Without either, nobody can be asked and the run ends unconfirmed.
            if (settings.yes)
                return { Step::start };
            return settings.stdinIsTerminal ? Decision { Step::ask } : ending (exitNotConfirmed, "not confirmed");
        case ScreenState::updating:
        // An empty Decision means Step::none: the run goes on until a later screen or a signal
        // decides.
        case ScreenState::hold: return {};
        case ScreenState::complete: return ending (exitSuccess, "complete", ControllerState::updated);
        case ScreenState::error:
            // The one screen that uses transfer; the others have a fixed controller state.
            return ending (exitCodeForError (errorNo), "error " + std::to_string (errorNo), transfer);
    }
    return {};
}

Decision decideSignal (int signal, bool cuttingShort)
{
    return ending (exitCodeForSignal (signal), "signal " + signalName (signal),
                   cuttingShort ? ControllerState::cutShort : ControllerState::untouched);
}

std::string signalName (int signal)
{
    switch (signal)
    {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return std::to_string (signal);
    }
}
} // namespace qvl::terminal
