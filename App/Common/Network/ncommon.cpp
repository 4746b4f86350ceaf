#include "Common/Network/ncommon.h"

#include "Base/BuildConfig.h"
#include "Base/Deadline.h"
#include "Base/UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
// The sender reads and the listener resets the wait option from two threads.
std::atomic<uint16_t> o_wait { 0 };
std::atomic<int> bindRetryPauseMs { qvl::config::netBindRetryPauseMs };

// Guards the function and its context as a pair, so a sink is not called with the context of
// another one.
std::mutex sinkLock;
net_sink_fn sinkFn = nullptr;
void* sinkContext = nullptr;

// Formats and delivers while holding the lock, so a sink must not call holler, bail or
// set_net_sink itself: the mutex is not recursive and the thread would block on its own lock. Text
// beyond 1023 characters is cut off.
void deliver (int failure, const char* format, va_list args)
{
    std::lock_guard<std::mutex> lock (sinkLock);
    if (sinkFn == nullptr)
        return;
    char text[1024];
    vsnprintf (text, sizeof (text), format, args);
    sinkFn (sinkContext, failure, text);
}

// Copies at most size - 1 characters and always terminates.
void copyText (char* to, size_t size, const char* from)
{
    snprintf (to, size, "%s", from);
}

// Keeps the binary and the text form of one entry in step. The index must be below 8, the size of
// both arrays.
void storeAddress (host_record* record, int index, in_addr address)
{
    record->addr[index] = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop (AF_INET, &address, text, sizeof (text));
    copyText (record->addr_text[index], sizeof (record->addr_text[index]), text);
}

// Reverse name of an address: 0, or the resolver's error code.
int reverseName (in_addr address, char* name, size_t size)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    // NI_NAMEREQD makes an address without a name an error. Without it the call would succeed and
    // give the dotted quad back as if it were a name.
    return getnameinfo (reinterpret_cast<const sockaddr*> (&sa), sizeof (sa), name,
                        static_cast<socklen_t> (size), nullptr, 0, NI_NAMEREQD);
}

// Forward lookup of a name into the record's addresses; 0 or the resolver's
// error code. Copies the canonical name into `canonical` when given.
int forwardLookup (const char* host, host_record* record, char* canonical, size_t size)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once for each type,
    // which would use up the eight places sooner.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo (host, nullptr, &hints, &list);
    if (rc != 0)
        return rc;
    // The resolver puts the canonical name in the first list entry only, so it is read before the
    // walk.
    if (canonical != nullptr)
        copyText (canonical, size, list->ai_canonname != nullptr ? list->ai_canonname : host);
    int count = 0;
    // Stops at the capacity of the record. With fewer addresses the zero entry that ends the list
    // comes from the zero-filled record, so callers must pass one that is cleared.
    for (addrinfo* ai = list; ai != nullptr && count < 8; ai = ai->ai_next)
    {
        const in_addr a = reinterpret_cast<const sockaddr_in*> (ai->ai_addr)->sin_addr;
        bool seen = false;
        for (int i = 0; i < count; ++i)
            seen = seen || record->addr[i].s_addr == a.s_addr;
        if (! seen)
            storeAddress (record, count++, a);
    }
    freeaddrinfo (list);
    return 0;
}

// The four parts of a dotted quad from decode_ip_address, freed with it.
struct DecodedAddress
{
    char* parts[4] = {};
    bool decode (const char* text) { return decode_ip_address (text, parts) == 0; }
    ~DecodedAddress() { free_decoded_adr (parts); }
};

using qvl::Clock;
using qvl::msLeft;
} // namespace

// Options -------------------------------------------------------------------

uint16_t get_wait() { return o_wait.load(); }
void set_wait (unsigned value) { o_wait = static_cast<uint16_t> (value); }

// Diagnostics ---------------------------------------------------------------

void set_net_sink (net_sink_fn sink, void* context)
{
    // Waits for a delivery in progress. Once this call returns, the former sink is no longer
    // running and its context may be released.
    std::lock_guard<std::mutex> lock (sinkLock);
    sinkFn = sink;
    sinkContext = context;
}

namespace
{
thread_local const char* threadTopic = nullptr;
} // namespace

// Remembers the topic that was current and then publishes its own buffer, which holds at most 95
// characters. The thread's pointer leads into this object, so it must be destroyed on the thread
// that made it, and nested topics in reverse order, as local variables are.
net_topic::net_topic (const char* format, ...) : m_outer (threadTopic)
{
    va_list args;
    va_start (args, format);
    vsnprintf (m_name, sizeof (m_name), format, args);
    va_end (args);
    threadTopic = m_name;
}

net_topic::~net_topic()
{
    threadTopic = m_outer;
}

const char* current_net_topic()
{
    return threadTopic;
}

// Delivery can change errno through formatting or the sink. Restoring it lets callers report first
// and still return the original reason, as connectWithin does when connect fails at once.
void holler (const char* format, ...)
{
    const int saved = errno;
    va_list args;
    va_start (args, format);
    deliver (0, format, args);
    va_end (args);
    errno = saved;
}

void bail (const char* format, ...)
{
    const int saved = errno;
    va_list args;
    va_start (args, format);
    deliver (1, format, args);
    va_end (args);
    errno = saved;
}

const char* errnostr()
{
    static constexpr struct
    {
        int number;
        const char* name;
    } names[] = {
        { EINPROGRESS, "EINPROGRESS" }, { EACCES, "EACCES" },         { EPERM, "EPERM" },
        { EADDRINUSE, "EADDRINUSE" },   { EADDRNOTAVAIL, "EADDRNOTAVAIL" },
        { EAFNOSUPPORT, "EAFNOSUPPORT" }, { EAGAIN, "EAGAIN" },       { EALREADY, "EALREADY" },
        { EBADF, "EBADF" },             { ECONNREFUSED, "ECONNREFUSED" }, { EFAULT, "EFAULT" },
        { EINTR, "EINTR" },             { EISCONN, "EISCONN" },       { ENETUNREACH, "ENETUNREACH" },
        { ENOTSOCK, "ENOTSOCK" },       { EPROTOTYPE, "EPROTOTYPE" }, { ETIMEDOUT, "ETIMEDOUT" },
        { EINVAL, "EINVAL" },           { ENETDOWN, "ENETDOWN" },     { EOPNOTSUPP, "EOPNOTSUPP" },
        { EPIPE, "EPIPE" },             { ECONNRESET, "ECONNRESET" }, { EHOSTUNREACH, "EHOSTUNREACH" },
        { ECANCELED, "ECANCELED" },     { ENODEV, "ENODEV" },
    };
    const int e = errno;
    for (const auto& entry : names)
        if (entry.number == e)
            return entry.name;
    return "unknown errno";
}

// Allocation ----------------------------------------------------------------

uint64_t hmalloc_size (uint32_t n)
{
    // Adding 4 and clearing the low two bits always leaves at least one spare byte: 0 gives 4, 5
    // gives 8 and 8 gives 12. The sum is done in 64 bits, since the largest n would wrap around to
    // a tiny block in 32.
    return (static_cast<uint64_t> (n) + 4) & ~static_cast<uint64_t> (3);
}

void* Hmalloc (uint32_t n)
{
    const uint64_t size = hmalloc_size (n);
    // The zero fill matters to callers: a text of n bytes copied in stays terminated, and a new
    // host_record starts with an empty address list.
    void* block = calloc (1, static_cast<size_t> (size));
    if (block == nullptr)
        bail ("Hmalloc %d failed", static_cast<int> (size));
    return block;
}

// Hosts and ports -----------------------------------------------------------

int comparehosts (const host_record* record, const char* official_name)
{
    errno = 0;
    h_errno = 0;
    if (strcasecmp (record->name, official_name) != 0)
    {
        holler ("DNS fwd/rev mismatch: %s != %s", record->name, official_name);
        return 1;
    }
    return 0;
}

host_record* gethostpoop (const char* host, uint16_t numeric, uint16_t verbose)
{
    errno = 0;
    h_errno = 0;
    host_record* record = host != nullptr ? static_cast<host_record*> (Hmalloc (sizeof (host_record))) : nullptr;
    if (record == nullptr)
    {
        bail ("gethostpoop fuxored");
        return nullptr;
    }
    copyText (record->name, sizeof (record->name), "(UNKNOWN)");

    in_addr quad {};
    if (inet_aton (host, &quad) == 0)
    {
        if (numeric != 0)
        {
            bail ("Can't parse %s as an IP address", host);
            return record;
        }
        const int rc = forwardLookup (host, record, record->name, sizeof (record->name));
        if (rc != 0)
        {
            bail ("%s: forward host lookup failed: h_errno %d", host, rc);
            return record;
        }
        if (verbose != 0)
        {
            for (int i = 0; i < 8 && record->addr[i].s_addr != 0; ++i)
            {
                char reverse[NI_MAXHOST] = {};
                if (const int rc2 = reverseName (record->addr[i], reverse, sizeof (reverse)); rc2 != 0)
                    holler ("Warning: inverse host lookup failed for %s: h_errno %d", record->addr_text[i], rc2);
                else
                    comparehosts (record, reverse);
            }
            h_errno = 0;
        }
        return record;
    }

    storeAddress (record, 0, quad);
    if (numeric != 0 || verbose == 0)
        return record;

    char reverse[NI_MAXHOST] = {};
    if (const int rc = reverseName (quad, reverse, sizeof (reverse)); rc != 0)
    {
        holler ("%s: inverse host lookup failed: h_errno %d", host, rc);
    }
    else
    {
        snprintf (record->name, 255, "%s", reverse);
        host_record forward {};
        char canonical[NI_MAXHOST] = {};
        const int frc = forwardLookup (record->name, &forward, canonical, sizeof (canonical));
        if (frc != 0 || forward.addr[0].s_addr == 0)
            holler ("Warning: forward host lookup failed for %s: h_errno %d", record->name, frc);
        else
            comparehosts (record, canonical);
    }
    h_errno = 0;
    return record;
}

uint16_t getportpoop (port_record* record, const char* text, unsigned number, uint16_t numeric)
{
    copyText (record->name, sizeof (record->name), "?");
    char scratch[1024];
    servent entry {};
    servent* found = nullptr;
    uint16_t port = 0;

    if (number != 0)
    {
        if (text != nullptr)
            return 0;
        port = static_cast<uint16_t> (number);
        if (numeric == 0 && getservbyport_r (htons (port), "tcp", &entry, scratch, sizeof (scratch), &found) == 0
            && found != nullptr)
        {
            const int listed = ntohs (static_cast<uint16_t> (found->s_port));
            if (listed != port)
                holler ("Warning: port-bynum mismatch, %d != %d", port, listed);
            copyText (record->name, sizeof (record->name), found->s_name);
        }
    }
    else
    {
        if (text == nullptr)
            return 0;
        const uint16_t parsed = static_cast<uint16_t> (atoi (text));
        if (parsed != 0)
            return getportpoop (record, nullptr, parsed, numeric);
        if (numeric != 0)
            return 0;
        if (getservbyname_r (text, "tcp", &entry, scratch, sizeof (scratch), &found) != 0 || found == nullptr)
            return 0;
        copyText (record->name, sizeof (record->name), found->s_name);
        port = ntohs (static_cast<uint16_t> (found->s_port));
        if (port == 0)
            return 0;
    }
    snprintf (record->number_text, sizeof (record->number_text), "%d", port);
    record->number = port;
    return port;
}

namespace
{
// The connect of connect_timeout, leaving the socket open: 0 when made, -1
// with errno telling why.
int connectWithin (int fd, const sockaddr* address, socklen_t length, int timeout_ms,
                   const std::atomic<bool>* stop)
{
    if (connect (fd, address, length) == 0)
        return 0;
    // An interrupted connect carries on in the background just like one in progress, so EINTR also
    // leads to the wait below. Calling connect again would give EALREADY or EISCONN instead of the
    // outcome.
    if (errno != EINPROGRESS && errno != EINTR)
    {
        holler ("Error: connect not in progress");
        return -1;
    }

    if (timeout_ms <= 0)
        timeout_ms = qvl::config::connectTimeoutSeconds * 1000;
    // The deadline is fixed once, so interrupted or sliced polls do not extend the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeout_ms);
    for (;;)
    {
        if (stop != nullptr && stop->load())
        {
            holler ("Error: connect cancelled");
            errno = ECANCELED;
            return -1;
        }
        const int left = msLeft (deadline);
        if (left == 0)
        {
            holler ("Error: select()");
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p { fd, POLLOUT, 0 };
        // With a stop flag the wait is cut into slices, so a stop is noticed within about one
        // slice. Without one, a single poll covers all the time left.
        const int rc = poll (&p, 1, stop != nullptr ? std::min (left, qvl::config::netPollSliceMs) : left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
        {
            holler ("Error: select()");
            return -1;
        }
        // An elapsed slice is not yet a timeout: the top of the loop checks the stop flag and the
        // deadline.
        if (rc == 0)
            continue;
        if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
        {
            holler ("Error: connect timout");
            errno = ETIMEDOUT;
            return -1;
        }
        break;
    }

    // A refused or unreachable peer also makes the socket writable: only the
    // pending error tells a made connection from a failed one.
    int pending = 0;
    socklen_t size = sizeof (pending);
    if (getsockopt (fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        pending = errno;
    if (pending != 0)
    {
        // Must come before the message, because errnostr reads errno.
        errno = pending;
        holler ("Error: connect failed: %s", errnostr());
        return -1;
    }
    return 0;
}
} // namespace

int connect_timeout (int fd, const sockaddr* address, socklen_t length, int timeout_ms,
                     const std::atomic<bool>* stop)
{
    // Closed on every failure, errno kept; once connected it is the caller's.
    qvl::UniqueFd owned (fd);
    if (connectWithin (fd, address, length, timeout_ms, stop) != 0)
        return -1;
    owned.release();
    return 0;
}

int get_bind_retry_pause_ms()
{
    return bindRetryPauseMs.load();
}

void set_bind_retry_pause_ms (int milliseconds)
{
    // A negative pause becomes 0, which makes the retries follow each other at once.
    bindRetryPauseMs = std::max (milliseconds, 0);
}

// Only EADDRINUSE is retried; any other error ends the loop at once. The socket stays open on
// failure and remains the caller's to close.
int bind_retry (int fd, const sockaddr_in& local, const std::atomic<bool>* stop)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop (AF_INET, &local.sin_addr, text, sizeof (text));
    const int port = ntohs (local.sin_port);
    int rc = -1;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        errno = 0;
        rc = bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local));
        if (rc == 0 || errno != EADDRINUSE)
            break;
        holler ("retrying local %s:%d", text, port);
        const auto until = Clock::now() + std::chrono::milliseconds (get_bind_retry_pause_ms());
        // poll without descriptors is just a sleep. Slicing it lets a stop end the pause early.
        while (msLeft (until) > 0 && ! (stop != nullptr && stop->load()))
            poll (nullptr, 0, std::min (msLeft (until), qvl::config::netPollSliceMs));
        // The pause may have changed errno. Clearing it marks that the port was in use, and the
        // failure branch turns 0 back into EADDRINUSE, also after a stop.
        errno = 0;
        if (stop != nullptr && stop->load())
            break;
    }
    if (rc != 0)
    {
        const int e = errno != 0 ? errno : EADDRINUSE;
        bail ("Can't grab %s:%d with bind", text, port);
        errno = e;
        return -1;
    }
    return 0;
}

// Our own address on a peer's network ---------------------------------------

void free_decoded_adr (char* parts[4])
{
    for (int i = 0; i < 4; ++i)
    {
        free (parts[i]);
        // Clearing each pointer makes a second call on the same array harmless.
        parts[i] = nullptr;
    }
}

int decode_ip_address (const char* text, char* parts[4])
{
    const size_t length = strlen (text);
    for (int i = 0; i < 4; ++i)
        parts[i] = nullptr;
    // Owned here until all four are had: the caller gets four parts or none.
    HmallocBlock<char> owned[4];
    for (auto& part : owned)
    {
        part = hmalloc_owned<char> (static_cast<uint32_t> (length + 1));
        if (! part)
            return -1;
    }
    memcpy (owned[0].get(), text, length);
    int next = 1;
    for (const char* dot = strchr (text, '.'); dot != nullptr && next < 4; dot = strchr (dot + 1, '.'))
        memcpy (owned[next++].get(), dot + 1, strlen (dot + 1));
    for (int i = 0; i < 4; ++i)
    {
        if (char* dot = strchr (owned[i].get(), '.'))
            *dot = '\0';
        parts[i] = owned[i].release();
    }
    return 0;
}

int get_ifc (int fd, ifconf* ifc, HmallocBlock<char>& buffer)
{
    constexpr int recordSize = static_cast<int> (sizeof (ifreq));
    int room = 20;
    int previous = -1;
    buffer.reset();
    ifc->ifc_len = 0;
    ifc->ifc_buf = nullptr;
    for (;;)
    {
        // A failed realloc leaves the block as it was, still the buffer's.
        char* grown = static_cast<char*> (realloc (buffer.get(), static_cast<size_t> (room * recordSize)));
        if (grown == nullptr)
            return -1;
        (void) buffer.release();
        buffer.reset (grown);
        ifc->ifc_buf = grown;
        ifc->ifc_len = room * recordSize;
        if (ioctl (fd, SIOCGIFCONF, ifc) < 0)
            return -1;
        const int count = ifc->ifc_len / recordSize;
        // The kernel fills at most the room given: a count below the room,
        // or one that did not grow with it, is the whole list.
        if (count < room || count == previous)
            return 0;
        previous = count;
        room += 10;
        if (room >= 100)
            return -1;
    }
}

int bind_to_interface (int fd, const char* interface)
{
    if (interface == nullptr || interface[0] == '\0')
        return 0;
    // The kernel cuts a longer name short, which could name another
    // interface: such a name is refused here.
    const size_t length = strlen (interface);
    int rc = -1;
    if (length < IFNAMSIZ)
        rc = setsockopt (fd, SOL_SOCKET, SO_BINDTODEVICE, interface, static_cast<socklen_t> (length));
    else
        errno = EINVAL;
    if (rc == 0)
        return 0;
    const int e = errno;
    bail ("Can't bind to interface %s: %s", interface, errnostr());
    errno = e;
    return -1;
}

namespace
{
// An entry of the interface list belongs to the interface: its own name, or
// one of its labels ("eth0:1").
bool entryOfInterface (const char* entryName, const char* interface)
{
    if (interface == nullptr || interface[0] == '\0')
        return true;
    const size_t length = strlen (interface);
    return strncmp (entryName, interface, length) == 0 && (entryName[length] == '\0' || entryName[length] == ':');
}
} // namespace

int get_my_ip (char* out, const char* peer, int n, const char* interface)
{
    if (peer == nullptr)
        return -1;
    DecodedAddress peerAddress;
    if (! peerAddress.decode (peer))
        return -1;
    char* const* peerParts = peerAddress.parts;
    const int compared = std::max (0, std::min (n, 4));

    int result = -1;
    const qvl::UniqueFd fd (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ifconf ifc {};
    HmallocBlock<char> list;   // the list's buffer, whatever get_ifc came to
    if (fd && get_ifc (fd.get(), &ifc, list) == 0)
    {
        const int count = ifc.ifc_len / static_cast<int> (sizeof (ifreq));
        for (int i = 0; i < count; ++i)
        {
            // The list already holds each address; asking again by name would
            // give only an interface's first address.
            const ifreq& entry = ifc.ifc_req[i];
            if (entry.ifr_addr.sa_family != AF_INET)
                continue;
            char entryName[IFNAMSIZ + 1] = {};
            memcpy (entryName, entry.ifr_name, IFNAMSIZ);
            if (! entryOfInterface (entryName, interface))
                continue;
            sockaddr_in address {};
            memcpy (&address, &entry.ifr_addr, sizeof (address));
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text)) == nullptr)
                continue;
            DecodedAddress address_parts;
            if (! address_parts.decode (text))
                continue;
            bool same = true;
            for (int k = 0; k < compared && same; ++k)
                same = strcmp (address_parts.parts[k], peerParts[k]) == 0;
            if (same)
            {
                if (out != nullptr)
                {
                    memcpy (out, text, strlen (text) + 1);
                    result = 0;
                }
                break;
            }
        }
    }
    return result;
}

int new_tcp_socket()
{
    qvl::UniqueFd fd (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (! fd)
    {
        bail ("Can't get socket");
        return -1;
    }
    if (fd.get() == 0)
    {
        // Standard input was closed, so the socket got its number. Keep
        // descriptor 0 free for standard input: the socket moves to a copy
        // above it, and the reset closes descriptor 0.
        fd.reset (fcntl (0, F_DUPFD_CLOEXEC, 1));
        if (! fd)
        {
            bail ("Can't get socket");
            return -1;
        }
    }
    const int one = 1;
    // Address reuse lets a later bind succeed while old connections on the port are in TIME_WAIT.
    // Failing to set it is only reported, and the socket is still returned.
    if (setsockopt (fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one)) != 0)
        holler ("nnetfd reuseaddr failed");
    return fd.release();
}
