/*
 * Mirrors the devices of a simulated HID bus into the base class through deviceArrived and
 * deviceGone, and hands out descriptors for their report endpoints. Bus datagrams go through
 * receiveOne, called by refreshDevices for the initial list and by handleBusReadable from the
 * event loop afterwards; handleTimer reconnects a lost bus. m_busFd tells whether there is a
 * connection, while m_endpoints and m_denied hold the devices present, a key being in at most one
 * of them. Descriptors watched by the JUCE event loop are unregistered there before they are
 * closed.
 */
#include "Linux/HidUtil/SimHidServices.h"

#include "Base/Deadline.h"
#include "Base/Diagnostics.h"
#include "Linux/HidUtil/SimBusMessage.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvl::hid
{
namespace
{
// Builds the device key used in m_endpoints, m_denied and the calls to the base class: bus id 7
// gives "bus:7".
std::string keyFor (uint32_t busId)
{
    return "bus:" + std::to_string (busId);
}
} // namespace

std::unique_ptr<HidServices> createHidServices()
{
    const char* path = std::getenv ("QVL_SIM_HID_BUS");
    return std::make_unique<SimHidServices> (path != nullptr ? path : "");
}

SimHidServices::SimHidServices (std::string busPath)
    : m_busPath (std::move (busPath)), m_timerFd (::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (m_timerFd)
    {
        itimerspec interval {};
        interval.it_interval.tv_nsec = reconnectIntervalMs * 1000000L;
        // The first expiry must not be zero, since timerfd_settime takes a zero it_value as
        // disarming the timer. 500 ms become 500,000,000 ns, which fits; tv_nsec has to stay below
        // one second, so an interval of 1000 ms or more would need tv_sec as well.
        interval.it_value = interval.it_interval;
        ::timerfd_settime (m_timerFd.get(), 0, &interval, nullptr);
        juce::LinuxEventLoop::registerFdCallback (m_timerFd.get(), guarded ([this] { handleTimer(); }));
    }
}

SimHidServices::~SimHidServices()
{
    // The timer goes first, so that no tick can call connectBus again after disconnectBus.
    if (m_timerFd)
    {
        juce::LinuxEventLoop::unregisterFdCallback (m_timerFd.get());
        m_timerFd.reset();
    }
    disconnectBus();
    removeAllDevices();
}

bool SimHidServices::connectBus()
{
    if (m_busFd)
        return true;
    if (m_busPath.empty())
        return false;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path also has to hold the terminating null, so a path exactly as long as the array is
    // already refused.
    if (m_busPath.size() >= sizeof (address.sun_path))
    {
        if (! m_reportedUnreachable)
            diagnostic ("simulated HID bus path is too long: %s", m_busPath.c_str());
        m_reportedUnreachable = true;
        return false;
    }
    std::memcpy (address.sun_path, m_busPath.c_str(), m_busPath.size() + 1);

    UniqueFd fd (::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (! fd)
        return false;

    if (::connect (fd.get(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        // The timer retries every 500 ms; the flag keeps a run of failures to one diagnostic until
        // a connection succeeds.
        if (! m_reportedUnreachable)
            diagnostic ("simulated HID bus not reachable at %s: %s", m_busPath.c_str(), std::strerror (errno));
        m_reportedUnreachable = true;
        return false;
    }

    ::fcntl (fd.get(), F_SETFL, ::fcntl (fd.get(), F_GETFL) | O_NONBLOCK);
    // The socket is non-blocking by now: receiveOne needs EAGAIN to tell its callers that the
    // queue is drained.
    m_busFd = std::move (fd);
    m_reportedUnreachable = false;
    juce::LinuxEventLoop::registerFdCallback (m_busFd.get(), guarded ([this] { handleBusReadable(); }));
    m_busRegistered = true;
    return true;
}

void SimHidServices::disconnectBus()
{
    if (m_busFd)
    {
        if (m_busRegistered)
            juce::LinuxEventLoop::unregisterFdCallback (m_busFd.get());
        m_busRegistered = false;
        m_busFd.reset();
    }

    // Every device on a closed bus counts as removed.
    std::map<std::string, UniqueFd> endpoints;
    // Swapping first means that a key is already out of the members when deviceGone runs for it,
    // and that nothing reached from there can disturb this loop.
    endpoints.swap (m_endpoints);
    for (auto& [key, fd] : endpoints)
    {
        fd.reset();
        deviceGone (key);
    }
    std::set<std::string> denied;
    denied.swap (m_denied);
    for (const auto& key : denied)
        deviceGone (key);
}

bool SimHidServices::receiveOne (bool hotplug, bool& sawSync)
{
    char text[512];
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int) * 8)];
    // SOCK_SEQPACKET keeps message boundaries: text beyond 511 bytes or descriptors that do not
    // fit are not left for the next read but flagged in msg_flags, which is checked below.
    iovec io { text, sizeof (text) - 1 };
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);

    const ssize_t got = ::recvmsg (m_busFd.get(), &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
        return true;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    // Zero means that the peer closed. disconnectBus empties m_busFd, which is why the calling
    // loops test it before every further read.
    if (got <= 0)
    {
        disconnectBus();
        return false;
    }

    // Whatever descriptors came along are closed unless a device keeps one.
    std::vector<UniqueFd> fds;
    for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
    {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header, so one descriptor gives CMSG_LEN (0) + 4 and a count of 1.
        // The kernel has already installed the descriptors in this process; owning them at once
        // lets every return below close them.
        const size_t count = (c->cmsg_len - CMSG_LEN (0)) / sizeof (int);
        for (size_t i = 0; i < count; ++i)
        {
            int fd;
            std::memcpy (&fd, CMSG_DATA (c) + i * sizeof (int), sizeof (int));
            fds.emplace_back (fd);
        }
    }

    const bool truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    const auto parsed = truncated ? std::nullopt
                                  : parseSimBusMessage (std::string_view (text, static_cast<size_t> (got)));
    if (! parsed)
        return true;

    switch (parsed->kind)
    {
        case SimBusMessage::Kind::attach:
        {
            const auto key = keyFor (parsed->id);
            // A repeated attach changes nothing: the first endpoint stays, and descriptors sent
            // along are closed with fds.
            if (m_endpoints.count (key) != 0 || m_denied.count (key) != 0)
                break;
            if (parsed->accessDenied)
            {
                // Present, but this user may not open it: no endpoint.
                fds.clear();
                m_denied.insert (key);
            }
            else if (fds.size() != 1)
                break;
            else
                m_endpoints[key] = std::move (fds[0]);
            DeviceIdentity identity;
            identity.vendorId = parsed->vendorId;
            identity.productId = parsed->productId;
            identity.versionNumber = parsed->version;
            identity.serial = parsed->serial;
            identity.usbPath = parsed->path;
            identity.netInterface = parsed->net;
            // Called only once the key is stored, so that openReportFd can already find the
            // device.
            deviceArrived (key, identity, hotplug);
            break;
        }
        case SimBusMessage::Kind::remove:
        {
            fds.clear();
            const auto key = keyFor (parsed->id);
            m_endpoints.erase (key);
            m_denied.erase (key);
            deviceGone (key);
            break;
        }
        case SimBusMessage::Kind::sync:
            fds.clear();
            sawSync = true;
            break;
    }
    return true;
}

void SimHidServices::refreshDevices()
{
    const bool wasConnected = static_cast<bool> (m_busFd);
    // With a live connection the event loop keeps the device list current, so there is nothing to
    // wait for.
    if (wasConnected || ! connectBus())
        return;

    // A fresh connection: the simulator lists what is present, then says
    // sync. Those devices belong in the first list, not to hotplug.
    const auto deadline = Clock::now() + std::chrono::milliseconds (startListWaitMs);
    bool sawSync = false;
    while (! sawSync && m_busFd)
    {
        const int left = msLeft (deadline);
        if (left <= 0)
            break;
        pollfd pfd { m_busFd.get(), POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the deadline check, which ends the wait.
        if (::poll (&pfd, 1, left) <= 0)
            continue;
        while (! sawSync && m_busFd && receiveOne (false, sawSync))
        {
        }
    }
}

void SimHidServices::handleBusReadable()
{
    bool sawSync = false;
    // Bounded: the loop calls again while messages remain.
    for (int i = 0; i < 256 && m_busFd; ++i)
        if (! receiveOne (true, sawSync))
            break;
}

void SimHidServices::handleTimer()
{
    uint64_t expirations = 0;
    // Reading clears the expiry count; otherwise the timer descriptor would stay readable and the
    // loop would keep calling.
    [[maybe_unused]] auto got = ::read (m_timerFd.get(), &expirations, sizeof (expirations));
    if (! m_busFd)
        connectBus(); // what arrives now is hotplug, like a device plugged in later
}

UniqueFd SimHidServices::openReportFd (const std::string& key, std::string& reason, int& error)
{
    if (m_denied.count (key) != 0)
    {
        // What a hidraw node whose permissions refuse this user gives.
        error = EACCES;
        reason = key + ": " + std::strerror (error);
        return {};
    }

    auto it = m_endpoints.find (key);
    if (it == m_endpoints.end())
    {
        reason = "no endpoint on the bus";
        error = ENOENT;
        return {};
    }

    // A freshly opened hidraw fd has an empty queue: drop what the endpoint
    // held while nobody had the device open.
    char scratch[64];
    while (::recv (it->second.get(), scratch, sizeof (scratch), MSG_DONTWAIT) > 0)
    {
    }

    // The caller gets a duplicate, so closing it leaves the bus endpoint in m_endpoints open for a
    // later call.
    UniqueFd fd (::fcntl (it->second.get(), F_DUPFD_CLOEXEC, 0));
    if (! fd)
    {
        error = errno;
        reason = std::strerror (error);
    }
    return fd;
}
} // namespace qvl::hid
