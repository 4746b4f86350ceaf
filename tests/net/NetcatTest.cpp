// The package sender on loopback and on local socket pairs.

#include "NetTestSupport.h"

#include "Common/BuildConfig.h"
#include "Common/Network/netcat.h"

#include <fcntl.h>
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

// A connected pair that keeps the boundary of every write, so the chunks
// that writeupd makes can be seen one by one. `sendBuffer` 0 leaves the
// system's size.
struct PacketPair
{
    int writer = -1;
    int reader = -1;

    explicit PacketPair (int sendBuffer = 0)
    {
        int sv[2];
        if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        writer = sv[0];
        reader = sv[1];
        if (sendBuffer > 0)
            setsockopt (writer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof (sendBuffer));
        fcntl (writer, F_SETFL, fcntl (writer, F_GETFL) | O_NONBLOCK);
    }

    ~PacketPair()
    {
        if (reader >= 0)
            close (reader);
        if (writer >= 0)
            close (writer);
    }

    // The sizes of the records waiting (bounded wait for each).
    std::vector<size_t> records (size_t expected)
    {
        std::vector<size_t> sizes;
        static char buffer[65536];
        while (sizes.size() < expected)
        {
            pollfd p { reader, POLLIN, 0 };
            if (poll (&p, 1, 5000) != 1)
                break;
            const ssize_t n = recv (reader, buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            sizes.push_back (static_cast<size_t> (n));
        }
        return sizes;
    }
};

struct ChunkCase
{
    unsigned length;
    std::vector<size_t> chunks;
};

TEST (WriteUpd, SendsInChunksOf8192Bytes)
{
    const ChunkCase cases[] = { { 7, { 7 } },
                                { 8192, { 8192 } },
                                { 8193, { 8192, 1 } },
                                { 20000, { 8192, 8192, 3616 } } };
    for (const auto& c : cases)
    {
        PacketPair pair;
        ASSERT_GE (pair.writer, 0);
        const std::string data = pattern (c.length);
        double progress = 0.0;
        ASSERT_EQ (writeupd (pair.writer, data.data(), c.length, &progress), 0) << c.length;
        pair.writer = -1;   // closed by writeupd
        EXPECT_EQ (pair.records (c.chunks.size() + 1), c.chunks) << c.length;
        EXPECT_EQ (progress, 0.5);
    }
}

TEST (WriteUpd, NothingToSendIsAFailure)
{
    PacketPair pair;
    const char byte = 'x';
    double progress = 0.25;
    EXPECT_EQ (writeupd (pair.writer, &byte, 0, &progress), 1);
    EXPECT_EQ (writeupd (pair.writer, nullptr, 5, &progress), 1);
    EXPECT_EQ (progress, 0.25);
    EXPECT_NE (fcntl (pair.writer, F_GETFD), -1) << "the socket stays open";
}

TEST (WriteUpd, WithoutProgressValueSendsEverything)
{
    PacketPair pair;
    const std::string data = pattern (8193);
    ASSERT_EQ (writeupd (pair.writer, data.data(), 8193, nullptr), 0);
    pair.writer = -1;
    EXPECT_EQ (pair.records (3), (std::vector<size_t> { 8192, 1 }));
}

// A send buffer size at which exactly one 8192-byte record fits, or 0.
int oneRecordSendBuffer()
{
    static const std::string record (8192, 'r');
    for (int size = 5000; size <= 10000; size += 500)
    {
        PacketPair probe (size);
        const bool first = send (probe.writer, record.data(), record.size(), 0) == 8192;
        const bool second = send (probe.writer, record.data(), record.size(), 0) == 8192;
        if (first && ! second)
            return size;
    }
    return 0;
}

// The first half of a two-chunk send moves 0.25 to 0.375; the writer then
// waits for room for the second chunk and ends at exactly 0.5.
TEST (WriteUpd, ProgressMovesFromStartToHalf)
{
    const int sendBuffer = oneRecordSendBuffer();
    if (sendBuffer == 0)
        GTEST_SKIP() << "no send buffer size holds exactly one record on this kernel";
    PacketPair pair (sendBuffer);
    const std::string data = pattern (16384);
    double progress = 0.25;
    int result = -1;
    std::thread writer ([&] { result = writeupd (pair.writer, data.data(), 16384, &progress); });

    double seen = 0.25;
    for (int i = 0; i < 5000 && seen == 0.25; ++i)
    {
        std::this_thread::sleep_for (1ms);
        seen = std::atomic_ref<double> (progress).load();
    }
    EXPECT_EQ (seen, 0.375);
    EXPECT_EQ (pair.records (2), (std::vector<size_t> { 8192, 8192 }));
    writer.join();
    pair.writer = -1;
    EXPECT_EQ (result, 0);
    EXPECT_EQ (progress, 0.5);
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
    std::thread stopper ([&] {
        std::this_thread::sleep_for (200ms);
        stop = true;
    });
    netcat_options options;
    options.stop = &stop;
    EXPECT_EQ (netcat ("127.0.0.1", peer.portText().c_str(), data.data(), static_cast<unsigned> (data.size()), nullptr, options), -1);
    stopper.join();
    EXPECT_TRUE (sink.contains ("output cancelled")) << sink.all();
    peer.release();
}
} // namespace
