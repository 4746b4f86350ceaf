#include "Common/Terminal/TerminalOutput.h"

#include "Common/Terminal/JsonLines.h"

#include "Base/Diagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvl::terminal
{
namespace
{
// How long a text line may wait for a standard output that does not take
// it (a reader that has stopped reading) before it is dropped.
constexpr int textWaitMs = 2000;
// How long a diagnostic line waits for the bar line.
constexpr int diagnosticWaitMs = 200;

bool takesControlSequences()
{
    const char* term = std::getenv ("TERM");
    return ::isatty (STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp (term, "dumb") != 0);
}

bool sameTerminal (int a, int b)
{
    struct stat sa {}, sb {};
    return ::isatty (a) == 1 && ::isatty (b) == 1 && ::fstat (a, &sa) == 0 && ::fstat (b, &sb) == 0
           && sa.st_rdev == sb.st_rdev;
}

// One try, never waiting: what the terminal does not take now is dropped.
void writeNow (int fd, const std::string& bytes)
{
    ssize_t n;
    do
        n = ::write (fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
}
} // namespace

TerminalOutput::TerminalOutput (bool json) : m_json (json)
{
    m_bars = ! json && takesControlSequences();
    if (! m_bars)
        return;
    m_waitless.reset (::open ("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (sameTerminal (STDOUT_FILENO, STDERR_FILENO))
    {
        qvl::setStandardErrorAroundLine ([this] (const std::function<void()>& writeLine) { aroundDiagnostic (writeLine); });
        m_hooked = true;
    }
}

TerminalOutput::~TerminalOutput()
{
    if (m_hooked)
        qvl::setStandardErrorAroundLine ({});
    keepBars();
}

int TerminalOutput::columns() const
{
    winsize size {};
    if (::ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* text = std::getenv ("COLUMNS"))
        return std::max (0, std::atoi (text));
    return 0;
}

void TerminalOutput::write (const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write (STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += (size_t) n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
        {
            // Someone else made the description non-blocking: wait a little.
            pollfd p { STDOUT_FILENO, POLLOUT, 0 };
            if (::poll (&p, 1, textWaitMs) <= 0)
                return;
        }
        else
            return; // the reader has gone (EPIPE) or the output fails: nothing more to do
    }
}

void TerminalOutput::text (const std::string& lines)
{
    if (m_json)
        return;
    std::lock_guard<std::timed_mutex> guard (m_lock);
    if (! m_shown.empty())
        write ("\n");
    m_shown.clear();
    write (lines + "\n");
}

void TerminalOutput::json (const std::string& object)
{
    if (! m_json)
        return;
    std::lock_guard<std::timed_mutex> guard (m_lock);
    write (withController (object, m_controller) + "\n");
}

void TerminalOutput::setController (const std::string& controller)
{
    std::lock_guard<std::timed_mutex> guard (m_lock);
    m_controller = controller;
}

void TerminalOutput::endPrompt()
{
    if (m_json)
    {
        writeNow (STDERR_FILENO, "\n");
        return;
    }
    std::lock_guard<std::timed_mutex> guard (m_lock);
    write ("\n");
}

void TerminalOutput::prompt (const std::string& question)
{
    // With --json standard output holds JSON only: the question goes to
    // standard error, where the person at the terminal sees it too.
    if (m_json)
    {
        writeNow (STDERR_FILENO, question);
        return;
    }
    std::lock_guard<std::timed_mutex> guard (m_lock);
    if (! m_shown.empty())
        write ("\n");
    m_shown.clear();
    write (question);
}

void TerminalOutput::drawBars (const std::string& line)
{
    if (! m_bars)
        return;
    std::lock_guard<std::timed_mutex> guard (m_lock);
    if (line == m_shown)
        return;
    writeNow (m_waitless ? m_waitless.get() : STDOUT_FILENO, "\r" + line + "\x1b[K");
    m_shown = line;
}

void TerminalOutput::keepBars()
{
    std::lock_guard<std::timed_mutex> guard (m_lock);
    if (m_shown.empty())
        return;
    write ("\n");
    m_shown.clear();
}

void TerminalOutput::clearBarsLocked()
{
    if (m_shown.empty())
        return;
    writeNow (m_waitless ? m_waitless.get() : STDOUT_FILENO, "\r\x1b[K");
    m_shown.clear();
}

void TerminalOutput::aroundDiagnostic (const std::function<void()>& writeLine)
{
    // A bar redraw never waits (it is dropped instead), so the lock is had at
    // once but for a text that standard output is slow to take; that text
    // has left the bar line behind already, and the line goes out without
    // the lock rather than hold up its thread.
    std::unique_lock<std::timed_mutex> guard (m_lock, std::chrono::milliseconds (diagnosticWaitMs));
    if (! guard.owns_lock())
    {
        writeLine();
        return;
    }
    const auto shown = m_shown;
    clearBarsLocked();
    writeLine();
    if (! shown.empty())
    {
        writeNow (m_waitless ? m_waitless.get() : STDOUT_FILENO, "\r" + shown + "\x1b[K");
        m_shown = shown;
    }
}
} // namespace qvl::terminal
