#include "Common/Network/netlisten.h"

#include "Base/BuildConfig.h"
#include "Base/Deadline.h"
#include "Common/Network/ncommon.h"
#include "Base/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using qvl::Clock;
using qvl::msLeft;
constexpr unsigned int bigbufSize = 8192;

// What one call owns; released on every path.
struct Listen
{
    HmallocBlock<sockaddr_in> lclend;
    HmallocBlock<sockaddr_in> remend;
    HmallocBlock<char> bigbuf_net;
    HmallocBlock<port_record> portpoop;

    // Stops at the first block that cannot be had (its message told).
    bool allocate()
    {
        lclend = hmalloc_owned<sockaddr_in>();
        remend = lclend ? hmalloc_owned<sockaddr_in>() : nullptr;
        bigbuf_net = remend ? hmalloc_owned<char> (bigbufSize) : nullptr;
        portpoop = bigbuf_net ? hmalloc_owned<port_record>() : nullptr;
        return portpoop != nullptr;
    }
};

// When the wait for a connection or a message must end.
struct Limit
{
    bool bounded = false;
    Clock::time_point deadline {};
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* cancel = nullptr;

    bool stopped() const { return (stop != nullptr && stop->load()) || (cancel != nullptr && cancel->load()); }

    // Milliseconds for the next poll: never past the deadline, and short
    // enough to see the stop flag. -1 waits without limit.
    int slice (int cap = -1) const
    {
        int ms = cap;
        if (bounded)
            ms = ms < 0 ? msLeft (deadline) : std::min (ms, msLeft (deadline));
        if (stop != nullptr || cancel != nullptr)
            ms = ms < 0 ? qvl::config::netPollSliceMs : std::min (ms, qvl::config::netPollSliceMs);
        return ms;
    }

    bool expired() const { return bounded && Clock::now() >= deadline; }
};

// Waits until `fd` is readable, within the limit and, when given, before
// `own_deadline`. 1 when it is, 0 on a time limit (errno ETIMEDOUT) or the
// stop flag (errno ECANCELED), -1 on a poll error.
int waitReadable (int fd, const Limit& limit, const Clock::time_point* own_deadline = nullptr)
{
    for (;;)
    {
        if (limit.stopped())
        {
            errno = ECANCELED;
            return 0;
        }
        if (limit.expired() || (own_deadline != nullptr && Clock::now() >= *own_deadline))
        {
            errno = ETIMEDOUT;
            return 0;
        }
        pollfd p { fd, POLLIN, 0 };
        const int rc = poll (&p, 1, limit.slice (own_deadline != nullptr ? msLeft (*own_deadline) : -1));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

// Socket set-up of the listener: bound as asked, never connected.
int doconnect (Listen& state, in_addr local_address, uint16_t local_port, const std::atomic<bool>* stop,
               const char* interface)
{
    errno = 0;
    qvl::UniqueFd fd (new_tcp_socket());
    if (! fd)
        return -1;
    if (bind_to_interface (fd.get(), interface) != 0)
        return -1;

    state.lclend->sin_family = AF_INET;
    state.remend->sin_family = AF_INET;
    state.lclend->sin_addr = local_address;
    state.lclend->sin_port = htons (local_port);
    if ((local_address.s_addr != 0 || local_port != 0) && bind_retry (fd.get(), *state.lclend, stop) != 0)
        return -1;
    return fd.release();
}

// A listening socket on the local address and port: non-blocking, so that
// the accept comes only after poll says a connection waits (one that is
// reset in between must not block it). Verbose: says where it listens. -1
// on failure, errno kept.
int openListening (Listen& state, in_addr local_address, uint16_t local_port, const std::atomic<bool>* stop,
                   const char* interface, uint16_t verbose)
{
    errno = 0;
    qvl::UniqueFd listener (doconnect (state, local_address, local_port, stop, interface));
    if (! listener)
        return -1;
    if (listen (listener.get(), 1) != 0)
    {
        bail ("local listen fuxored");   // errno is kept past the close
        return -1;
    }
    if (verbose != 0)
    {
        char localText[INET_ADDRSTRLEN] = {};
        sockaddr_in bound {};
        socklen_t length = sizeof (bound);
        if (getsockname (listener.get(), reinterpret_cast<sockaddr*> (&bound), &length) != 0)
            holler ("local getsockname failed");
        if (bound.sin_addr.s_addr != 0)
            inet_ntop (AF_INET, &bound.sin_addr, localText, sizeof (localText));
        holler ("listening on [%s] %d ...", bound.sin_addr.s_addr != 0 ? localText : "any", local_port);
    }
    fcntl (listener.get(), F_SETFL, fcntl (listener.get(), F_GETFL) | O_NONBLOCK);
    return listener.release();
}

// Accepts one connection from the expected peer (or any peer when none is
// expected) on the listening socket, which stays open. Verbose: says who
// connected. The accepted socket, or -1.
int acceptPeer (Listen& state, int listener, const in_addr* peer, const Limit& limit, uint16_t verbose)
{
    qvl::UniqueFd fd;
    while (! fd)
    {
        const int ready = waitReadable (listener, limit);
        if (ready <= 0)
        {
            const int e = errno;
            if (ready == 0)
                holler (e == ECANCELED ? "listen cancelled" : "listen timed out");
            errno = e;
            return -1;
        }
        socklen_t length = sizeof (sockaddr_in);
        fd.reset (accept4 (listener, reinterpret_cast<sockaddr*> (state.remend.get()), &length, SOCK_CLOEXEC));
        if (! fd)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            return -1;
        }
        // Only the display unit may report; anyone else could forge a result.
        if (peer != nullptr && state.remend->sin_addr.s_addr != peer->s_addr)
        {
            // Without the peer's port, which changes with each connection, so
            // that a host trying again and again gives one repeated line, and
            // a topic of its own, capped apart from the peer's messages.
            char foreign[INET_ADDRSTRLEN] = {};
            inet_ntop (AF_INET, &state.remend->sin_addr, foreign, sizeof (foreign));
            const char* outer = current_net_topic();
            const net_topic refused ("refused connections on %s", outer != nullptr ? outer : "the listener");
            holler ("refused connection from [%s]", foreign);
            fd.reset();
        }
    }

    // Each message comes on a connection of its own: its line, with the
    // peer's port that changes each time, only when asked for.
    if (verbose != 0)
    {
        char* const text = state.bigbuf_net.get();
        memset (text, 0, 64);
        socklen_t length = sizeof (sockaddr_in);
        if (getsockname (fd.get(), reinterpret_cast<sockaddr*> (state.lclend.get()), &length) != 0)
            holler ("post-rcv getsockname failed");
        inet_ntop (AF_INET, &state.lclend->sin_addr, text + 32, 32);
        inet_ntop (AF_INET, &state.remend->sin_addr, text, 32);
        const int peerPort = ntohs (state.remend->sin_port);
        const HmallocBlock<host_record> who (gethostpoop (text, 1, verbose));
        errno = 0;
        holler ("connect to [%s] from %s [%s] %d", text + 32, who ? who->name : "(UNKNOWN)", who ? who->addr_text[0] : text,
                peerPort);
    }
    return fd.release();
}

// Reads the message until the peer closes, keeping at most the caller's
// size (once that much is in, the rest is not waited for), and closes the
// socket. TCP is a stream: a message may come in several pieces, and only
// the peer's close says it is whole. A peer that has not closed within the
// read limit sent no usable message, whatever part of one arrived.
void readack (Listen& state, int fd, char* buffer, unsigned int size, const Limit& limit, int* count)
{
    const qvl::UniqueFd connection (fd);   // closed on return, whatever came
    *count = 0;
    // The caller's limit is on the wait for a connection; a peer that got in
    // has the read limit of its own, and only the stop flags cut it short.
    Limit readLimit;
    readLimit.stop = limit.stop;
    readLimit.cancel = limit.cancel;
    const auto readDeadline = Clock::now() + std::chrono::milliseconds (qvl::config::netListenReadTimeoutMs);
    unsigned int kept = 0;
    bool whole = false;
    while (! whole)
    {
        if (waitReadable (fd, readLimit, &readDeadline) != 1)
            break;
        ssize_t n;
        do
            n = recv (fd, state.bigbuf_net.get(), bigbufSize, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == 0)
            whole = true;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        else if (n < 0)
            break;
        else
        {
            const unsigned int take = std::min (static_cast<unsigned int> (n), size - kept);
            memcpy (buffer + kept, state.bigbuf_net.get(), take);
            kept += take;
            whole = kept == size;
        }
    }
    if (whole)
        *count = static_cast<int> (kept);
    else if (kept > 0)
        holler ("message of %u bytes not finished by the peer; ignored", kept);
    else
        holler ("no message from the peer");
}

// The call's options as a limit on the wait for a connection.
Limit limitOf (const netlisten_options& options)
{
    Limit limit;
    limit.stop = options.stop;
    limit.cancel = options.cancel;
    const long limitMs = options.timeout_ms > 0 ? options.timeout_ms : 1000L * get_wait();
    if (limitMs > 0)
    {
        limit.bounded = true;
        limit.deadline = Clock::now() + std::chrono::milliseconds (limitMs);
    }
    return limit;
}

bool parseAddress (const char* text, in_addr& address)
{
    if (text == nullptr)
        return true;
    if (inet_aton (text, &address) != 0)
        return true;
    bail ("Can't parse %s as an IP address", text);
    return false;
}

} // namespace

int netlisten (const char* port, char* buffer, int size)
{
    return netlisten (port, buffer, size, netlisten_options {});
}

int netlisten (const char* port, char* buffer, int size, const netlisten_options& options)
{
    if (buffer == nullptr || size <= 0)
    {
        // The port is still checked first, as it always was.
        port_record record {};
        if (getportpoop (&record, port, 0, options.nflag) == 0)
            bail ("invalid port %s", port != nullptr ? port : "(null)");
        else
            bail ("no buffer for the message");
        set_wait (0);
        errno = EINVAL;
        return -1;
    }
    qvl::UniqueFd listener (netlisten_open (port, options));
    if (! listener)
    {
        const int e = errno;
        set_wait (0);
        errno = e;
        return -1;
    }
    const int result = netlisten_receive (listener.get(), buffer, size, options);
    const int e = errno;
    listener.reset();
    set_wait (0);
    errno = e;
    return result;
}

int netlisten_open (const char* port, const netlisten_options& options)
{
    Listen state;
    int error = 0;
    int listener = -1;
    [&] {
        if (! state.allocate())
        {
            error = ENOMEM;
            return;
        }
        h_errno = 0;
        errno = 0;
        const uint16_t number = getportpoop (state.portpoop.get(), port, 0, options.nflag);
        if (number == 0)
        {
            bail ("invalid port %s", port != nullptr ? port : "(null)");
            error = EINVAL;
            return;
        }
        in_addr local {};
        in_addr expected {};
        if (! parseAddress (options.local_address, local) || ! parseAddress (options.peer_address, expected))
        {
            error = EINVAL;
            return;
        }
        listener = openListening (state, local, number, options.stop, options.interface, options.verbose);
        if (listener < 0)
        {
            error = errno != 0 ? errno : EADDRINUSE;
            bail ("no connection");
        }
    }();
    errno = error;
    return listener;
}

int netlisten_receive (int listener, char* buffer, int size, const netlisten_options& options)
{
    Listen state;
    int result = -1;
    int error = 0;
    [&] {
        if (! state.allocate())
        {
            error = ENOMEM;
            return;
        }
        if (listener < 0 || buffer == nullptr || size <= 0)
        {
            bail ("no buffer for the message");
            error = EINVAL;
            return;
        }
        in_addr expected {};
        if (! parseAddress (options.peer_address, expected))
        {
            error = EINVAL;
            return;
        }
        // The lines of every wait on one port share a topic, whoever calls.
        sockaddr_in bound {};
        socklen_t boundLength = sizeof (bound);
        const bool named = getsockname (listener, reinterpret_cast<sockaddr*> (&bound), &boundLength) == 0;
        const net_topic topic ("port %d", named ? ntohs (bound.sin_port) : 0);
        const Limit limit = limitOf (options);
        const int netfd =
            acceptPeer (state, listener, options.peer_address != nullptr ? &expected : nullptr, limit, options.verbose);
        if (netfd < 0)
        {
            error = errno;
            bail ("no connection");
            return;
        }
        int count = 0;
        readack (state, netfd, buffer, static_cast<unsigned int> (size), limit, &count);
        result = count;
    }();
    errno = error;
    return result;
}
