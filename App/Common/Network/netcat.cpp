#include "Common/Network/netcat.h"

#include "Base/BuildConfig.h"
#include "Common/Network/ncommon.h"
#include "Base/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Bytes offered to the socket per call: the kernel takes what its send
// buffer holds, so large offers cost one call per buffer's worth instead of
// one per few kilobytes.
constexpr unsigned int chunkSize = 1u << 20;

using Clock = push_watch::clock;

// The failed write's line; errno stays for the caller.
void writeFailed()
{
    const int e = errno;
    holler ("Error: write failed: %s", errnostr());
    errno = e;
}

// Connect limit: the wait option, when set, shortens the standard one.
int connectLimitMs()
{
    const int standard = qvl::config::connectTimeoutSeconds * 1000;
    const int wait = get_wait();
    return wait != 0 ? std::min (standard, wait * 1000) : standard;
}
} // namespace

int doconnect (in_addr_t remote, uint16_t remote_port, const char* local_address,
               uint16_t local_port, const std::atomic<bool>* stop, const char* interface)
{
    errno = 0;
    qvl::UniqueFd fd (new_tcp_socket());
    if (! fd)
        return -1;
    if (bind_to_interface (fd.get(), interface) != 0)
        return -1;
    const int one = 1;
    if (setsockopt (fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof (one)) != 0)
        holler ("nnetfd reuseport failed");
    const int flags = fcntl (fd.get(), F_GETFL);
    if (flags < 0 || fcntl (fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        holler ("Can't set nnetfd non-block");

    sockaddr_in local {};
    local.sin_family = AF_INET;
    in_addr localAddress {};
    const bool haveLocalAddress = local_address != nullptr && inet_aton (local_address, &localAddress) != 0;
    if (local_address != nullptr && ! haveLocalAddress)
    {
        bail ("Can't parse %s as an IP address", local_address);
        return -1;
    }
    local.sin_addr = localAddress;
    local.sin_port = htons (local_port);
    if ((haveLocalAddress || local_port != 0) && bind_retry (fd.get(), local, stop) != 0)
        return -1;

    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = remote;
    peer.sin_port = htons (remote_port);
    // connect_timeout closes the socket on every failure.
    const int connecting = fd.release();
    if (connect_timeout (connecting, reinterpret_cast<const sockaddr*> (&peer), sizeof (peer), connectLimitMs(), stop) != 0)
        return -1;
    return connecting;
}

push_watch::push_watch (uint64_t length, int stall_limit_ms, clock::time_point start)
    : m_length (length), m_limit (std::max (stall_limit_ms, 0)), m_lastMove (start)
{
}

bool push_watch::note (uint64_t handed, uint64_t unacknowledged, clock::time_point now)
{
    handed = std::min (handed, m_length);
    // A count the system keeps in its own units may exceed what was handed
    // over; and what was acknowledged once stays so.
    const uint64_t acknowledged = handed - std::min (unacknowledged, handed);
    if (acknowledged <= m_acknowledged)
        return false;
    m_acknowledged = acknowledged;
    m_lastMove = now;
    return true;
}

bool push_watch::stalled (clock::time_point now) const
{
    return ! done() && now - m_lastMove >= m_limit;
}

int push_watch::ms_to_stall (clock::time_point now) const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (m_lastMove + m_limit - now).count();
    return (int) std::clamp<int64_t> (left, 0, INT32_MAX);
}

uint64_t unacknowledged_bytes (int fd)
{
    // TCP: the bytes from the first unacknowledged one to the last written.
    int queued = 0;
    return ioctl (fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? (uint64_t) queued : 0;
}

int writeupd (int fd, const char* data, unsigned int length, double* progress, const std::atomic<bool>* stop)
{
    netcat_options options;
    options.stop = stop;
    return writeupd (fd, data, length, progress, options);
}

int writeupd (int fd, const char* data, unsigned int length, double* progress, const netcat_options& options)
{
    if (data == nullptr || length == 0)
        return 1;
    const double start = progress != nullptr ? std::atomic_ref<double> (*progress).load() : 0.0;
    const int stallLimitMs = options.stall_limit_ms > 0 ? options.stall_limit_ms : qvl::config::netWriteStallLimitMs;
    netcat_outcome unused;
    netcat_outcome& outcome = options.outcome != nullptr ? *options.outcome : unused;
    outcome.stall_limit_ms = stallLimitMs;

    // The peer's moving on is judged by the bytes it acknowledges, never by
    // send calls returning: the system takes bytes in bursts, with long gaps
    // in between for a slow reader, and holds the last ones long after the
    // last call.
    push_watch watch (length, stallLimitMs, Clock::now());
    unsigned int handed = 0;
    int drainWaitMs = 1;
    for (;;)
    {
        if (options.stop != nullptr && options.stop->load())
        {
            holler ("output cancelled");
            return 1;
        }
        bool full = false;
        if (handed < length)
        {
            const ssize_t n = send (fd, data + handed, std::min (chunkSize, length - handed), MSG_NOSIGNAL);
            if (n > 0)
                handed += static_cast<unsigned int> (n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            {
                writeFailed();
                return 1;
            }
            else
                full = true;
        }

        const auto now = Clock::now();
        // One atomic store each, as the progress bar reads the value on the
        // message thread.
        if (watch.note (handed, unacknowledged_bytes (fd), now) && progress != nullptr)
            std::atomic_ref<double> (*progress)
                .store (start + (static_cast<double> (watch.acknowledged()) / length) * (0.5 - start),
                        std::memory_order_relaxed);
        outcome.acknowledged = watch.acknowledged();
        if (watch.done())
            break;
        if (watch.stalled (now))
        {
            holler ("too many output retries");
            outcome.stalled = true;
            errno = ETIMEDOUT;   // for the caller's message
            return 1;
        }
        if (handed < length && ! full)
            continue;   // more room in the buffer: no wait

        // While bytes remain to hand over, until the buffer takes more; once
        // all are handed over, until the peer acknowledges them, in short
        // waits at first (a small message is taken at once).
        const int slice = std::min ({ handed < length ? qvl::config::netPollSliceMs : drainWaitMs, watch.ms_to_stall (now) + 1,
                                      qvl::config::netPollSliceMs });
        if (handed == length)
            drainWaitMs = std::min (drainWaitMs * 2, qvl::config::netPollSliceMs);
        pollfd p { fd, static_cast<short> (handed < length ? POLLOUT : 0), 0 };
        const int rc = poll (&p, 1, slice);
        if (rc < 0 && errno != EINTR)
        {
            writeFailed();
            return 1;
        }
        if (rc > 0 && handed == length && (p.revents & (POLLERR | POLLHUP)) != 0)
        {
            // The connection ended with bytes not yet acknowledged: they
            // never will be.
            int pending = 0;
            socklen_t size = sizeof (pending);
            if (getsockopt (fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending == 0)
                pending = EPIPE;
            if (watch.note (handed, unacknowledged_bytes (fd), Clock::now()) && watch.done())
                break;
            errno = pending;
            writeFailed();
            return 1;
        }
    }
    if (progress != nullptr)
        std::atomic_ref<double> (*progress).store (0.5, std::memory_order_relaxed);
    // Finished: the connection ends here. On failure the caller still holds it.
    const qvl::UniqueFd finished (fd);
    return 0;
}

int netcat (const char* host, const char* port, const char* data, unsigned int length, double* progress)
{
    return netcat (host, port, data, length, progress, netcat_options {});
}

int netcat (const char* host, const char* port, const char* data, unsigned int length, double* progress,
            const netcat_options& options)
{
    const auto portpoop = hmalloc_owned<port_record>();
    if (! portpoop)
        return -1;

    errno = 0;
    h_errno = 0;

    const HmallocBlock<host_record> whereto (host != nullptr ? gethostpoop (host, options.nflag, options.verbose)
                                                             : nullptr);
    errno = 0;
    int result = -1;
    uint16_t number = 0;
    if (whereto == nullptr || whereto->addr[0].s_addr == 0)
        bail ("no destination");
    else if (port == nullptr)
        bail ("no port[s] to connect to");
    else if ((number = getportpoop (portpoop.get(), port, 0, options.nflag)) == 0)
        bail ("invalid port %s", port);
    else
    {
        // One topic per port: a request made again and again is capped there.
        const net_topic topic ("port %d", number);
        qvl::UniqueFd netfd (doconnect (whereto->addr[0].s_addr, number, options.local_address, 0, options.stop, options.interface));
        if (netfd)
        {
            // Ports as numbers: a services name would only mislead here.
            if (options.verbose != 0)
                holler ("%s [%s] %d open", whereto->name, whereto->addr_text[0], number);
            if (options.outcome != nullptr)
                options.outcome->connected = true;
            if (options.on_connected != nullptr && ! options.on_connected (options.context))
            {
                holler ("output cancelled");
                errno = ECANCELED;
                result = 1;
            }
            else
                result = writeupd (netfd.get(), data, length, progress, options);
            if (result == 0)
                netfd.release();   // writeupd closes what it finished
        }
        else
        {
            holler ("%s [%s] %d not connected", whereto->name, whereto->addr_text[0], number);
        }
    }
    return result == 0 ? 0 : -1;
}
