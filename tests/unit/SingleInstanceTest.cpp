// The hand-off of a second start to the running instance: where its socket
// lives, who may hold it, and that nothing found there can hang a start.

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Linux/Instance/SingleInstance.h"

using namespace qvl::platform;

namespace
{
constexpr uid_t otherUid = 65534;

// Runs the message loop in short slices until done() or about 5 s passed.
template <typename Done>
bool runMessageLoopUntil (Done done)
{
    for (int i = 0; i < 100 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return done();
}

bool exists (const std::string& path)
{
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0;
}

mode_t modeOf (const std::string& path)
{
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A folder of the test's own, removed with all it holds.
class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/qvl-instance-XXXXXX";
        const char* made = ::mkdtemp (pattern);
        path = made != nullptr ? made : "";
    }
    ~TempFolder()
    {
        if (! path.empty())
            std::system (("rm -rf '" + path + "'").c_str());
    }
    std::string sub (const std::string& name) const { return path + "/" + name; }

    std::string path;
};

int unixSocket()
{
    return ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un addressOf (const std::string& path)
{
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strncpy (a.sun_path, path.c_str(), sizeof (a.sun_path) - 1);
    return a;
}

// A listener at path that never accepts; with fill its queue is full, so
// that every further connect waits.
struct SilentListener
{
    SilentListener (const std::string& path, bool fill)
    {
        const auto a = addressOf (path);
        fd = unixSocket();
        if (fd < 0 || ::bind (fd, (const sockaddr*) &a, sizeof (a)) != 0 || ::listen (fd, 0) != 0)
            return;
        ready = true;
        for (int i = 0; fill && i < 64; ++i)
        {
            const int c = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect (c, (const sockaddr*) &a, sizeof (a)) != 0)
            {
                full = errno == EAGAIN;
                ::close (c);
                break;
            }
            queued.push_back (c);
        }
    }
    ~SilentListener()
    {
        for (int c : queued)
            ::close (c);
        if (fd >= 0)
            ::close (fd);
    }
    int fd = -1;
    bool ready = false;
    bool full = false;
    std::vector<int> queued;
};

// A claim that could hang must not: it is run aside and given 20 s.
InstanceClaim claimAside (const std::string& path, int timeoutMs, bool& returned)
{
    auto claim = std::async (std::launch::async, [&] { return claimInstance (path, timeoutMs); });
    returned = claim.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
    return returned ? claim.get() : InstanceClaim {};
}

void closeClaim (InstanceClaim& claim)
{
    if (claim.listenFd >= 0)
        ::close (claim.listenFd);
    if (claim.handOffFd >= 0)
        ::close (claim.handOffFd);
    claim.listenFd = claim.handOffFd = -1;
}
} // namespace

TEST (SingleInstance, FirstClaimWinsAndLaterOnesReachIt)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto first = claimInstance (path, 2000);
    ASSERT_GE (first.listenFd, 0);
    EXPECT_FALSE (first.otherRunning);
    EXPECT_EQ (first.socketPath, path);

    auto second = claimInstance (path, 2000);
    EXPECT_LT (second.listenFd, 0);
    EXPECT_TRUE (second.otherRunning);
    EXPECT_GE (second.handOffFd, 0);
    closeClaim (second);
    closeClaim (first);
}

TEST (SingleInstance, SocketLeftByAnInstanceThatDiedIsTakenOver)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto crashed = claimInstance (path, 2000);
    ASSERT_GE (crashed.listenFd, 0);
    // Closed without removing the file, as a crash leaves it.
    closeClaim (crashed);
    ASSERT_TRUE (exists (path));

    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd, 0);
    EXPECT_FALSE (next.otherRunning);
    closeClaim (next);
}

TEST (SingleInstance, LaterStartReachesTheRunningInstanceOnTheMessageThread)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    const auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);

    std::vector<std::string> received;
    bool onMessageThread = false;
    {
        InstanceListener listener (claim, [&] (const std::string& commandLine) {
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            received.push_back (commandLine);
        });

        for (const std::string commandLine : { "--from second", "" })
        {
            auto sent = std::async (std::launch::async, [&] {
                auto later = claimInstance (path, 3000);
                return later.otherRunning && notifyRunningInstance (later, commandLine, 3000);
            });
            const auto before = received.size();
            EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() > before; }));
            EXPECT_TRUE (sent.get());
        }
    }
    ASSERT_EQ (received.size(), 2u);
    EXPECT_EQ (received[0], "--from second");
    EXPECT_EQ (received[1], "");
    EXPECT_TRUE (onMessageThread);
    // The listener's end removes its socket.
    EXPECT_FALSE (exists (path));
}

TEST (SingleInstance, ListenerLeavesASocketThatIsNoLongerItsOwn)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);
    {
        InstanceListener listener (claim, {});
        // Another start took the name over meanwhile.
        ASSERT_EQ (::unlink (path.c_str()), 0);
        SilentListener successor (path, false);
        ASSERT_TRUE (successor.ready);
        const auto successorFd = successor.fd;
        successor.fd = -1;
        ::close (successorFd);
    }
    EXPECT_TRUE (exists (path));
}

TEST (SingleInstance, NotifyingWithoutARunningInstanceFails)
{
    InstanceClaim none;
    EXPECT_FALSE (notifyRunningInstance (none, "x", 500));
}

TEST (SingleInstance, RunningInstanceThatDoesNotAnswerCannotHangTheStart)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    SilentListener stuck (path, true);
    ASSERT_TRUE (stuck.ready);
    ASSERT_TRUE (stuck.full);

    bool returned = false;
    auto claim = claimAside (path, 300, returned);
    ASSERT_TRUE (returned);
    // Still there and of this user: not replaced, and nothing to hand to.
    EXPECT_TRUE (claim.otherRunning);
    EXPECT_LT (claim.handOffFd, 0);
    EXPECT_LT (claim.listenFd, 0);
    EXPECT_FALSE (notifyRunningInstance (claim, "", 300));
}

TEST (SingleInstance, ConnectedInstanceThatNeverReadsCannotHangTheHandOff)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    SilentListener stuck (path, false);
    ASSERT_TRUE (stuck.ready);

    auto claim = claimInstance (path, 300);
    ASSERT_TRUE (claim.otherRunning);
    auto sent = std::async (std::launch::async, [&] { return notifyRunningInstance (claim, std::string (4096, 'x'), 300); });
    ASSERT_EQ (sent.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_FALSE (sent.get());
}

TEST (SingleInstance, AnotherUsersSocketIsNeverHandedTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempFolder folder;
    TempFolder shared;
    ASSERT_EQ (::chmod (shared.path.c_str(), 0777), 0);
    const auto foreign = shared.sub ("foreign.socket");

    // Another user's listener, moved into our folder as only root could.
    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        ::close (ready[0]);
        if (::setgroups (0, nullptr) != 0 || ::setresgid (otherUid, otherUid, otherUid) != 0
            || ::setresuid (otherUid, otherUid, otherUid) != 0)
            ::_exit (1);
        SilentListener listener (foreign, false);
        const char c = listener.ready ? '1' : '0';
        (void) ::write (ready[1], &c, 1);
        ::pause();
        ::_exit (0);
    }
    ::close (ready[1]);
    char c = '0';
    const bool childReady = ::read (ready[0], &c, 1) == 1 && c == '1';
    ::close (ready[0]);

    const auto path = folder.sub ("app.socket");
    InstanceClaim claim;
    if (childReady && ::rename (foreign.c_str(), path.c_str()) == 0)
        claim = claimInstance (path, 2000);
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);

    ASSERT_TRUE (childReady);
    EXPECT_FALSE (claim.otherRunning);
    EXPECT_LT (claim.handOffFd, 0);
    EXPECT_GE (claim.listenFd, 0) << "the foreign socket is taken over";
    closeClaim (claim);
}

// Where the socket goes, for folders in every state another user or an
// accident can leave them in.
const std::string fallback = "tmp/app-" + std::to_string (::geteuid());
const std::string inFallback = fallback + "/app.socket";

struct FolderCase
{
    const char* name;
    std::function<void (const TempFolder&)> arrange;   // in a fresh folder holding a shared "tmp"
    std::string runtimeDir;                            // under the folder, or "" for none
    std::string expected;                              // under the folder, or "" for refused
    bool needsRoot = false;
};

class SocketFolderTest : public testing::TestWithParam<FolderCase>
{
};

TEST_P (SocketFolderTest, SocketOnlyWhereThisUserAloneCanWrite)
{
    const auto& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempFolder folder;
    ASSERT_EQ (::chmod (folder.path.c_str(), 0755), 0);
    ASSERT_EQ (::mkdir (folder.sub ("tmp").c_str(), 0700), 0);
    ASSERT_EQ (::chmod (folder.sub ("tmp").c_str(), 01777), 0);
    c.arrange (folder);

    const auto runtimeDir = c.runtimeDir.empty() ? std::string() : folder.sub (c.runtimeDir);
    const auto path = instanceSocketPath ("app", runtimeDir, folder.sub ("tmp"));
    EXPECT_EQ (path, c.expected.empty() ? std::string() : folder.sub (c.expected));
    if (c.expected == inFallback)
    {
        EXPECT_EQ (modeOf (folder.sub (fallback)), 0700u) << "the fallback folder is made private";
    }
}

void makeFolder (const std::string& path, mode_t mode)
{
    ::mkdir (path.c_str(), 0700);
    ::chmod (path.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P (
    Cases,
    SocketFolderTest,
    testing::Values (
        FolderCase { "privateRuntimeFolder", [] (auto& f) { makeFolder (f.sub ("run"), 0700); }, "run", "run/app.socket" },
        FolderCase { "runtimeFolderWithTrailingSlash", [] (auto& f) { makeFolder (f.sub ("run"), 0700); }, "run/", "run/app.socket" },
        FolderCase { "runtimeFolderOthersCanEnter", [] (auto& f) { makeFolder (f.sub ("run"), 0755); }, "run", inFallback },
        FolderCase { "runtimeFolderIsALink", [] (auto& f) {
                         makeFolder (f.sub ("real"), 0700);
                         ::symlink (f.sub ("real").c_str(), f.sub ("run").c_str()); },
                     "run", inFallback },
        FolderCase { "runtimeFolderOfAnotherUser", [] (auto& f) {
                         makeFolder (f.sub ("run"), 0700);
                         (void) ::chown (f.sub ("run").c_str(), otherUid, otherUid); },
                     "run", inFallback, true },
        FolderCase { "runtimeFolderMissing", [] (auto&) {}, "run", inFallback },
        FolderCase { "noRuntimeFolder", [] (auto&) {}, "", inFallback },
        FolderCase { "ownPrivateFallbackIsUsed", [] (auto& f) { makeFolder (f.sub (fallback), 0700); }, "", inFallback },
        FolderCase { "ownFallbackOthersCanEnter", [] (auto& f) { makeFolder (f.sub (fallback), 0755); }, "", "" },
        FolderCase { "fallbackIsALinkToAPrivateFolder", [] (auto& f) {
                         makeFolder (f.sub ("mine"), 0700);
                         ::symlink (f.sub ("mine").c_str(), f.sub (fallback).c_str()); },
                     "", "" },
        FolderCase { "fallbackNameIsAFile", [] (auto& f) { std::fclose (std::fopen (f.sub (fallback).c_str(), "w")); }, "", "" },
        FolderCase { "fallbackMadeByAnotherUser", [] (auto& f) {
                         makeFolder (f.sub (fallback), 0700);
                         (void) ::chown (f.sub (fallback).c_str(), otherUid, otherUid); },
                     "", "", true },
        FolderCase { "temporaryFolderAnyoneCanRenameIn", [] (auto& f) { ::chmod (f.sub ("tmp").c_str(), 0777); }, "", "" }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST (SingleInstance, SocketPathTooLongForAnAddressIsRefused)
{
    TempFolder folder;
    const auto deep = folder.sub (std::string (100, 'd'));
    ASSERT_EQ (::mkdir (deep.c_str(), 0700), 0);
    EXPECT_EQ (instanceSocketPath ("app", deep, folder.path + "/none"), "");
    const auto claim = claimInstance (deep + "/app.socket", 100);
    EXPECT_LT (claim.listenFd, 0);
    EXPECT_FALSE (claim.otherRunning);
}
