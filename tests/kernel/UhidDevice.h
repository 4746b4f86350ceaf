#pragma once
// The uhid controller program as a child of a guest test, driven over pipes.

#include "StageTime.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvl::kerneltest
{

// (on the idle normal build; scaled by stageMs)
constexpr int replyTimeoutMs = 8000;

// The message loop until the condition holds, within a bound of ms on the
// idle normal build as this guest runs it.
inline bool stageWait (const std::function<bool()>& condition, int ms = 3000)
{
    // (the factor is measured against the same kind of build: no sanitizer scale on top)
    return qvl::test::pumpUntilWithin (condition, stageMs (ms));
}

// The device program as a child with a command pipe and an event pipe.
class UhidController
{
public:
    UhidController()
    {
        const auto program = std::filesystem::read_symlink ("/proc/self/exe").parent_path() / "qvl-uhid-controller";
        int toChild[2], fromChild[2];
        if (::pipe2 (toChild, O_CLOEXEC) != 0 || ::pipe2 (fromChild, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2 (toChild[0], STDIN_FILENO);
            ::dup2 (fromChild[1], STDOUT_FILENO);
            ::execl (program.c_str(), program.c_str(), static_cast<char*> (nullptr));
            ::_exit (127);
        }
        ::close (toChild[0]);
        ::close (fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
    }

    ~UhidController()
    {
        if (m_in >= 0)
            ::close (m_in); // end of input: the program unplugs everything and ends
        if (m_pid > 0)
        {
            for (int i = 0; i < 100; ++i)
                if (::waitpid (m_pid, nullptr, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    break;
                }
                else
                    ::usleep (20000);
            if (m_pid > 0)
            {
                ::kill (m_pid, SIGKILL);
                ::waitpid (m_pid, nullptr, 0);
            }
        }
        if (m_out >= 0)
            ::close (m_out);
    }

    bool running() const { return m_out >= 0; }

    // Forgets the lines not looked at so far.
    void clearLines()
    {
        readAvailable();
        m_lines.clear();
    }

    void send (const std::string& line)
    {
        const auto text = line + "\n";
        [[maybe_unused]] auto written = ::write (m_in, text.data(), text.size());
    }

    // The next line that starts with the prefix; lines before it are kept
    // for later calls. Empty when none came in time. The message loop runs
    // meanwhile, so the services keep up with the kernel's events.
    std::string expect (const std::string& prefix, int timeoutMs = replyTimeoutMs)
    {
        std::string found;
        qvl::test::pumpUntilWithin ([&] {
            readAvailable();
            for (auto line = m_lines.begin(); line != m_lines.end(); ++line)
                if (line->rfind (prefix, 0) == 0)
                {
                    found = *line;
                    m_lines.erase (line);
                    return true;
                }
            return false;
        }, stageMs (timeoutMs));
        return found;
    }

    bool command (const std::string& line, const std::string& reply)
    {
        send (line);
        const auto got = expect (reply);
        if (got.empty())
            ADD_FAILURE() << "no \"" << reply << "\" after \"" << line << "\"; last error: " << expect ("error", 0);
        return ! got.empty();
    }

    // bus is the kernel's bus type: 3 USB, 5 Bluetooth, 6 virtual.
    bool create (const std::string& name, int productId, int bus = 3)
    {
        return command ("create " + name + " " + std::to_string (productId) + " " + std::to_string (bus),
                        "created " + name);
    }
    bool destroy (const std::string& name) { return command ("destroy " + name, "destroyed " + name); }

private:
    void readAvailable()
    {
        for (int i = 0; i < 64; ++i)
        {
            pollfd p { m_out, POLLIN, 0 };
            if (::poll (&p, 1, 0) <= 0)
                return;
            char buffer[8192];
            const auto got = ::read (m_out, buffer, sizeof (buffer));
            if (got <= 0)
                return;
            m_partial.append (buffer, static_cast<size_t> (got));
            for (auto end = m_partial.find ('\n'); end != std::string::npos; end = m_partial.find ('\n'))
            {
                m_lines.push_back (m_partial.substr (0, end));
                m_partial.erase (0, end + 1);
            }
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
};
} // namespace qvl::kerneltest
