#pragma once
// The progress listener: waits on a TCP port for a connection from the
// expected peer and reads its message until the peer closes. `netlisten` is
// self-contained (bind, listen, accept, read, close); `netlisten_open` and
// `netlisten_receive` keep one listening socket for many messages, so the
// port is never free between two of them.

#include <atomic>
#include <cstdint>

struct netlisten_options
{
    // Local address to listen on (dotted quad); null listens on all.
    const char* local_address = nullptr;
    // The network interface whose connections alone are taken (see
    // bind_to_interface); null or empty: every interface. Listeners on
    // different interfaces may share one address and port. Only
    // netlisten and netlisten_open use it.
    const char* interface = nullptr;
    // Only connections from this address (dotted quad) are read; any other
    // is closed unread and the wait goes on. Null accepts every peer.
    const char* peer_address = nullptr;
    // Limit in milliseconds on the wait for a connection; 0 takes the wait
    // option (seconds), and when that is 0 too only the flags end the wait.
    int timeout_ms = 0;
    // When either becomes true, the wait ends within netPollSliceMs.
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // Numeric only: the port must be a number, not a service name.
    uint16_t nflag = 0;
    // Adds the lines of the socket listening ("listening on") and of each
    // connection taken ("connect to").
    uint16_t verbose = 0;
};

// Receives one message on `port` (decimal text or service name) into
// `buffer` (not terminated). The message ends where the peer closes; at most
// `size` bytes are kept, and once that many are in the rest is not waited
// for. Gives the number of bytes kept (1 to size); 0 when the peer closed
// without sending, did not close within netListenReadTimeoutMs (a message
// not known to be whole is not delivered), or the read failed; -1 on every
// other failure, including the time limit (errno ETIMEDOUT) and the stop
// flags (errno ECANCELED). Sets the wait option to 0 on every return.
int netlisten (const char* port, char* buffer, int size);
int netlisten (const char* port, char* buffer, int size, const netlisten_options& options);

// A listening socket on `port` (options.local_address when given), held by
// the caller until it closes it: the descriptor, or -1 with errno (a port
// still in use after the bind's retries gives EADDRINUSE).
int netlisten_open (const char* port, const netlisten_options& options);

// One message on a socket from netlisten_open, which stays open; results as
// for netlisten. The wait option is not touched.
int netlisten_receive (int listener, char* buffer, int size, const netlisten_options& options);
