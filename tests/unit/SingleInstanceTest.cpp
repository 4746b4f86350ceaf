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
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <thread>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Linux/Instance/SingleInstance.h"
#include "support/Cases.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

using namespace qvl::platform;
using qvl::test::pumpUntil;
using qvl::test::TempDir;

namespace
{
// The uid of peers and folder owners that must be turned away. Only root can switch to it or give
// files to it, so what uses it is skipped for other users.
constexpr uid_t otherUid = 65534;

bool exists (const std::string& path)
{
    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0;
}

mode_t modeOf (const std::string& path)
{
    struct stat st {};
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // link is not followed, and a missing path gives 0, so neither can pass for a private 0700
    // folder.
    return ::lstat (path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int unixSocket()
{
    // With SOCK_CLOEXEC the programs started through std::system do not inherit the socket. A
    // plain fork still does.
    return ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un addressOf (const std::string& path)
{
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and its last byte is never written, so the path stays terminated. A
    // longer path would be cut without an error; the paths given here must fit.
    std::strncpy (a.sun_path, path.c_str(), sizeof (a.sun_path) - 1);
    return a;
}

// A listener at path that never accepts; with fill its queue is full, so
// that every further connect waits.
struct SilentListener
{
    // A failure leaves ready false instead of throwing, so a test has to check ready, and full
    // when it asked for fill, before it relies on the listener.
    SilentListener (const std::string& path, bool fill)
    {
        const auto a = addressOf (path);
        fd = unixSocket();
        // On Linux a backlog of 0 still lets one connection wait. Without fill a connect therefore
        // succeeds although nobody accepts it.
        if (fd < 0 || ::bind (fd, (const sockaddr*) &a, sizeof (a)) != 0 || ::listen (fd, 0) != 0)
            return;
        ready = true;
        // The queue is filled by connecting until one attempt is turned away; 64 only bounds the
        // loop.
        for (int i = 0; fill && i < 64; ++i)
        {
            // Non-blocking, because a blocking connect to a full queue would wait here instead of
            // reporting EAGAIN.
            const int c = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect (c, (const sockaddr*) &a, sizeof (a)) != 0)
            {
                // Only EAGAIN shows a full queue; after another error full stays false and the
                // test stops at its check. errno is read before close can change it.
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
    // Tests may accept on it or close it themselves; after closing it they set it to -1, so that
    // the destructor does not close the number a second time.
    int fd = -1;
    bool ready = false;
    bool full = false;
    // The client ends of the waiting connections, owned here and closed by the destructor.
    std::vector<int> queued;
};

// A claim that could hang must not: it is run aside and given 20 s.
InstanceClaim claimAside (const std::string& path, int timeoutMs, bool& returned)
{
    auto claim = std::async (std::launch::async, [&] { return claimInstance (path, timeoutMs); });
    returned = claim.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
    // An empty claim stands in for a missing result, so callers check returned before they read
    // the claim.
    return returned ? claim.get() : InstanceClaim {};
}

// Ends a claim as a crash does: every fd closed, the socket file left.
void closeClaim (InstanceClaim& claim)
{
    for (auto* fd : { &claim.listenFd, &claim.handOffFd, &claim.lockFd })
        fd->reset();
}

// A second start as main makes it, on another thread: true when the running
// instance took its command line.
std::future<bool> startAside (const std::string& path, const std::string& commandLine, int timeoutMs)
{
    // The arguments are captured by value because the thread can outlive the caller's temporaries.
    // When an InstanceListener is to take the hand-off, the caller must run the message loop
    // meanwhile, as the callback runs there.
    return std::async (std::launch::async, [=] {
        auto later = claimInstance (path, timeoutMs);
        const bool taken = later.otherRunning && notifyRunningInstance (later, commandLine, timeoutMs);
        // Closed whatever the outcome, since the claim may have become the first instance and
        // would then hold the listening socket and the lock.
        closeClaim (later);
        return taken;
    });
}

// Runs body in a child process of uid otherUid; its exit code, or -1.
int runAsOtherUser (const std::function<int()>& body)
{
    // The child has a copy of the test's memory and fds, so body can use the test's variables, but
    // what it changes there is not seen by the parent. Only the exit code comes back.
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        // Groups and gid go first, because after the uid is given up the process may no longer
        // change them. All three ids are set, so none keeps root. Exit code 100 marks a failed
        // switch, so body should not use it. _exit skips the destructors and exit handlers, which
        // would otherwise act on what belongs to the parent, such as its temporary folder.
        if (::setgroups (0, nullptr) != 0 || ::setresgid (otherUid, otherUid, otherUid) != 0
            || ::setresuid (otherUid, otherUid, otherUid) != 0)
            ::_exit (100);
        ::_exit (body());
    }
    int status = 0;
    // A child ended by a signal has no exit code and is reported as -1, like a failed fork.
    if (::waitpid (child, &status, 0) != child || ! WIFEXITED (status))
        return -1;
    return WEXITSTATUS (status);
}
} // namespace

// Each case has a folder of its own for the socket and its lock.
class SingleInstance : public testing::Test
{
protected:
    // The first start's claim: the lock, and the socket to listen on.
    testing::AssertionResult claimFirst (InstanceClaim& claim)
    {
        claim = claimInstance (path, 2000);
        if (claim.listenFd.get() < 0)
            return testing::AssertionFailure() << "no socket to listen on at " << path << ": " << claim.failure;
        return testing::AssertionSuccess();
    }

    TempDir folder;
    const std::string path = folder.file ("app.socket");
};

TEST_F (SingleInstance, FirstClaimWinsAndLaterOnesReachIt)
{
    InstanceClaim first;
    ASSERT_TRUE (claimFirst (first));
    EXPECT_FALSE (first.otherRunning);
    EXPECT_EQ (first.socketPath, path);

    auto second = claimInstance (path, 2000);
    EXPECT_LT (second.listenFd.get(), 0);
    EXPECT_TRUE (second.otherRunning);
    EXPECT_GE (second.handOffFd.get(), 0);
    closeClaim (second);
    closeClaim (first);
}

TEST_F (SingleInstance, SocketLeftByAnInstanceThatDiedIsTakenOver)
{
    InstanceClaim crashed;
    ASSERT_TRUE (claimFirst (crashed));
    // Closed without removing the file, as a crash leaves it.
    closeClaim (crashed);
    ASSERT_TRUE (exists (path));

    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd.get(), 0);
    EXPECT_FALSE (next.otherRunning);
    closeClaim (next);
}

TEST_F (SingleInstance, LaterStartReachesTheRunningInstanceOnTheMessageThread)
{
    InstanceClaim claim;
    ASSERT_TRUE (claimFirst (claim));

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
            EXPECT_TRUE (pumpUntil ([&] { return received.size() > before; }, 5000));
            EXPECT_TRUE (sent.get());
        }
    }
    ASSERT_EQ (received.size(), 2u);
    EXPECT_EQ (received[0], "--from second");
    EXPECT_EQ (received[1], "");
    EXPECT_TRUE (onMessageThread);
    // The listener's end removes its socket.
    EXPECT_FALSE (exists (path));
    releaseInstance (claim);
}

TEST_F (SingleInstance, LaterStartLearnsWhatTheRunningInstanceIs)
{
    // One that answers (a terminal's update, say), and one that answers
    // nothing, as an older instance does.
    for (const std::string answer : { "terminal", "" })
    {
        InstanceClaim claim;
        ASSERT_TRUE (claimFirst (claim));
        int received = 0;
        {
            InstanceListener listener (claim, [&] (const std::string&) { ++received; }, answer);
            auto heard = std::async (std::launch::async, [&] {
                auto later = claimInstance (path, 3000);
                std::string said = "unset";
                const bool taken = later.otherRunning && notifyRunningInstance (later, "update --yes", 3000, &said);
                closeClaim (later);
                return std::make_pair (taken, said);
            });
            EXPECT_TRUE (pumpUntil ([&] { return received > 0; }, 5000));
            const auto [taken, said] = heard.get();
            EXPECT_TRUE (taken) << "answer '" << answer << "'";
            EXPECT_EQ (said, answer);
        }
        releaseInstance (claim);
    }
}

TEST_F (SingleInstance, ListenerLeavesASocketThatIsNoLongerItsOwn)
{
    InstanceClaim claim;
    ASSERT_TRUE (claimFirst (claim));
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

TEST_F (SingleInstance, NotifyingWithoutARunningInstanceFails)
{
    InstanceClaim none;
    EXPECT_FALSE (notifyRunningInstance (none, "x", 500));
}

TEST_F (SingleInstance, RunningInstanceThatDoesNotAnswerCannotHangTheStart)
{
    SilentListener stuck (path, true);
    ASSERT_TRUE (stuck.ready);
    ASSERT_TRUE (stuck.full);

    bool returned = false;
    auto claim = claimAside (path, 300, returned);
    ASSERT_TRUE (returned);
    // Still there and of this user: not replaced, and nothing to hand to.
    EXPECT_TRUE (claim.otherRunning);
    EXPECT_LT (claim.handOffFd.get(), 0);
    EXPECT_LT (claim.listenFd.get(), 0);
    EXPECT_FALSE (notifyRunningInstance (claim, "", 300));
}

TEST_F (SingleInstance, ConnectedInstanceThatNeverReadsCannotHangTheHandOff)
{
    SilentListener stuck (path, false);
    ASSERT_TRUE (stuck.ready);

    auto claim = claimInstance (path, 300);
    ASSERT_TRUE (claim.otherRunning);
    auto sent = std::async (std::launch::async, [&] { return notifyRunningInstance (claim, std::string (4096, 'x'), 300); });
    ASSERT_EQ (sent.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_FALSE (sent.get());
}

TEST_F (SingleInstance, AnotherUsersSocketIsNeverHandedTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempDir shared;
    ASSERT_EQ (::chmod (shared.path().c_str(), 0777), 0);
    const auto foreign = shared.file ("foreign.socket");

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

    InstanceClaim claim;
    if (childReady && ::rename (foreign.c_str(), path.c_str()) == 0)
        claim = claimInstance (path, 2000);
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);

    ASSERT_TRUE (childReady);
    EXPECT_FALSE (claim.otherRunning);
    EXPECT_LT (claim.handOffFd.get(), 0);
    EXPECT_GE (claim.listenFd.get(), 0) << "the foreign socket is taken over";
    closeClaim (claim);
}

TEST_F (SingleInstance, ClaimReleasedWithoutListeningLeavesNothingBehind)
{
    // As when the program ends before it listens (no display).
    InstanceClaim claim;
    ASSERT_TRUE (claimFirst (claim));
    releaseInstance (claim);
    EXPECT_FALSE (exists (path));
    EXPECT_LT (claim.listenFd.get(), 0);
    EXPECT_LT (claim.lockFd.get(), 0);

    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd.get(), 0) << next.failure;
    releaseInstance (next);
}

// A claim let go of without releaseInstance closes what it holds, as a crash
// does: the first's lock and socket, the second's connection.
TEST_F (SingleInstance, DroppedClaimLeavesNoDescriptorOpen)
{
    const auto openDescriptors = [] { return std::distance (std::filesystem::directory_iterator ("/proc/self/fd"), {}); };
    const int before = openDescriptors();
    {
        auto first = claimInstance (path, 2000);
        ASSERT_GE (first.listenFd.get(), 0) << first.failure;
        ASSERT_GE (first.lockFd.get(), 0);
        {
            auto second = claimInstance (path, 2000);
            ASSERT_GE (second.handOffFd.get(), 0) << second.failure;
        }
        EXPECT_EQ (openDescriptors(), before + 2) << "the second's connection is closed";
    }
    EXPECT_EQ (openDescriptors(), before);

    // The lock went with it: the next start is the first again.
    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd.get(), 0) << next.failure;
    releaseInstance (next);
}

// While another process of this user holds the lock, it is the running
// instance (or about to become it), whatever state the socket is in: a start
// then hands over to it or ends, and never takes the socket over.
struct LockedCase
{
    const char* name;
    // shared_ptr<void> can keep whatever object a case needs and still runs that object's own
    // destructor. Null means there is nothing to keep.
    std::function<std::shared_ptr<void> (const std::string& path)> arrange;   // kept until the claim is done
    bool handedOver;   // a hand-off connection, else "running but does not answer"
};

class LockHeldTest : public SingleInstance, public testing::WithParamInterface<LockedCase>
{
};

TEST_P (LockHeldTest, StartNeverBecomesASecondInstance)
{
    const auto arranged = GetParam().arrange (path);
    // A process of this user that holds the lock and is stuck there.
    const int lock = ::open ((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (lock, 0);
    ASSERT_EQ (::flock (lock, LOCK_EX | LOCK_NB), 0);

    bool returned = false;
    auto claim = claimAside (path, 300, returned);
    ::close (lock);
    ASSERT_TRUE (returned);
    EXPECT_LT (claim.listenFd.get(), 0) << "a second instance";
    EXPECT_TRUE (claim.otherRunning);
    EXPECT_EQ (claim.handOffFd.get() >= 0, GetParam().handedOver);
    closeClaim (claim);
}

INSTANTIATE_TEST_SUITE_P (
    Cases,
    LockHeldTest,
    testing::Values (
        LockedCase { "staleSocket", [] (const std::string& path) -> std::shared_ptr<void> {
                         auto left = claimInstance (path, 100);
                         closeClaim (left);   // the file stays, as a crash leaves it
                         return nullptr; },
                     false },
        LockedCase { "noSocket", [] (const std::string&) -> std::shared_ptr<void> { return nullptr; }, false },
        LockedCase { "holderListening", [] (const std::string& path) -> std::shared_ptr<void> {
                         return std::make_shared<SilentListener> (path, false); },
                     true }),
    qvl::test::caseName);

TEST_F (SingleInstance, HandOffToAnInstanceThatHungUpFailsWithoutASignal)
{
    SilentListener gone (path, false);
    ASSERT_TRUE (gone.ready);
    auto claim = claimInstance (path, 300);
    ASSERT_GE (claim.handOffFd.get(), 0);
    // The running instance takes the connection and closes it unread: the
    // message's write meets EPIPE, which must not end this process.
    const int accepted = ::accept4 (gone.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE (accepted, 0);
    ::close (accepted);
    EXPECT_FALSE (notifyRunningInstance (claim, "--from second", 300));
}

TEST_F (SingleInstance, HandOffThatTricklesCannotHoldTheMessageThread)
{
    InstanceClaim claim;
    ASSERT_TRUE (claimFirst (claim));
    std::vector<std::string> received;
    InstanceListener listener (claim, [&] (const std::string& commandLine) { received.push_back (commandLine); });

    // A peer of this user that sends one byte every 150 ms, for up to 15 s,
    // until the running instance hangs up on it.
    const auto a = addressOf (path);
    const int trickler = unixSocket();
    ASSERT_EQ (::connect (trickler, (const sockaddr*) &a, sizeof (a)), 0);
    std::atomic<bool> stop { false };
    std::thread trickle ([&] {
        for (int i = 0; i < 100 && ! stop; ++i)
        {
            if (::send (trickler, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            ::poll (nullptr, 0, 150);
        }
    });

    // A real second start, queued behind it, is still taken in time.
    auto second = startAside (path, "--second", 5000);
    const bool arrived = pumpUntil ([&] {
        return std::find (received.begin(), received.end(), "--second") != received.end();
    }, 5000);
    stop = true;
    trickle.join();
    ::close (trickler);
    EXPECT_TRUE (arrived);
    EXPECT_TRUE (second.get()) << "the second start gave up on the running instance";
    releaseInstance (claim);
}

TEST_F (SingleInstance, ListenerIgnoresAStartOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    InstanceClaim claim;
    ASSERT_TRUE (claimFirst (claim));
    // Open to the other user here, so that only the peer check stands in
    // its way.
    ASSERT_EQ (::chmod (folder.path().c_str(), 0711), 0);
    ASSERT_EQ (::chmod (path.c_str(), 0777), 0);
    std::vector<std::string> received;
    InstanceListener listener (claim, [&] (const std::string& commandLine) { received.push_back (commandLine); });

    // Its connection is queued, with its message, before this user's.
    const int foreign = runAsOtherUser ([&] {
        const auto a = addressOf (path);
        const int fd = unixSocket();
        if (fd < 0 || ::connect (fd, (const sockaddr*) &a, sizeof (a)) != 0)
            return 1;
        static const char message[] = "--foreign";
        return ::send (fd, message, sizeof (message) - 1, MSG_NOSIGNAL) == (ssize_t) sizeof (message) - 1 ? 0 : 2;
    });
    ASSERT_EQ (foreign, 0) << "the other user could not connect";

    auto mine = startAside (path, "--mine", 3000);
    EXPECT_TRUE (pumpUntil ([&] { return ! received.empty() && received.back() == "--mine"; }, 5000));
    EXPECT_TRUE (mine.get());
    EXPECT_EQ (received, std::vector<std::string> { "--mine" });
    releaseInstance (claim);
}

// Where the socket goes, for folders in every state another user or an
// accident can leave them in.
const std::string fallback = "tmp/app-" + std::to_string (::geteuid());
// Relative to the test's folder. For uid 0 this is tmp/app-0/app.socket.
const std::string inFallback = fallback + "/app.socket";
const std::string inHome = "home/.cache/app/app.socket";

struct FolderCase
{
    const char* name;
    std::function<void (const TempDir&)> arrange;   // in a fresh folder holding a shared "tmp"
    InstanceFolders folders;                           // under the folder, "" for none; tempDir is "tmp"
    std::string expected;                              // under the folder, or "" for refused
    std::string noted;                                 // under the folder: the one a note names, "" for no note
    bool needsRoot = false;
};

class SocketFolderTest : public testing::TestWithParam<FolderCase>
{
};

TEST_P (SocketFolderTest, SocketOnlyWhereNobodyElseCanHaveMadeItsFolder)
{
    const auto& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempDir folder;
    ASSERT_EQ (::chmod (folder.path().c_str(), 0755), 0);
    ASSERT_EQ (::mkdir (folder.file ("tmp").c_str(), 0700), 0);
    ASSERT_EQ (::chmod (folder.file ("tmp").c_str(), 01777), 0);
    c.arrange (folder);

    const auto under = [&] (const std::string& name) { return name.empty() ? name : folder.file (name); };
    InstanceFolders folders;
    folders.runtimeDir = under (c.folders.runtimeDir);
    folders.userRuntimeDir = under (c.folders.userRuntimeDir);
    folders.homeDir = under (c.folders.homeDir);
    folders.systemRunDir = under (c.folders.systemRunDir);
    folders.tempDir = folder.file ("tmp");
    const auto socket = instanceSocketPath ("app", folders);

    EXPECT_EQ (socket.path, under (c.expected));
    if (! c.expected.empty())
    {
        const auto made = socket.path.substr (0, socket.path.rfind ('/'));
        EXPECT_EQ (modeOf (made), 0700u) << "the socket's folder is private";
    }
    std::string notes;
    for (const auto& note : socket.notes)
        notes += note + "\n";
    if (c.noted.empty())
        EXPECT_EQ (notes, "");
    else
        EXPECT_NE (notes.find ("\"" + folder.file (c.noted) + "\""), std::string::npos) << notes;
}

// mkdir starts private and chmod then sets the exact mode whatever the umask is. The parent must
// exist already, so home is made before home/.cache.
void makeFolder (const std::string& path, mode_t mode)
{
    ::mkdir (path.c_str(), 0700);
    ::chmod (path.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P (
    Cases,
    SocketFolderTest,
    testing::Values (
        FolderCase { "privateRuntimeFolder", [] (auto& f) { makeFolder (f.file ("run"), 0700); }, { .runtimeDir = "run" },
                     "run/app.socket", "" },
        FolderCase { "runtimeFolderWithTrailingSlash", [] (auto& f) { makeFolder (f.file ("run"), 0700); },
                     { .runtimeDir = "run/" }, "run/app.socket", "" },
        FolderCase { "runtimeFolderOthersCanEnter", [] (auto& f) { makeFolder (f.file ("run"), 0755); },
                     { .runtimeDir = "run" }, inFallback, "run" },
        FolderCase { "runtimeFolderIsALink", [] (auto& f) {
                         makeFolder (f.file ("real"), 0700);
                         ::symlink (f.file ("real").c_str(), f.file ("run").c_str()); },
                     { .runtimeDir = "run" }, inFallback, "run" },
        FolderCase { "runtimeFolderOfAnotherUser", [] (auto& f) {
                         makeFolder (f.file ("run"), 0700);
                         (void) ::chown (f.file ("run").c_str(), otherUid, otherUid); },
                     { .runtimeDir = "run" }, inFallback, "run", true },
        FolderCase { "runtimeFolderMissing", [] (auto&) {}, { .runtimeDir = "run" }, inFallback, "" },
        FolderCase { "noRuntimeFolder", [] (auto&) {}, {}, inFallback, "" },
        FolderCase { "usersRuntimeFolderWhenTheVariableIsUnfit", [] (auto& f) {
                         makeFolder (f.file ("run"), 0755);
                         makeFolder (f.file ("user"), 0700); },
                     { .runtimeDir = "run", .userRuntimeDir = "user" }, "user/app.socket", "run" },
        // The shared folder's name is taken by another user: never looked at.
        FolderCase { "homeBeforeTheSharedFolder", [] (auto& f) {
                         makeFolder (f.file ("home"), 0700);
                         makeFolder (f.file (fallback), 0777); },
                     { .homeDir = "home" }, inHome, "" },
        FolderCase { "homeWithItsCacheFolder", [] (auto& f) {
                         makeFolder (f.file ("home"), 0755);
                         makeFolder (f.file ("home/.cache"), 0755); },
                     { .homeDir = "home" }, inHome, "" },
        FolderCase { "homeOthersMayWrite", [] (auto& f) { makeFolder (f.file ("home"), 0777); }, { .homeDir = "home" },
                     inFallback, "home" },
        FolderCase { "homeOfAnotherUser", [] (auto& f) {
                         makeFolder (f.file ("home"), 0700);
                         (void) ::chown (f.file ("home").c_str(), otherUid, otherUid); },
                     { .homeDir = "home" }, inFallback, "home", true },
        FolderCase { "systemRunFolder", [] (auto& f) { makeFolder (f.file ("sysrun"), 0755); },
                     { .systemRunDir = "sysrun" }, "sysrun/app/app.socket", "" },
        FolderCase { "ownPrivateFallbackIsUsed", [] (auto& f) { makeFolder (f.file (fallback), 0700); }, {}, inFallback, "" },
        FolderCase { "ownFallbackOthersCanEnter", [] (auto& f) { makeFolder (f.file (fallback), 0755); }, {}, "", fallback },
        FolderCase { "fallbackIsALinkToAPrivateFolder", [] (auto& f) {
                         makeFolder (f.file ("mine"), 0700);
                         ::symlink (f.file ("mine").c_str(), f.file (fallback).c_str()); },
                     {}, "", fallback },
        FolderCase { "fallbackNameIsAFile", [] (auto& f) { std::fclose (std::fopen (f.file (fallback).c_str(), "w")); }, {},
                     "", fallback },
        FolderCase { "fallbackMadeByAnotherUser", [] (auto& f) {
                         makeFolder (f.file (fallback), 0700);
                         (void) ::chown (f.file (fallback).c_str(), otherUid, otherUid); },
                     {}, "", fallback, true },
        FolderCase { "temporaryFolderAnyoneCanRenameIn", [] (auto& f) { ::chmod (f.file ("tmp").c_str(), 0777); }, {}, "",
                     "tmp" },
        FolderCase { "temporaryFolderItsGroupCanRenameIn", [] (auto& f) { ::chmod (f.file ("tmp").c_str(), 0770); }, {},
                     "", "tmp" }),
    qvl::test::caseName);

TEST_F (SingleInstance, SocketPathTooLongForAnAddressIsRefused)
{
    const auto deep = folder.file (std::string (100, 'd'));
    ASSERT_EQ (::mkdir (deep.c_str(), 0700), 0);
    InstanceFolders folders;
    folders.runtimeDir = deep;
    folders.tempDir = folder.file ("none");
    const auto socket = instanceSocketPath ("app", folders);
    EXPECT_EQ (socket.path, "");
    ASSERT_EQ (socket.notes.size(), 1u);
    EXPECT_NE (socket.notes[0].find ("too long"), std::string::npos) << socket.notes[0];
    const auto claim = claimInstance (deep + "/app.socket", 100);
    EXPECT_LT (claim.listenFd.get(), 0);
    EXPECT_FALSE (claim.otherRunning);
}
