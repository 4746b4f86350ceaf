// The network routines' failing paths, many times over, on loopback: each
// leaves the process with the descriptors it had.

#include "NetTestSupport.h"

#include "Common/Network/ncommon.h"
#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"
#include "Base/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nettest;

namespace
{
// Open descriptors of this process (the listing's own one included, the
// same in every count).
int openFdCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        ++count;
    return count;
}

int nonBlockingSocket()
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A loopback listener that never accepts, its queue filled by connections
// made before the count: further connects neither complete nor are refused.
class FullQueue
{
public:
    FullQueue()
    {
        m_listener.reset (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        m_address = loopback ("127.0.0.1", 0);
        socklen_t length = sizeof (m_address);
        if (bind (m_listener.get(), reinterpret_cast<sockaddr*> (&m_address), sizeof (m_address)) != 0
            || getsockname (m_listener.get(), reinterpret_cast<sockaddr*> (&m_address), &length) != 0
            || listen (m_listener.get(), 0) != 0)
            return;
        for (int i = 0; i < 8 && ! m_full; ++i)
            if (tryConnect (50))
                m_full = errno == ETIMEDOUT;
    }

    bool full() const { return m_full; }

    // True when the connect failed; one that was made is kept, as it fills
    // the queue.
    bool tryConnect (int timeoutMs)
    {
        const int fd = nonBlockingSocket();
        errno = 0;
        if (connect_timeout (fd, reinterpret_cast<const sockaddr*> (&m_address), sizeof (m_address), timeoutMs) != 0)
            return true;
        m_made.emplace_back (fd);
        return false;
    }

private:
    qvl::UniqueFd m_listener;
    sockaddr_in m_address {};
    std::vector<qvl::UniqueFd> m_made;
    bool m_full = false;
};

struct LeakCase
{
    const char* label;
    int tries;
    // One failing call; false when it did not fail as it should.
    std::function<bool (FullQueue& queue)> fail;
};

const LeakCase leakCases[] = {
    { "connect_timeout refused", 50,
      [] (FullQueue&) {
          const sockaddr_in to = loopback ("127.0.0.1", freePort());
          return connect_timeout (nonBlockingSocket(), reinterpret_cast<const sockaddr*> (&to), sizeof (to)) == -1
                 && errno == ECONNREFUSED;
      } },
    { "connect_timeout past its limit", 5,
      [] (FullQueue& queue) { return queue.tryConnect (50) && errno == ETIMEDOUT; } },
    { "netcat refused", 50,
      [] (FullQueue&) {
          return netcat ("127.0.0.1", std::to_string (freePort()).c_str(), "x", 1, nullptr) == -1;
      } },
    { "netcat with a source address that is none", 50,
      [] (FullQueue&) {
          netcat_options options;
          options.local_address = "not-an-address";
          return netcat ("127.0.0.1", std::to_string (freePort()).c_str(), "x", 1, nullptr, options) == -1;
      } },
    { "netlisten without a peer", 10,
      [] (FullQueue&) {
          char buffer[16];
          netlisten_options options;
          options.timeout_ms = 20;
          return netlisten (std::to_string (freePort()).c_str(), buffer, sizeof (buffer), options) == -1
                 && errno == ETIMEDOUT;
      } },
    { "netlisten_receive refusing a foreign peer", 5,
      [] (FullQueue&) {
          const uint16_t port = freePort();
          netlisten_options options;
          options.peer_address = "127.0.0.1";
          options.timeout_ms = 100;
          const qvl::UniqueFd listener (netlisten_open (std::to_string (port).c_str(), options));
          if (! listener || ! sendMessage (port, "error 3", "127.0.0.2"))
              return false;
          char buffer[16];
          return netlisten_receive (listener.get(), buffer, sizeof (buffer), options) == -1 && errno == ETIMEDOUT;
      } },
};

TEST (NetFdLeak, FailingPathsCloseWhatTheyOpened)
{
    SinkCapture sink; // the routines' messages are not wanted on the terminal
    FullQueue queue;
    ASSERT_TRUE (queue.full()) << sink.all();

    for (const auto& c : leakCases)
    {
        SCOPED_TRACE (c.label);
        const int before = openFdCount();
        for (int i = 0; i < c.tries; ++i)
            ASSERT_TRUE (c.fail (queue)) << "try " << i << ", errno " << errno << "\n" << sink.all();
        EXPECT_EQ (openFdCount(), before);
    }
}
} // namespace
