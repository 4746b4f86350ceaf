#pragma once
// What the package sender and the progress listener share: the wait option,
// the diagnostic sink, the allocator, the host and port resolvers,
// the bounded connect and the finder of our own address on the display link.
//
// Every call here is safe to make from the sender's and the listener's
// threads at the same time: the resolvers use getaddrinfo/getnameinfo and the
// re-entrant services calls, and address texts come from inet_ntop.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Options -------------------------------------------------------------------
// wait:     limit in seconds for the sender's connect and the listener's
//           accept (0: no limit of its own).
// The numeric-only and verbose flags are the caller's, in the options of
// each call (netcat_options, netlisten_options).
uint16_t get_wait();
void set_wait (unsigned value);

// Diagnostics ---------------------------------------------------------------
// The routines describe what they do through printf-style messages, kept
// word for word, misspellings included ("connect timout"): tests assert
// them. The program's diagnostic sink shows them on standard error; tests
// install a sink to capture them. `failure` is 1 for messages passed
// through bail. A routine that fails gives -1 (or null) with errno set.
using net_sink_fn = void (*) (void* context, int failure, const char* message);

// Installs the sink (null: messages go nowhere). Safe from any thread.
void set_net_sink (net_sink_fn sink, void* context);

// While one lives, the messages the calling thread passes to the sink belong
// to its topic (the connections to or on one port, say): a peer decides how
// often such messages come, so a sink may cap how many lines of one topic it
// passes on. Topics nest; the innermost one counts.
class net_topic
{
public:
    explicit net_topic (const char* format, ...) __attribute__ ((format (printf, 2, 3)));
    ~net_topic();
    net_topic (const net_topic&) = delete;
    net_topic& operator= (const net_topic&) = delete;

private:
    char m_name[96];
    const char* m_outer;
};

// The calling thread's innermost topic, or null.
const char* current_net_topic();

void holler (const char* format, ...) __attribute__ ((format (printf, 1, 2)));
// A failure message; it returns to its caller, it never ends the process.
void bail (const char* format, ...) __attribute__ ((format (printf, 1, 2)));

// The symbolic name of the current errno, or "unknown errno".
const char* errnostr();

// Allocation ------------------------------------------------------------------
// Size of the block Hmalloc gives for n: the smallest multiple of 4 above n.
uint64_t hmalloc_size (uint32_t n);

// A zero-filled block of hmalloc_size(n) bytes (release with free), or null
// after "Hmalloc %d failed".
void* Hmalloc (uint32_t n);

// The one owner of a block of Hmalloc's (or of the C allocator's): freed
// once, on every path.
struct HmallocFree
{
    void operator() (void* block) const noexcept { free (block); }
};
template <typename T>
using HmallocBlock = std::unique_ptr<T, HmallocFree>;

// Hmalloc (n), owned; empty after "Hmalloc %d failed".
template <typename T>
HmallocBlock<T> hmalloc_owned (uint32_t n = sizeof (T))
{
    return HmallocBlock<T> (static_cast<T*> (Hmalloc (n)));
}

// Hosts and ports -------------------------------------------------------------
struct host_record
{
    char name[256];          // "(UNKNOWN)" until a lookup supplies a name
    char addr_text[8][24];   // dotted quads; unused entries stay empty
    in_addr addr[8];         // network order; an entry of 0 ends the list
};
static_assert (sizeof (host_record) == 480);

struct port_record
{
    char name[64];           // service name, "?" when there is none
    char number_text[8];     // the number as decimal text
    uint16_t number;         // host order
};
static_assert (sizeof (port_record) == 74);

// Resolves a dotted quad or (unless numeric) a name; verbose adds the
// reverse-lookup checks (never when numeric). Null when no host was given or
// memory ran out; a record without address (addr[0] == 0) when the host did
// not resolve. The caller frees the record.
host_record* gethostpoop (const char* host, uint16_t numeric, uint16_t verbose);

// 0 when the record's name equals `official_name` ignoring case, else 1.
int comparehosts (const host_record* record, const char* official_name);

// Fills the record from a port text (decimal, taken modulo 65536, or unless
// numeric a service name) or from a number; gives the port, or 0 when it is
// invalid (also when both a text and a number are given). Numeric also
// leaves the services list unread for a number ("?" stays its name).
uint16_t getportpoop (port_record* record, const char* text, unsigned number, uint16_t numeric);

// Connects the non-blocking socket within `timeout_ms` (<= 0: the standard 5
// seconds). 0 when connected; -1 otherwise, with the socket closed and errno
// telling why (ECONNREFUSED, ETIMEDOUT, ECANCELED, ...). The wait ends early
// when `stop` becomes true.
int connect_timeout (int fd, const sockaddr* address, socklen_t length,
                     int timeout_ms = 0, const std::atomic<bool>* stop = nullptr);

// A new TCP socket (close-on-exec, never descriptor 0, address reuse on):
// the descriptor, or -1 after "Can't get socket".
int new_tcp_socket();

// Binds the socket, retrying a port still in use: at most 4 attempts, each
// failed one followed by the bind retry pause. 0, or -1 after "Can't grab".
int bind_retry (int fd, const sockaddr_in& local, const std::atomic<bool>* stop = nullptr);

// The pause after a bind that found its port in use, in milliseconds
// (netBindRetryPauseMs until set; a caller that runs its limits on a
// shorter clock sets it to match). Process-wide, safe from any thread.
int get_bind_retry_pause_ms();
void set_bind_retry_pause_ms (int milliseconds);

// Binds the socket to a network interface (SO_BINDTODEVICE), before it is
// bound to an address or connected: it then sends and receives only through
// that interface, whatever the routing table says, so that one of several
// links that all lead to the same address is the one used. Null or empty:
// nothing to do, 0. Otherwise 0, or -1 after "Can't bind to interface %s:
// %s" with errno (ENODEV: no such interface, EINVAL: a name no interface
// can have).
int bind_to_interface (int fd, const char* interface);

// Our own address on a peer's network ---------------------------------------
// Writes (at least 16 bytes) the first local IPv4 address whose first n
// dotted parts equal those of `peer`, and gives 0; -1 when none matches, the
// interface list cannot be read or `out` is null. With an interface (not
// null, not empty), only that interface's addresses count.
int get_my_ip (char* out, const char* peer, int n, const char* interface = nullptr);

// Splits a dotted quad into four allocated texts; 0, or -1 without memory.
int decode_ip_address (const char* text, char* parts[4]);
void free_decoded_adr (char* parts[4]);

// Reads the interface list into a buffer that it grows until the list fits:
// ifc->ifc_buf, held by `buffer` on every path (what it held before is
// freed). 0, or -1.
int get_ifc (int fd, ifconf* ifc, HmallocBlock<char>& buffer);
