#include "Linux/Session/QuitSignals.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qvl::platform
{
namespace
{
constexpr int quitSignals[] = { SIGTERM, SIGINT, SIGHUP };
// Written by the signal handler: only async-signal-safe work happens there.
volatile sig_atomic_t writeEnd = -1;
// The first signal that came while no QuitSignals listened.
volatile sig_atomic_t kept = 0;
bool held = false;

// The lines of an end at once, per signal, as the handler writes them.
struct EndLines
{
    char toError[512] = {};
    char toOutput[512] = {};
    size_t errorSize = 0, outputSize = 0;
};
EndLines endLines[3];
volatile sig_atomic_t endAtOnce = 0;

int indexOf (int signal)
{
    for (int i = 0; i < 3; ++i)
        if (quitSignals[i] == signal)
            return i;
    return -1;
}

void writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= (size_t) n;
    }
}

void onSignal (int signal)
{
    const int saved = errno;
    const char byte = (char) signal;
    const int index = indexOf (signal);
    if (endAtOnce != 0 && writeEnd < 0 && index >= 0)
    {
        writeAll (STDOUT_FILENO, endLines[index].toOutput, endLines[index].outputSize);
        writeAll (STDERR_FILENO, endLines[index].toError, endLines[index].errorSize);
        ::_exit (128 + signal);
    }
    if (writeEnd >= 0)
        [[maybe_unused]] const auto ignored = ::write (writeEnd, &byte, 1);
    else if (kept == 0)
        kept = signal;
    errno = saved;
}

void catchQuitSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : quitSignals)
        ::sigaction (s, &action, nullptr);
}
} // namespace

void endAtOnceOnQuitSignal (const QuitEndLines& lines)
{
    endAtOnce = 0;
    if (! lines)
        return;
    for (int i = 0; i < 3; ++i)
    {
        std::string toError, toOutput;
        lines (quitSignals[i], toError, toOutput);
        auto& e = endLines[i];
        e.errorSize = std::min (toError.size(), sizeof (e.toError));
        e.outputSize = std::min (toOutput.size(), sizeof (e.toOutput));
        std::memcpy (e.toError, toError.data(), e.errorSize);
        std::memcpy (e.toOutput, toOutput.data(), e.outputSize);
    }
    endAtOnce = 1;
    // One kept before now ends the command as well.
    if (const int before = takeKeptQuitSignal())
        ::raise (before);
}

void holdQuitSignals()
{
    held = true;
    catchQuitSignals();
}

int takeKeptQuitSignal()
{
    const int signal = kept;
    kept = 0;
    return signal;
}

QuitSignals::QuitSignals (std::function<void (int)> onQuit) : m_onQuit (std::move (onQuit))
{
    int ends[2];
    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readEnd.reset (ends[0]);
    m_writeEnd.reset (ends[1]);
    writeEnd = m_writeEnd.get();
    juce::LinuxEventLoop::registerFdCallback (m_readEnd.get(), [this] (int) { drain(); }, POLLIN);
    catchQuitSignals();
    // One that came before: it is this one's now.
    if (const int before = takeKeptQuitSignal())
    {
        const char byte = (char) before;
        [[maybe_unused]] const auto ignored = ::write (m_writeEnd.get(), &byte, 1);
    }
}

QuitSignals::~QuitSignals()
{
    writeEnd = -1;
    if (! held)
    {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset (&action.sa_mask);
        for (int s : quitSignals)
            ::sigaction (s, &action, nullptr);
    }

    if (m_readEnd)
    {
        // One that came but was not taken (the message loop had ended) is
        // kept, so that the end line tells of it.
        char byte = 0;
        if (::read (m_readEnd.get(), &byte, 1) == 1 && kept == 0)
            kept = (unsigned char) byte;
        juce::LinuxEventLoop::unregisterFdCallback (m_readEnd.get());
        m_readEnd.reset();
        m_writeEnd.reset();
    }
}

void QuitSignals::drain()
{
    char buffer[64];
    int first = 0;
    ssize_t n;
    // Reads until the pipe is empty. Signals that arrived together make one call, with the number
    // of the first.
    while ((n = ::read (m_readEnd.get(), buffer, sizeof (buffer))) > 0)
        if (first == 0)
            first = (unsigned char) buffer[0];
    if (first != 0 && m_onQuit)
        m_onQuit (first);
}
} // namespace qvl::platform
