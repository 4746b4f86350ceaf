#pragma once
// One running updater per user. The toolkit's own single-instance guard is
// not used: on Linux it is a lock file shared by all users, and it never tells
// the running instance. This layer hands a second start over to the running
// instance, which brings its window to the front.
//
// The first instance listens on a Unix socket in a folder that only its user
// can write to: $XDG_RUNTIME_DIR when that is the user's own private folder,
// else a private folder of the user's own in the temporary folder. Nobody
// else can bind there, so another user can neither pose as the running
// instance nor keep this one from starting. A socket left behind by an
// instance that ended without removing it is taken over by the next start.

#include "Common/UniqueFd.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace qvl::platform
{
struct InstanceClaim
{
    int listenFd = -1;          // this process is the first: the socket to listen on
    int handOffFd = -1;         // another instance of this user runs: connected to it
    bool otherRunning = false;  // another instance of this user holds the socket
                                // (handOffFd is -1 when it did not answer in time)
    std::string socketPath;     // the socket listenFd is bound to
    dev_t socketDevice = 0;     // ... and its file, so that only ours is removed
    ino_t socketInode = 0;
};

// The path of this user's hand-off socket for the program called name. Empty
// when no folder fit for it exists (then the program runs without the
// hand-off). The fallback folder is made here when missing.
std::string instanceSocketPath (const std::string& name);

// The same from explicit folders: runtimeDir as $XDG_RUNTIME_DIR (may be
// empty), tempDir as the temporary folder the fallback is made in.
std::string instanceSocketPath (const std::string& name, const std::string& runtimeDir, const std::string& tempDir);

// Tries to become the one instance. Waits at most timeoutMs for an instance
// already holding the socket to answer. Neither listenFd nor otherRunning is
// set when the socket cannot be used: the program then runs without the
// hand-off.
InstanceClaim claimInstance (const std::string& socketPath, int timeoutMs);

// Tells the running instance found by claimInstance that another start
// happened, with its command line, and closes the connection. Waits at most
// timeoutMs; false when the running instance did not take the message.
bool notifyRunningInstance (InstanceClaim& claim, const std::string& commandLine, int timeoutMs);

// Receives hand-offs on the message thread and calls onStart with the
// command line of each later start by the same user. Takes over the claim's
// listening socket; removes the socket file when it ends, if it is still the
// one this claim bound.
class InstanceListener
{
public:
    InstanceListener (const InstanceClaim& claim, std::function<void (const std::string&)> onStart);
    ~InstanceListener();

    InstanceListener (const InstanceListener&) = delete;
    InstanceListener& operator= (const InstanceListener&) = delete;

private:
    void acceptOne();

    UniqueFd m_fd;
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
    std::function<void (const std::string&)> m_onStart;
};
} // namespace qvl::platform
