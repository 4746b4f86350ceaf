// The program's diagnostic lines on a stream: one line per message, outside
// bytes made harmless, repeats counted; the network routines' messages
// arrive there too.

#include "Common/Diagnostics.h"
#include "Common/Network/ncommon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
