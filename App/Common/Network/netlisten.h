#pragma once
// The progress listener: waits on a TCP port for one connection from the
// expected peer, reads one message from it and closes. Each call is
// self-contained (bind, listen, accept, read once, close).

#include <atomic>

struct netlisten_options
{
    // Local address to listen on (dotted quad); null listens on all.
    const char* local_address = nullptr;
    // Only connections from this address (dotted quad) are read; any other
    // is closed unread and the wait goes on. Null accepts every peer.
    const char* peer_address = nullptr;
    // Limit in milliseconds on the wait for a connection; 0 takes the wait
    // option (seconds), and when that is 0 too only `stop` ends the wait.
    int timeout_ms = 0;
    // When it becomes true, the wait ends within netPollSliceMs.
    const std::atomic<bool>* stop = nullptr;
};

// Receives one message on `port` (decimal text or service name) into
// `buffer` (not terminated). Gives the number of bytes kept (1 to size); 0
// when the peer closed without sending, took longer than
// netListenReadTimeoutMs to send, or the read failed; -1 on every other
// failure, including the time limit (errno ETIMEDOUT) and the stop flag
// (errno ECANCELED). Sets the wait option to 0 on every return.
int netlisten (const char* port, char* buffer, int size);
int netlisten (const char* port, char* buffer, int size, const netlisten_options& options);
