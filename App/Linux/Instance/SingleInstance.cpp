#include "Linux/Instance/SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace qvl::platform
{
namespace
{
constexpr size_t maxCommandLine = 4096;
// How long the running instance waits for a started program's message.
constexpr int handOffReadTimeoutMs = 200;
// Pause between tries while a lock or a full listening queue holds us up.
constexpr int retryPauseMs = 20;

using Clock = std::chrono::steady_clock;

int msLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return left > 0 ? (int) left : 0;
}

void pause (Clock::time_point deadline)
{
    ::poll (nullptr, 0, std::min (retryPauseMs, msLeft (deadline)));
}

bool fitsAddress (const std::string& path)
{
    return ! path.empty() && path.size() < sizeof (sockaddr_un::sun_path);
}

socklen_t makeAddress (const std::string& path, sockaddr_un& address)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path, path.data(), path.size());
    return (socklen_t) (offsetof (sockaddr_un, sun_path) + path.size() + 1);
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

bool isAbsolute (const std::string& path)
{
    return ! path.empty() && path[0] == '/';
}

// A folder of this user's own that nobody else may enter or write to; a
// symbolic link is never taken for one.
bool isPrivateFolder (const std::string& path)
{
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0 && S_ISDIR (st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// A folder in which no other user can remove or replace what this user made:
// owned by this user or by root, and either not writable by others or
// sticky, as the system's temporary folder is.
bool isSafeParent (const std::string& path)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode))
        return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// One connect to the socket at address, waiting at most until the deadline
// for it to complete: the connected socket, or none with error set.
UniqueFd connectOnce (const sockaddr_un& address, socklen_t length, Clock::time_point deadline, int& error)
{
    UniqueFd fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (! fd)
    {
        error = errno;
        return {};
    }
    int rc;
    do
        rc = ::connect (fd.get(), reinterpret_cast<const sockaddr*> (&address), length);
    while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return fd;

    error = errno;
    if (error == EINPROGRESS && waitFor (fd.get(), POLLOUT, msLeft (deadline)))
    {
        int soError = 0;
        socklen_t size = sizeof (soError);
        if (::getsockopt (fd.get(), SOL_SOCKET, SO_ERROR, &soError, &size) == 0 && soError == 0)
            return fd;
        error = soError != 0 ? soError : errno;
    }
    else if (error == EINPROGRESS)
    {
        error = ETIMEDOUT;
    }
    return {};
}

// Connects to the socket at path without blocking past the deadline. On
// failure gives none with error set: ECONNREFUSED when nobody listens there,
// ETIMEDOUT when its queue stayed full, or what connect said.
UniqueFd connectBounded (const std::string& path, Clock::time_point deadline, int& error)
{
    sockaddr_un address;
    const auto length = makeAddress (path, address);
    for (;;)
    {
        if (auto fd = connectOnce (address, length, deadline, error))
            return fd;

        // A full queue: the listener is there but has not accepted yet.
        if (error != EAGAIN)
            return {};
        if (msLeft (deadline) == 0)
        {
            error = ETIMEDOUT;
            return {};
        }
        pause (deadline);
    }
}

// Serialises the starts of one user around the socket, so that two starts
// at once cannot both take over a stale socket. None when it could not be
// had in time.
UniqueFd lockClaims (const std::string& socketPath, Clock::time_point deadline)
{
    const auto path = socketPath + ".lock";
    UniqueFd fd (::open (path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (! fd)
        return {};
    for (;;)
    {
        if (::flock (fd.get(), LOCK_EX | LOCK_NB) == 0)
            return fd;
        if ((errno != EWOULDBLOCK && errno != EINTR) || msLeft (deadline) == 0)
            return {};
        pause (deadline);
    }
}

bool peerIsThisUser (int fd)
{
    ucred peer {};
    socklen_t size = sizeof (peer);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}
} // namespace

std::string instanceSocketPath (const std::string& name, const std::string& runtimeDir, const std::string& tempDir)
{
    const auto socketName = name + ".socket";

    if (isAbsolute (runtimeDir))
    {
        const auto folder = withoutTrailingSlashes (runtimeDir);
        const auto path = folder + "/" + socketName;
        if (isPrivateFolder (folder) && fitsAddress (path))
            return path;
    }

    const auto base = withoutTrailingSlashes (isAbsolute (tempDir) ? tempDir : std::string ("/tmp"));
    if (! isSafeParent (base))
        return {};
    const auto folder = base + "/" + name + "-" + std::to_string (::geteuid());
    const auto path = folder + "/" + socketName;
    if (! fitsAddress (path))
        return {};
    // An existing folder is used only when it is this user's and private;
    // mkdir does not follow a link left under that name.
    if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return isPrivateFolder (folder) ? path : std::string();
}

std::string instanceSocketPath (const std::string& name)
{
    const char* runtimeDir = std::getenv ("XDG_RUNTIME_DIR");
    const char* tempDir = std::getenv ("TMPDIR");
    return instanceSocketPath (name, runtimeDir != nullptr ? runtimeDir : "", tempDir != nullptr ? tempDir : "");
}

InstanceClaim claimInstance (const std::string& socketPath, int timeoutMs)
{
    InstanceClaim claim;
    if (! fitsAddress (socketPath))
        return claim;

    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (timeoutMs, 0));
    const UniqueFd lock = lockClaims (socketPath, deadline);
    sockaddr_un address;
    const auto length = makeAddress (socketPath, address);

    // At most: a first bind, then one after taking over a stale socket or
    // after the holder went away.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        UniqueFd fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (! fd)
            break;
        if (::bind (fd.get(), reinterpret_cast<sockaddr*> (&address), length) == 0)
        {
            struct stat st {};
            if (::listen (fd.get(), 8) == 0 && ::lstat (socketPath.c_str(), &st) == 0)
            {
                claim.listenFd = fd.release();
                claim.socketPath = socketPath;
                claim.socketDevice = st.st_dev;
                claim.socketInode = st.st_ino;
            }
            else
                ::unlink (socketPath.c_str());
            break;
        }
        const int bindError = errno;
        fd.reset();
        if (bindError != EADDRINUSE)
            break;

        int error = 0;
        UniqueFd peer = connectBounded (socketPath, deadline, error);
        if (peer)
        {
            if (peerIsThisUser (peer.get()))
            {
                claim.otherRunning = true;
                claim.handOffFd = peer.release();
                break;
            }
            // Only root can have put another user's socket into this
            // user's private folder; it is not ours to hand over to.
            peer.reset();
        }
        else if (error == ETIMEDOUT)
        {
            // Alive but not accepting: not to be replaced.
            claim.otherRunning = true;
            break;
        }
        else if (error == ENOENT)
        {
            continue;   // its holder just removed it
        }
        else if (error != ECONNREFUSED)
        {
            break;
        }

        // Nobody of this user listens there: take the name over, unless
        // another start may be doing the same right now.
        struct stat st {};
        if (! lock || ::lstat (socketPath.c_str(), &st) != 0 || ! S_ISSOCK (st.st_mode)
            || ::unlink (socketPath.c_str()) != 0)
            break;
    }

    return claim;
}

bool notifyRunningInstance (InstanceClaim& claim, const std::string& commandLine, int timeoutMs)
{
    const UniqueFd connection (std::exchange (claim.handOffFd, -1));
    if (! connection)
        return false;
    const int fd = connection.get();

    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (timeoutMs, 0));
    const auto message = commandLine.substr (0, maxCommandLine);
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < message.size())
    {
        const auto n = ::send (fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += (size_t) n;
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            ok = waitFor (fd, POLLOUT, msLeft (deadline));
        else
            ok = false;
    }
    ::shutdown (fd, SHUT_WR);

    // The running instance closes once it has read the message.
    if (ok)
    {
        char ignored;
        ok = false;
        while (waitFor (fd, POLLIN, msLeft (deadline)))
        {
            const auto n = ::recv (fd, &ignored, 1, MSG_DONTWAIT);
            if (n == 0)
            {
                ok = true;
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    return ok;
}

InstanceListener::InstanceListener (const InstanceClaim& claim, std::function<void (const std::string&)> onStart)
    : m_fd (claim.listenFd),
      m_path (claim.socketPath),
      m_device (claim.socketDevice),
      m_inode (claim.socketInode),
      m_onStart (std::move (onStart))
{
    if (m_fd)
        juce::LinuxEventLoop::registerFdCallback (m_fd.get(), [this] (int) { acceptOne(); }, POLLIN);
}

InstanceListener::~InstanceListener()
{
    if (! m_fd)
        return;
    // Unregistered first: the event loop must never see a closed fd.
    juce::LinuxEventLoop::unregisterFdCallback (m_fd.get());
    m_fd.reset();

    // A later start may already have taken the name over: leave its socket.
    struct stat st {};
    if (! m_path.empty() && ::lstat (m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
        ::unlink (m_path.c_str());
}

void InstanceListener::acceptOne()
{
    UniqueFd client (::accept4 (m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (! client)
        return;

    // Only a start by the same user may bring the window forward.
    const bool sameUser = peerIsThisUser (client.get());

    std::string commandLine;
    if (sameUser)
    {
        char buffer[512];
        while (commandLine.size() < maxCommandLine && waitFor (client.get(), POLLIN, handOffReadTimeoutMs))
        {
            const auto n = ::recv (client.get(), buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            commandLine.append (buffer, (size_t) n);
        }
    }
    client.reset();

    if (sameUser && m_onStart)
        m_onStart (commandLine.substr (0, maxCommandLine));
}
} // namespace qvl::platform
