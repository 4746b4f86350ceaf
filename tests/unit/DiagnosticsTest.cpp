// The program's diagnostic lines on a stream: one line per message, outside
// bytes made harmless, repeats counted; the network routines' messages
// arrive there too.

#include "Base/Diagnostics.h"
#include "Common/Network/ncommon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace
{
// What a sink on a pipe wrote.
struct Pipe
{
    int fds[2] = { -1, -1 };
    Pipe() { EXPECT_EQ (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe()
    {
        ::close (fds[0]);
        ::close (fds[1]);
    }
    std::string read() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read (fds[0], buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        return text;
    }
};
// Standard error as nobody reads it: a pipe or a stream socket, blocking
// (as standard error is), already full.
struct FullChannel
{
    int reader = -1;
    int writer = -1;

    explicit FullChannel (bool socket)
    {
        int fds[2];
        if (socket)
        {
            EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const int small = 4096;
            ::setsockopt (fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof (small));
        }
        else
        {
            EXPECT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
            ::fcntl (fds[1], F_SETPIPE_SZ, 4096);
        }
        reader = fds[0];
        writer = fds[1];
        ::fcntl (reader, F_SETFL, O_NONBLOCK);
        ::fcntl (writer, F_SETFL, O_NONBLOCK);
        const std::string block (512, '.');
        for (int i = 0; i < 10000 && ::write (writer, block.data(), block.size()) > 0; ++i)
        {
        }
        ::fcntl (writer, F_SETFL, 0);
    }

    ~FullChannel()
    {
        ::close (reader);
        ::close (writer);
    }

    // Everything in it, and it is empty again.
    std::string drain() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read (reader, buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        return text;
    }
};
} // namespace

TEST (DiagnosticLines, OneLinePerMessageWithOutsideBytesEscapedAndRepeatsCounted)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> messages;
        std::string written;
    };
    const Case cases[] = {
        { "plain", { "controller attached" }, "p: controller attached\n" },
        { "control bytes", { "display unit: 50\r\n\x1b[2J" }, "p: display unit: 50\\x0D\\x0A\\x1B[2J\n" },
        { "repeats", { "a", "a", "a", "b" }, "p: a\np: (the line above 2 more times)\np: b\n" },
        { "one repeat at the end", { "a", "a" }, "p: a\np: (the line above 1 more time)\n" },
        { "UTF-8 kept", { "Gerät" }, "p: Gerät\n" },
        { "DEL", { "display unit: 5\x7F" "0" }, "p: display unit: 5\\x7F0\n" },
        { "C1 control as a byte", { "\x9B" "2J" }, "p: \\x9B2J\n" },
        { "C1 controls in UTF-8", { "\xC2\x9B" "2J \xC2\x80 \xC2\x9F" }, "p: \\xC2\\x9B2J \\xC2\\x80 \\xC2\\x9F\n" },
        { "first character past C1 kept", { "\xC2\xA0|" }, "p: \xC2\xA0|\n" },
        { "four-byte UTF-8 kept", { "\xF0\x9F\x8E\xA7" }, "p: \xF0\x9F\x8E\xA7\n" },
        { "bytes that begin no sequence", { "\xFF\xFE" "a\x80" }, "p: \\xFF\\xFEa\\x80\n" },
        { "surrogate", { "\xED\xA0\x80" }, "p: \\xED\\xA0\\x80\n" },
        { "overlong", { "\xC0\xAF \xE0\x80\xAF" }, "p: \\xC0\\xAF \\xE0\\x80\\xAF\n" },
        { "above U+10FFFF", { "\xF4\x90\x80\x80" }, "p: \\xF4\\x90\\x80\\x80\n" },
        { "cut short at the end", { "ab\xE2\x82" }, "p: ab\\xE2\\x82\n" },
        { "a message too long for one line", { std::string (3000, 'x') }, "p: " + std::string (2048, 'x') + "...\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Pipe pipe;
        {
            qvl::StreamSink sink (pipe.fds[1], "p: ");
            for (const auto& m : c.messages)
                sink (m);
        } // flushed when it goes
        EXPECT_EQ (pipe.read(), c.written);
    }
}

TEST (DiagnosticLines, EachLineIsWrittenThroughTheHook)
{
    // The terminal takes its bar line away there and draws it again after:
    // the hook sees what was written before the line, and the line once its
    // write is done.
    Pipe pipe;
    qvl::StreamSink sink (pipe.fds[1], "p: ");
    std::vector<std::string> seenBefore, seenAfter;
    sink.setAroundWrite ([&] (const std::function<void()>& write) {
        seenBefore.push_back (pipe.read());
        write();
        seenAfter.push_back (pipe.read());
    });
    sink ("one");
    sink ("two");
    sink ("two");
    sink.flush();
    ASSERT_EQ (seenBefore.size(), 3u);
    EXPECT_EQ (seenBefore, (std::vector<std::string> { "", "", "" }));
    EXPECT_EQ (seenAfter, (std::vector<std::string> { "p: one\n", "p: two\n", "p: (the line above 1 more time)\n" }));
}

TEST (DiagnosticLines, NetworkMessagesAndOwnLinesReachTheOneSink)
{
    std::vector<std::string> lines;
    auto previous = qvl::setDiagnosticSink ([&] (const std::string& m) { lines.push_back (m); });
    qvl::installStandardErrorDiagnostics ("t: ");
    // The installed sink writes to standard error; look at what reaches it
    // through a capturing sink put in its place, keeping the network hook.
    qvl::setDiagnosticSink ([&] (const std::string& m) { lines.push_back (m); });

    holler ("connect to %s failed", "192.0.2.1");
    bail ("Can't get socket");
    qvl::diagnostic ("error %d: %s", 8, "not sent");

    qvl::uninstallStandardErrorDiagnostics();
    holler ("after: nobody hears this");
    qvl::setDiagnosticSink (previous);

    EXPECT_EQ (lines, (std::vector<std::string> { "network: connect to 192.0.2.1 failed", "network failure: Can't get socket",
                                                  "error 8: not sent" }));
}

// The lines of several updates side by side, all on one terminal or in one
// log, tell which controller each belongs to, from the moment it is known.
TEST (DiagnosticLines, StandardErrorNamesTheControllerInEveryLineOnceKnown)
{
    Pipe pipe;
    const int savedError = ::dup (STDERR_FILENO);
    ASSERT_GE (savedError, 0);
    ASSERT_EQ (::dup2 (pipe.fds[1], STDERR_FILENO), STDERR_FILENO);
    auto previous = qvl::setDiagnosticSink ({});
    qvl::installStandardErrorDiagnostics ("t: ");
    qvl::diagnostic ("start");
    qvl::setStandardErrorController ("1-2.3");
    qvl::diagnostic ("error %d: %s", 8, "not sent");
    qvl::diagnostic ("error %d: %s", 8, "not sent");
    holler ("connect to %s failed", "192.168.110.1");
    // A name from the device is outside text.
    qvl::setStandardErrorController ("a\x1b[2Jb");
    qvl::diagnostic ("end");
    qvl::setStandardErrorController ("");
    qvl::diagnostic ("after");
    qvl::uninstallStandardErrorDiagnostics();
    ::dup2 (savedError, STDERR_FILENO);
    ::close (savedError);
    qvl::setDiagnosticSink (previous);

    EXPECT_EQ (pipe.read(), "t: start\n"
                            "t: controller 1-2.3: error 8: not sent\n"
                            "t: controller 1-2.3: (the line above 1 more time)\n"
                            "t: controller 1-2.3: network: connect to 192.168.110.1 failed\n"
                            "t: controller a\\x1B[2Jb: end\n"
                            "t: after\n");
}

// Nobody reads standard error: each line returns at once, dropped and
// counted, and the count goes out with the first line taken once it reads.
TEST (DiagnosticLines, AFullChannelDropsLinesWithoutWaitingAndTellsHowMany)
{
    for (const bool socket : { false, true })
    {
        SCOPED_TRACE (socket ? "stream socket" : "pipe");
        FullChannel channel (socket);
        qvl::StreamSink sink (channel.writer, "p: ");
        auto writes = std::async (std::launch::async, [&] {
            for (int i = 0; i < 5; ++i)
                sink ("line " + std::to_string (i));
        });
        // A generous bound on the event: a sink that waits in the write never
        // gets there until the channel is read.
        const bool returned = writes.wait_for (std::chrono::seconds (60)) == std::future_status::ready;
        EXPECT_TRUE (returned) << "the sink waited for a reader";
        while (writes.wait_for (std::chrono::milliseconds (100)) != std::future_status::ready)
            channel.drain();
        if (! returned)
            continue;
        channel.drain();
        sink ("taken again");
        EXPECT_EQ (channel.drain(), "p: (5 diagnostic lines were dropped)\np: taken again\n");
    }
}

// The reader has gone: the lines are lost, the process lives on, whatever
// SIGPIPE's disposition.
TEST (DiagnosticLinesDeathTest, AReaderThatHasGoneIsNoDeath)
{
    for (const bool socket : { false, true })
    {
        SCOPED_TRACE (socket ? "stream socket" : "pipe");
        EXPECT_EXIT (
            {
                std::signal (SIGPIPE, SIG_DFL);
                int fds[2];
                if ((socket ? ::socketpair (AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe (fds)) != 0)
                    std::_Exit (3);
                ::close (fds[0]);
                {
                    qvl::StreamSink sink (fds[1], "p: ");
                    sink ("first");
                    sink ("second");
                    sink ("second");
                }
                std::exit (0);
            },
            testing::ExitedWithCode (0), "");
    }
}

// Lines of a network topic are capped; repeats of the line before are not
// counted against the cap (the stream counts them), and what was left out
// is told before the next line of another topic, with the last one.
TEST (DiagnosticLines, LinesOfATopicAreCappedAndWhatWasLeftOutIsTold)
{
    std::vector<std::string> lines;
    auto previous = qvl::setDiagnosticSink ({});
    qvl::installStandardErrorDiagnostics ("t: ");   // for the network routines' hook
    qvl::setDiagnosticSink ([&] (const std::string& m) { lines.push_back (m); });
    {
        const net_topic topic ("port %d", 10002);
        for (int i = 0; i < 30; ++i)
            qvl::diagnostic ("display unit: progress 50");
        for (int i = 0; i < qvl::diagnosticLinesPerTopic + 10; ++i)
            qvl::diagnostic ("display unit: progress %d", i);
        {
            const net_topic other ("refused connections");
            holler ("refused connection from [192.0.2.9]");
        }
        holler ("no connection");
    }
    qvl::diagnostic ("error 10: the display unit never finished reporting");
    qvl::uninstallStandardErrorDiagnostics();
    qvl::setDiagnosticSink (previous);

    std::vector<std::string> expected (30, "display unit: progress 50");
    for (int i = 0; i < qvl::diagnosticLinesPerTopic - 1; ++i)
        expected.push_back ("display unit: progress " + std::to_string (i));
    const std::string leftOut = "(11 more lines about port 10002 left out; the last: display unit: progress 29)";
    expected.push_back (leftOut);
    expected.push_back ("network: refused connection from [192.0.2.9]");
    expected.push_back ("(1 more line about port 10002 left out; the last: network: no connection)");
    expected.push_back ("error 10: the display unit never finished reporting");
    EXPECT_EQ (lines, expected);
}

// The terminal's quiet standard error: lines kept while all goes well; a
// failed run has the last of them written after all (with a count of the
// older ones) and every later line as it comes; a run that went well has
// them, and every later line, forgotten.
TEST (DiagnosticLines, KeptLinesAreWrittenOnFailureAndForgottenOnSuccess)
{
    for (const bool failed : { true, false })
    {
        Pipe pipe;
        const int savedErr = ::dup (STDERR_FILENO);
        ASSERT_GE (savedErr, 0);
        ASSERT_EQ (::dup2 (pipe.fds[1], STDERR_FILENO), STDERR_FILENO);
        qvl::installStandardErrorDiagnostics ("k: ");
        qvl::holdStandardErrorLines (3);
        for (int i = 1; i <= 5; ++i)
            qvl::diagnostic ("line %d", i);
        const auto whileHeld = pipe.read();
        if (failed)
            qvl::releaseStandardErrorLines();
        else
            qvl::dropStandardErrorLines();
        qvl::diagnostic ("end: exit code %d", failed ? 11 : 0);
        qvl::uninstallStandardErrorDiagnostics();
        ::dup2 (savedErr, STDERR_FILENO);
        ::close (savedErr);

        EXPECT_EQ (whileHeld, "");
        EXPECT_EQ (pipe.read(), failed ? "k: (2 earlier lines left out)\nk: line 3\nk: line 4\nk: line 5\nk: end: exit code 11\n"
                                       : "")
            << (failed ? "failed" : "went well");
    }
}
