#pragma once
// A program a test starts and ends again: only that child, by its id, and
// every wait for it bounded.

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvl::test
{
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts program with args; its standard output goes to outputFile when
    // one is named, and its standard input comes from stdinFd when >= 0.
    bool start (const std::string& program, const std::vector<std::string>& args,
                const std::string& outputFile = {}, int stdinFd = -1);
    // Waits at most timeoutMs for the exit: its exit code, 128 + signal, or
    // -1 when it did not end (or was never started).
    int wait (int timeoutMs);
    // SIGTERM, at most graceMs for the exit, then SIGKILL.
    int stop (int graceMs = 10000);
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// The controller simulator of this build, as a child of the test; its
// standard output goes to outputFile when one is named.
class ControllerSimProcess : public ChildProcess
{
public:
    bool start (const std::vector<std::string>& args, const std::string& outputFile = {})
    {
        return ChildProcess::start (std::string (QVL_BIN_DIR) + "/qvl-controller-sim", args, outputFile);
    }
};
} // namespace qvl::test
