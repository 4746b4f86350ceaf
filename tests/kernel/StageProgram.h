#pragma once
// Programs of the build run by the guest's tests as a user runs them: with
// a small environment of their own, both outputs collected, within a bound.

#include "StageTime.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvl::kerneltest
{
// One run of the program: about 5 s on the idle normal build (scaled by
// stageMs).
constexpr int runLimitMs = 60000;

struct Outcome
{
    int exitCode = -1;       // -1: it did not end within the limit
    std::string out, err;
};

// The time scale of an update whose limits a guest's own USB stack must
// meet (a controller's answer, a connect over a link that has just come up):
// the simulator build's limits shortened as far as an idle guest allows, and
// less so as this guest runs slower; at most the real limits.
inline double usbStackTimeScale()
{
    return std::min (1.0, 0.05 * stageTimeFactor());
}

// The scale of the controller's answer limits beside a time scale: the
// guest's USB stack answers no sooner when the pauses are short.
inline double answerScale (double timeScale)
{
    return std::max (timeScale, usbStackTimeScale());
}

// Runs the program with the arguments and a small environment of its own,
// its pauses and limits shortened by the time scale; collects both outputs
// until it ends, within a bound.
inline Outcome runProgram (const std::filesystem::path& program, std::vector<std::string> args, const std::string& home,
                           double timeScale = 0.01)
{
    Outcome outcome;
    int outPipe[2], errPipe[2];
    if (::pipe2 (outPipe, O_CLOEXEC) != 0 || ::pipe2 (errPipe, O_CLOEXEC) != 0)
        return outcome;
    std::vector<std::string> env = { "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                     "QVL_SIM_TIME_SCALE=" + std::to_string (timeScale),
                                     "QVL_SIM_ANSWER_SCALE=" + std::to_string (answerScale (timeScale)), "LANGUAGE=en" };
    if (const char* asan = std::getenv ("ASAN_OPTIONS"))
        env.push_back (std::string ("ASAN_OPTIONS=") + asan);
    args.insert (args.begin(), program.string());
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2 (outPipe[1], STDOUT_FILENO);
        ::dup2 (errPipe[1], STDERR_FILENO);
        const int null = ::open ("/dev/null", O_RDONLY);
        ::dup2 (null, STDIN_FILENO);
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
    ::close (outPipe[1]);
    ::close (errPipe[1]);
    pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    std::string* sinks[2] = { &outcome.out, &outcome.err };
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) stageMs (runLimitMs);
    int open = 2;
    while (open > 0 && juce::Time::getMillisecondCounter() < end)
    {
        if (::poll (fds, 2, 500) <= 0)
            continue;
        for (int k = 0; k < 2; ++k)
        {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[4096];
            const auto n = ::read (fds[k].fd, buffer, sizeof (buffer));
            if (n > 0)
                sinks[k]->append (buffer, (size_t) n);
            else if (n == 0 || errno != EINTR)
            {
                ::close (fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close (f.fd);
    int status = 0;
    if (open > 0)
        ::kill (pid, SIGKILL);
    ::waitpid (pid, &status, 0);
    if (open == 0)
        outcome.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return outcome;
}

// The JSON lines of the output; an empty list when any line is no object.
inline std::vector<juce::var> jsonLines (const std::string& out)
{
    std::vector<juce::var> lines;
    std::istringstream in (out);
    for (std::string line; std::getline (in, line);)
    {
        const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (line.c_str()));
        if (! parsed.isObject())
            return {};
        lines.push_back (parsed);
    }
    return lines;
}
} // namespace qvl::kerneltest
