#include "Linux/Instance/SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvl::platform
{
namespace
{
constexpr size_t maxCommandLine = 4096;
// How long the running instance waits for a started program's message.
constexpr int handOffReadTimeoutMs = 200;

socklen_t makeAddress (const std::string& socketName, sockaddr_un& address)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading zero byte, then the name, no terminator.
    const size_t length = std::min (socketName.size(), sizeof (address.sun_path) - 1);
    std::memcpy (address.sun_path + 1, socketName.data(), length);
    return (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + length);
}

bool waitFor (int fd, short events, int timeoutMs)
{
    pollfd p { fd, events, 0 };
    int rc;
    do
        rc = ::poll (&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}
} // namespace

std::string instanceSocketName (const std::string& name)
{
    return name + "/" + std::to_string (::getuid());
}

InstanceClaim claimInstance (const std::string& socketName)
{
    InstanceClaim claim;
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return claim;

    sockaddr_un address;
    const auto length = makeAddress (socketName, address);
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), length) == 0 && ::listen (fd, 8) == 0)
    {
        claim.listenFd = fd;
        return claim;
    }
    claim.otherRunning = errno == EADDRINUSE;
    ::close (fd);
    return claim;
}

bool notifyRunningInstance (const std::string& socketName, const std::string& commandLine, int timeoutMs)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    sockaddr_un address;
    const auto length = makeAddress (socketName, address);
    bool sent = false;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), length) == 0)
    {
        const auto message = commandLine.substr (0, maxCommandLine);
        sent = message.empty() || ::send (fd, message.data(), message.size(), MSG_NOSIGNAL) == (ssize_t) message.size();
        ::shutdown (fd, SHUT_WR);
        // The running instance closes once it has read the message.
        char ignored;
        if (sent && waitFor (fd, POLLIN, timeoutMs))
            sent = ::recv (fd, &ignored, 1, 0) >= 0;
    }
    ::close (fd);
    return sent;
}

InstanceListener::InstanceListener (int listenFd, std::function<void (const std::string&)> onStart)
    : m_fd (listenFd), m_onStart (std::move (onStart))
{
    if (m_fd >= 0)
        juce::LinuxEventLoop::registerFdCallback (m_fd, [this] (int) { acceptOne(); }, POLLIN);
}

InstanceListener::~InstanceListener()
{
    if (m_fd >= 0)
    {
        // Unregistered first: the event loop must never see a closed fd.
        juce::LinuxEventLoop::unregisterFdCallback (m_fd);
        ::close (m_fd);
    }
}

void InstanceListener::acceptOne()
{
    const int client = ::accept4 (m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
        return;

    // Only a start by the same user may bring the window forward.
    ucred peer {};
    socklen_t size = sizeof (peer);
    const bool sameUser = ::getsockopt (client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();

    std::string commandLine;
    if (sameUser)
    {
        char buffer[512];
        while (commandLine.size() < maxCommandLine && waitFor (client, POLLIN, handOffReadTimeoutMs))
        {
            const auto n = ::recv (client, buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            commandLine.append (buffer, (size_t) n);
        }
    }
    ::close (client);

    if (sameUser && m_onStart)
        m_onStart (commandLine.substr (0, maxCommandLine));
}
} // namespace qvl::platform
