#pragma once
// One running updater per user. The toolkit's own single-instance guard is
// not used: on Linux it is a lock file shared by all users, and it never tells
// the running instance. This layer hands a second start over to the running
// instance, which brings its window to the front.
//
// The instance name is an abstract Unix socket bound by the first instance:
// binding is atomic, and the name vanishes with the process, so a crashed
// instance never blocks the next start.

#include <functional>
#include <memory>
#include <string>

namespace qvl::platform
{
struct InstanceClaim
{
    int listenFd = -1;          // this process is the first: the socket to listen on
    bool otherRunning = false;  // another instance holds the name
};

// The socket name for this user: "<name>/<uid>".
std::string instanceSocketName (const std::string& name);

// Tries to become the one instance. Neither field is set when sockets fail;
// the program then runs without the hand-off.
InstanceClaim claimInstance (const std::string& socketName);

// Tells the running instance that another start happened, with its command
// line. Waits at most timeoutMs; false when nobody took the message.
bool notifyRunningInstance (const std::string& socketName, const std::string& commandLine, int timeoutMs);

// Receives hand-offs on the message thread and calls onStart with the
// command line of each later start by the same user.
class InstanceListener
{
public:
    InstanceListener (int listenFd, std::function<void (const std::string&)> onStart);
    ~InstanceListener();

    InstanceListener (const InstanceListener&) = delete;
    InstanceListener& operator= (const InstanceListener&) = delete;

private:
    void acceptOne();

    int m_fd;
    std::function<void (const std::string&)> m_onStart;
};
} // namespace qvl::platform
