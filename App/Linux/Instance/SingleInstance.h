#pragma once
// One running updater per user. The toolkit's own single-instance guard is
// not used: on Linux it is a lock file shared by all users, and it never tells
// the running instance. This layer hands a second start over to the running
// instance, which brings its window to the front.
//
// The first instance holds a lock for as long as it runs and listens on a
// Unix socket beside it, in a folder that only its user can write to. The
// folder is taken only where nobody else can have made it first: the user's
// own private runtime folder, else one made in a folder that no other user
// may write to (the user's home, /run for root), and only as a last resort
// one in the shared temporary folder, checked to be the user's own. So
// another user can neither pose as the running instance nor keep this one
// from starting or from being found. A socket left behind by an instance that
// ended without removing it is taken over by the next start; the lock, which
// the system drops with its holder, tells the two apart.

#include "Base/UniqueFd.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvl::platform
{
// Move-only: it owns its descriptors, and a claim dropped without
// releaseInstance closes them as a crash would (the socket file stays, for
// the next start to take over). The lock is declared first so that it goes
// last, as in releaseInstance.
struct InstanceClaim
{
    UniqueFd lockFd;            // this process is the first: the lock it holds while it runs
    UniqueFd listenFd;          // ... and the socket to listen on
    UniqueFd handOffFd;         // another instance of this user runs: connected to it
    bool otherRunning = false;  // another instance of this user holds the socket
                                // or the lock (handOffFd is empty when it did
                                // not answer in time)
    std::string failure;        // why neither is set: the socket could not be used
    std::string socketPath;     // the socket listenFd is bound to
    dev_t socketDevice = 0;     // ... and its file, so that only ours is removed
    ino_t socketInode = 0;
};

// The folders the socket may go into, most wanted first. Any may be empty.
struct InstanceFolders
{
    std::string runtimeDir;      // $XDG_RUNTIME_DIR, used when it is the user's private folder
    std::string userRuntimeDir;  // /run/user/<uid>, the same, when that variable is unfit
    std::string homeDir;         // the user's home: a folder is made under its .cache
    std::string systemRunDir;    // /run, for root only: a folder is made in it
    std::string tempDir;         // the shared temporary folder: a folder <name>-<uid> is made in it
};

// This process's folders: from XDG_RUNTIME_DIR, HOME (or the password
// database) and TMPDIR (or /tmp).
InstanceFolders defaultInstanceFolders();

struct InstanceSocket
{
    std::string path;                 // empty when no folder fit for it exists
    std::vector<std::string> notes;   // each folder passed over for being unsafe, and why
};

// The path of this user's hand-off socket for the program called name, in
// the first of the folders that fits. Folders it needs are made here.
InstanceSocket instanceSocketPath (const std::string& name, const InstanceFolders& folders);
InstanceSocket instanceSocketPath (const std::string& name);

// Tries to become the one instance. Waits at most timeoutMs for an instance
// already holding the lock or the socket to answer. Neither listenFd nor
// otherRunning is set when the socket cannot be used (failure says why).
InstanceClaim claimInstance (const std::string& socketPath, int timeoutMs);

// Tells the running instance found by claimInstance that another start
// happened, with its command line, and closes the connection. Waits at most
// timeoutMs; false when the running instance did not take the message. The
// running instance's answer, what it is (see InstanceListener), goes to
// answer when given: empty from one that answers nothing.
bool notifyRunningInstance (InstanceClaim& claim, const std::string& commandLine, int timeoutMs,
                            std::string* answer = nullptr);

// The longest answer a running instance gives.
inline constexpr size_t maxInstanceAnswer = 64;

// Gives up what the claim still holds: a socket nobody listened on is
// removed (if it is still the one the claim bound), then the lock is dropped.
void releaseInstance (InstanceClaim& claim);

// Receives hand-offs on the message thread and calls onStart with the
// command line of each later start by the same user, whom it answers with
// `answer` (what this instance is, at most maxInstanceAnswer bytes; empty:
// nothing). Takes the claim's listening socket over; removes the socket file
// when it ends, if it is still the one the claim bound. The lock stays with
// the claim.
class InstanceListener
{
public:
    InstanceListener (InstanceClaim& claim, std::function<void (const std::string&)> onStart, std::string answer = {});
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
    std::string m_answer;
};
} // namespace qvl::platform
