#pragma once
// The program's diagnostic lines: what went wrong and why (each numbered
// error with its cause, a device that cannot be opened, the network
// routines' messages), the devices attached and removed, the display link
// found and each message of the display unit. The program sends them to
// standard error, where a desktop session's journal keeps them; nothing is
// written to disk. Without a sink (tests, until the program installs one)
// they go nowhere.

#include <functional>
#include <string>

namespace qvl
{
using DiagnosticSink = std::function<void (const std::string& message)>;

// Replaces the process-wide sink; an empty function silences it. Returns the
// previous sink. Safe from any thread.
DiagnosticSink setDiagnosticSink (DiagnosticSink sink);

// One printf-style line to the sink (at most 511 bytes of it). Any thread.
void diagnostic (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

// A sink that writes each message as one line to the file descriptor, after
// the prefix: control characters (a display unit's message is outside
// input) are shown as \xNN, and a line that repeats the last one is counted
// instead, its count told with the next different line or at flush.
class StreamSink
{
public:
    StreamSink (int fd, std::string prefix);
    ~StreamSink();
    void operator() (const std::string& message);
    void flush();

private:
    void writeLine (const std::string& text);

    int m_fd;
    std::string m_prefix;
    std::string m_last;
    int m_repeats = 0;
};

// Installs the program's sink: standard error, for these lines and for the
// network routines' messages. Returns nothing; uninstall with an empty sink.
void installStandardErrorDiagnostics (const std::string& prefix);
void uninstallStandardErrorDiagnostics();
} // namespace qvl
