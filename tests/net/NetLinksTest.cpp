// A bench of display units behind links of their own: two units, each in a
// network namespace of its own at the same address (192.168.110.1), each
// joined to the test's namespace by a veth pair whose near end carries the
// same address (192.168.110.2). The routing table cannot tell the two links
// apart; a socket bound to one of them must reach, and hear from, only the
// unit behind it. Runs through with-own-loopback: the test's namespace has
// no route out, and the units' namespaces have only their link.

#include "NetTestSupport.h"
#include "support/Cases.h"

#include "Common/Network/ncommon.h"
#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"
#include "Base/UniqueFd.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <memory>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace nettest;

namespace
{
constexpr const char* unitAddress = "192.168.110.1";
constexpr const char* hostAddress = "192.168.110.2";
constexpr uint16_t unitPort = 10000;
constexpr uint16_t hostPort = 10002;

// A network namespace of the test's own, held by a descriptor: what is asked
// of it runs on a thread of its own that has entered it, so sockets made
// there belong to it and commands started there see only its links.
class Namespace
{
public:
    Namespace()
    {
        std::thread ([this] {
            if (unshare (CLONE_NEWNET) == 0)
                m_fd.reset (open ("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        }).join();
    }

    bool made() const { return static_cast<bool> (m_fd); }

    template <typename Work>
    void inside (Work&& work) const
    {
        std::thread ([&] {
            if (setns (m_fd.get(), CLONE_NEWNET) == 0)
                work();
        }).join();
    }

    bool command (const std::string& line) const
    {
        bool ok = false;
        inside ([&] { ok = run (line); });
        return ok;
    }

    int tcpSocket() const
    {
        int fd = -1;
        inside ([&] { fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        return fd;
    }

private:
    qvl::UniqueFd m_fd;
};

// Listens in its unit's namespace at the unit's address and takes one
// connection's bytes to their end.
class UnitListener
{
public:
    UnitListener (const Namespace& unit, uint16_t port) : m_fd (unit.tcpSocket())
    {
        const int one = 1;
        setsockopt (m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
        sockaddr_in at = loopback (unitAddress, port);
        m_listening = bind (m_fd.get(), reinterpret_cast<sockaddr*> (&at), sizeof (at)) == 0 && listen (m_fd.get(), 4) == 0;
    }

    bool listening() const { return m_listening; }

    // A connection waits to be taken now.
    bool pending() const
    {
        pollfd p { m_fd.get(), POLLIN, 0 };
        return poll (&p, 1, 0) == 1;
    }

    // The bytes of the next connection, read until its peer closes (each
    // wait at most 10 s); empty when none came.
    std::string receive() const
    {
        pollfd p { m_fd.get(), POLLIN, 0 };
        if (poll (&p, 1, 10000) != 1)
            return {};
        const qvl::UniqueFd connection (accept4 (m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string got;
        char buffer[4096];
        for (;;)
        {
            pollfd q { connection.get(), POLLIN, 0 };
            if (poll (&q, 1, 10000) != 1)
                break;
            const ssize_t n = recv (connection.get(), buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            got.append (buffer, static_cast<size_t> (n));
        }
        return got;
    }

private:
    qvl::UniqueFd m_fd;
    bool m_listening = false;
};

// What a unit's own connection to this computer came to.
struct UnitSend
{
    bool connected = false;
    int error = 0;
};

// The unit sends one message to this computer's address on its link, as
// the display unit reports its progress, and closes.
UnitSend sendFromUnit (const Namespace& unit, uint16_t port, const std::string& message)
{
    const qvl::UniqueFd fd (unit.tcpSocket());
    sockaddr_in to = loopback (hostAddress, port);
    UnitSend result;
    result.connected = connect (fd.get(), reinterpret_cast<sockaddr*> (&to), sizeof (to)) == 0;
    result.error = result.connected ? 0 : errno;
    if (result.connected)
        send (fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    return result;
}

// Two units, A behind the link qvlA and B behind qvlB, both at the same
// address on their side, both links with the same address on ours.
class TwoLinks : public testing::Test
{
protected:
    static constexpr std::array<const char*, 2> linkNames { "qvlA", "qvlB" };

    void SetUp() override
    {
        if (const std::string why = notAFreshNamespace ("tests/support/with-own-loopback"); ! why.empty())
            GTEST_SKIP() << why;
        for (size_t i = 0; i < units.size(); ++i)
        {
            units[i] = std::make_unique<Namespace>();
            if (! units[i]->made())
                GTEST_SKIP() << "cannot make a network namespace for a display unit";
            // Made from the unit's side, the near end handed to this test's
            // namespace (this process) by its number.
            const std::string link = linkNames[i];
            if (! units[i]->command (vethPairCommand ("unit", link, getpid())))
                GTEST_SKIP() << "cannot create a veth pair for the display unit";
            made.keep (link);
            ASSERT_TRUE (units[i]->command ("ip link set lo up && "
                                            + addressCommand ("unit", unitAddress + std::string ("/24"))));
            ASSERT_TRUE (run (addressCommand (link, hostAddress + std::string ("/24"))));
        }
    }

    const Namespace& unit (size_t i) const { return *units[i]; }

    std::array<std::unique_ptr<Namespace>, 2> units;
    // Declared after the units: the links go first, then the namespaces
    // with their descriptors.
    MadeLinks made;
};

struct PushCase
{
    const char* name;
    size_t link;   // the link the push is bound to, and the unit that must get it
};

using Push = qvl::test::WithCases<TwoLinks, PushCase>;

TEST_P (Push, ReachesTheUnitOfItsLinkOnly)
{
    const PushCase& c = GetParam();
    const UnitListener a (unit (0), unitPort), b (unit (1), unitPort);
    ASSERT_TRUE (a.listening() && b.listening());
    const UnitListener* const listeners[] = { &a, &b };
    const UnitListener& chosen = *listeners[c.link];
    const UnitListener& other = *listeners[1 - c.link];

    const std::string package = std::string ("package for ") + linkNames[c.link] + std::string (100000, 'x');
    auto received = std::async (std::launch::async, [&] { return chosen.receive(); });
    netcat_options options;
    options.interface = linkNames[c.link];
    const std::string port = std::to_string (unitPort);
    SinkCapture sink;
    ASSERT_EQ (netcat (unitAddress, port.c_str(), package.data(), (unsigned int) package.size(), nullptr, options), 0)
        << sink.all();
    EXPECT_EQ (received.get(), package);
    // netcat returns once every byte was acknowledged, by whichever unit
    // took the one connection: the other has none waiting.
    EXPECT_FALSE (other.pending());
}

INSTANTIATE_TEST_SUITE_P (Links, Push, testing::Values (PushCase { "link_A", 0 }, PushCase { "link_B", 1 }),
                          qvl::test::caseName);

// Only the link's unit reaches a listener bound to it: the other unit's
// connection is never answered, so it cannot stand in for the first one's
// reports. (This side's refusal goes out by the routing table, to the other
// link: the other unit hears nothing at all.)
TEST_F (TwoLinks, ListenerOnALinkHearsOnlyThatLinksUnit)
{
    netlisten_options options;
    options.local_address = hostAddress;
    options.peer_address = unitAddress;
    options.interface = linkNames[0];
    options.timeout_ms = 10000;
    const std::string port = std::to_string (hostPort);
    const qvl::UniqueFd listener (netlisten_open (port.c_str(), options));
    ASSERT_TRUE (listener);

    // B tries first, without waiting for its connection.
    const qvl::UniqueFd fromB (unit (1).tcpSocket());
    fcntl (fromB.get(), F_SETFL, fcntl (fromB.get(), F_GETFL) | O_NONBLOCK);
    sockaddr_in to = loopback (hostAddress, hostPort);
    ASSERT_NE (connect (fromB.get(), reinterpret_cast<sockaddr*> (&to), sizeof (to)), 0);
    ASSERT_EQ (errno, EINPROGRESS);

    auto pending = std::async (std::launch::async, [&] {
        char buffer[64];
        const int n = netlisten_receive (listener.get(), buffer, sizeof (buffer), options);
        return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string();
    });
    EXPECT_TRUE (sendFromUnit (unit (0), hostPort, "progress 40").connected);
    EXPECT_EQ (pending.get(), "progress 40");

    // A's whole exchange is over, and B's connection, begun before it, has
    // never been taken up: nothing waits on the listener, and B is still
    // where a connection stands that nobody answered.
    pollfd p { listener.get(), POLLIN, 0 };
    EXPECT_EQ (poll (&p, 1, 0), 0);
    tcp_info info {};
    socklen_t length = sizeof (info);
    ASSERT_EQ (getsockopt (fromB.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_NE (info.tcpi_state, TCP_ESTABLISHED);
}

// Two updates side by side each hold the progress port on their own link:
// the same address and port twice, each hearing its own unit.
TEST_F (TwoLinks, ListenersOnTwoLinksShareAPortAndHearTheirOwnUnit)
{
    const std::string port = std::to_string (hostPort);
    std::array<qvl::UniqueFd, 2> listeners;
    std::array<netlisten_options, 2> options;
    for (size_t i = 0; i < 2; ++i)
    {
        options[i].local_address = hostAddress;
        options[i].peer_address = unitAddress;
        options[i].interface = linkNames[i];
        options[i].timeout_ms = 10000;
        listeners[i].reset (netlisten_open (port.c_str(), options[i]));
        ASSERT_TRUE (listeners[i]) << "listener on " << linkNames[i];
    }
    const char* const messages[] = { "progress 10 from A", "progress 70 from B" };
    // B first: a report that went to the wrong listener would be read there.
    for (const size_t i : { size_t (1), size_t (0) })
    {
        auto pending = std::async (std::launch::async, [&, i] {
            char buffer[64];
            const int n = netlisten_receive (listeners[i].get(), buffer, sizeof (buffer), options[i]);
            return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string();
        });
        EXPECT_TRUE (sendFromUnit (unit (i), hostPort, messages[i]).connected);
        EXPECT_EQ (pending.get(), messages[i]);
    }
}

// The address search on a given link finds that link's own address, never
// another link's on the same network.
struct AddressCase
{
    const char* name;
    const char* interface;
    int result;
    const char* found;
};

using OwnAddress = qvl::test::WithCases<TwoLinks, AddressCase>;

TEST_P (OwnAddress, IsTheLinksAddressOnTheUnitsNetwork)
{
    const AddressCase& c = GetParam();
    // A third link, after the two: a search that ignored the interface would
    // stop at qvlA's address first.
    made.keep ("qvlC");
    ASSERT_TRUE (run (vethPairCommand ("qvlC", "qvlC-far") + " && " + addressCommand ("qvlC", "192.168.110.9/24")
                      + " && ip addr add 192.168.111.7/24 dev qvlC-far"));
    char out[16] = "untouched";
    EXPECT_EQ (get_my_ip (out, unitAddress, 3, c.interface), c.result);
    EXPECT_STREQ (out, c.found);
}

INSTANTIATE_TEST_SUITE_P (
    Links, OwnAddress,
    testing::Values (AddressCase { "any_link", nullptr, 0, "192.168.110.2" },
                     AddressCase { "no_interface_named", "", 0, "192.168.110.2" },
                     AddressCase { "link_B", "qvlB", 0, "192.168.110.2" },
                     AddressCase { "third_link", "qvlC", 0, "192.168.110.9" },
                     AddressCase { "link_on_another_network", "qvlC-far", -1, "untouched" },
                     AddressCase { "link_gone", "qvlZ", -1, "untouched" }),
    qvl::test::caseName);
} // namespace
