/*
 * Runs one child at a time and collects its exit status. start() stores the child's id in m_pid
 * and refuses while one is held; wait() and stop() reset it to -1 once the child is reaped, which
 * allows another start().
 */
#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvl::test
{
bool ChildProcess::start (const std::string& program, const std::vector<std::string>& args,
                          const std::string& outputFile, int stdinFd)
{
    if (m_pid > 0)
        return false;
    std::vector<char*> argv;
    argv.push_back (const_cast<char*> (program.c_str()));
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    if (! outputFile.empty())
        ::posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stdinFd >= 0)
        ::posix_spawn_file_actions_adddup2 (&actions, stdinFd, STDIN_FILENO);
    // argv borrows the callers' strings, which only need to last for this call.
    const bool started = ::posix_spawn (&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy (&actions);
    if (! started)
        m_pid = -1;
    return started;
}

int ChildProcess::wait (int timeoutMs)
{
    // Polls every 10 ms, so a timeout of 0 still checks once.
    for (int waited = 0; m_pid > 0 && waited <= timeoutMs; waited += 10)
    {
        int status = 0;
        if (::waitpid (m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            // A child ended by SIGTERM (15) gives 143.
            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }
        ::usleep (10000);
    }
    return -1;
}

int ChildProcess::stop (int graceMs)
{
    if (m_pid <= 0)
        return -1;
    ::kill (m_pid, SIGTERM);
    // A child that had to be killed reports -1, not 128 + 9.
    const int code = wait (graceMs);
    if (code >= 0)
        return code;
    ::kill (m_pid, SIGKILL);
    ::waitpid (m_pid, nullptr, 0);
    m_pid = -1;
    return -1;
}
} // namespace qvl::test
