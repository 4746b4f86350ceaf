#pragma once
// The program's diagnostic lines: what went wrong and why (each numbered
// error with its cause, a device that cannot be opened, the network
// routines' messages), the devices attached and removed, the display link
// found and each message of the display unit. The program sends them to
// standard error, where a desktop session's journal keeps them; nothing is
// written to disk. Without a sink (tests, until the program installs one)
// they go nowhere.
//
// A line never holds up the update: standard error that nobody reads loses
// lines, and says how many once it takes them again.

#include "Base/UniqueFd.h"

#include <functional>
#include <string>

namespace qvl
{
using DiagnosticSink = std::function<void (const std::string& message)>;

// Replaces the process-wide sink; an empty function silences it. Returns the
// previous sink, after telling it what its topics left out. Any thread.
DiagnosticSink setDiagnosticSink (DiagnosticSink sink);

// One printf-style line to the sink (at most 511 bytes of it). Any thread.
void diagnostic (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

// Lines given while a network topic lives on their thread (see net_topic)
// come as often as a peer makes them: of one topic, at most this many
// different lines reach the sink. The rest are counted, and the count, with
// the last line left out, goes to the sink as one line before the next line
// of another topic (or of none) and when the sink is replaced. (A numbered
// error is never given inside a topic.)
inline constexpr int diagnosticLinesPerTopic = 20;

// A message as a line may show it: printable ASCII and well-formed UTF-8 as
// they are; what outside input may hold besides is shown as \xNN: control
// characters (C0, DEL, C1 also in UTF-8) and bytes that are not well-formed
// UTF-8. At most about 2 KiB, then "...".
std::string diagnosticText (const std::string& message);

// A sink that writes each message as one line (its diagnosticText) to the
// file descriptor, after the prefix. A line that repeats the last one is
// counted instead, its count told with the next different line or at flush.
//
// No write ever waits: a socket is sent to without waiting, a pipe or a
// terminal is written through a non-blocking open file description of the
// sink's own (the one standard error shares with other processes stays as
// it is), and a file takes what it is given. A line the descriptor does not
// take at once is dropped (so is one whose reader has gone), and the number
// dropped is told in the next line that goes out.
class StreamSink
{
public:
    StreamSink (int fd, std::string prefix);
    ~StreamSink();
    void operator() (const std::string& message);
    void flush();
    // Each write goes through it (with the caller's lock held), as the
    // function it is given: lets whoever draws on the same terminal clear
    // its line, have the line written and draw again, as one step against
    // its own writers. Empty: the sink writes by itself.
    using AroundWrite = std::function<void (const std::function<void()>& write)>;
    void setAroundWrite (AroundWrite aroundWrite);
    // The prefix of every later line; what is pending under the old one (a
    // count of repeats) goes out under it first.
    void setPrefix (std::string prefix);

private:
    enum class Way { write, send, waitless };

    bool writeLine (const std::string& text);
    bool tellDropped();
    bool put (std::string bytes);

    int m_fd;
    UniqueFd m_own;   // the sink's own description of a pipe or a terminal
    Way m_way = Way::write;
    std::string m_prefix;
    std::string m_last;
    int m_repeats = 0;
    long m_dropped = 0;
    bool m_cut = false;   // a line went out in part: the next starts a line
    AroundWrite m_aroundWrite;
};

// Installs the program's sink: standard error, for these lines and for the
// network routines' messages. Returns nothing; uninstall with an empty sink.
void installStandardErrorDiagnostics (const std::string& prefix);
void uninstallStandardErrorDiagnostics();

// Names the controller being updated in every later line of standard error,
// after the prefix ("controller 1-2.3: "), so that the lines of several
// updates run side by side can be told apart. Empty: no name. Any thread.
void setStandardErrorController (const std::string& controller);

// Each line the standard-error sink writes goes through it, from any thread
// and with the sink's lock held, so it must neither wait long nor give a
// diagnostic itself, and it must call the write it is given once. The
// terminal front end takes its progress bar line away there, has the line
// written and draws the bar again below it, when standard error shows on
// the same terminal. Empty: none.
void setStandardErrorAroundLine (StreamSink::AroundWrite hook);
// The terminal's quiet standard error: from holdStandardErrorLines on, the
// lines of the standard-error sink are kept instead of written (the last
// `keep` of them, with a count of those before). When the run fails they
// are written after all, with every later line
// (releaseStandardErrorLines); when it went well they are forgotten
// (dropStandardErrorLines), and so is every later line. The window never
// holds its lines.
void holdStandardErrorLines (size_t keep);
void releaseStandardErrorLines();
void dropStandardErrorLines();
} // namespace qvl
