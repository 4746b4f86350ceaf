// The bar line and the diagnostic lines on one terminal (a pseudo-terminal
// standing for standard output and standard error): written from several
// threads at once, no diagnostic line ever lands on the bar line.

#include "Base/Diagnostics.h"
#include "Common/Terminal/TerminalOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Standard output and standard error both on a new pseudo-terminal for the
// test's span; what is written is read from its other side.
struct OnTerminal
{
    OnTerminal()
    {
        master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
            return;
        const int slave = ::open (::ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            return;
        termios raw {};
        ::tcgetattr (slave, &raw);
        ::cfmakeraw (&raw); // the bytes as written: no line end turned into two
        ::tcsetattr (slave, TCSANOW, &raw);
        savedOut = ::dup (STDOUT_FILENO);
        savedErr = ::dup (STDERR_FILENO);
        ::dup2 (slave, STDOUT_FILENO);
        ::dup2 (slave, STDERR_FILENO);
        ::close (slave);
        const char* term = std::getenv ("TERM");
        savedTerm = term != nullptr ? term : "";
        hadTerm = term != nullptr;
        ::setenv ("TERM", "xterm", 1);
        reader = std::thread ([this] {
            char buffer[4096];
            while (! stop.load())
            {
                pollfd p { master, POLLIN, 0 };
                if (::poll (&p, 1, 50) <= 0)
                    continue;
                const auto n = ::read (master, buffer, sizeof (buffer));
                if (n <= 0)
                    break;
                read.append (buffer, (size_t) n);
            }
        });
        ok = true;
    }

    // Everything written until now.
    std::string finish()
    {
        ::dup2 (savedOut, STDOUT_FILENO);
        ::dup2 (savedErr, STDERR_FILENO);
        ::close (savedOut);
        ::close (savedErr);
        // What is on its way is read before the reader stops.
        for (int i = 0; i < 40; ++i)
        {
            pollfd p { master, POLLIN, 0 };
            if (::poll (&p, 1, 0) == 0)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        stop = true;
        reader.join();
        ::close (master);
        if (hadTerm)
            ::setenv ("TERM", savedTerm.c_str(), 1);
        else
            ::unsetenv ("TERM");
        return read;
    }

    bool ok = false;
    int master = -1, savedOut = -1, savedErr = -1;
    std::string savedTerm;
    bool hadTerm = false;
    std::atomic<bool> stop { false };
    std::thread reader;
    std::string read;
};
} // namespace

TEST (TerminalOutput, NoDiagnosticLineLandsOnTheBarLine)
{
    OnTerminal terminal;
    ASSERT_TRUE (terminal.ok) << "no pseudo-terminal";
    qvl::installStandardErrorDiagnostics ("T: ");
    {
        qvl::terminal::TerminalOutput out (false);
        ASSERT_TRUE (out.drawsBars());
        // Bounded: 400 redraws, two threads of 150 lines each; all of it
        // stays within what the terminal holds unread.
        std::thread bars ([&] {
            for (int i = 0; i < 400; ++i)
                out.drawBars ("BAR " + std::to_string (i));
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t)
            writers.emplace_back ([t] {
                for (int i = 0; i < 150; ++i)
                    qvl::diagnostic ("line %d.%d", t, i);
            });
        bars.join();
        for (auto& w : writers)
            w.join();
    }
    qvl::uninstallStandardErrorDiagnostics();
    const auto written = terminal.finish();

    // Each line, from its last carriage return on, is a diagnostic line
    // (after the bar was taken away; one the terminal did not take whole is
    // cut short, and told as dropped) or the bar left standing at the end.
    const std::regex diagnosticLine (R"(^(\x1b\[K)?T: .*)");
    const std::regex barLine (R"(^BAR [0-9]+(\x1b\[K)?$)");
    size_t start = 0, lines = 0;
    while (start < written.size())
    {
        const auto end = written.find ('\n', start);
        const auto line = written.substr (start, end == std::string::npos ? std::string::npos : end - start);
        const auto lastReturn = line.rfind ('\r');
        const auto shown = lastReturn == std::string::npos ? line : line.substr (lastReturn + 1);
        EXPECT_TRUE (std::regex_match (shown, diagnosticLine) || std::regex_match (shown, barLine))
            << "something else on the bar line: " << testing::PrintToString (line);
        ++lines;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_GT (lines, 1u) << "no diagnostic line reached the terminal";
}
