#include "Common/Network/netcat.h"

#include "Common/BuildConfig.h"
#include "Common/Network/ncommon.h"
#include "Common/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Bytes offered to the socket per call: the kernel takes what its send
// buffer holds, so large offers cost one call per buffer's worth instead of
// one per few kilobytes.
constexpr unsigned int chunkSize = 1u << 20;

void handle_sigpipe (int) {}

// Connect limit: the wait option, when set, shortens the standard one.
int connectLimitMs()
{
    const int standard = qvl::config::connectTimeoutSeconds * 1000;
    const int wait = get_wait();
    return wait != 0 ? std::min (standard, wait * 1000) : standard;
}
} // namespace

void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = handle_sigpipe;
    sigemptyset (&action.sa_mask);
    action.sa_flags = 0;
    sigaction (SIGPIPE, &action, nullptr);
}

int doconnect (in_addr_t remote, uint16_t remote_port, const char* local_address,
               uint16_t local_port, const std::atomic<bool>* stop)
{
    errno = 0;
    qvl::UniqueFd fd (new_tcp_socket());
    if (! fd)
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

int writeupd (int fd, const char* data, unsigned int length, double* progress,
              const std::atomic<bool>* stop)
{
    if (data == nullptr || length == 0)
        return 1;
    const double start = progress != nullptr ? std::atomic_ref<double> (*progress).load() : 0.0;
    unsigned int written = 0;

    while (written < length)
    {
        const unsigned int chunkEnd = written + std::min (chunkSize, length - written);
        int waits = 0;   // waits on a full send buffer since the last accepted byte
        while (written < chunkEnd)
        {
            if (stop != nullptr && stop->load())
            {
                holler ("output cancelled");
                return 1;
            }
            const ssize_t n = send (fd, data + written, chunkEnd - written, MSG_NOSIGNAL);
            if (n > 0)
            {
                written += static_cast<unsigned int> (n);
                waits = 0;
                // One atomic store each, as the progress bar reads the value
                // on the message thread.
                if (progress != nullptr)
                    std::atomic_ref<double> (*progress)
                        .store (start + (static_cast<double> (written) / length) * (0.5 - start),
                                std::memory_order_relaxed);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            {
                holler ("Error: write failed: %s", errnostr());
                return 1;
            }
            // The send buffer is full: wait until it can take more. Only waits
            // that follow no progress count, so a slow reader never runs out.
            if (++waits > qvl::config::netWriteRetryLimit)
            {
                holler ("too many output retries");
                return 1;
            }
            pollfd p { fd, POLLOUT, 0 };
            if (poll (&p, 1, qvl::config::netWriteRetryWaitMs) < 0 && errno != EINTR)
            {
                holler ("Error: write failed: %s", errnostr());
                return 1;
            }
        }
    }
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
    auto* portpoop = static_cast<port_record*> (Hmalloc (sizeof (port_record)));
    if (portpoop == nullptr)
        return -1;

    errno = 0;
    h_errno = 0;
    ignore_sigpipe();

    host_record* whereto = host != nullptr ? gethostpoop (host, get_nflag()) : nullptr;
    errno = 0;
    int result = -1;
    uint16_t number = 0;
    if (whereto == nullptr || whereto->addr[0].s_addr == 0)
        bail ("no destination");
    else if (port == nullptr)
        bail ("no port[s] to connect to");
    else if ((number = getportpoop (portpoop, port, 0)) == 0)
        bail ("invalid port %s", port);
    else
    {
        // One topic per port: a request made again and again is capped there.
        const net_topic topic ("port %d", number);
        qvl::UniqueFd netfd (doconnect (whereto->addr[0].s_addr, number, options.local_address, 0, options.stop));
        if (netfd)
        {
            // Ports as numbers: a services name would only mislead here.
            if (get_verbose() != 0)
                holler ("%s [%s] %d open", whereto->name, whereto->addr_text[0], number);
            result = writeupd (netfd.get(), data, length, progress, options.stop);
            if (result == 0)
                netfd.release();   // writeupd closes what it finished
            else
                netfd.reset();     // before the pause below
        }
        else
        {
            holler ("%s [%s] %d not connected", whereto->name, whereto->addr_text[0], number);
        }
        if (get_interval() != 0)
            sleep (get_interval());
    }
    free (whereto);
    free (portpoop);
    return result == 0 ? 0 : -1;
}
