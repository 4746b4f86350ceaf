// The progress listener on loopback.

#include "NetTestSupport.h"
#include "support/Cases.h"

#include "Common/Network/displaymsg.h"
#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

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
    const char* name;
    std::string message;
    int size;
    int result;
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
                     MessageCase { "one_megabyte", std::string (1 << 20, 'p'), 256, 256 },
                     MessageCase { "cut_to_small_size", "progress 42", 4, 4 },
                     MessageCase { "closed_without_data", "", 256, 0 }),
    qvl::test::caseName);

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

// Numeric only, a service name is no port: refused before any socket.
TEST (Netlisten, NumericOnlyRefusesAServiceName)
{
    SinkCapture sink;
    netlisten_options options;
    options.local_address = "127.0.0.1";
    options.nflag = 1;
    char buffer[16];
    EXPECT_EQ (netlisten ("http", buffer, sizeof (buffer), options), -1);
    EXPECT_EQ (errno, EINVAL);
    EXPECT_EQ (netlisten_open ("http", options), -1);
    EXPECT_EQ (errno, EINVAL);
    EXPECT_TRUE (sink.contains ("invalid port http")) << sink.all();
}

// Where it listens and who connected are said only when asked for.
TEST (Netlisten, VerboseSaysWhereItListensAndWhoConnected)
{
    for (const uint16_t verbose : { 0, 1 })
    {
        SCOPED_TRACE (verbose);
        SinkCapture sink;
        const uint16_t port = freePort();
        const std::string portText = std::to_string (port);
        netlisten_options options;
        options.verbose = verbose;
        auto pending = listenOnce (port, 256, options);
        ASSERT_TRUE (sendMessage (port, "progress 42"));
        EXPECT_EQ (pending.get().result, 11);
        EXPECT_EQ (sink.contains ("listening on [127.0.0.1] " + portText + " ..."), verbose != 0) << sink.all();
        EXPECT_EQ (sink.contains ("connect to [127.0.0.1] from (UNKNOWN) [127.0.0.1] "), verbose != 0) << sink.all();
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
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 256, options);
    EXPECT_TRUE (waitUntilListening (port));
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
// Connects to 127.0.0.1:port (retrying while nobody listens yet, at most
// about 5 s) and sends the pieces with a pause between them, then holds the
// connection open for `holdOpen` and closes. True when all went out.
bool sendInPieces (uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds pause,
                   std::chrono::milliseconds holdOpen = 0ms)
{
    for (int attempt = 0; attempt < 250; ++attempt)
    {
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
        sockaddr_in to = loopback ("127.0.0.1", port);
        if (connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) == 0)
        {
            bool sent = true;
            for (size_t i = 0; i < pieces.size(); ++i)
            {
                if (i > 0)
                    std::this_thread::sleep_for (pause);
                sent = sent && send (fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) == (ssize_t) pieces[i].size();
            }
            std::this_thread::sleep_for (holdOpen);
            close (fd);
            return sent;
        }
        close (fd);
        std::this_thread::sleep_for (20ms);
    }
    return false;
}

// TCP is a stream: a message that arrives in pieces is delivered whole, as
// it stood when the peer closed.
TEST (Netlisten, MessageInPiecesIsReadUntilThePeerCloses)
{
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 256);
    ASSERT_TRUE (sendInPieces (port, { "progress 1", "0" }, 200ms));
    const Received r = pending.get();
    EXPECT_EQ (r.result, 11);
    EXPECT_EQ (r.bytes, "progress 10");
}

// A peer that sends part of a message and does not close within the read
// limit has sent nothing usable: the part is not taken for the message.
TEST (Netlisten, UnfinishedMessageIsNotDelivered)
{
    SinkCapture sink;
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 256);
    std::thread peer ([port] { sendInPieces (port, { "progress 1" }, 0ms, 7s); });
    const Received r = pending.get();
    peer.join();
    EXPECT_EQ (r.result, 0);
    EXPECT_TRUE (sink.contains ("not finished")) << sink.all();
}

// A message that fills the buffer is complete as far as it is kept: the
// listener does not wait for the rest.
TEST (Netlisten, FullBufferEndsTheReadWithoutTheClose)
{
    const uint16_t port = freePort();
    auto pending = listenOnce (port, 8);
    std::thread peer ([port] { sendInPieces (port, { "progress 42 and more" }, 0ms, 7s); });
    ASSERT_EQ (pending.wait_for (4s), std::future_status::ready) << "the listener waited for the close";
    const Received r = pending.get();
    peer.join();
    EXPECT_EQ (r.result, 8);
    EXPECT_EQ (r.bytes, "progress");
}

// One listening socket for many messages: between two of them the port is
// never free, so no other program can take it.
TEST (Netlisten, HeldSocketKeepsThePortBetweenMessages)
{
    const uint16_t port = freePort();
    const std::string portText = std::to_string (port);
    netlisten_options options;
    options.local_address = "127.0.0.1";
    options.timeout_ms = 10000;
    const int listener = netlisten_open (portText.c_str(), options);
    ASSERT_GE (listener, 0);

    auto squat = [port] {
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
        sockaddr_in at = loopback ("127.0.0.1", port);
        const bool taken = bind (fd, reinterpret_cast<sockaddr*> (&at), sizeof (at)) == 0 && listen (fd, 1) == 0;
        close (fd);
        return taken;
    };

    for (const char* message : { "progress 10", "progress 20" })
    {
        EXPECT_FALSE (squat()) << "the port was free before " << message;
        auto pending = std::async (std::launch::async, [&] {
            char buffer[64];
            const int n = netlisten_receive (listener, buffer, sizeof (buffer), options);
            return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string();
        });
        ASSERT_TRUE (sendMessage (port, message));
        EXPECT_EQ (pending.get(), message);
    }
    EXPECT_FALSE (squat());
    close (listener);
}

TEST (Netlisten, InterfaceThatIsNotThereCannotBeListenedOn)
{
    SinkCapture sink;
    const std::string portText = std::to_string (freePort());
    netlisten_options options;
    options.local_address = "127.0.0.1";
    options.interface = "qvl-none0";
    errno = 0;
    EXPECT_EQ (netlisten_open (portText.c_str(), options), -1);
    EXPECT_EQ (errno, ENODEV);
    EXPECT_TRUE (sink.contains ("Can't bind to interface qvl-none0: ENODEV")) << sink.all();
}

TEST (Netlisten, PortInUseCannotBeOpened)
{
    const uint16_t port = freePort();
    const std::string portText = std::to_string (port);
    netlisten_options options;
    options.local_address = "127.0.0.1";
    const int first = netlisten_open (portText.c_str(), options);
    ASSERT_GE (first, 0);
    EXPECT_EQ (netlisten_open (portText.c_str(), options), -1);
    EXPECT_EQ (errno, EADDRINUSE);
    close (first);
}

//==============================================================================
// What a message of the display unit says.
struct Classified
{
    std::string message;
    display_message kind;
    int percent; // for a progress report
};

TEST (DisplayMessage, KeywordsAndCheckedPercentages)
{
    const Classified cases[] = {
        { "progress 42", display_message::progress, 42 },
        { "prgress 42", display_message::progress, 42 },
        { "progress 0", display_message::progress, 0 },
        { "progress 100", display_message::progress, 100 },
        { "progress 42\r\n", display_message::progress, 42 },
        { "progress +7", display_message::progress, 7 },
        // Outside 0 to 100, or no number where it stands: ignored.
        { "progress 150", display_message::bad_progress, 0 },
        { "progress 101", display_message::bad_progress, 0 },
        { "progress -5", display_message::bad_progress, 0 },
        { "progress 4294967396", display_message::bad_progress, 0 },
        { "progress 99999999999999999999999999", display_message::bad_progress, 0 },
        { "progress abc", display_message::bad_progress, 0 },
        { "progress ", display_message::bad_progress, 0 },
        // The number stands at the keyword's length from the start.
        { "xx progress 7", display_message::bad_progress, 0 },
        // A progress keyword wins over an error keyword.
        { "progress 5 error 3", display_message::progress, 5 },
        { "error 3", display_message::error, 0 },
        { "error", display_message::other, 0 },
        { "progress", display_message::other, 0 },
        { "", display_message::other, 0 },
        // The text ends at its first zero byte.
        { std::string ("error\0 3", 8), display_message::other, 0 },
        { std::string ("progress 4\0" "2", 12), display_message::progress, 4 },
    };
    for (const auto& c : cases)
    {
        int percent = -1;
        EXPECT_EQ (classify_display_message (c.message.data(), c.message.size(), &percent), c.kind) << c.message;
        if (c.kind == display_message::progress)
        {
            EXPECT_EQ (percent, c.percent) << c.message;
        }
    }
}

// Only the bytes given are looked at: a message without a terminator that
// ends in the middle of a keyword is not read past its end.
TEST (DisplayMessage, ReadsOnlyTheLengthGiven)
{
    const char bytes[] = { 'p', 'r', 'o', 'g', 'r', 'e', 's', 's', ' ', '4', '2' };
    int percent = -1;
    EXPECT_EQ (classify_display_message (bytes, 8, &percent), display_message::other);
    EXPECT_EQ (classify_display_message (bytes, 10, &percent), display_message::progress);
    EXPECT_EQ (percent, 4);
}
// Foreign peers cannot keep the display unit's report out: 50 connections
// held open and a flood of short ones from another address, while the
// listener waits on its held socket.
TEST (Netlisten, ForeignFloodDoesNotKeepTheReportOut)
{
    const uint16_t port = freePort();
    const std::string portText = std::to_string (port);
    netlisten_options options;
    options.local_address = "127.0.0.1";
    options.peer_address = "127.0.0.1";
    options.timeout_ms = 10000;
    const int listener = netlisten_open (portText.c_str(), options);
    ASSERT_GE (listener, 0);
    auto pending = std::async (std::launch::async, [&] {
        char buffer[64];
        const int n = netlisten_receive (listener, buffer, sizeof (buffer), options);
        return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string();
    });

    std::vector<std::thread> held;
    for (int i = 0; i < 50; ++i)
        held.emplace_back ([port] { sendMessage (port, "", "127.0.0.2", 2s); });
    std::atomic<bool> flooding { true };
    std::thread flood ([&] {
        for (int i = 0; i < 1500 && flooding; ++i)
            sendMessage (port, "progress 100", "127.0.0.2");
    });
    std::this_thread::sleep_for (100ms);
    EXPECT_TRUE (sendMessage (port, "progress 42", "127.0.0.1"));
    EXPECT_EQ (pending.get(), "progress 42");
    // Closed first: a connect still waiting in a full queue is refused.
    flooding = false;
    close (listener);
    flood.join();
    for (auto& t : held)
        t.join();
}
} // namespace
