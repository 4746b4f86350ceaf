#include "Linux/Session/QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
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

void onSignal (int)
{
    const int saved = errno;
    const char byte = 1;
    if (writeEnd >= 0)
        [[maybe_unused]] const auto ignored = ::write (writeEnd, &byte, 1);
    errno = saved;
}
} // namespace

QuitSignals::QuitSignals (std::function<void()> onQuit) : m_onQuit (std::move (onQuit))
{
    if (::pipe2 (m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    writeEnd = m_pipe[1];
    juce::LinuxEventLoop::registerFdCallback (m_pipe[0], [this] (int) { drain(); }, POLLIN);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : quitSignals)
        ::sigaction (s, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset (&action.sa_mask);
    for (int s : quitSignals)
        ::sigaction (s, &action, nullptr);
    writeEnd = -1;

    if (m_pipe[0] >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (m_pipe[0]);
        ::close (m_pipe[0]);
        ::close (m_pipe[1]);
    }
}

void QuitSignals::drain()
{
    char buffer[64];
    bool quit = false;
    while (::read (m_pipe[0], buffer, sizeof (buffer)) > 0)
        quit = true;
    if (quit && m_onQuit)
        m_onQuit();
}
} // namespace qvl::platform
