// The package sender on loopback and on local socket pairs, and its
// reading of what the peer has acknowledged.

#include "NetTestSupport.h"
#include "support/Cases.h"

#include "Base/BuildConfig.h"
#include "Common/Network/netcat.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>

using namespace nettest;

namespace
{
std::string pattern (size_t length)
{
    std::string data (length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char> ((i * 7 + i / 251) & 0xFF);
    return data;
}

// A connected stream pair, the writer non-blocking, and a reader that
// takes everything in order. `sendBuffer` 0 leaves the system's size.
struct StreamPair
{
    int writer = -1;
    int reader = -1;

    explicit StreamPair (int sendBuffer = 0)
    {
        int sv[2];
        if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        writer = sv[0];
        reader = sv[1];
        if (sendBuffer > 0)
            setsockopt (writer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof (sendBuffer));
        fcntl (writer, F_SETFL, fcntl (writer, F_GETFL) | O_NONBLOCK);
    }
    ~StreamPair()
    {
        if (reader >= 0)
            close (reader);
        if (writer >= 0)
            close (writer);
    }
    // Bytes waiting for the reader.
    int queued() const
    {
        int n = 0;
        return ioctl (reader, FIONREAD, &n) == 0 ? n : -1;
    }
    // Reads until the writer's end closes (bounded wait for each read).
    std::string readAll()
    {
        std::string got;
        std::vector<char> buffer (1 << 16);
        for (;;)
        {
            pollfd p { reader, POLLIN, 0 };
            if (poll (&p, 1, 5000) != 1)
                break;
            const ssize_t n = recv (reader, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got.append (buffer.data(), static_cast<size_t> (n));
        }
        return got;
    }
};

// A connected TCP pair on loopback (the listener on port 0, so no port is
// probed first), the writer non-blocking: the system acknowledges what the
// reader's receive buffer takes, so the bytes waiting there are exactly the
// bytes the writer's peer has acknowledged.
struct TcpPair
{
    int writer = -1;
    int reader = -1;

    explicit TcpPair (int receiveBuffer = 0)
    {
        const int listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt (listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
        sockaddr_in a = loopback ("127.0.0.1", 0);
        socklen_t length = sizeof (a);
        if (bind (listener, reinterpret_cast<sockaddr*> (&a), sizeof (a)) == 0
            && getsockname (listener, reinterpret_cast<sockaddr*> (&a), &length) == 0 && listen (listener, 1) == 0)
        {
            writer = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect (writer, reinterpret_cast<sockaddr*> (&a), sizeof (a)) == 0)
                reader = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            fcntl (writer, F_SETFL, fcntl (writer, F_GETFL) | O_NONBLOCK);
        }
        close (listener);
    }
    ~TcpPair()
    {
        if (reader >= 0)
            close (reader);
        if (writer >= 0)
            close (writer);
    }
    bool ok() const { return writer >= 0 && reader >= 0; }
    // Bytes waiting in the reader's receive buffer.
    int queued() const
    {
        int n = 0;
        return ioctl (reader, FIONREAD, &n) == 0 ? n : -1;
    }
    // Ends the reader's side with a reset, whatever it holds.
    void reset()
    {
        const linger hard { 1, 0 };
        setsockopt (reader, SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
        close (reader);
        reader = -1;
    }
};

// Reads `pair.reader` in small steps with a pause after each, counting what
// it took, until the writer's end closes or it is told to stop. What the
// unit has at any moment: the count plus what waits in its receive buffer.
class SlowReader
{
public:
    SlowReader (TcpPair& pair, size_t step, std::chrono::milliseconds pause)
        : m_thread ([this, &pair, step, pause] {
              std::vector<char> buffer (step);
              for (int i = 0; i < 200000 && ! m_stop; ++i)
              {
                  pollfd p { pair.reader, POLLIN, 0 };
                  if (poll (&p, 1, 50) == 0)
                      continue;
                  const ssize_t n = recv (pair.reader, buffer.data(), buffer.size(), 0);
                  if (n <= 0)
                      break;
                  m_count += static_cast<size_t> (n);
                  std::this_thread::sleep_for (pause);
              }
          })
    {
    }
    ~SlowReader()
    {
        m_stop = true;
        m_thread.join();
    }
    size_t count() const { return m_count; }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<size_t> m_count { 0 };
    std::thread m_thread;
};

struct SendCase
{
    unsigned length;
    bool withProgress;
};

// Every byte arrives, in order, whatever the length against the size of one
// write call; the progress value ends at exactly 0.5.
TEST (WriteUpd, SendsEveryByteInOrder)
{
    const SendCase cases[] = { { 7, true },         { 8192, true },        { 8193, false },
                               { 1u << 20, true },  { (1u << 20) + 1, true }, { (3u << 20) + 5, false } };
    for (const auto& c : cases)
    {
        StreamPair pair;
        ASSERT_GE (pair.writer, 0);
        const std::string data = pattern (c.length);
        std::string received;
        std::thread reader ([&] { received = pair.readAll(); });
        double progress = 0.0;
        EXPECT_EQ (writeupd (pair.writer, data.data(), c.length, c.withProgress ? &progress : nullptr), 0) << c.length;
        pair.writer = -1; // closed by writeupd
        reader.join();
        EXPECT_TRUE (received == data) << c.length << ": " << received.size() << " bytes arrived";
        EXPECT_EQ (progress, c.withProgress ? 0.5 : 0.0) << c.length;
    }
}

TEST (WriteUpd, NothingToSendIsAFailure)
{
    StreamPair pair;
    const char byte = 'x';
    double progress = 0.25;
    EXPECT_EQ (writeupd (pair.writer, &byte, 0, &progress), 1);
    EXPECT_EQ (writeupd (pair.writer, nullptr, 5, &progress), 1);
    EXPECT_EQ (progress, 0.25);
    EXPECT_NE (fcntl (pair.writer, F_GETFD), -1) << "the socket stays open";
}

// While the reader takes nothing, the value stands where the bytes the peer
// has acknowledged put it (those waiting in its receive buffer), between the
// value at the call and 0.5, however many more the sending side holds; once
// the reader takes everything it ends at exactly 0.5.
TEST (WriteUpd, ProgressFollowsTheBytesAcknowledged)
{
    TcpPair pair (64 * 1024);
    ASSERT_TRUE (pair.ok());
    const unsigned length = 4u << 20;
    const std::string data = pattern (length);
    double progress = 0.25;
    int result = -1;
    std::thread writer ([&] { result = writeupd (pair.writer, data.data(), length, &progress); });

    // Until the reader's buffer is full: the value and the queue stay put
    // (for longer than the writer waits between two readings).
    double seen = 0.25, before = -1.0;
    int queued = 0, queuedBefore = -1;
    for (int i = 0; i < 100 && (seen == 0.25 || seen != before || queued != queuedBefore); ++i)
    {
        before = seen;
        queuedBefore = queued;
        std::this_thread::sleep_for (4 * std::chrono::milliseconds (qvl::config::netPollSliceMs));
        seen = std::atomic_ref<double> (progress).load();
        queued = pair.queued();
    }
    ASSERT_GT (queued, 0);
    ASSERT_LT (static_cast<unsigned> (queued), length);
    EXPECT_DOUBLE_EQ (seen, 0.25 + (static_cast<double> (queued) / length) * 0.25);

    std::string received;
    std::vector<char> buffer (1 << 16);
    for (int i = 0; i < 100000 && received.size() < length; ++i)
    {
        pollfd p { pair.reader, POLLIN, 0 };
        if (poll (&p, 1, 5000) != 1)
            break;
        const ssize_t n = recv (pair.reader, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received.append (buffer.data(), static_cast<size_t> (n));
    }
    writer.join();
    pair.writer = -1; // closed by writeupd
    EXPECT_EQ (result, 0);
    EXPECT_EQ (progress, 0.5);
    EXPECT_TRUE (received == data);
}

// A send is over only when the peer has every byte: with a reader that
// takes its bytes slowly through a small buffer, the call returns only once
// nothing is left on the way, however early the system took the last byte.
TEST (WriteUpd, ReturnsOnlyWhenThePeerHasEveryByte)
{
    struct ReadCase
    {
        unsigned length;
        size_t step;
        int receiveBuffer;
    };
    // (A read every 10 ms: up to 100 KB/s, 800 KB/s and 3 MB/s.)
    const ReadCase cases[] = { { 64u << 10, 1024, 4096 }, { 512u << 10, 8192, 16384 }, { 2u << 20, 32768, 65536 } };
    for (const auto& c : cases)
    {
        TcpPair pair (c.receiveBuffer);
        ASSERT_TRUE (pair.ok());
        const std::string data = pattern (c.length);
        SlowReader reader (pair, c.step, 10ms);
        double progress = 0.0;
        EXPECT_EQ (writeupd (pair.writer, data.data(), c.length, &progress), 0) << c.length;
        pair.writer = -1; // closed by writeupd
        const size_t taken = reader.count() + static_cast<size_t> (std::max (pair.queued(), 0));
        EXPECT_EQ (taken, c.length) << "the send ended with bytes still on their way";
        EXPECT_EQ (progress, 0.5);
    }
}

// A peer that stops taking bytes makes the send give up after the stall
// limit, whether the system still holds bytes to hand over or has taken
// them all and waits for them to be acknowledged; what was taken is told.
TEST (WriteUpd, PeerThatTakesNothingMoreStalls)
{
    struct StallCase
    {
        const char* label;
        unsigned length;
    };
    const StallCase cases[] = { { "everything handed over", 1u << 20 }, { "more to hand over", 64u << 20 } };
    for (const auto& c : cases)
    {
        SinkCapture sink;
        TcpPair pair (8192);
        ASSERT_TRUE (pair.ok());
        const std::string data = pattern (c.length);
        netcat_outcome outcome;
        netcat_options options;
        options.stall_limit_ms = 300;
        options.outcome = &outcome;
        double progress = 0.0;
        errno = 0;
        EXPECT_EQ (writeupd (pair.writer, data.data(), c.length, &progress, options), 1) << c.label;
        EXPECT_EQ (errno, ETIMEDOUT) << c.label;
        EXPECT_TRUE (outcome.stalled) << c.label;
        EXPECT_EQ (outcome.stall_limit_ms, 300);
        EXPECT_EQ (outcome.acknowledged, static_cast<uint64_t> (pair.queued())) << c.label;
        EXPECT_LT (progress, 0.5) << c.label;
        EXPECT_TRUE (sink.contains ("too many output retries")) << sink.all();
        EXPECT_NE (fcntl (pair.writer, F_GETFD), -1) << "the socket stays open";
    }
}

// A peer that resets the connection after the system has taken the last
// byte but before the peer has it: a failure, not a finished send.
TEST (WriteUpd, ResetBeforeEveryByteIsTakenIsAFailure)
{
    TcpPair pair (8192);
    ASSERT_TRUE (pair.ok());
    const unsigned length = 1u << 20;
    const std::string data = pattern (length);
    int result = -1;
    std::thread writer ([&] { result = writeupd (pair.writer, data.data(), length, nullptr); });
    // Once the reader's buffer is full, nothing more can be acknowledged.
    int queued = -1, before = -2;
    for (int i = 0; i < 500 && (queued <= 0 || queued != before); ++i)
    {
        before = queued;
        std::this_thread::sleep_for (10ms);
        queued = pair.queued();
    }
    pair.reset();
    writer.join();
    EXPECT_EQ (result, 1);
}

// The acknowledged-bytes reading of one push: moving on, done and stalled.
TEST (PushWatch, JudgesThePushByTheBytesAcknowledged)
{
    using clock = push_watch::clock;
    const auto t0 = clock::time_point {} + 1h;
    struct Reading
    {
        uint64_t handed, unacknowledged;
        int atMs;
        bool moved;
        uint64_t acknowledged;
        bool done, stalled;
    };
    struct WatchCase
    {
        const char* label;
        std::vector<Reading> readings;
    };
    // A push of 1000 bytes, stall limit 100 ms.
    const WatchCase cases[] = {
        { "acknowledged bytes move it on, done when the queue is empty",
          { { 600, 600, 10, false, 0, false, false },
            { 600, 200, 20, true, 400, false, false },
            { 1000, 300, 30, true, 700, false, false },
            { 1000, 0, 40, true, 1000, true, false } } },
        { "bytes handed over without any acknowledged are no movement",
          { { 300, 300, 50, false, 0, false, false },
            { 700, 700, 99, false, 0, false, false },
            { 1000, 1000, 100, false, 0, false, true } } },
        { "the limit runs from the last byte acknowledged",
          { { 500, 100, 80, true, 400, false, false },
            { 1000, 600, 179, false, 400, false, false },
            { 1000, 600, 180, false, 400, false, true },
            { 1000, 0, 500, true, 1000, true, false } } },
        { "a queue larger than what was handed over counts as nothing taken",
          { { 100, 4000, 10, false, 0, false, false } } },
        { "what was acknowledged once stays so",
          { { 1000, 200, 10, true, 800, false, false }, { 1000, 500, 20, false, 800, false, false } } },
        { "nothing handed over yet is not done", { { 0, 0, 10, false, 0, false, false } } },
    };
    for (const auto& c : cases)
    {
        push_watch watch (1000, 100, t0);
        int step = 0;
        for (const auto& r : c.readings)
        {
            const auto at = t0 + std::chrono::milliseconds (r.atMs);
            EXPECT_EQ (watch.note (r.handed, r.unacknowledged, at), r.moved) << c.label << ", reading " << step;
            EXPECT_EQ (watch.acknowledged(), r.acknowledged) << c.label << ", reading " << step;
            EXPECT_EQ (watch.done(), r.done) << c.label << ", reading " << step;
            EXPECT_EQ (watch.stalled (at), r.stalled) << c.label << ", reading " << step;
            ++step;
        }
    }
}

TEST (Netcat, SendsARequestToAListeningPeer)
{
    SinkCapture sink;
    LoopbackPeer peer;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), "request", 7, nullptr), 0);
    EXPECT_EQ (peer.received(), "request");
    // A connection made is said only when asked for, with its port as a number.
    EXPECT_FALSE (sink.contains ("open")) << sink.all();
    netcat_options verbose;
    verbose.verbose = 1;
    LoopbackPeer second;
    EXPECT_EQ (netcat ("127.0.0.1", second.portText().c_str(), "request", 7, nullptr, verbose), 0);
    EXPECT_TRUE (sink.contains ("[127.0.0.1] " + second.portText() + " open")) << sink.all();
}

TEST (Netcat, SendsAPackageWithProgress)
{
    LoopbackPeer peer;
    const std::string data = pattern (200000);
    double progress = 0.1;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), &progress), 0);
    EXPECT_EQ (progress, 0.5);
    EXPECT_TRUE (peer.received() == data);
}

struct RefusedCase
{
    const char* name;
    const char* host;
    const char* port;
    const char* message;
    uint16_t nflag;   // numeric only
};

class NetcatRefuses : public testing::TestWithParam<RefusedCase>
{
};

TEST_P (NetcatRefuses, WithoutConnecting)
{
    const RefusedCase& c = GetParam();
    SinkCapture sink;
    netcat_options options;
    options.nflag = c.nflag;
    EXPECT_EQ (netcat (c.host, c.port, "request", 7, nullptr, options), -1);
    EXPECT_TRUE (sink.contains (c.message)) << sink.all();
}

INSTANTIATE_TEST_SUITE_P (
    BadArguments, NetcatRefuses,
    testing::Values (
        RefusedCase { "no_host", nullptr, "10002", "no destination", 0 },
        RefusedCase { "no_port", "127.0.0.1", nullptr, "no port[s] to connect to", 0 },
        RefusedCase { "port_zero", "127.0.0.1", "0", "invalid port 0", 0 },
        RefusedCase { "unknown_service", "127.0.0.1", "qvl-no-such-service", "invalid port qvl-no-such-service", 0 },
        RefusedCase { "host_name_numeric_only", "localhost", "10002", "Can't parse localhost as an IP address", 1 },
        RefusedCase { "service_name_numeric_only", "127.0.0.1", "http", "invalid port http", 1 }),
    qvl::test::caseName);

TEST (Netcat, EmptySendFailsAfterConnecting)
{
    LoopbackPeer peer;
    const char byte = 'x';
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), &byte, 0, nullptr), -1);
    EXPECT_EQ (peer.received(), "");
    EXPECT_TRUE (peer.connected());
}

// The caller's say once connected: a refusal sends nothing at all.
TEST (Netcat, ConnectedCallerMayCallTheSendOff)
{
    for (const bool go : { true, false })
    {
        LoopbackPeer peer;
        int asked = 0;
        netcat_options options;
        options.context = &asked;
        bool (*const yes) (void*) = [] (void* c) { return ++*static_cast<int*> (c) > 0; };
        bool (*const no) (void*) = [] (void* c) { return ++*static_cast<int*> (c) < 0; };
        options.on_connected = go ? yes : no;
        errno = 0;
        EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), "request", 7, nullptr, options), go ? 0 : -1);
        if (! go)
        {
            EXPECT_EQ (errno, ECANCELED);
        }
        EXPECT_EQ (asked, 1);
        EXPECT_EQ (peer.received(), go ? "request" : "");
        EXPECT_TRUE (peer.connected());
    }
}

TEST (Netcat, RefusedConnectIsReportedAsFailure)
{
    SinkCapture sink;
    const std::string port = std::to_string (freePort());
    EXPECT_EQ (netcat ("127.0.0.1", port.c_str(), "request", 7, nullptr), -1);
    EXPECT_FALSE (sink.contains ("open")) << sink.all();
}

TEST (Netcat, ResetByPeerIsAFailure)
{
    LoopbackPeer peer (ReadPlan { .resetAtOnce = true });
    const std::string data = pattern (4 << 20);
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr), -1);
}

// The sender needs no SIGPIPE handler: with the signal at its default, a
// peer that has gone is a failed send, not the end of the process, and the
// signal's disposition stays as the process set it.
TEST (Netcat, PeerGoneIsAFailureWithSigpipeAtItsDefault)
{
    struct sigaction standard {}, before {};
    standard.sa_handler = SIG_DFL;
    sigemptyset (&standard.sa_mask);
    ASSERT_EQ (sigaction (SIGPIPE, &standard, &before), 0);
    {
        StreamPair pair;
        close (pair.reader);
        pair.reader = -1;
        const std::string data = pattern (4096);
        EXPECT_EQ (writeupd (pair.writer, data.data(), static_cast<unsigned> (data.size()), nullptr), 1);
    }
    {
        LoopbackPeer peer (ReadPlan { .resetAtOnce = true });
        const std::string data = pattern (4 << 20);
        EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr), -1);
    }
    struct sigaction after {};
    sigaction (SIGPIPE, &before, &after);
    EXPECT_EQ (after.sa_handler, SIG_DFL) << "the sender changed SIGPIPE's disposition";
}

// A reader that pauses now and then keeps the send buffer full for far
// longer than a burst of immediate retries lasts; all of it must arrive.
TEST (Netcat, SlowReaderReceivesEverything)
{
    LoopbackPeer peer (ReadPlan { .receiveBuffer = 4096, .pauseEvery = 64 * 1024, .pause = 50ms });
    const std::string data = pattern (1 << 20);
    double progress = 0.0;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), &progress), 0);
    EXPECT_EQ (progress, 0.5);
    EXPECT_TRUE (peer.received() == data);
}

// A peer that accepts and then reads nothing makes the send give up once
// it has acknowledged nothing for the stall limit.
TEST (Netcat, PeerThatStopsReadingFails)
{
    SinkCapture sink;
    LoopbackPeer peer (ReadPlan { .receiveBuffer = 4096, .neverRead = true });
    const std::string data = pattern (16 << 20);
    netcat_outcome outcome;
    netcat_options options;
    options.stall_limit_ms = 500;
    options.outcome = &outcome;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr, options), -1);
    EXPECT_TRUE (outcome.connected);
    EXPECT_TRUE (outcome.stalled);
    EXPECT_TRUE (sink.contains ("too many output retries")) << sink.all();
    peer.release();
}

TEST (Netcat, StopFlagEndsABlockedSend)
{
    SinkCapture sink;
    LoopbackPeer peer (ReadPlan { .receiveBuffer = 4096, .neverRead = true });
    const std::string data = pattern (16 << 20);
    std::atomic<bool> stop { false };
    double progress = 0.0;
    // Once the send is under way: its first bytes have gone out.
    std::thread stopper ([&] {
        for (int i = 0; i < 1000 && std::atomic_ref<double> (progress).load() == 0.0; ++i)
            std::this_thread::sleep_for (10ms);
        stop = true;
    });
    netcat_options options;
    options.stop = &stop;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), &progress, options), -1);
    stopper.join();
    EXPECT_TRUE (sink.contains ("output cancelled")) << sink.all();
    peer.release();
}
// A send bound to an interface goes through it, and one bound to an
// interface that is not there sends nothing and says why.
TEST (Netcat, BoundToAnInterface)
{
    SinkCapture sink;
    const std::string data = pattern (4096);
    {
        LoopbackPeer peer;
        netcat_options options;
        options.interface = "lo";
        EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr, options), 0)
            << sink.all();
        EXPECT_TRUE (peer.received() == data);
    }
    netcat_outcome outcome;
    netcat_options options;
    options.interface = "qvl-none0";
    options.outcome = &outcome;
    const uint16_t port = freePort();
    errno = 0;
    EXPECT_EQ (netcat ("127.0.0.1", std::to_string (port).c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr, options), -1);
    EXPECT_EQ (errno, ENODEV);
    EXPECT_FALSE (outcome.connected);
    EXPECT_TRUE (sink.contains ("Can't bind to interface qvl-none0: ENODEV")) << sink.all();
}
} // namespace
