#pragma once
// Standard output of the terminal front end: text lines, or only JSON lines
// with --json, and on a terminal the one bar line redrawn in place. When
// standard error shows on the same terminal, the bar line is cleared before
// each diagnostic line and drawn again at the next redraw.

#include "Common/UniqueFd.h"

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
    void beforeDiagnostic();

    const bool m_json;
    bool m_bars = false;
    bool m_hooked = false;
    std::mutex m_lock;
    std::string m_shown; // the bar line on the terminal, empty when none
    std::string m_controller;
    // A description of the terminal of our own that never waits: a redraw
    // the terminal does not take at once (its output stopped) is dropped.
    UniqueFd m_waitless;
};
} // namespace qvl::terminal
