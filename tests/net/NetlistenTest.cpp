// The progress listener on loopback.

#include "NetTestSupport.h"

#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>

using namespace nettest;

namespace
{
struct Received
{
    int result = -2;
    int error = 0;
    std::string bytes;
};

// Runs one netlisten call on its own thread; the loopback listener is bound
// to 127.0.0.1 and limited to 10 s unless the options say otherwise.
std::future<Received> listenOnce (uint16_t port, int size, netlisten_options options = {})
{
    if (options.local_address == nullptr)
        options.local_address = "127.0.0.1";
    if (options.timeout_ms == 0)
        options.timeout_ms = 10000;
    return std::async (std::launch::async, [port, size, options] {
        std::vector<char> buffer (static_cast<size_t> (std::max (size, 1)), '\0');
        Received r;
        const std::string portText = std::to_string (port);
        r.result = netlisten (portText.c_str(), buffer.data(), size, options);
        r.error = errno;
        if (r.result > 0)
            r.bytes.assign (buffer.data(), static_cast<size_t> (r.result));
        return r;
    });
}

struct MessageCase
{
    const char* label;
    std::string message;
    int size;
    int result;

    // Names the case in test listings.
    friend void PrintTo (const MessageCase& c, std::ostream* out) { *out << c.label; }
};

class ListenMessage : public testing::TestWithParam<MessageCase>
{
};

TEST_P (ListenMessage, KeepsAtMostTheSize)
{
    const MessageCase& c = GetParam();
    const uint16_t port = freePort();
    auto pending = listenOnce (port, c.size);
    ASSERT_TRUE (sendMessage (port, c.message));
    const Received r = pending.get();
    EXPECT_EQ (r.result, c.result);
    EXPECT_EQ (r.bytes, c.message.substr (0, static_cast<size_t> (std::max (c.result, 0))));
    EXPECT_EQ (get_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Messages, ListenMessage,
    testing::Values (MessageCase { "eleven_bytes", "progress 42", 256, 11 },
                     MessageCase { "cut_to_size", std::string (300, 'p'), 256, 256 },
                     MessageCase { "cut_to_small_size", "progress 42", 4, 4 },
                     MessageCase { "closed_without_data", "", 256, 0 }),
    [] (const auto& p) { return std::string (p.param.label); });

TEST (Netlisten, InvalidPortFailsAtOnce)
{
    SinkCapture sink;
    char buffer[16];
    for (const char* port : { "0", "qvl-no-such-service" })
    {
        EXPECT_EQ (netlisten (port, buffer, sizeof (buffer)), -1) << port;
        EXPECT_TRUE (sink.contains (std::string ("invalid port ") + port)) << sink.all();
    }
}

// Each call binds the port afresh while the previous connection is still
// closing.
TEST (Netlisten, TwoListensInQuickSuccession)
{
    const uint16_t port = freePort();
    const std::string portText = std::to_string (port);
    std::atomic<int> first { -2 };
    Received second;
    std::thread listener ([&] {
        netlisten_options options;
        options.local_address = "127.0.0.1";
        options.timeout_ms = 10000;
        char buffer[64];
        first = netlisten (portText.c_str(), buffer, sizeof (buffer), options);
        second.result = netlisten (portText.c_str(), buffer, sizeof (buffer), options);
        if (second.result > 0)
            second.bytes.assign (buffer, static_cast<size_t> (second.result));
    });
    ASSERT_TRUE (sendMessage (port, "progress 10"));
    for (int i = 0; i < 1000 && first == -2; ++i)
        std::this_thread::sleep_for (10ms);
    EXPECT_TRUE (sendMessage (port, "progress 20"));
    listener.join();
    EXPECT_EQ (first.load(), 11);
    EXPECT_EQ (second.result, 11);
    EXPECT_EQ (second.bytes, "progress 20");
}

// Only the display unit may report: a connection from another address is
// closed unread and the listener goes on waiting for the right one.
TEST (Netlisten, PeerFromAnotherAddressIsIgnored)
{
    SinkCapture sink;
    const uint16_t port = freePort();
    netlisten_options options;
    options.peer_address = "127.0.0.1";
    auto pending = listenOnce (port, 256, options);
    ASSERT_TRUE (sendMessage (port, "error 3", "127.0.0.2"));
    ASSERT_TRUE (sendMessage (port, "progress 42", "127.0.0.1"));
    const Received r = pending.get();
    EXPECT_EQ (r.result, 11);
    EXPECT_EQ (r.bytes, "progress 42");
    EXPECT_TRUE (sink.contains ("refused connection from [127.0.0.2]")) << sink.all();
}

TEST (Netlisten, OnlyForeignPeersEndsAtTheLimit)
{
    const uint16_t port = freePort();
    netlisten_options options;
    options.peer_address = "127.0.0.1";
    options.timeout_ms = 1500;
    auto pending = listenOnce (port, 256, options);
    ASSERT_TRUE (sendMessage (port, "error 3", "127.0.0.2"));
    const Received r = pending.get();
    EXPECT_EQ (r.result, -1);
    EXPECT_EQ (r.error, ETIMEDOUT);
}

TEST (Netlisten, NoPeerEndsAtTheLimit)
{
    netlisten_options options;
    options.timeout_ms = 200;
    const Received r = listenOnce (freePort(), 256, options).get();
    EXPECT_EQ (r.result, -1);
    EXPECT_EQ (r.error, ETIMEDOUT);
    EXPECT_EQ (get_wait(), 0);
}

TEST (Netlisten, WaitOptionLimitsTheWaitAndIsReset)
{
    set_wait (1);
    char buffer[16];
    const std::string port = std::to_string (freePort());
    netlisten_options options;
    options.local_address = "127.0.0.1";
    EXPECT_EQ (netlisten (port.c_str(), buffer, sizeof (buffer), options), -1);
    EXPECT_EQ (errno, ETIMEDOUT);
    EXPECT_EQ (get_wait(), 0);
}

TEST (Netlisten, StopFlagEndsTheWait)
{
    std::atomic<bool> stop { false };
    netlisten_options options;
    options.stop = &stop;
    options.timeout_ms = 60000;
    auto pending = listenOnce (freePort(), 256, options);
    std::this_thread::sleep_for (100ms);
    stop = true;
    ASSERT_EQ (pending.wait_for (10s), std::future_status::ready);
    const Received r = pending.get();
    EXPECT_EQ (r.result, -1);
    EXPECT_EQ (r.error, ECANCELED);
}

// A peer that connects and then says nothing does not hold the listener.
TEST (Netlisten, SilentPeerCountsAsNothingReceived)
{
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 256);
    std::thread peer ([port] { sendMessage (port, "", nullptr, 7s); });
    const Received r = pending.get();
    peer.join();
    EXPECT_EQ (r.result, 0);
}

TEST (Netlisten, ReceivesWhatNetcatSends)
{
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 256);
    const std::string portText = std::to_string (port);
    int sent = -1;
    for (int i = 0; i < 250 && sent != 0; ++i)
    {
        sent = netcat ("127.0.0.1", portText.c_str(), "progress 100", 12, nullptr);
        if (sent != 0)
            std::this_thread::sleep_for (20ms);
    }
    EXPECT_EQ (sent, 0);
    EXPECT_EQ (pending.get().bytes, "progress 100");
}
} // namespace
