#pragma once
// The package sender: one connection to one TCP port, one buffer written,
// closed. Each call is self-contained, so calls on different threads do not
// disturb each other.

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

struct netcat_options
{
    // Source address to bind (dotted quad), or null for the system's choice.
    const char* local_address = nullptr;
    // When it becomes true, a connect or a blocked write gives up within
    // netPollSliceMs (the call then fails).
    const std::atomic<bool>* stop = nullptr;
};

// Sends `length` bytes of `data` to `port` (decimal text or service name) of
// `host` (dotted quad or name). With `progress`, moves the value from what it
// holds at the call linearly to exactly 0.5 as the bytes go out.
// 0 when the connection was made and every byte was written, else -1.
int netcat (const char* host, const char* port, const char* data, unsigned int length,
            double* progress);
int netcat (const char* host, const char* port, const char* data, unsigned int length,
            double* progress, const netcat_options& options);

// Makes a non-blocking TCP socket, binds it when a local address or port is
// given and connects it to `remote` (network order) within the connect time
// limit. The socket, or -1.
int doconnect (in_addr_t remote, uint16_t remote_port, const char* local_address,
               uint16_t local_port, const std::atomic<bool>* stop = nullptr);

// Writes everything in chunks of 1 MiB, waiting whenever the send buffer
// is full. 0 when every byte was written (the socket is then closed); 1
// otherwise (the socket stays open): no data, a write error, the stop flag,
// or a peer that accepted nothing for netWriteRetryLimit waits of
// netWriteRetryWaitMs ("too many output retries").
int writeupd (int fd, const char* data, unsigned int length, double* progress,
              const std::atomic<bool>* stop = nullptr);

// Makes writing to a connection the peer has closed fail instead of ending
// the process.
void ignore_sigpipe();
