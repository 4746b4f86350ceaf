// The shared network helpers: ports, hosts, allocation, error names and the
// bounded connect, on loopback.

#include "NetTestSupport.h"
#include "support/Cases.h"

#include "Common/Network/ncommon.h"
#include "Base/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace nettest;

namespace
{
// Calls the shared network helpers directly and compares their return values, filled records,
// errno and the message lines a SinkCapture picks up. The table-driven suites pass one case struct
// per row through GetParam(), while the plain tests loop over local tables or drive a single
// situation. A SinkCapture has to exist before the call whose message is checked, and errno is set
// just before a call so that a stale value cannot pass. The connect tests share two helpers: one
// makes a non-blocking socket, the other a listener that soon stops answering.
struct PortCase
{
    const char* name;
    // Just one of text and number may be given: the rows with both ("10000" and 10000) and with
    // neither are rejected.
    const char* text;
    unsigned number;
    // Non-zero turns service names off: "http" gives 80 with 0 and is rejected with 1, while
    // digits such as "10000" pass either way.
    unsigned nflag;
    // Both the expected return value and the record's number; 0 stands for a rejection.
    uint16_t port;
    const char* numberText;
    const char* serviceName;   // null: not checked
};

class PortTest : public testing::TestWithParam<PortCase>
{
};

TEST_P (PortTest, ResolvesOrRejects)
{
    const PortCase& c = GetParam();
    // Starts zeroed, so a "?" found in the name afterwards was written by the call, even in the
    // rows it rejects.
    port_record record {};
    EXPECT_EQ (getportpoop (&record, c.text, c.number, static_cast<uint16_t> (c.nflag)), c.port);
    // A rejected row says nothing about the number fields, which is why its numberText can be
    // null.
    if (c.port != 0)
    {
        EXPECT_EQ (record.number, c.port);
        EXPECT_STREQ (record.number_text, c.numberText);
    }
    if (c.serviceName != nullptr)
    {
        EXPECT_STREQ (record.name, c.serviceName);
    }
}

// Numbers above 16 bits wrap instead of being rejected: 70000 - 65536 = 4464.
INSTANTIATE_TEST_SUITE_P (
    Ports, PortTest,
    testing::Values (
        PortCase { "decimal_without_services_entry", "10000", 0, 1, 10000, "10000", "?" },
        PortCase { "decimal_not_listed", "10002", 0, 0, 10002, "10002", "?" },
        PortCase { "zero", "0", 0, 0, 0, nullptr, nullptr },
        PortCase { "modulo_65536", "70000", 0, 0, 4464, "4464", nullptr },
        PortCase { "unknown_service", "qvl-no-such-service", 0, 0, 0, nullptr, nullptr },
        PortCase { "service_name", "http", 0, 0, 80, "80", "http" },
        PortCase { "service_name_numeric_only", "http", 0, 1, 0, nullptr, nullptr },
        PortCase { "text_and_number", "10000", 10000, 0, 0, nullptr, "?" },
        PortCase { "neither", nullptr, 0, 0, 0, nullptr, "?" },
        PortCase { "number_only", nullptr, 10001, 0, 10001, "10001", nullptr }),
    qvl::test::caseName);

// The block always has room past the bytes asked for (a text of n
// characters keeps its terminator), is zero-filled, and is as large as the
// size that a failure would report.
TEST (Hmalloc, GivesZeroFilledBlocksWithRoomPastTheRequest)
{
    const struct
    {
        uint32_t asked;
        // The next multiple of 4 strictly above the request, (asked / 4 + 1) * 4: 74 gives 18 * 4
        // + 4 = 76, and 4 gives 8, not 4.
        uint64_t size;
    } cases[] = { { 0, 4 }, { 3, 4 }, { 4, 8 }, { 74, 76 }, { 8192, 8196 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.asked);
        EXPECT_EQ (hmalloc_size (c.asked), c.size);
        auto* block = static_cast<unsigned char*> (Hmalloc (c.asked));
        ASSERT_NE (block, nullptr);
        // Every byte read: a shorter block is caught by the address sanitiser.
        for (uint64_t i = 0; i < c.size; ++i)
            ASSERT_EQ (block[i], 0) << "at " << i;
        free (block);
    }
}

// In 32-bit arithmetic the largest request would come back as a block of 0.
TEST (Hmalloc, LargestRequestDoesNotWrapToATinyBlock)
{
    // The next multiple of 4 above 4294967295 is 4294967296, which needs 33 bits, so the size has
    // to be computed and returned in 64.
    EXPECT_EQ (hmalloc_size (0xFFFFFFFFu), 0x100000000ull);
}

struct HostCase
{
    const char* name;
    const char* host;
    unsigned numeric;
    const char* addrText;   // "" when the record has no address
    // Null means not checked here, unlike in BindCase, where null demands an empty sink.
    const char* message;    // expected in the sink, or null
};

class HostTest : public testing::TestWithParam<HostCase>
{
};

TEST_P (HostTest, FillsTheRecord)
{
    const HostCase& c = GetParam();
    SinkCapture sink;
    host_record* record = gethostpoop (c.host, static_cast<uint16_t> (c.numeric), 0);
    // A name that cannot be parsed still yields a record, only without an address; a null host
    // yields no record at all.
    ASSERT_NE (record, nullptr);
    EXPECT_STREQ (record->name, "(UNKNOWN)");
    EXPECT_STREQ (record->addr_text[0], c.addrText);
    // Stays zero for rows without an address text, so those rows require an address of 0 in the
    // record.
    in_addr expected {};
    if (*c.addrText != '\0')
        inet_pton (AF_INET, c.addrText, &expected);
    EXPECT_EQ (record->addr[0].s_addr, expected.s_addr);
    // One address was given, so the second slot must stay empty.
    EXPECT_EQ (record->addr[1].s_addr, 0u);
    if (c.message != nullptr)
    {
        EXPECT_TRUE (sink.contains (c.message)) << sink.all();
    }
    // The record belongs to the caller and is released with plain free.
    free (record);
}

INSTANTIATE_TEST_SUITE_P (
    Hosts, HostTest,
    testing::Values (HostCase { "display_unit", "192.168.110.1", 0, "192.168.110.1", nullptr },
                     HostCase { "loopback_numeric", "127.0.0.1", 1, "127.0.0.1", nullptr },
                     HostCase { "name_refused_when_numeric", "display.local", 1, "",
                                "Can't parse display.local as an IP address" }),
    qvl::test::caseName);

TEST (GetHostPoop, NoHostGivesNoRecord)
{
    SinkCapture sink;
    EXPECT_EQ (gethostpoop (nullptr, 0, 0), nullptr);
    EXPECT_TRUE (sink.contains ("gethostpoop fuxored"));
}

TEST (ErrnoStr, NamesTheListedErrors)
{
    const struct
    {
        int number;
        const char* name;
    } cases[] = { { ECONNREFUSED, "ECONNREFUSED" }, { EINPROGRESS, "EINPROGRESS" }, { EAGAIN, "EAGAIN" },
                  { ETIMEDOUT, "ETIMEDOUT" },       { EOPNOTSUPP, "EOPNOTSUPP" },   { 0, "unknown errno" },
                  { ENOENT, "unknown errno" },      { 12345, "unknown errno" } };
    for (const auto& c : cases)
    {
        // errnostr() takes no argument and reads errno, so it is set right before the call. ENOENT
        // is a real error but not a listed one, hence "unknown errno".
        errno = c.number;
        EXPECT_STREQ (errnostr(), c.name) << c.number;
    }
}

TEST (DecodeIpAddress, SplitsIntoFourParts)
{
    const struct
    {
        const char* text;
        // Parts the text lacks come back as empty strings, not null: "1.2" still succeeds and
        // gives "1", "2", "", "".
        const char* parts[4];
    } cases[] = { { "192.168.110.1", { "192", "168", "110", "1" } },
                  { "169.254.10.10", { "169", "254", "10", "10" } },
                  { "1.2", { "1", "2", "", "" } } };
    for (const auto& c : cases)
    {
        char* parts[4] = {};
        ASSERT_EQ (decode_ip_address (c.text, parts), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_STREQ (parts[i], c.parts[i]) << c.text << " part " << i;
        free_decoded_adr (parts);
        // Freeing also resets the caller's pointer, so no dangling one is left in the first slot.
        EXPECT_EQ (parts[0], nullptr);
    }
}

TEST (GetMyIp, NoOutputBufferIsAFailure)
{
    EXPECT_EQ (get_my_ip (nullptr, "127.0.0.1", 0), -1);
}

struct BindCase
{
    const char* name;
    const char* interface;
    int result;
    // Compared only when result is not 0.
    int error;              // errno after a failure
    const char* message;    // the sink's line, null: none
};

class BindToInterface : public testing::TestWithParam<BindCase>
{
};

// Binding to an interface is the whole of how one of several display links
// is chosen: a name that names none, or one too long for the kernel to take
// whole (it would cut it short, maybe to another interface's name), fails.
TEST_P (BindToInterface, BindsOrSaysWhy)
{
    const BindCase& c = GetParam();
    SinkCapture sink;
    const qvl::UniqueFd fd (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    errno = 0;
    EXPECT_EQ (bind_to_interface (fd.get(), c.interface), c.result);
    if (c.result != 0)
    {
        EXPECT_EQ (errno, c.error);
    }
    if (c.message != nullptr)
        EXPECT_TRUE (sink.contains (c.message)) << sink.all();
    else
        EXPECT_EQ (sink.all(), "");
    // IFNAMSIZ is 16 with the terminator, so a name has at most 15 characters; "qvl-display-link0"
    // has 17.
    char bound[IFNAMSIZ + 1] = {};
    socklen_t length = sizeof (bound);
    ASSERT_EQ (getsockopt (fd.get(), SOL_SOCKET, SO_BINDTODEVICE, bound, &length), 0);
    // Asks the kernel what the socket is really bound to: the given name after a success, and
    // nothing after a failure or when no name was given.
    EXPECT_STREQ (bound, c.result == 0 && c.interface != nullptr ? c.interface : "");
}

INSTANTIATE_TEST_SUITE_P (
    Interfaces, BindToInterface,
    testing::Values (BindCase { "none_given", nullptr, 0, 0, nullptr }, BindCase { "empty_name", "", 0, 0, nullptr },
                     BindCase { "loopback", "lo", 0, 0, nullptr },
                     BindCase { "no_such_interface", "qvl-none0", -1, ENODEV, "Can't bind to interface qvl-none0: ENODEV" },
                     BindCase { "name_too_long", "qvl-display-link0", -1, EINVAL,
                                "Can't bind to interface qvl-display-link0: EINVAL" }),
    qvl::test::caseName);

TEST (GetMyIp, InterfaceFilter)
{
    char out[16] = "untouched";
    EXPECT_EQ (get_my_ip (out, "127.0.0.1", 1, "lo"), 0);
    EXPECT_STREQ (out, "127.0.0.1");
    char none[16] = "untouched";
    EXPECT_EQ (get_my_ip (none, "127.0.0.1", 1, "qvl-none0"), -1);
    // A failed lookup must leave the caller's buffer as it was.
    EXPECT_STREQ (none, "untouched");
}

int nonBlockingSocket()
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On a blocking socket connect() itself would wait for as long as the kernel likes, and no
    // time limit or stop flag could apply. The existing flags are read first so that they are
    // kept.
    fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

TEST (ConnectTimeout, RefusedConnectionIsAFailure)
{
    SinkCapture sink;
    const sockaddr_in to = loopback ("127.0.0.1", freePort());
    const int fd = nonBlockingSocket();
    errno = 0;
    EXPECT_EQ (connect_timeout (fd, reinterpret_cast<const sockaddr*> (&to), sizeof (to)), -1);
    EXPECT_EQ (errno, ECONNREFUSED);
    // F_GETFD fails on a closed descriptor. Nothing may open another one before this check, as the
    // lowest free number is handed out again.
    EXPECT_EQ (fcntl (fd, F_GETFD), -1) << "the socket must be closed";
}

TEST (ConnectTimeout, AcceptedConnectionIsMade)
{
    LoopbackPeer peer;
    const sockaddr_in to = loopback ("127.0.0.1", peer.port());
    const int fd = nonBlockingSocket();
    EXPECT_EQ (connect_timeout (fd, reinterpret_cast<const sockaddr*> (&to), sizeof (to)), 0);
    // After a success the socket is still open and is the caller's to close.
    close (fd);
}

// A loopback listener with the shortest queue, its address in a; -1 when
// it cannot be made.
int fullQueueListener (sockaddr_in& a)
{
    const int listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = loopback ("127.0.0.1", 0);
    socklen_t length = sizeof (a);
    // Binding to port 0 lets the kernel choose, and getsockname then writes the real port into a,
    // which callers need to connect. A backlog of 0 still lets Linux queue a connection, so the
    // first connects may succeed.
    if (bind (listener, reinterpret_cast<sockaddr*> (&a), sizeof (a)) != 0
        || getsockname (listener, reinterpret_cast<sockaddr*> (&a), &length) != 0 || listen (listener, 0) != 0)
    {
        close (listener);
        return -1;
    }
    return listener;
}

// A listener whose queue is full drops new handshakes, so a connect neither
// completes nor is refused: it must end at the time limit, socket closed.
TEST (ConnectTimeout, UnansweredConnectEndsAtTheLimit)
{
    SinkCapture sink;
    sockaddr_in a {};
    const int listener = fullQueueListener (a);
    ASSERT_GE (listener, 0);

    std::vector<int> made;
    bool timedOut = false;
    // Nothing accepts, so early connects fill the queue until one goes unanswered. Eight tries at
    // 300 ms each bound the loop to about 2.4 s.
    for (int i = 0; i < 8 && ! timedOut; ++i)
    {
        const int fd = nonBlockingSocket();
        errno = 0;
        if (connect_timeout (fd, reinterpret_cast<const sockaddr*> (&a), sizeof (a), 300) == 0)
        {
            made.push_back (fd);
            continue;
        }
        // Read before the fcntl below, which is expected to fail and would overwrite errno.
        timedOut = errno == ETIMEDOUT;
        EXPECT_EQ (fcntl (fd, F_GETFD), -1) << "the socket must be closed";
    }
    EXPECT_TRUE (timedOut) << sink.all();
    EXPECT_TRUE (sink.contains ("Error: select()"));
    for (const int fd : made)
        close (fd);
    close (listener);
}

TEST (ConnectTimeout, StopFlagEndsTheWait)
{
    sockaddr_in a {};
    const int listener = fullQueueListener (a);
    ASSERT_GE (listener, 0);

    // Set from the start, yet a connect that completes at once may still succeed, so the loop goes
    // on until one has to wait. With a limit of 60000 ms, a prompt ECANCELED can only come from
    // the flag.
    const std::atomic<bool> stop { true };
    std::vector<int> made;
    bool cancelled = false;
    for (int i = 0; i < 8 && ! cancelled; ++i)
    {
        const int fd = nonBlockingSocket();
        errno = 0;
        if (connect_timeout (fd, reinterpret_cast<const sockaddr*> (&a), sizeof (a), 60000, &stop) == 0)
            made.push_back (fd);
        else
            cancelled = errno == ECANCELED;
    }
    EXPECT_TRUE (cancelled);
    for (const int fd : made)
        close (fd);
    close (listener);
}
} // namespace
