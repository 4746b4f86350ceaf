#pragma once
// The system's quit on Linux: a session that ends, a terminal's interrupt or
// a plain kill arrive as SIGTERM, SIGINT and SIGHUP. They are turned into a
// call on the message thread, so the program ends through its ordinary
// shutdown instead of dying in the middle of an update.

#include "Base/UniqueFd.h"

#include <functional>
#include <string>

namespace qvl::platform
{
// Called first in main: from then on to the end of the process a quit
// signal never ends it by the default action. While a QuitSignals lives,
// each goes to it; one that comes while none lives is kept, for the next
// QuitSignals made, or for main at its end.
void holdQuitSignals();

// The quit signal kept since no QuitSignals lived, 0 when none; taken, so a
// second call gives 0.
int takeKeptQuitSignal();

// While a command without a message loop runs (check, devices), a quit
// signal ends the process at once: the handler writes the lines given for
// that signal (made beforehand: it may only write) and exits with 128+N.
// An empty function keeps the signals again.
using QuitEndLines = std::function<void (int signal, std::string& toStandardError, std::string& toStandardOutput)>;
void endAtOnceOnQuitSignal (const QuitEndLines& lines);

class QuitSignals
{
public:
    // From here on, each of the three signals calls onQuit with its number
    // on the message thread, a kept one first. One instance at a time.
    explicit QuitSignals (std::function<void (int signal)> onQuit);
    // Restores the signals' default handling, unless they are held for the
    // whole process (holdQuitSignals): then they are kept again.
    ~QuitSignals();

    QuitSignals (const QuitSignals&) = delete;
    QuitSignals& operator= (const QuitSignals&) = delete;

private:
    void drain();

    // The self-pipe: the handler writes the signal's number as one byte, the
    // message thread reads it.
    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    std::function<void (int)> m_onQuit;
};
} // namespace qvl::platform
