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
#include <functional>
#include <future>
#include <grp.h>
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

using namespace qvl::platform;

namespace
{
// The uid of peers and folder owners that must be turned away. Only root can switch to it or give
// files to it, so what uses it is skipped for other users.
constexpr uid_t otherUid = 65534;

// Runs the message loop in short slices until done() or about 5 s passed.
template <typename Done>
bool runMessageLoopUntil (Done done)
{
    // 100 slices of 50 ms make up the 5 s. done() is asked between slices on this thread, so it
    // can read without a lock what the listener's callback wrote here.
    for (int i = 0; i < 100 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    // Asked once more, because the last slice may have been the one that met the condition.
    return done();
}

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

// A folder of the test's own, removed with all it holds.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal. The folder is made with mode 0700.
        char pattern[] = "/tmp/qvl-instance-XXXXXX";
        const char* made = ::mkdtemp (pattern);
        path = made != nullptr ? made : "";
    }
    ~TempFolder()
    {
        // An empty path means that mkdtemp failed and there is nothing to remove.
        if (! path.empty())
            std::system (("rm -rf '" + path + "'").c_str());
    }
    std::string sub (const std::string& name) const { return path + "/" + name; }

    std::string path;
};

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
    // Closed fds are set to -1 and negative ones skipped, so closing the same claim twice does no
    // harm. releaseInstance differs in that it also removes the socket file.
    for (int* fd : { &claim.listenFd, &claim.handOffFd, &claim.lockFd })
    {
        if (*fd >= 0)
            ::close (*fd);
        *fd = -1;
    }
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

TEST (SingleInstance, FirstClaimWinsAndLaterOnesReachIt)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto first = claimInstance (path, 2000);
    ASSERT_GE (first.listenFd, 0);
    EXPECT_FALSE (first.otherRunning);
    EXPECT_EQ (first.socketPath, path);

    // Nobody accepts on the first claim's socket. The connection waits in its queue, and that is
    // enough for the second claim to get a handOffFd.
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
    // Makes sure the leftover is really there; without it the next claim would only repeat the
    // simple first start.
    ASSERT_TRUE (exists (path));

    // bind fails on a name that already exists, so this claim must deal with the leftover file
    // before it can listen.
    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd, 0);
    EXPECT_FALSE (next.otherRunning);
    closeClaim (next);
}

TEST (SingleInstance, LaterStartReachesTheRunningInstanceOnTheMessageThread)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);

    std::vector<std::string> received;
    bool onMessageThread = false;
    {
        // The callback needs no lock around received: it runs from the message loop, which this
        // thread drives below.
        InstanceListener listener (claim, [&] (const std::string& commandLine) {
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            received.push_back (commandLine);
        });

        // The empty command line is a case of its own: a start without arguments must still arrive
        // as a call, not be taken for a connection that said nothing.
        for (const std::string commandLine : { "--from second", "" })
        {
            // The second start waits for the running instance, so it needs its own thread while
            // this one runs the message loop.
            auto sent = std::async (std::launch::async, [&] {
                auto later = claimInstance (path, 3000);
                return later.otherRunning && notifyRunningInstance (later, commandLine, 3000);
            });
            // Reading the size after the send began misses nothing, as the callback appends only
            // while this thread runs the loop. The first round waits for size 1, the second for
            // size 2.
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
    releaseInstance (claim);
}

TEST (SingleInstance, LaterStartLearnsWhatTheRunningInstanceIs)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    // One that answers (a terminal's update, say), and one that answers
    // nothing, as an older instance does.
    for (const std::string answer : { "terminal", "" })
    {
        auto claim = claimInstance (path, 2000);
        ASSERT_GE (claim.listenFd, 0);
        int received = 0;
        {
            // The third argument is what the listener sends back to each start that reaches it.
            InstanceListener listener (claim, [&] (const std::string&) { ++received; }, answer);
            auto heard = std::async (std::launch::async, [&] {
                auto later = claimInstance (path, 3000);
                // Starts as a value no answer has, so the round with the empty answer also shows
                // that the string was overwritten and not just left alone.
                std::string said = "unset";
                const bool taken = later.otherRunning && notifyRunningInstance (later, "update --yes", 3000, &said);
                closeClaim (later);
                return std::make_pair (taken, said);
            });
            EXPECT_TRUE (runMessageLoopUntil ([&] { return received > 0; }));
            const auto [taken, said] = heard.get();
            EXPECT_TRUE (taken) << "answer '" << answer << "'";
            EXPECT_EQ (said, answer);
        }
        // Frees the path for the next round, which must again become the first instance.
        releaseInstance (claim);
    }
}

TEST (SingleInstance, ListenerLeavesASocketThatIsNoLongerItsOwn)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);
    {
        // No start connects in this test, so the callback can stay empty.
        InstanceListener listener (claim, {});
        // Another start took the name over meanwhile.
        ASSERT_EQ (::unlink (path.c_str()), 0);
        // Binding makes a new socket file under the old name. Path and file type are those the
        // listener knows, but the file is another one.
        SilentListener successor (path, false);
        ASSERT_TRUE (successor.ready);
        const auto successorFd = successor.fd;
        // The successor's socket is closed by hand and its file left behind. Nothing answers under
        // the name any more, yet the listener, which ends with this block, must still leave the
        // file.
        successor.fd = -1;
        ::close (successorFd);
    }
    EXPECT_TRUE (exists (path));
}

TEST (SingleInstance, NotifyingWithoutARunningInstanceFails)
{
    // A default claim has no connection to hand over on, so the call must return false.
    InstanceClaim none;
    EXPECT_FALSE (notifyRunningInstance (none, "x", 500));
}

TEST (SingleInstance, RunningInstanceThatDoesNotAnswerCannotHangTheStart)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    // With the queue full the claim cannot even connect, unlike the next test, where it connects
    // and then gets no reply.
    SilentListener stuck (path, true);
    ASSERT_TRUE (stuck.ready);
    ASSERT_TRUE (stuck.full);

    bool returned = false;
    auto claim = claimAside (path, 300, returned);
    ASSERT_TRUE (returned);
    // Still there and of this user: not replaced, and nothing to hand to.
    EXPECT_TRUE (claim.otherRunning);
    // otherRunning without a handOffFd means that an instance is there but cannot be reached. The
    // start may neither take over nor hand its command line on.
    EXPECT_LT (claim.handOffFd, 0);
    EXPECT_LT (claim.listenFd, 0);
    EXPECT_FALSE (notifyRunningInstance (claim, "", 300));
}

TEST (SingleInstance, ConnectedInstanceThatNeverReadsCannotHangTheHandOff)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    // The queue has room for one connection, so the claim succeeds and the hand-off itself is what
    // has to time out.
    SilentListener stuck (path, false);
    ASSERT_TRUE (stuck.ready);

    auto claim = claimInstance (path, 300);
    ASSERT_TRUE (claim.otherRunning);
    // These 4096 bytes may fit whole into the socket's buffer, so a finished write does not prove
    // that anyone read them. The hand-off must still fail when no reply comes within 300 ms.
    auto sent = std::async (std::launch::async, [&] { return notifyRunningInstance (claim, std::string (4096, 'x'), 300); });
    ASSERT_EQ (sent.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_FALSE (sent.get());
}

TEST (SingleInstance, AnotherUsersSocketIsNeverHandedTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempFolder folder;
    // folder has mode 0700 and shuts the other user out, so the foreign socket is made in this
    // second folder, open to everyone, and moved over afterwards.
    TempFolder shared;
    ASSERT_EQ (::chmod (shared.path.c_str(), 0777), 0);
    const auto foreign = shared.sub ("foreign.socket");

    // Another user's listener, moved into our folder as only root could.
    int ready[2];
    // The pipe tells the parent when the child is listening; a rename before that would find no
    // socket.
    ASSERT_EQ (::pipe (ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        ::close (ready[0]);
        // Groups and gid before uid, since the right to change them goes with the uid.
        if (::setgroups (0, nullptr) != 0 || ::setresgid (otherUid, otherUid, otherUid) != 0
            || ::setresuid (otherUid, otherUid, otherUid) != 0)
            ::_exit (1);
        // The socket is made after the switch, so both the file and the listening process belong
        // to the other user.
        SilentListener listener (foreign, false);
        const char c = listener.ready ? '1' : '0';
        (void) ::write (ready[1], &c, 1);
        ::pause();
        ::_exit (0);
    }
    ::close (ready[1]);
    char c = '0';
    // A child that exits early closes the last write end, the parent having closed its own. The
    // read then returns 0 and the test fails instead of waiting.
    const bool childReady = ::read (ready[0], &c, 1) == 1 && c == '1';
    ::close (ready[0]);

    const auto path = folder.sub ("app.socket");
    InstanceClaim claim;
    // A rename keeps the owner and the link to the listening socket, so a connect through the new
    // path reaches the child. The child must stay alive until the claim is done, or this would be
    // just another dead socket.
    if (childReady && ::rename (foreign.c_str(), path.c_str()) == 0)
        claim = claimInstance (path, 2000);
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);

    // Checked only after the child is killed and reaped: an ASSERT returns at once and would leave
    // it paused for good.
    ASSERT_TRUE (childReady);
    EXPECT_FALSE (claim.otherRunning);
    EXPECT_LT (claim.handOffFd, 0);
    EXPECT_GE (claim.listenFd, 0) << "the foreign socket is taken over";
    closeClaim (claim);
}

TEST (SingleInstance, ClaimReleasedWithoutListeningLeavesNothingBehind)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    // As when the program ends before it listens (no display).
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);
    // The listening socket is still open and no InstanceListener was made, so removing the file
    // falls to this call.
    releaseInstance (claim);
    EXPECT_FALSE (exists (path));
    EXPECT_LT (claim.listenFd, 0);
    EXPECT_LT (claim.lockFd, 0);

    // A new claim shows that the lock was given up too, not only the file removed.
    auto next = claimInstance (path, 2000);
    EXPECT_GE (next.listenFd, 0) << next.failure;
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

// googletest finds this overload through the namespace of the type, so it must stay beside
// LockedCase. Without it a failure would print the struct's raw bytes.
void PrintTo (const LockedCase& c, std::ostream* out)
{
    *out << c.name;
}

class LockHeldTest : public testing::TestWithParam<LockedCase>
{
};

TEST_P (LockHeldTest, StartNeverBecomesASecondInstance)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    // Arranged before the lock is taken, because the staleSocket case makes a claim of its own and
    // could not get the lock afterwards.
    const auto arranged = GetParam().arrange (path);
    // A process of this user that holds the lock and is stuck there.
    const int lock = ::open ((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (lock, 0);
    // flock belongs to the open file description, so a second open of the lock file conflicts even
    // within one process. That lets the test play the other process without a fork.
    ASSERT_EQ (::flock (lock, LOCK_EX | LOCK_NB), 0);

    bool returned = false;
    auto claim = claimAside (path, 300, returned);
    ::close (lock);
    ASSERT_TRUE (returned);
    EXPECT_LT (claim.listenFd, 0) << "a second instance";
    EXPECT_TRUE (claim.otherRunning);
    // With a socket that accepts connections the claim must bring a handOffFd. With a stale or
    // missing one it must still report a running instance, but without a connection.
    EXPECT_EQ (claim.handOffFd >= 0, GetParam().handedOver);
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
                         // The queue is left unfilled, so the claim can connect although the
                         // listener never accepts.
                         return std::make_shared<SilentListener> (path, false); },
                     true }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST (SingleInstance, HandOffToAnInstanceThatHungUpFailsWithoutASignal)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    SilentListener gone (path, false);
    ASSERT_TRUE (gone.ready);
    // The claim connects here and its connection waits in the queue; the accept below takes this
    // very one.
    auto claim = claimInstance (path, 300);
    ASSERT_GE (claim.handOffFd, 0);
    // The running instance takes the connection and closes it unread: the
    // message's write meets EPIPE, which must not end this process.
    const int accepted = ::accept4 (gone.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE (accepted, 0);
    ::close (accepted);
    EXPECT_FALSE (notifyRunningInstance (claim, "--from second", 300));
}

TEST (SingleInstance, HandOffThatTricklesCannotHoldTheMessageThread)
{
    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);
    std::vector<std::string> received;
    InstanceListener listener (claim, [&] (const std::string& commandLine) { received.push_back (commandLine); });

    // A peer of this user that sends one byte every 150 ms, for up to 15 s,
    // until the running instance hangs up on it.
    const auto a = addressOf (path);
    // Connected before the second start exists, so the listener comes to this peer first.
    const int trickler = unixSocket();
    ASSERT_EQ (::connect (trickler, (const sockaddr*) &a, sizeof (a)), 0);
    // Written by this thread and read by the trickling one, hence atomic.
    std::atomic<bool> stop { false };
    std::thread trickle ([&] {
        // 100 bytes at 150 ms last 15 s, longer than both the 5 s of the second start and the 5 s
        // of the loop below. Waiting for this peer to finish would therefore fail the test.
        for (int i = 0; i < 100 && ! stop; ++i)
        {
            // With MSG_NOSIGNAL a listener that hangs up shows as a failed send, which ends the
            // loop, and not as a SIGPIPE that ends the test process.
            if (::send (trickler, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            ::poll (nullptr, 0, 150);
        }
    });

    // A real second start, queued behind it, is still taken in time.
    auto second = startAside (path, "--second", 5000);
    const bool arrived = runMessageLoopUntil ([&] {
        // Searched for by content, so the test does not depend on whether the trickled bytes were
        // passed on as a command line.
        return std::find (received.begin(), received.end(), "--second") != received.end();
    });
    // Set before the join, so that the thread ends after at most one more pause even if the
    // listener never hung up.
    stop = true;
    trickle.join();
    ::close (trickler);
    EXPECT_TRUE (arrived);
    EXPECT_TRUE (second.get()) << "the second start gave up on the running instance";
    releaseInstance (claim);
}

TEST (SingleInstance, ListenerIgnoresAStartOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempFolder folder;
    const auto path = folder.sub ("app.socket");
    auto claim = claimInstance (path, 2000);
    ASSERT_GE (claim.listenFd, 0);
    // Open to the other user here, so that only the peer check stands in
    // its way.
    ASSERT_EQ (::chmod (folder.path.c_str(), 0711), 0);
    // Connecting to a Unix socket needs write permission on its file, and 0711 on the folder above
    // lets the other user pass through it.
    ASSERT_EQ (::chmod (path.c_str(), 0777), 0);
    std::vector<std::string> received;
    InstanceListener listener (claim, [&] (const std::string& commandLine) { received.push_back (commandLine); });

    // Its connection is queued, with its message, before this user's.
    const int foreign = runAsOtherUser ([&] {
        // This runs in the forked child: 1 reports that it could not connect, 2 that the message
        // was not sent whole, and 0 that it now waits in the queue.
        const auto a = addressOf (path);
        const int fd = unixSocket();
        if (fd < 0 || ::connect (fd, (const sockaddr*) &a, sizeof (a)) != 0)
            return 1;
        static const char message[] = "--foreign";
        // sizeof counts the closing null of the literal, which is not part of the message.
        return ::send (fd, message, sizeof (message) - 1, MSG_NOSIGNAL) == (ssize_t) sizeof (message) - 1 ? 0 : 2;
    });
    ASSERT_EQ (foreign, 0) << "the other user could not connect";

    auto mine = startAside (path, "--mine", 3000);
    // The empty check comes first, as back() on an empty vector is undefined.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! received.empty() && received.back() == "--mine"; }));
    EXPECT_TRUE (mine.get());
    // The whole list is compared: a foreign message that got through would stand in front of this
    // user's.
    EXPECT_EQ (received, std::vector<std::string> { "--mine" });
    releaseInstance (claim);
}

// Where the socket goes, for folders in every state another user or an
// accident can leave them in.
const std::string fallback = "tmp/app-" + std::to_string (::geteuid());
// Relative to the test's folder. For uid 0 this is tmp/app-0/app.socket.
const std::string inFallback = fallback + "/app.socket";
const std::string inHome = "home/.cache/app/app.socket";

// All paths are written relative to the test's folder, whose name is known only at run time; the
// test puts that name in front.
struct FolderCase
{
    const char* name;
    std::function<void (const TempFolder&)> arrange;   // in a fresh folder holding a shared "tmp"
    // Members a case does not name stay empty, so each case offers only the folders it is about.
    InstanceFolders folders;                           // under the folder, "" for none; tempDir is "tmp"
    std::string expected;                              // under the folder, or "" for refused
    std::string noted;                                 // under the folder: the one a note names, "" for no note
    // Set where arrange gives a folder to another user, which only root can do. Otherwise the
    // chown would fail and the case would test a folder of one's own.
    bool needsRoot = false;
};

void PrintTo (const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class SocketFolderTest : public testing::TestWithParam<FolderCase>
{
};

TEST_P (SocketFolderTest, SocketOnlyWhereNobodyElseCanHaveMadeItsFolder)
{
    const auto& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second uid";

    TempFolder folder;
    ASSERT_EQ (::chmod (folder.path.c_str(), 0755), 0);
    ASSERT_EQ (::mkdir (folder.sub ("tmp").c_str(), 0700), 0);
    // A separate chmod, because mkdir's mode is cut by the umask. The sticky bit keeps users from
    // renaming each other's entries; the last two cases take it away and expect a refusal.
    ASSERT_EQ (::chmod (folder.sub ("tmp").c_str(), 01777), 0);
    // Runs after tmp is ready, since several cases put the fallback folder into it or change its
    // mode.
    c.arrange (folder);

    // An empty name must stay empty, for it means no such folder. Joined to the test's folder it
    // would name that folder itself.
    const auto under = [&] (const std::string& name) { return name.empty() ? name : folder.sub (name); };
    InstanceFolders folders;
    folders.runtimeDir = under (c.folders.runtimeDir);
    folders.userRuntimeDir = under (c.folders.userRuntimeDir);
    folders.homeDir = under (c.folders.homeDir);
    folders.systemRunDir = under (c.folders.systemRunDir);
    folders.tempDir = folder.sub ("tmp");
    const auto socket = instanceSocketPath ("app", folders);

    EXPECT_EQ (socket.path, under (c.expected));
    if (! c.expected.empty())
    {
        // The part before the last slash is the folder that holds the socket: for systemRunFolder
        // it is sysrun/app, which must be 0700 although sysrun is 0755.
        const auto made = socket.path.substr (0, socket.path.rfind ('/'));
        EXPECT_EQ (modeOf (made), 0700u) << "the socket's folder is private";
    }
    std::string notes;
    for (const auto& note : socket.notes)
        notes += note + "\n";
    // The quotes are part of the search, so a note about tmp/app-0 does not pass for one about
    // tmp.
    if (c.noted.empty())
        EXPECT_EQ (notes, "");
    else
        EXPECT_NE (notes.find ("\"" + folder.sub (c.noted) + "\""), std::string::npos) << notes;
}

// mkdir starts private and chmod then sets the exact mode whatever the umask is. The parent must
// exist already, so home is made before home/.cache.
void makeFolder (const std::string& path, mode_t mode)
{
    ::mkdir (path.c_str(), 0700);
    ::chmod (path.c_str(), mode);
}

// The cases show two ways to pass a folder over: a missing one silently, one that exists but is
// unfit with a note. The folder in tmp is the last resort, so when that is unfit there is no path
// at all.
INSTANTIATE_TEST_SUITE_P (
    Cases,
    SocketFolderTest,
    testing::Values (
        FolderCase { "privateRuntimeFolder", [] (auto& f) { makeFolder (f.sub ("run"), 0700); }, { .runtimeDir = "run" },
                     "run/app.socket", "" },
        FolderCase { "runtimeFolderWithTrailingSlash", [] (auto& f) { makeFolder (f.sub ("run"), 0700); },
                     { .runtimeDir = "run/" }, "run/app.socket", "" },
        FolderCase { "runtimeFolderOthersCanEnter", [] (auto& f) { makeFolder (f.sub ("run"), 0755); },
                     { .runtimeDir = "run" }, inFallback, "run" },
        FolderCase { "runtimeFolderIsALink", [] (auto& f) {
                         // The target is a private folder of this user, so the link alone is the
                         // reason for refusal.
                         makeFolder (f.sub ("real"), 0700);
                         ::symlink (f.sub ("real").c_str(), f.sub ("run").c_str()); },
                     { .runtimeDir = "run" }, inFallback, "run" },
        FolderCase { "runtimeFolderOfAnotherUser", [] (auto& f) {
                         // The mode stays 0700, so only the owner makes this folder unfit.
                         makeFolder (f.sub ("run"), 0700);
                         (void) ::chown (f.sub ("run").c_str(), otherUid, otherUid); },
                     { .runtimeDir = "run" }, inFallback, "run", true },
        FolderCase { "runtimeFolderMissing", [] (auto&) {}, { .runtimeDir = "run" }, inFallback, "" },
        FolderCase { "noRuntimeFolder", [] (auto&) {}, {}, inFallback, "" },
        FolderCase { "usersRuntimeFolderWhenTheVariableIsUnfit", [] (auto& f) {
                         // The first folder is unfit by its mode, so the second is used, and the
                         // note still names the first.
                         makeFolder (f.sub ("run"), 0755);
                         makeFolder (f.sub ("user"), 0700); },
                     { .runtimeDir = "run", .userRuntimeDir = "user" }, "user/app.socket", "run" },
        // The shared folder's name is taken by another user: never looked at.
        FolderCase { "homeBeforeTheSharedFolder", [] (auto& f) {
                         makeFolder (f.sub ("home"), 0700);
                         // Mode 0777 makes this folder unfit, so a look at it would leave a note;
                         // the case expects none.
                         makeFolder (f.sub (fallback), 0777); },
                     { .homeDir = "home" }, inHome, "" },
        FolderCase { "homeWithItsCacheFolder", [] (auto& f) {
                         makeFolder (f.sub ("home"), 0755);
                         // Others may read home and its cache folder here; only the app folder
                         // inside, which holds the socket, has to be 0700.
                         makeFolder (f.sub ("home/.cache"), 0755); },
                     { .homeDir = "home" }, inHome, "" },
        FolderCase { "homeOthersMayWrite", [] (auto& f) { makeFolder (f.sub ("home"), 0777); }, { .homeDir = "home" },
                     inFallback, "home" },
        FolderCase { "homeOfAnotherUser", [] (auto& f) {
                         // Like the runtime folder of another user, this one has a private mode
                         // and is refused for its owner.
                         makeFolder (f.sub ("home"), 0700);
                         (void) ::chown (f.sub ("home").c_str(), otherUid, otherUid); },
                     { .homeDir = "home" }, inFallback, "home", true },
        FolderCase { "systemRunFolder", [] (auto& f) { makeFolder (f.sub ("sysrun"), 0755); },
                     { .systemRunDir = "sysrun" }, "sysrun/app/app.socket", "" },
        FolderCase { "ownPrivateFallbackIsUsed", [] (auto& f) { makeFolder (f.sub (fallback), 0700); }, {}, inFallback, "" },
        FolderCase { "ownFallbackOthersCanEnter", [] (auto& f) { makeFolder (f.sub (fallback), 0755); }, {}, "", fallback },
        FolderCase { "fallbackIsALinkToAPrivateFolder", [] (auto& f) {
                         // Unlike the runtime folder that is a link, nothing comes after the
                         // fallback, so the result is no path at all.
                         makeFolder (f.sub ("mine"), 0700);
                         ::symlink (f.sub ("mine").c_str(), f.sub (fallback).c_str()); },
                     {}, "", fallback },
        FolderCase { "fallbackNameIsAFile", [] (auto& f) { std::fclose (std::fopen (f.sub (fallback).c_str(), "w")); }, {},
                     "", fallback },
        FolderCase { "fallbackMadeByAnotherUser", [] (auto& f) {
                         // A private mode does not help here either: the other user owns the
                         // folder and could open it or change what it holds.
                         makeFolder (f.sub (fallback), 0700);
                         (void) ::chown (f.sub (fallback).c_str(), otherUid, otherUid); },
                     {}, "", fallback, true },
        FolderCase { "temporaryFolderAnyoneCanRenameIn", [] (auto& f) { ::chmod (f.sub ("tmp").c_str(), 0777); }, {}, "",
                     "tmp" },
        FolderCase { "temporaryFolderItsGroupCanRenameIn", [] (auto& f) { ::chmod (f.sub ("tmp").c_str(), 0770); }, {},
                     "", "tmp" }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST (SingleInstance, SocketPathTooLongForAnAddressIsRefused)
{
    TempFolder folder;
    // The path comes to 136 characters: 24 for the temporary folder, 101 for the slash and the
    // d's, 11 for /app.socket. A Unix address on Linux has room for 108 bytes.
    const auto deep = folder.sub (std::string (100, 'd'));
    // Made private, so that the length of the path is the only thing wrong with this folder.
    ASSERT_EQ (::mkdir (deep.c_str(), 0700), 0);
    InstanceFolders folders;
    folders.runtimeDir = deep;
    // This folder does not exist, so there is no fallback to hide the refusal, and the single note
    // expected below is the one about the length.
    folders.tempDir = folder.path + "/none";
    const auto socket = instanceSocketPath ("app", folders);
    EXPECT_EQ (socket.path, "");
    ASSERT_EQ (socket.notes.size(), 1u);
    EXPECT_NE (socket.notes[0].find ("too long"), std::string::npos) << socket.notes[0];
    // The claim is handed the long path directly and must refuse it by itself, without binding to
    // a shortened name and without reporting a running instance.
    const auto claim = claimInstance (deep + "/app.socket", 100);
    EXPECT_LT (claim.listenFd, 0);
    EXPECT_FALSE (claim.otherRunning);
}
