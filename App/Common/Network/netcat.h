#pragma once
// The package sender: one connection to one TCP port, one buffer written,
// closed. Each call is self-contained, so calls on different threads do not
// disturb each other. Every byte goes out with MSG_NOSIGNAL: a peer that has
// gone fails the write (EPIPE) and never raises SIGPIPE, whatever the
// process does with that signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>

// What became of the bytes of one send, for a caller that must tell a peer
// that stopped taking them from every other failure.
struct netcat_outcome
{
    bool connected = false;     // the connection was made
    bool stalled = false;       // the peer acknowledged no byte for the stall limit
    uint64_t acknowledged = 0;  // bytes the peer has acknowledged
    int stall_limit_ms = 0;     // the limit that applied
};

struct netcat_options
{
    // Source address to bind (dotted quad), or null for the system's choice.
    const char* local_address = nullptr;
    // The network interface the connection must go through (see
    // bind_to_interface); null or empty: the one the routing table names.
    const char* interface = nullptr;
    // When it becomes true, a connect or a blocked write gives up within
    // netPollSliceMs (the call then fails).
    const std::atomic<bool>* stop = nullptr;
    // A send in which the peer acknowledges no byte for this many
    // milliseconds fails; 0 takes netWriteStallLimitMs.
    int stall_limit_ms = 0;
    // Filled in when given.
    netcat_outcome* outcome = nullptr;
    // Numeric only: the host must be a dotted quad and the port a number;
    // no name is looked up.
    uint16_t nflag = 0;
    // Adds the reverse-lookup checks of the host and the line of a
    // connection made ("... open").
    uint16_t verbose = 0;
    // Called once the connection is made, before any byte goes out, with
    // `context`: false ends the call there without sending anything (it
    // fails, errno ECANCELED).
    bool (*on_connected) (void* context) = nullptr;
    void* context = nullptr;
};

// Sends `length` bytes of `data` to `port` (decimal text or service name) of
// `host` (dotted quad or name), and returns once the peer has acknowledged
// every byte. With `progress`, moves the value from what it holds at the
// call linearly to exactly 0.5 as the peer acknowledges the bytes.
// 0 when the connection was made and every byte was taken, else -1.
int netcat (const char* host, const char* port, const char* data, unsigned int length,
            double* progress);
int netcat (const char* host, const char* port, const char* data, unsigned int length,
            double* progress, const netcat_options& options);

// Makes a non-blocking TCP socket, binds it to the interface when one is
// given, to the local address or port when given, and connects it to
// `remote` (network order) within the connect time limit. The socket, or -1.
int doconnect (in_addr_t remote, uint16_t remote_port, const char* local_address,
               uint16_t local_port, const std::atomic<bool>* stop = nullptr, const char* interface = nullptr);

// Writes everything in chunks of 1 MiB, waiting whenever the send buffer is
// full, then waits until the peer has acknowledged the last byte: a send
// call's return only says that the system holds the bytes, which it may
// pass on much later. 0 when every byte was taken (the socket is then
// closed); 1 otherwise (the socket stays open): no data, a write error, the
// stop flag ("output cancelled"), or a peer that acknowledged no byte for
// the stall limit ("too many output retries", errno ETIMEDOUT). Only
// `stop`, `stall_limit_ms` and `outcome` of the options apply.
int writeupd (int fd, const char* data, unsigned int length, double* progress,
              const std::atomic<bool>* stop = nullptr);
int writeupd (int fd, const char* data, unsigned int length, double* progress,
              const netcat_options& options);

// Bytes the socket holds that its peer has not acknowledged yet (sent or
// not); 0 when the system cannot tell (not a stream socket).
uint64_t unacknowledged_bytes (int fd);

// Follows one send by what the peer has acknowledged: each reading is the
// bytes handed to the socket so far and the socket's unacknowledged bytes
// at that moment. Pure logic, fed by writeupd.
class push_watch
{
public:
    using clock = std::chrono::steady_clock;

    push_watch (uint64_t length, int stall_limit_ms, clock::time_point start);

    // One reading. True when it shows bytes acknowledged that no reading
    // before did: only that counts as the peer moving on.
    bool note (uint64_t handed, uint64_t unacknowledged, clock::time_point now);

    uint64_t acknowledged() const { return m_acknowledged; }
    // Every byte handed over and acknowledged.
    bool done() const { return m_acknowledged == m_length; }
    // No byte acknowledged for the stall limit (and not done).
    bool stalled (clock::time_point now) const;
    // Milliseconds until stalled() becomes true (0 when it is).
    int ms_to_stall (clock::time_point now) const;

private:
    uint64_t m_length;
    std::chrono::milliseconds m_limit;
    uint64_t m_acknowledged = 0;
    clock::time_point m_lastMove;
};
