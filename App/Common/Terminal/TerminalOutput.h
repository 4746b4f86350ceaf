#pragma once
// Standard output of the terminal front end: text lines, or only JSON lines
// with --json, and on a terminal the one bar line redrawn in place. When
// standard error shows on the same terminal, each diagnostic line takes the
// bar line's place and the bar is drawn again below it, as one step against
// every writer of either, whichever thread it writes from.

#include "Base/UniqueFd.h"

#include <functional>
#include <mutex>
#include <string>

namespace qvl::terminal
{
class TerminalOutput
{
public:
    explicit TerminalOutput (bool json);
    ~TerminalOutput();

    TerminalOutput (const TerminalOutput&) = delete;
    TerminalOutput& operator= (const TerminalOutput&) = delete;

    bool isJson() const { return m_json; }
    // Standard output is a terminal that takes control sequences, and the
    // lines are for people: the bars are drawn in place.
    bool drawsBars() const { return m_bars; }
    // The terminal's width in columns (0: unknown).
    int columns() const;

    // Text, one or more lines (a line end is added); not with --json.
    void text (const std::string& lines);
    // One JSON object as a line; only with --json.
    void json (const std::string& object);
    // Every later JSON line names this controller (see withController).
    void setController (const std::string& controller);
    // A question, without a line end, for the answer typed after it (on
    // standard error with --json).
    void prompt (const std::string& question);
    // Ends the question's line when the run ends before an answer was typed
    // (Ctrl-C at the question), so that the last word starts a line of its own.
    void endPrompt();

    // The bar line, drawn over the last one; nothing when it shows already.
    void drawBars (const std::string& line);
    // The bar line stays as it is, and what follows starts below it.
    void keepBars();

private:
    void write (const std::string& bytes);
    // Under m_lock: takes the bar line away.
    void clearBarsLocked();
    // Around each diagnostic line written to the same terminal.
    void aroundDiagnostic (const std::function<void()>& writeLine);

    const bool m_json;
    bool m_bars = false;
    bool m_hooked = false;
    // Held for each write of ours and each diagnostic line; timed, so that a
    // diagnostic line never waits long for a text that standard output
    // does not take.
    std::timed_mutex m_lock;
    std::string m_shown; // the bar line on the terminal, empty when none
    std::string m_controller;
    // A description of the terminal of our own that never waits: a redraw
    // the terminal does not take at once (its output stopped) is dropped.
    UniqueFd m_waitless;
};
} // namespace qvl::terminal
