// The package sender on loopback and on local socket pairs.

#include "NetTestSupport.h"

#include "Common/BuildConfig.h"
#include "Common/Network/netcat.h"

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

// While the reader takes nothing, the value stands where the bytes the
// socket has taken put it, between the value at the call and 0.5; once the
// reader takes everything it ends at exactly 0.5.
TEST (WriteUpd, ProgressFollowsTheBytesTaken)
{
    StreamPair pair (64 * 1024);
    ASSERT_GE (pair.writer, 0);
    const unsigned length = 4u << 20;
    const std::string data = pattern (length);
    double progress = 0.25;
    int result = -1;
    std::thread writer ([&] { result = writeupd (pair.writer, data.data(), length, &progress); });

    // Until the writer waits on a full buffer: the value and the queue stay put.
    double seen = 0.25, before = -1.0;
    int queued = 0, queuedBefore = -1;
    for (int i = 0; i < 500 && (seen == 0.25 || seen != before || queued != queuedBefore); ++i)
    {
        before = seen;
        queuedBefore = queued;
        std::this_thread::sleep_for (10ms);
        seen = std::atomic_ref<double> (progress).load();
        queued = pair.queued();
    }
    ASSERT_GT (queued, 0);
    ASSERT_LT (static_cast<unsigned> (queued), length);
    EXPECT_DOUBLE_EQ (seen, 0.25 + (static_cast<double> (queued) / length) * 0.25);

    const std::string received = pair.readAll();
    writer.join();
    pair.writer = -1;
    EXPECT_EQ (result, 0);
    EXPECT_EQ (progress, 0.5);
    EXPECT_TRUE (received == data);
}

TEST (Netcat, SendsARequestToAListeningPeer)
{
    SinkCapture sink;
    LoopbackPeer peer;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), "request", 7, nullptr), 0);
    EXPECT_EQ (peer.received(), "request");
    EXPECT_TRUE (sink.contains ("open")) << sink.all();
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
    const char* label;
    const char* host;
    const char* port;
    const char* message;

    // Names the case in test listings.
    friend void PrintTo (const RefusedCase& c, std::ostream* out) { *out << c.label; }
};

class NetcatRefuses : public testing::TestWithParam<RefusedCase>
{
};

TEST_P (NetcatRefuses, WithoutConnecting)
{
    const RefusedCase& c = GetParam();
    SinkCapture sink;
    EXPECT_EQ (netcat (c.host, c.port, "request", 7, nullptr), -1);
    EXPECT_TRUE (sink.contains (c.message)) << sink.all();
}

INSTANTIATE_TEST_SUITE_P (
    BadArguments, NetcatRefuses,
    testing::Values (RefusedCase { "no_host", nullptr, "10002", "no destination" },
                     RefusedCase { "no_port", "127.0.0.1", nullptr, "no port[s] to connect to" },
                     RefusedCase { "port_zero", "127.0.0.1", "0", "invalid port 0" },
                     RefusedCase { "unknown_service", "127.0.0.1", "qvl-no-such-service",
                                   "invalid port qvl-no-such-service" }),
    [] (const auto& p) { return std::string (p.param.label); });

TEST (Netcat, EmptySendFailsAfterConnecting)
{
    LoopbackPeer peer;
    const char byte = 'x';
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), &byte, 0, nullptr), -1);
    EXPECT_EQ (peer.received(), "");
    EXPECT_TRUE (peer.connected());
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

// A peer that accepts and then reads nothing makes the send give up, after
// netWriteRetryLimit waits without progress.
TEST (Netcat, PeerThatStopsReadingFails)
{
    SinkCapture sink;
    LoopbackPeer peer (ReadPlan { .receiveBuffer = 4096, .neverRead = true });
    const std::string data = pattern (16 << 20);
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr), -1);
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
} // namespace
