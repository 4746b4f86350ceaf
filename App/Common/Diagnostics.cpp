/*
 * Formats diagnostic lines and hands them to one process-wide sink, which is swapped and called
 * under a single lock, so a sink's own state needs no further locking. As that lock is held during
 * the call, a sink must not send a diagnostic or replace the sink itself. The standard error sink
 * also takes the network routines' messages, and stays reachable after its removal for a last
 * flush.
 */
#include "Common/Diagnostics.h"

#include "Common/Network/ncommon.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace qvl
{
namespace
{
std::mutex sinkLock;

DiagnosticSink& currentSink()
{
    static DiagnosticSink sink;
    return sink;
}

void deliver (const std::string& text)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    if (currentSink())
        currentSink() (text);
}

void networkMessage (void*, int failure, const char* message)
{
    if (message != nullptr)
        deliver (std::string (failure != 0 ? "network failure: " : "network: ") + message);
}

std::shared_ptr<StreamSink>& standardErrorSink()
{
    static std::shared_ptr<StreamSink> sink;
    return sink;
}
} // namespace

DiagnosticSink setDiagnosticSink (DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    // The previous sink leaves through the return value, so a discarded one is destroyed after the
    // lock is released.
    std::swap (currentSink(), sink);
    return sink;
}

void diagnostic (const char* format, ...)
{
    char text[512];
    va_list args;
    va_start (args, format);
    std::vsnprintf (text, sizeof (text), format, args);
    va_end (args);
    deliver (text);
}

StreamSink::StreamSink (int fd, std::string prefix) : m_fd (fd), m_prefix (std::move (prefix)) {}

StreamSink::~StreamSink()
{
    flush();
}

void StreamSink::operator() (const std::string& message)
{
    std::string text;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass unchanged instead of comparing as
    // negative and being escaped.
    for (unsigned char c : message)
    {
        if (c < 0x20 || c == 0x7F)
        {
            char escaped[5];
            std::snprintf (escaped, sizeof (escaped), "\\x%02X", c);
            text += escaped;
        }
        else
            text += (char) c;
    }

    if (text == m_last)
    {
        ++m_repeats;
        return;
    }
    flush();
    m_last = text;
    writeLine (text);
}

void StreamSink::flush()
{
    // The first occurrence was already written: three equal messages leave m_repeats at 2, told as
    // "2 more times".
    if (m_repeats > 0)
        writeLine ("(the line above " + std::to_string (m_repeats) + (m_repeats == 1 ? " more time)" : " more times)"));
    m_repeats = 0;
}

void StreamSink::writeLine (const std::string& text)
{
    const auto line = m_prefix + text + "\n";
    size_t done = 0;
    // A write may take only part of the line; the next turn continues after the bytes already
    // taken.
    while (done < line.size())
    {
        const auto n = ::write (m_fd, line.data() + done, line.size() - done);
        if (n <= 0)
            return; // nobody reads standard error: the line is lost, nothing else
        done += (size_t) n;
    }
}

void installStandardErrorDiagnostics (const std::string& prefix)
{
    auto sink = std::make_shared<StreamSink> (STDERR_FILENO, prefix);
    standardErrorSink() = sink;
    setDiagnosticSink ([sink] (const std::string& message) { (*sink) (message); });
    set_net_sink (networkMessage, nullptr);
}

void uninstallStandardErrorDiagnostics()
{
    set_net_sink (nullptr, nullptr);
    setDiagnosticSink ({});
    // Emptying the holder makes a second call do nothing here.
    if (auto sink = std::exchange (standardErrorSink(), nullptr))
    {
        std::lock_guard<std::mutex> guard (sinkLock);
        sink->flush();
    }
}
} // namespace qvl
