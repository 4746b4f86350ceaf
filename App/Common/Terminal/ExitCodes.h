#pragma once
// The exit codes of the terminal front end, one table for the program, its
// usage text and its manual page. 1 to 10 are the updater's own error
// numbers.

namespace qvl::terminal
{
enum ExitCode : int
{
    exitSuccess = 0,         // update complete, packages passed, devices listed
    exitUsage = 2,           // a usage error (error 2 cannot follow a passed check)
    exitPackageFailed = 11,  // an update package failed its check
    exitNotFound = 12,       // no controller was found (after --wait ran out)
    exitNoAccess = 13,       // a controller is present that this user may not open
    exitAlreadyRunning = 14, // another updater of this user runs, window or terminal
    exitNotConfirmed = 15,   // the update was not confirmed
    exitDisplayError = 16,   // the error screen without a number (the display unit's error)
    exitSeveralControllers = 17, // several controllers connected and none chosen: nothing written
    exitSignalBase = 128     // + the signal's number
};

inline constexpr int firstErrorNumber = 1;
inline constexpr int lastErrorNumber = 10;

// The exit code of the error screen with this error number.
constexpr int exitCodeForError (int errorNo) noexcept
{
    return errorNo >= firstErrorNumber && errorNo <= lastErrorNumber ? errorNo : exitDisplayError;
}

constexpr int exitCodeForSignal (int signal) noexcept
{
    return exitSignalBase + signal;
}
} // namespace qvl::terminal
