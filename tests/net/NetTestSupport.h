#pragma once
// Loopback fixtures for the network routines: a sink that keeps their
// messages, a peer that receives one connection, and a client that sends one
// message; and for the tests that add links, the check that they are in a
// namespace of their own and the links they make there. Every wait here is
// bounded.

#include "Common/Network/ncommon.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nettest
{
using namespace std::chrono_literals;

// Keeps every message the routines pass to their sink while it lives.
class SinkCapture
{
public:
    SinkCapture() { set_net_sink (&SinkCapture::receive, this); }
    ~SinkCapture() { set_net_sink (nullptr, nullptr); }

    bool contains (const std::string& text) const
    {
        std::lock_guard<std::mutex> lock (m_lock);
        for (const auto& m : m_messages)
            if (m.find (text) != std::string::npos)
                return true;
        return false;
    }

    std::string all() const
    {
        std::lock_guard<std::mutex> lock (m_lock);
        std::string joined;
        for (const auto& m : m_messages)
            joined += m + "\n";
        return joined;
    }

private:
    static void receive (void* context, int, const char* message)
    {
        auto* self = static_cast<SinkCapture*> (context);
        std::lock_guard<std::mutex> lock (self->m_lock);
        self->m_messages.emplace_back (message);
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_messages;
};

inline sockaddr_in loopback (const char* address, uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    inet_pton (AF_INET, address, &a.sin_addr);
    return a;
}

// A TCP port on 127.0.0.1 that nobody listens on, for a test to bind later
// or to find refused. Each test process has a loopback of its own
// (tests/support/with-own-loopback), so no other test can take the port in
// between; and it comes from below the range the system picks from for port
// 0 and for outgoing connections, so neither do this test's own sockets.
// Each call gives another port; 0 when none is left.
inline uint16_t freePort()
{
    static int next = [] {
        int low = 32768, high = 60999;
        if (FILE* range = std::fopen ("/proc/sys/net/ipv4/ip_local_port_range", "r"))
        {
            if (std::fscanf (range, "%d %d", &low, &high) != 2)
                low = 32768;
            std::fclose (range);
        }
        return low - 1;
    }();
    for (; next > 1024; --next)
    {
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback ("127.0.0.1", static_cast<uint16_t> (next));
        const bool free = bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)) == 0;
        close (fd);
        if (free)
            return static_cast<uint16_t> (next--);
    }
    return 0;
}

// Waits (at most about 10 s) until a TCP socket listens on the port, as the
// test's own namespace sees it: the moment a listener under test has begun
// its wait. True when one does.
inline bool waitUntilListening (uint16_t port)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (FILE* table = std::fopen ("/proc/net/tcp", "r"))
        {
            char line[256];
            bool listening = false;
            while (! listening && std::fgets (line, sizeof (line), table) != nullptr)
            {
                unsigned int address = 0, localPort = 0, state = 0;
                listening = std::sscanf (line, " %*d: %x:%x %*x:%*x %x", &address, &localPort, &state) == 3
                            && localPort == port && state == 0x0A;
            }
            std::fclose (table);
            if (listening)
                return true;
        }
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

// How a peer reads what it is sent.
struct ReadPlan
{
    int receiveBuffer = 0;                   // SO_RCVBUF before listen; 0 leaves it
    size_t pauseEvery = 0;                   // pause after this many bytes; 0 never
    std::chrono::milliseconds pause { 0 };
    bool neverRead = false;                  // accept, then read nothing until told
    bool resetAtOnce = false;                // accept, then reset the connection
};

// Listens on 127.0.0.1, accepts one connection and reads it to its end.
class LoopbackPeer
{
public:
    explicit LoopbackPeer (ReadPlan plan = {}) : m_plan (plan)
    {
        m_listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_plan.receiveBuffer > 0)
            setsockopt (m_listener, SOL_SOCKET, SO_RCVBUF, &m_plan.receiveBuffer, sizeof (int));
        sockaddr_in a = loopback ("127.0.0.1", 0);
        bind (m_listener, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        socklen_t length = sizeof (a);
        getsockname (m_listener, reinterpret_cast<sockaddr*> (&a), &length);
        m_port = ntohs (a.sin_port);
        listen (m_listener, 4);
        m_thread = std::thread ([this] { serve(); });
    }

    ~LoopbackPeer()
    {
        release();
        m_thread.join();
        close (m_listener);
    }

    uint16_t port() const { return m_port; }
    std::string portText() const { return std::to_string (m_port); }

    // Lets a peer that was told never to read go on (and finish).
    void release() { m_released = true; }

    // Waits (bounded) until the connection has ended; gives what arrived.
    std::string received()
    {
        for (int i = 0; i < 1000 && ! m_done; ++i)
            std::this_thread::sleep_for (10ms);
        std::lock_guard<std::mutex> lock (m_lock);
        return m_data;
    }

    bool connected() const { return m_connected; }

private:
    void serve()
    {
        pollfd p { m_listener, POLLIN, 0 };
        if (poll (&p, 1, 30000) != 1)
        {
            m_done = true;
            return;
        }
        const int fd = accept (m_listener, nullptr, nullptr);
        m_connected = fd >= 0;
        if (fd >= 0 && m_plan.resetAtOnce)
        {
            const linger hard { 1, 0 };
            setsockopt (fd, SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
            close (fd);
            m_done = true;
            return;
        }
        for (int i = 0; i < 6000 && m_plan.neverRead && ! m_released; ++i)
            std::this_thread::sleep_for (10ms);
        size_t sincePause = 0;
        char buffer[4096];
        for (;;)
        {
            pollfd q { fd, POLLIN, 0 };
            if (poll (&q, 1, 30000) != 1)
                break;
            const ssize_t n = recv (fd, buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> lock (m_lock);
                m_data.append (buffer, static_cast<size_t> (n));
            }
            sincePause += static_cast<size_t> (n);
            if (m_plan.pauseEvery != 0 && sincePause >= m_plan.pauseEvery)
            {
                sincePause = 0;
                std::this_thread::sleep_for (m_plan.pause);
            }
        }
        if (fd >= 0)
            close (fd);
        m_done = true;
    }

    ReadPlan m_plan;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_data;
    std::atomic<bool> m_done { false }, m_released { false }, m_connected { false };
};

// Connects from `source` (or the system's choice) to 127.0.0.1:port, retrying
// while nobody listens yet (at most about 5 s), then sends `message` (nothing
// when empty) and closes. True when a connection was made.
inline bool sendMessage (uint16_t port, const std::string& message, const char* source = nullptr,
                         std::chrono::milliseconds holdOpen = 0ms)
{
    for (int attempt = 0; attempt < 250; ++attempt)
    {
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr)
        {
            sockaddr_in from = loopback (source, 0);
            if (bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from)) != 0)
            {
                close (fd);
                return false;
            }
        }
        sockaddr_in to = loopback ("127.0.0.1", port);
        if (connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) == 0)
        {
            if (! message.empty())
                send (fd, message.data(), message.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for (holdOpen);
            close (fd);
            return true;
        }
        close (fd);
        std::this_thread::sleep_for (20ms);
    }
    return false;
}

// Namespaces and links of a test's own ----------------------------------------
// A test adds links only in a network namespace made for it, which has no
// default route: nothing it adds or sends reaches a real network.

// Runs a command through the shell, its output dropped: true when it
// succeeded.
inline bool run (const std::string& command)
{
    return std::system ((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The interfaces of the calling thread's network namespace.
inline std::set<std::string> interfaceNames()
{
    std::set<std::string> names;
    if (struct if_nameindex* list = if_nameindex())
    {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            names.insert (i->if_name);
        if_freenameindex (list);
    }
    return names;
}

// Empty when this process is in a fresh network namespace of its own: not
// the machine's first process's, with loopback its only interface. Otherwise
// why links must not be added here, with the launcher to run the test
// through.
inline std::string notAFreshNamespace (const std::string& launcher)
{
    char self[64] = {}, first[64] = {};
    bool own = readlink ("/proc/self/ns/net", self, sizeof (self) - 1) > 0;
    // The first process may not be ours to look at: the interfaces decide.
    if (own && readlink ("/proc/1/ns/net", first, sizeof (first) - 1) > 0)
        own = std::strcmp (self, first) != 0;
    if (! own || interfaceNames() != std::set<std::string> { "lo" })
        return "not inside a private network namespace (run through " + launcher + ")";
    return {};
}

// The command that makes the veth pair `near` and `far`; with a process id,
// `far` goes to that process's network namespace.
inline std::string vethPairCommand (const std::string& near, const std::string& far, pid_t farNamespaceOf = 0)
{
    std::string command = "ip link add " + near + " type veth peer name " + far;
    if (farNamespaceOf != 0)
        command += " netns " + std::to_string (farNamespaceOf);
    return command;
}

// The command that gives `link` an address ("192.168.110.2/24") and brings
// it up.
inline std::string addressCommand (const std::string& link, const std::string& address)
{
    return "ip addr add " + address + " dev " + link + " && ip link set " + link + " up";
}

// The links a test made in its namespace, deleted when it ends; deleting one
// end of a veth pair takes the other with it at once, wherever it is.
class MadeLinks
{
public:
    MadeLinks() = default;
    MadeLinks (const MadeLinks&) = delete;
    MadeLinks& operator= (const MadeLinks&) = delete;
    ~MadeLinks()
    {
        for (const auto& link : m_links)
            run ("ip link del " + link);
    }

    // Deletes `link` (of this namespace) at the end, if it was made.
    void keep (const std::string& link) { m_links.push_back (link); }

private:
    std::vector<std::string> m_links;
};
} // namespace nettest
