// The display package push over loopback: the package sender beside a plain
// blocking write loop of 1 MiB per call, both to a reader that drains
// 1 MiB per read. 256 MiB per iteration.

#include "Common/Network/netcat.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t pushBytes = 256u << 20;

// Built on the first call and shared by both benchmarks. Each one calls it before its timing loop,
// so filling the 256 MiB is not measured.
const std::vector<char>& payload()
{
    static const std::vector<char> data (pushBytes, 'x');
    return data;
}

// Accepts one connection and reads it to its end.
class Drain
{
public:
    // Leaves the port at 0 when any step fails, which is how a caller can tell that nothing
    // listens. The socket binds with port 0, so the kernel picks a free one and getsockname reads
    // it back.
    Drain()
    {
        m_listen = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        if (m_listen < 0 || ::bind (m_listen, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (m_listen, 1) != 0 || ::getsockname (m_listen, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;
        m_port = ntohs (address.sin_port);
        m_thread = std::thread ([this] {
            const int fd = ::accept4 (m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::vector<char> block (1 << 20);
            for (ssize_t n; (n = ::read (fd, block.data(), block.size())) > 0;)
                m_received += static_cast<size_t> (n);
            ::close (fd);
        });
    }
    ~Drain()
    {
        // A thread still joinable here may be blocked in accept4 because nobody connected.
        // Shutting the listening socket down wakes it; without that the join would hang.
        if (m_thread.joinable())
        {
            ::shutdown (m_listen, SHUT_RDWR);
            m_thread.join();
        }
        if (m_listen >= 0)
            ::close (m_listen);
    }
    // Waits until the reader sees the end of the stream, so the sender must have closed its socket
    // first or this does not return. The join also makes the count final.
    size_t finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    uint16_t port() const { return m_port; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<size_t> m_received { 0 };
};

void BM_PushSender (benchmark::State& state)
{
    const auto& data = payload();
    for (auto _ : state)
    {
        Drain drain;
        if (drain.port() == 0)
            return state.SkipWithError ("no loopback listener");
        double progress = 0.0;
        const auto port = std::to_string (drain.port());
        if (netcat ("127.0.0.1", port.c_str(), data.data(), (unsigned int) data.size(), &progress) != 0)
            state.SkipWithError ("the sender failed");
        // Besides the byte count, the sender must have left progress at exactly 0.5; any other
        // value marks the run as failed.
        if (drain.finish() != data.size() || progress != 0.5)
            state.SkipWithError ("not every byte arrived");
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}

void BM_PushWriteLoop (benchmark::State& state)
{
    const auto& data = payload();
    for (auto _ : state)
    {
        Drain drain;
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = htons (drain.port());
        if (fd < 0 || ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            return state.SkipWithError ("no loopback connection");
        size_t sent = 0;
        while (sent < data.size())
        {
            // send may take less than the 1 MiB offered, so the loop advances by what it returns.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process.
            const auto n = ::send (fd, data.data() + sent, std::min<size_t> (1 << 20, data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t> (n);
        }
        ::close (fd);
        if (drain.finish() != data.size())
            state.SkipWithError ("not every byte arrived");
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}
} // namespace

// Wall time is used because the reader runs on its own thread and the sender can spend time
// blocked; the main thread's CPU time would leave both out.
BENCHMARK (BM_PushSender)->Unit (benchmark::kMillisecond)->MinTime (1.0)->UseRealTime();
BENCHMARK (BM_PushWriteLoop)->Unit (benchmark::kMillisecond)->MinTime (1.0)->UseRealTime();
