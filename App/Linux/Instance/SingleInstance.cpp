#include "Linux/Instance/SingleInstance.h"

#include "Base/Deadline.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
// How long the running instance gives a started program for its whole
// message: the read holds the message thread, so a peer that trickles its
// bytes must not keep it longer.
constexpr int handOffReadTimeoutMs = 200;
// Pause between tries while a lock or a full listening queue holds us up.
constexpr int retryPauseMs = 20;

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

std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string quoted (const std::string& path)
{
    return "\"" + path + "\"";
}

std::string ownerAndMode (const struct stat& st)
{
    char text[64];
    std::snprintf (text, sizeof (text), "owned by uid %u, mode %04o", (unsigned) st.st_uid, (unsigned) (st.st_mode & 07777));
    return text;
}

// What the notes say of a folder passed over.
void note (std::vector<std::string>& notes, const std::string& what, const std::string& why)
{
    notes.push_back (what + " " + why + ": not used for the single-instance socket");
}

// A folder of this user's own that nobody else may enter or write to; a
// symbolic link is never taken for one. Missing: false, and nothing said.
bool isPrivateFolder (const std::string& path, const std::string& what, std::vector<std::string>& notes)
{
    struct stat st {};
    if (::lstat (path.c_str(), &st) != 0)
    {
        if (errno != ENOENT)
            note (notes, what, "cannot be read (" + std::string (std::strerror (errno)) + ")");
        return false;
    }
    if (S_ISLNK (st.st_mode))
        note (notes, what, "is a symbolic link");
    else if (! S_ISDIR (st.st_mode))
        note (notes, what, "is not a folder");
    else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        note (notes, what, "is not a private folder of this user (" + ownerAndMode (st) + ")");
    else
        return true;
    return false;
}

enum class Sticky { refused, accepted };

// A folder in which no other user can make, remove or replace anything this
// user needs there: owned by this user or by root, and writable by nobody
// else, or (where accepted) sticky, as the system's temporary folder is;
// there another user can make names first, so what is found there must be
// checked to be this user's. Missing: false, and nothing said.
bool isSafeParent (const std::string& path, Sticky sticky, const std::string& what, std::vector<std::string>& notes)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
    {
        if (errno != ENOENT)
            note (notes, what, "cannot be read (" + std::string (std::strerror (errno)) + ")");
        return false;
    }
    if (! S_ISDIR (st.st_mode))
        note (notes, what, "is not a folder");
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        note (notes, what, "belongs to another user (" + ownerAndMode (st) + ")");
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ! (sticky == Sticky::accepted && (st.st_mode & S_ISVTX) != 0))
        note (notes, what, "may be written by others (" + ownerAndMode (st) + ")");
    else
        return true;
    return false;
}

// Makes the folder when missing, private. mkdir does not follow a link left
// under that name.
bool makeFolder (const std::string& path, std::vector<std::string>& notes)
{
    if (::mkdir (path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    note (notes, quoted (path), "cannot be made (" + std::string (std::strerror (errno)) + ")");
    return false;
}

// The socket in folder, when its path fits an address.
std::string socketIn (const std::string& folder, const std::string& name, std::vector<std::string>& notes)
{
    const auto path = folder + "/" + name + ".socket";
    if (fitsAddress (path))
        return path;
    note (notes, quoted (folder), "is too long a path for a socket address");
    return {};
}

// An existing private folder of this user's, as the runtime folders are.
std::string inPrivateFolder (const std::string& dir, const std::string& what, const std::string& name,
                             std::vector<std::string>& notes)
{
    if (! isAbsolute (dir))
        return {};
    const auto folder = withoutTrailingSlashes (dir);
    return isPrivateFolder (folder, what + quoted (folder), notes) ? socketIn (folder, name, notes) : std::string();
}

// A private folder made at parent/child, a place no other user can have
// taken first when parent is safe.
std::string inFolderMadeIn (const std::string& parent, Sticky sticky, const std::string& child, const std::string& name,
                            std::vector<std::string>& notes)
{
    const auto folder = parent + "/" + child;
    if (! isSafeParent (parent, sticky, quoted (parent), notes) || ! makeFolder (folder, notes)
        || ! isPrivateFolder (folder, quoted (folder), notes))
        return {};
    return socketIn (folder, name, notes);
}

std::string underHome (const std::string& dir, const std::string& name, std::vector<std::string>& notes)
{
    if (! isAbsolute (dir))
        return {};
    const auto home = withoutTrailingSlashes (dir);
    const auto cache = home + "/.cache";
    if (! isSafeParent (home, Sticky::refused, quoted (home), notes) || ! makeFolder (cache, notes))
        return {};
    return inFolderMadeIn (cache, Sticky::refused, name, name, notes);
}

std::string inSharedTemp (const std::string& dir, const std::string& name, std::vector<std::string>& notes)
{
    const auto temp = withoutTrailingSlashes (isAbsolute (dir) ? dir : std::string ("/tmp"));
    return inFolderMadeIn (temp, Sticky::accepted, name + "-" + std::to_string (::geteuid()), name, notes);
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

bool peerIsThisUser (int fd)
{
    ucred peer {};
    socklen_t size = sizeof (peer);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::string failureText (const std::string& what, const std::string& path, int error)
{
    return "cannot " + what + " " + quoted (path) + ": " + std::strerror (error);
}

// With the lock held: binds the socket, taking over a name that nobody of
// this user listens on any more. An instance that runs without the lock (an
// older version) and answers is handed to all the same.
void bindHoldingTheLock (InstanceClaim& claim, const std::string& socketPath, Clock::time_point deadline)
{
    sockaddr_un address;
    const auto length = makeAddress (socketPath, address);

    // At most: a first bind, then one after taking over a stale socket or
    // after the holder went away.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        UniqueFd fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (! fd)
        {
            claim.failure = failureText ("make a socket for", socketPath, errno);
            return;
        }
        if (::bind (fd.get(), reinterpret_cast<sockaddr*> (&address), length) == 0)
        {
            struct stat st {};
            if (::listen (fd.get(), 8) == 0 && ::lstat (socketPath.c_str(), &st) == 0)
            {
                claim.listenFd = std::move (fd);
                claim.socketPath = socketPath;
                claim.socketDevice = st.st_dev;
                claim.socketInode = st.st_ino;
            }
            else
            {
                claim.failure = failureText ("listen on", socketPath, errno);
                ::unlink (socketPath.c_str());
            }
            return;
        }
        const int bindError = errno;
        fd.reset();
        if (bindError != EADDRINUSE)
        {
            claim.failure = failureText ("bind", socketPath, bindError);
            return;
        }

        int error = 0;
        UniqueFd peer = connectBounded (socketPath, deadline, error);
        if (peer)
        {
            if (peerIsThisUser (peer.get()))
            {
                claim.otherRunning = true;
                claim.handOffFd = std::move (peer);
                return;
            }
            // Only root can have put another user's socket into this
            // user's private folder; it is not ours to hand over to.
            peer.reset();
        }
        else if (error == ETIMEDOUT)
        {
            // Alive but not accepting: not to be replaced.
            claim.otherRunning = true;
            return;
        }
        else if (error == ENOENT)
        {
            continue;   // its holder just removed it
        }
        else if (error != ECONNREFUSED)
        {
            claim.failure = failureText ("connect to", socketPath, error);
            return;
        }

        // Nobody of this user listens there: the name is ours to take over.
        struct stat st {};
        if (::lstat (socketPath.c_str(), &st) == 0 && ! S_ISSOCK (st.st_mode))
        {
            claim.failure = quoted (socketPath) + " is not a socket";
            return;
        }
        if (::unlink (socketPath.c_str()) != 0 && errno != ENOENT)
        {
            claim.failure = failureText ("remove the stale socket", socketPath, errno);
            return;
        }
    }
    claim.failure = failureText ("bind", socketPath, EADDRINUSE);
}
} // namespace

InstanceFolders defaultInstanceFolders()
{
    const auto uid = ::geteuid();
    const auto fromEnvironment = [] (const char* variable) {
        const char* value = std::getenv (variable);
        return value != nullptr ? std::string (value) : std::string();
    };

    InstanceFolders folders;
    folders.runtimeDir = fromEnvironment ("XDG_RUNTIME_DIR");
    folders.userRuntimeDir = "/run/user/" + std::to_string (uid);
    // A HOME of another user's (as sudo can leave it) fails the folder
    // checks, as any other unfit folder does.
    folders.homeDir = fromEnvironment ("HOME");
    if (! isAbsolute (folders.homeDir))
    {
        passwd entry {};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r (uid, &entry, buffer, sizeof (buffer), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
            folders.homeDir = found->pw_dir;
    }
    if (uid == 0)
        folders.systemRunDir = "/run";
    folders.tempDir = fromEnvironment ("TMPDIR");
    return folders;
}

InstanceSocket instanceSocketPath (const std::string& name, const InstanceFolders& folders)
{
    InstanceSocket socket;
    auto& notes = socket.notes;

    if (! folders.runtimeDir.empty() && ! isAbsolute (folders.runtimeDir))
        note (notes, "XDG_RUNTIME_DIR " + quoted (folders.runtimeDir), "is not an absolute path");

    auto& path = socket.path;
    path = inPrivateFolder (folders.runtimeDir, "XDG_RUNTIME_DIR ", name, notes);
    if (path.empty() && withoutTrailingSlashes (folders.userRuntimeDir) != withoutTrailingSlashes (folders.runtimeDir))
        path = inPrivateFolder (folders.userRuntimeDir, "", name, notes);
    // Where nobody else can make anything, nobody can have made this
    // user's folder first.
    if (path.empty())
        path = underHome (folders.homeDir, name, notes);
    if (path.empty() && isAbsolute (folders.systemRunDir))
        path = inFolderMadeIn (withoutTrailingSlashes (folders.systemRunDir), Sticky::refused, name, name, notes);
    if (path.empty())
        path = inSharedTemp (folders.tempDir, name, notes);
    return socket;
}

InstanceSocket instanceSocketPath (const std::string& name)
{
    return instanceSocketPath (name, defaultInstanceFolders());
}

InstanceClaim claimInstance (const std::string& socketPath, int timeoutMs)
{
    InstanceClaim claim;
    if (! fitsAddress (socketPath))
    {
        claim.failure = quoted (socketPath) + " is not a socket path that fits an address";
        return claim;
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (timeoutMs, 0));
    const auto lockPath = socketPath + ".lock";
    UniqueFd lock (::open (lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (! lock)
    {
        claim.failure = failureText ("open", lockPath, errno);
        return claim;
    }

    // The lock is held by the running instance for as long as it runs, so a
    // start that cannot have it never takes the socket over, whatever state
    // the socket is in; its holder may still be on its way to listening.
    for (;;)
    {
        if (::flock (lock.get(), LOCK_EX | LOCK_NB) == 0)
        {
            bindHoldingTheLock (claim, socketPath, deadline);
            if (claim.listenFd)
                claim.lockFd = std::move (lock);
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
        {
            claim.failure = failureText ("lock", lockPath, errno);
            return claim;
        }

        int error = 0;
        if (UniqueFd peer = connectBounded (socketPath, deadline, error); peer && peerIsThisUser (peer.get()))
        {
            claim.otherRunning = true;
            claim.handOffFd = std::move (peer);
            return claim;
        }
        // Alive but not accepting, or never listening in time: it runs, and
        // this start is not to become a second one.
        if (error == ETIMEDOUT || msLeft (deadline) == 0)
        {
            claim.otherRunning = true;
            return claim;
        }
        pause (deadline);
    }
}

bool notifyRunningInstance (InstanceClaim& claim, const std::string& commandLine, int timeoutMs, std::string* answer)
{
    const UniqueFd connection (std::move (claim.handOffFd));
    if (! connection)
        return false;
    const int fd = connection.get();

    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (timeoutMs, 0));
    const auto message = commandLine.substr (0, maxCommandLine);
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < message.size())
    {
        // A running instance that has gone is a failed hand-off (EPIPE), not
        // a signal that ends this process.
        const auto n = ::send (fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += (size_t) n;
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            ok = waitFor (fd, POLLOUT, msLeft (deadline));
        else
            ok = false;
    }
    ::shutdown (fd, SHUT_WR);

    // The running instance answers what it is, if anything, and closes once
    // it has read the message.
    std::string said;
    if (ok)
    {
        char buffer[maxInstanceAnswer];
        ok = false;
        while (waitFor (fd, POLLIN, msLeft (deadline)))
        {
            const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (n == 0)
            {
                ok = true;
                break;
            }
            if (n > 0)
                said.append (buffer, (size_t) n);
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    if (answer != nullptr)
        *answer = ok ? said.substr (0, maxInstanceAnswer) : std::string();
    return ok;
}

namespace
{
void removeIfStillOurs (const std::string& path, dev_t device, ino_t inode)
{
    // A later start may already have taken the name over: leave its socket.
    struct stat st {};
    if (! path.empty() && ::lstat (path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode)
        ::unlink (path.c_str());
}
} // namespace

void releaseInstance (InstanceClaim& claim)
{
    claim.handOffFd.reset();
    if (claim.listenFd)
    {
        claim.listenFd.reset();
        removeIfStillOurs (claim.socketPath, claim.socketDevice, claim.socketInode);
    }
    // Last: until here no later start may take the name over.
    claim.lockFd.reset();
}

InstanceListener::InstanceListener (InstanceClaim& claim, std::function<void (const std::string&)> onStart,
                                    std::string answer)
    : m_fd (std::move (claim.listenFd)),
      m_path (claim.socketPath),
      m_device (claim.socketDevice),
      m_inode (claim.socketInode),
      m_onStart (std::move (onStart)),
      m_answer (answer.substr (0, maxInstanceAnswer))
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
    removeIfStillOurs (m_path, m_device, m_inode);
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
        // One deadline for the whole message, however its bytes come.
        const auto deadline = Clock::now() + std::chrono::milliseconds (handOffReadTimeoutMs);
        char buffer[512];
        while (commandLine.size() < maxCommandLine)
        {
            const int left = msLeft (deadline);
            if (left == 0 || ! waitFor (client.get(), POLLIN, left))
                break;
            const auto n = ::recv (client.get(), buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            commandLine.append (buffer, (size_t) n);
        }
        // A few bytes into an empty socket buffer: taken at once or never.
        if (! m_answer.empty())
            [[maybe_unused]] const auto sent = ::send (client.get(), m_answer.data(), m_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    client.reset();

    if (sameUser && m_onStart)
        m_onStart (commandLine.substr (0, maxCommandLine));
}
} // namespace qvl::platform
