/*
 * Runs the device side of the bus on one thread that polls the listening socket, a wake pipe, the
 * host connections and the device endpoints. Public calls change the device table under m_lock and
 * then write to the wake pipe where the poll set has to be rebuilt. Each announcement creates a
 * socket pair, sends one end to the host and keeps the other, whose datagrams go to the report
 * handler. While the thread runs, descriptors taken out of the tables are queued in m_toClose and
 * closed between polls, so a number still in the poll set cannot be reused for something else.
 */
#include "SimBus.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvl::sim
{
// Sends the text as one datagram and returns true only if it went out whole. SCM_RIGHTS gives the
// receiver its own duplicate of passFd, so the caller still owns its copy and has to close it.
// MSG_NOSIGNAL turns a vanished peer into a failed call instead of a SIGPIPE that would end the
// process.
bool sendBusMessage (int fd, const std::string& text, int passFd)
{
    iovec io { const_cast<char*> (text.data()), text.size() };
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;

    // The CMSG macros access this buffer as a cmsghdr, hence the alignment. It is attached to the
    // message only when there is a descriptor to pass.
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    if (passFd >= 0)
    {
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        auto* c = CMSG_FIRSTHDR (&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN (sizeof (int));
        std::memcpy (CMSG_DATA (c), &passFd, sizeof (int));
    }
    return ::sendmsg (fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t> (text.size());
}

int listenOnBus (const std::string& path, int backlog, std::string& reason)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes. With the
    // 108 bytes of sun_path on Linux, 107 characters is the longest that fits.
    if (path.empty() || path.size() >= sizeof (address.sun_path))
    {
        reason = "bus path is empty or too long";
        return -1;
    }
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);

    // Replace only a stale socket, never another kind of file.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as something other than a
    // socket and is left alone.
    if (::lstat (path.c_str(), &st) == 0)
    {
        if (! S_ISSOCK (st.st_mode))
        {
            reason = path + " exists and is not a socket";
            return -1;
        }
        ::unlink (path.c_str());
    }

    const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (fd, backlog) != 0)
    {
        // The reason is built before the close, which could change errno.
        reason = std::string ("cannot listen at ") + path + ": " + std::strerror (errno);
        if (fd >= 0)
            ::close (fd);
        return -1;
    }
    return fd;
}

namespace
{
// Pads to four digits, so 0xa3 becomes "0x00a3". The text takes 7 bytes with its terminator.
std::string hex4 (uint16_t value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "0x%04x", value);
    return text;
}
} // namespace

// Builds for example "attach id=3 vendor=0x1234 product=0x0001 version=0x0100 serial=A1". Empty
// identity parts are left out with their key. Fields are separated by single blanks and values are
// not quoted or escaped.
std::string attachMessage (int id, uint16_t vendorId, uint16_t productId, uint16_t version, bool accessDenied,
                           const BusIdentity& identity)
{
    auto text = "attach id=" + std::to_string (id) + " vendor=" + hex4 (vendorId) + " product=" + hex4 (productId)
                + " version=" + hex4 (version) + (accessDenied ? " access=denied" : "");
    if (! identity.serial.empty())
        text += " serial=" + identity.serial;
    if (! identity.path.empty())
        text += " path=" + identity.path;
    if (! identity.net.empty())
        text += " net=" + identity.net;
    return text;
}

std::string removeMessage (int id)
{
    return "remove id=" + std::to_string (id);
}

SimBus::SimBus() = default;

SimBus::~SimBus()
{
    stop();
}

bool SimBus::start (const std::string& path, std::string& reason)
{
    m_listenFd = listenOnBus (path, 8, reason);
    if (m_listenFd < 0)
        return false;
    if (::pipe2 (m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        reason = std::string ("cannot listen at ") + path + ": " + std::strerror (errno);
        ::close (m_listenFd);
        m_listenFd = -1;
        return false;
    }

    m_path = path;
    // Set before the thread starts, because run() returns at once when it finds the flag false.
    m_running = true;
    m_thread = std::thread ([this] { run(); });
    return true;
}

// Does nothing unless the bus is running, so the destructor may follow an explicit stop(). The
// lock is released before the join because run() needs it to see the cleared flag. Once the thread
// has ended nobody polls the descriptors, and they can be closed directly.
void SimBus::stop()
{
    {
        std::lock_guard<std::mutex> guard (m_lock);
        if (! m_running)
            return;
        m_running = false;
    }
    wake();
    if (m_thread.joinable())
        m_thread.join();

    std::lock_guard<std::mutex> guard (m_lock);
    for (auto& [id, device] : m_devices)
        for (auto& endpoint : device.endpoints)
            ::close (endpoint.fd);
    m_devices.clear();
    for (int fd : m_toClose)
        ::close (fd);
    m_toClose.clear();
    for (int connection : m_connections)
        ::close (connection);
    m_connections.clear();
    ::close (m_listenFd);
    m_listenFd = -1;
    ::close (m_wakePipe[0]);
    ::close (m_wakePipe[1]);
    m_wakePipe[0] = m_wakePipe[1] = -1;
    ::unlink (m_path.c_str());
    m_changed.notify_all();
}

// Ends the poll in run(), which has no timeout, so that the loop starts over with the current
// tables. The pipe is non-blocking: if it is full the write fails, but the bytes already waiting
// wake the thread just as well.
void SimBus::wake()
{
    const char byte = 1;
    if (m_wakePipe[1] >= 0)
        [[maybe_unused]] auto written = ::write (m_wakePipe[1], &byte, 1);
}

void SimBus::setReportHandler (ReportHandler handler)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_handler = std::move (handler);
}

// Called with m_lock held. The caller then erases the device and calls wake(), so the queued
// descriptors are closed on the next round.
void SimBus::retire (Device& device)
{
    // The host sees the hang-up at once; the bus thread closes the fds only
    // after it has stopped polling them.
    for (auto& endpoint : device.endpoints)
    {
        ::shutdown (endpoint.fd, SHUT_RDWR);
        m_toClose.push_back (endpoint.fd);
    }
    device.endpoints.clear();
}

// Called with m_lock held, once per pair of connection and device. pair[0] stays here as the
// device's endpoint and pair[1] goes to the host. Our copy of pair[1] is closed in either case; if
// it stayed open, the host closing its end would not show up as a hang-up on pair[0]. When the
// message cannot be sent, no endpoint is recorded.
void SimBus::announce (int connection, Device& device)
{
    if (device.accessDenied)
    {
        sendBusMessage (connection, attachMessage (device.id, device.vendorId, device.productId, device.version, true,
                                                   device.identity));
        return;
    }

    int pair[2];
    if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    if (sendBusMessage (connection,
                        attachMessage (device.id, device.vendorId, device.productId, device.version, false, device.identity),
                        pair[1]))
        device.endpoints.push_back ({ connection, pair[0] });
    else
        ::close (pair[0]);
    ::close (pair[1]);
}

int SimBus::attach (uint16_t vendorId, uint16_t productId, uint16_t version, bool accessDenied,
                    const BusIdentity& identity)
{
    int id;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        id = m_nextId++;
        Device device { id, vendorId, productId, version, accessDenied, identity, {} };
        // Announcing fills device.endpoints, so it comes before the move into the map. The device
        // is stored even with no host connected or access denied, and acceptOne() announces it to
        // later connections.
        for (int connection : m_connections)
            announce (connection, device);
        m_devices.emplace (id, std::move (device));
    }
    wake();
    return id;
}

bool SimBus::detach (int deviceId)
{
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto it = m_devices.find (deviceId);
        if (it == m_devices.end())
            return false;
        // The remove message goes out before the endpoints are shut down, all under one lock.
        for (int connection : m_connections)
            sendBusMessage (connection, removeMessage (deviceId));
        retire (it->second);
        m_devices.erase (it);
    }
    wake();
    return true;
}

bool SimBus::hangUp (int deviceId)
{
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto it = m_devices.find (deviceId);
        if (it == m_devices.end())
            return false;
        retire (it->second);
        m_devices.erase (it);
    }
    wake();
    return true;
}

bool SimBus::refuseWrites (int deviceId)
{
    std::lock_guard<std::mutex> guard (m_lock);
    auto it = m_devices.find (deviceId);
    if (it == m_devices.end())
        return false;
    // Shutting down only the receiving side makes the host's writes fail. A known device without
    // endpoints, such as one with access denied, still gives true.
    for (auto& endpoint : it->second.endpoints)
        ::shutdown (endpoint.fd, SHUT_RD);
    return true;
}

bool SimBus::sendInput (int deviceId, const std::vector<uint8_t>& report)
{
    std::lock_guard<std::mutex> guard (m_lock);
    auto it = m_devices.find (deviceId);
    if (it == m_devices.end() || it->second.endpoints.empty())
        return false;
    bool sent = false;
    // The send stands left of the || so that it runs for each endpoint even after one has
    // succeeded. MSG_DONTWAIT keeps a host that does not read from blocking the call while m_lock
    // is held.
    for (auto& endpoint : it->second.endpoints)
        sent = ::send (endpoint.fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                   == static_cast<ssize_t> (report.size())
               || sent;
    return sent;
}

std::vector<int> SimBus::devices() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    std::vector<int> ids;
    for (const auto& entry : m_devices)
        ids.push_back (entry.first);
    return ids;
}

size_t SimBus::connectionCount() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    return m_connections.size();
}

bool SimBus::waitForConnections (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard (m_lock);
    return m_changed.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                               [&] { return m_connections.size() >= count; });
}

void SimBus::acceptOne()
{
    const int connection = ::accept4 (m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return;

    // One lock covers the registration, the announcements and the sync. A device attached at the
    // same moment is therefore either in m_devices already or finds this connection in
    // m_connections, and is announced to it exactly once, never between the list and its sync.
    std::lock_guard<std::mutex> guard (m_lock);
    m_connections.push_back (connection);
    for (auto& [id, device] : m_devices)
        announce (connection, device);
    sendBusMessage (connection, "sync");
    m_changed.notify_all();
}

// Runs on the bus thread. The connection's endpoints go with it, but the devices stay for other
// hosts. The descriptors are only queued, since the current round may still hold events for them.
void SimBus::dropConnection (int connection)
{
    std::lock_guard<std::mutex> guard (m_lock);
    for (auto& [id, device] : m_devices)
    {
        auto& endpoints = device.endpoints;
        for (auto it = endpoints.begin(); it != endpoints.end();)
        {
            if (it->connection == connection)
            {
                m_toClose.push_back (it->fd);
                it = endpoints.erase (it);
            }
            else
                ++it;
        }
    }
    std::erase (m_connections, connection);
    m_toClose.push_back (connection);
    m_changed.notify_all();
}

void SimBus::handleEndpoint (int fd)
{
    std::vector<uint8_t> datagram (65536);
    // MSG_TRUNC makes recv return the datagram's full length even when it exceeds the buffer,
    // which is why the size is clamped before the handler gets the data.
    const ssize_t got = ::recv (fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;

    // Ids start at 1, so 0 means that no device holds this descriptor any more, as after a detach
    // or dropped connection earlier in the round. The datagram is then discarded.
    int deviceId = 0;
    ReportHandler handler;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        for (auto& [id, device] : m_devices)
            for (auto it = device.endpoints.begin(); it != device.endpoints.end(); ++it)
                if (it->fd == fd)
                {
                    deviceId = id;
                    if (got <= 0)
                    {
                        // The host let go of this endpoint for good.
                        m_toClose.push_back (fd);
                        device.endpoints.erase (it);
                        return;
                    }
                    break;
                }
        // Copied so that it can be called without m_lock, which is not recursive: a handler may
        // call sendInput() or detach(). It runs on the bus thread, so it holds up all other
        // traffic until it returns, and it must not call stop(), which joins this thread.
        handler = m_handler;
    }

    if (deviceId != 0 && handler)
    {
        datagram.resize (std::min<size_t> (static_cast<size_t> (got), datagram.size()));
        handler (deviceId, datagram);
    }
}

void SimBus::run()
{
    for (;;)
    {
        // Rebuilt on each round from the tables. The lock is dropped before the poll, so other
        // threads can change the tables while this one waits.
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> guard (m_lock);
            if (! m_running)
                return;

            // Close what was shut down, now that nobody polls it.
            for (int fd : m_toClose)
                ::close (fd);
            m_toClose.clear();

            fds.push_back ({ m_listenFd, POLLIN, 0 });
            fds.push_back ({ m_wakePipe[0], POLLIN, 0 });
            for (int connection : m_connections)
                fds.push_back ({ connection, POLLIN, 0 });
            for (auto& [id, device] : m_devices)
                for (auto& endpoint : device.endpoints)
                    fds.push_back ({ endpoint.fd, POLLIN, 0 });
        }

        if (::poll (fds.data(), fds.size(), -1) < 0)
            continue;

        for (auto& pfd : fds)
        {
            if (pfd.revents == 0)
                continue;
            if (pfd.fd == m_listenFd)
                acceptOne();
            else if (pfd.fd == m_wakePipe[0])
            {
                char drain[64];
                // Reads until the non-blocking pipe is empty, so several wake-ups queued together
                // cost one round.
                while (::read (m_wakePipe[0], drain, sizeof (drain)) > 0)
                {
                }
            }
            else
            {
                bool isConnection;
                {
                    std::lock_guard<std::mutex> guard (m_lock);
                    isConnection = std::find (m_connections.begin(), m_connections.end(), pfd.fd) != m_connections.end();
                }
                if (isConnection)
                {
                    char scratch[256];
                    // What a host sends on its bus connection is thrown away; the read serves only
                    // to notice that it has closed.
                    const ssize_t got = ::recv (pfd.fd, scratch, sizeof (scratch), MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                        dropConnection (pfd.fd);
                }
                else
                    handleEndpoint (pfd.fd);
            }
        }
    }
}
} // namespace qvl::sim
