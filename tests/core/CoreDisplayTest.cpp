// The display-unit update run by the updater itself against the display-unit
// simulator, in the test's own network namespace (with-silent-display-link):
// the unit's address 192.168.110.1 is added to loopback there for these cases
// only, so the whole exchange stays inside the namespace.

#include "CoreTestSupport.h"

#include "Base/BuildConfig.h"

#include <algorithm>

#include "Linux/HidUtil/HidUtil.h"
#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
constexpr const char* unitAddress = "192.168.110.1";
constexpr const char* hostAddress = "192.168.110.2";

bool run (const std::string& command)
{
    return std::system ((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readText (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string repeated (const std::string& item, int times)
{
    std::string list;
    for (int i = 0; i < times; ++i)
        list += (i == 0 ? "" : ",") + item;
    return list;
}

// A TCP socket bound (and listening) on the host's progress port, as another
// local program could hold it; -1 when the port is taken.
int holdProgressPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (10002);
    ::inet_pton (AF_INET, hostAddress, &a.sin_addr);
    if (::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)) != 0 || ::listen (fd, 8) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

// Messages that reached a held port (accepted and read until the peer
// closed, within a bounded wait).
int drain (int fd)
{
    int taken = 0;
    for (int i = 0; i < 100; ++i)
    {
        const int c = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            break;
        ++taken;
        ::close (c);
    }
    return taken;
}

class DisplayUnitTest : public CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Only inside the namespace of this test run (CoreTest::SetUp has
        // checked that there is no default route).
        ASSERT_TRUE (run (std::string ("ip addr add ") + unitAddress + "/32 dev lo"));
        m_addedUnit = true;
        m_unitLog = m_dir + "/unit.log";
    }

    void TearDown() override
    {
        destroyUpdater();
        stopUnit();
        if (m_addedUnit)
            run (std::string ("ip addr del ") + unitAddress + "/32 dev lo");
        if (m_movedHost)
        {
            run ("ip addr del 192.168.110.5/32 dev lo");
            run (std::string ("ip addr add ") + hostAddress + "/32 dev lo");
        }
        CoreTest::TearDown();
    }

    bool startUnit (const std::vector<std::string>& extra)
    {
        std::vector<std::string> args { "--address", unitAddress, "--log", m_unitLog, "--timeout", "120" };
        args.insert (args.end(), extra.begin(), extra.end());
        // A socket pair, not a pipe: the "quit" for a unit that has already
        // ended (at its own time limit) fails instead of ending the test.
        int control[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
            return false;
        const bool spawned = m_unit.start (QVL_BIN_DIR "/qvl-display-sim", args, {}, control[0]);
        ::close (control[0]);
        m_unitControl = control[1];
        return spawned && waitFor ([&] { return unitLog().find ("ready") != std::string::npos; }, 10000);
    }

    void stopUnit()
    {
        if (m_unitControl >= 0)
        {
            [[maybe_unused]] const ssize_t n = ::send (m_unitControl, "quit\n", 5, MSG_NOSIGNAL);
            ::close (m_unitControl);
            m_unitControl = -1;
        }
        if (m_unit.running() && m_unit.wait (5000) < 0)
            m_unit.stop (1000);
    }

    std::string unitLog() const { return readText (m_unitLog); }

    void startUpdate()
    {
        ASSERT_TRUE (waitFor (
            [&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
        clickOk();
        ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
        clickOk();
    }

    bool sawStatus (Status status) const { return std::find (m_seen.begin(), m_seen.end(), status) != m_seen.end(); }

    qvl::test::ChildProcess m_unit;
    int m_unitControl = -1;
    std::string m_unitLog;
    bool m_addedUnit = false;
    bool m_movedHost = false;
};

// What the display unit reports and where the update ends.
struct ReportCase
{
    const char* name;
    std::vector<std::string> unitArgs;
    std::vector<std::string> controllerArgs;
    Status status;
    int error;
    // Done to the display package after the start-up check, if anything.
    std::function<void (const std::string& path)> changePackage = nullptr;
    // What the line of the error says: where and why.
    std::vector<std::string> said = {};
    // The unit gets a package.
    bool packageArrives = true;
};

class DisplayReportTest : public DisplayUnitTest, public ::testing::WithParamInterface<ReportCase>
{
};

// Suites of their own, each run at the time scale it needs.
class AddressChangeTest : public DisplayUnitTest
{
};

class PollBoundTest : public DisplayUnitTest
{
};

// The listener's bind tries for a few seconds before it gives up, within
// the updater's wait for the display result, at any time scale.
class ProgressPortTest : public DisplayUnitTest
{
};

// A display unit that takes its package slowly and steadily, in small reads
// with pauses between them through a small receive buffer, played by the
// test itself on the package port so that it can count what it has; the
// simulator serves the other two ports. The link runs with the MTU of a USB
// network link, whose send buffers are small enough for a package to
// outlast them.
class SlowUnitTest : public DisplayUnitTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        DisplayUnitTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE (run ("ip link set lo mtu 1500"));
        m_loweredMtu = true;
    }

    void TearDown() override
    {
        destroyUpdater();
        stopReader();
        if (m_loweredMtu)
            run ("ip link set lo mtu 65536");
        DisplayUnitTest::TearDown();
    }

    // Listens on the unit's package port; reads bytesPerSecond in twentieths
    // every 50 ms once a connection comes.
    bool startReader (int bytesPerSecond)
    {
        const int step = std::max (1, bytesPerSecond / 20);
        const int receiveBuffer = std::max (2048, step);
        m_listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt (m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (10000);
        ::inet_pton (AF_INET, unitAddress, &a.sin_addr);
        if (::bind (m_listener, reinterpret_cast<sockaddr*> (&a), sizeof (a)) != 0 || ::listen (m_listener, 1) != 0)
            return false;
        m_reader = std::thread ([this, step] {
            std::vector<char> buffer ((size_t) step);
            for (int i = 0; i < 600 && m_connection < 0 && ! m_stopReader; ++i)
            {
                pollfd p { m_listener, POLLIN, 0 };
                if (::poll (&p, 1, 100) == 1)
                    m_connection = ::accept4 (m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            // At most ten minutes of reads.
            for (int i = 0; i < 12000 && m_connection >= 0 && ! m_stopReader; ++i)
            {
                pollfd p { m_connection, POLLIN, 0 };
                if (::poll (&p, 1, 50) == 0)
                    continue;
                const ssize_t n = ::recv (m_connection, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                m_read += (size_t) n;
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        });
        return true;
    }

    void stopReader()
    {
        m_stopReader = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_connection >= 0)
            ::close (m_connection.exchange (-1));
        if (m_listener >= 0)
            ::close (std::exchange (m_listener, -1));
    }

    // What the unit has: what it read and what waits in its receive buffer.
    size_t taken() const
    {
        int waiting = 0;
        if (m_connection < 0 || ::ioctl (m_connection, FIONREAD, &waiting) != 0)
            waiting = 0;
        return m_read + (size_t) waiting;
    }

    bool m_loweredMtu = false;
    int m_listener = -1;
    std::atomic<int> m_connection { -1 };
    std::atomic<size_t> m_read { 0 };
    std::atomic<bool> m_stopReader { false };
    std::thread m_reader;
};

// A display unit that stops reading its package: the size decides whether
// the push stalls with bytes still to hand to the system or with all of
// them handed over and waiting to be acknowledged.
class StalledUnitTest : public DisplayUnitTest, public ::testing::WithParamInterface<size_t>
{
};
} // namespace

TEST_P (DisplayReportTest, EndsAsTheUnitReports)
{
    const ReportCase& c = GetParam();
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (c.controllerArgs));
    ASSERT_TRUE (startUnit (c.unitArgs)) << unitLog();
    createUpdater();
    if (c.changePackage)
        c.changePackage (displayPackagePath());
    runUpdate();
    const std::string log = unitLog();
    EXPECT_EQ (m_updater->getStatus(), c.status) << log;
    EXPECT_EQ (m_updater->getErrorNo(), c.error) << log;
    for (const auto& words : c.said)
        EXPECT_NE (errorLine (c.error).find (words), std::string::npos) << "not said: " << words << "\nline: " << errorLine (c.error);
    // A final state is the one and only: no complete screen before an error.
    EXPECT_FALSE (c.status == MainComponent::STATUS_ERROR && sawStatus (MainComponent::STATUS_COMPLETE));
    if (! c.packageArrives)
    {
        EXPECT_EQ (log.find ("connect package"), std::string::npos) << log;
    }
}

// The controller's polls answered busy for a while, so that the display side
// is well into its progress phase when the controller transfer ends.
const std::vector<std::string> busyController { "--busy", repeated ("50", 20) };

INSTANTIATE_TEST_SUITE_P (
    Display,
    DisplayReportTest,
    ::testing::Values (
        ReportCase { "ReportsToTheEnd", { "--steps", "20,40,60,80,100" }, busyController, MainComponent::STATUS_COMPLETE, 0 },
        // Still reporting long after the controller is done: the updater stays
        // in the update, and the unit's later error still ends it in error.
        ReportCase { "StillReportingThenError",
                     { "--steps", repeated ("50", 60), "--error-after", "30", "--error-report", "3" },
                     busyController, MainComponent::STATUS_ERROR, 0 },
        // A unit that never reports: done after the wait for its result.
        ReportCase { "NeverReports", { "--never-report" }, busyController, MainComponent::STATUS_COMPLETE, 0 },
        // The numbered errors of the display side, each line with its cause.
        ReportCase { "PackagePortRefused", { "--refuse", "10000" }, busyController, MainComponent::STATUS_COMPLETE,
                     MainComponent::ERROR_DISPLAY_SEND, nullptr,
                     { "to 192.168.110.1 port 10000 failed: Connection refused" } },
        ReportCase { "AnnouncementPortRefused", { "--refuse", "10001" }, busyController, MainComponent::STATUS_COMPLETE,
                     MainComponent::ERROR_DISPLAY_NOTIFY, nullptr, { "192.168.110.1", "(port 10001): Connection refused" } },
        // A controller of a bench: every socket of the display update goes
        // through its own link (here the namespace's loopback, which carries
        // the display network), and the whole update runs as before.
        ReportCase { "OverTheControllersOwnLink", { "--steps", "20,40,60,80,100" },
                     { "--busy", repeated ("50", 20), "--controller", "path=1-2,net=lo" }, MainComponent::STATUS_COMPLETE, 0 },
        // Its link is not there (unplugged, or not come up): no address of
        // this computer on it is found, error 9, and the package does not
        // go out on another link (the display part ends as any whose unit
        // never answers, as it does with no link at all).
        ReportCase { "ControllersOwnLinkMissing", { "--steps", "20,40,60,80,100" },
                     { "--busy", repeated ("50", 20), "--controller", "path=1-2,net=qvl-none0" }, MainComponent::STATUS_COMPLETE,
                     MainComponent::ERROR_NO_LINK, nullptr, { "appeared on interface qvl-none0" }, false },
        ReportCase { "PackageRemoved", {}, {}, MainComponent::STATUS_ERROR, MainComponent::ERROR_DISPLAY_PACKAGE_OPEN,
                     [] (const std::string& path) { ASSERT_TRUE (std::filesystem::remove (path)); },
                     { "the file is missing" } },
        // A named pipe in its place: refused at once, never waited on.
        ReportCase { "PackageBecameANamedPipe", {}, {}, MainComponent::STATUS_ERROR, MainComponent::ERROR_DISPLAY_PACKAGE_OPEN,
                     [] (const std::string& path) {
                         ASSERT_TRUE (std::filesystem::remove (path));
                         ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0);
                     },
                     { "it is a named pipe (FIFO), not a file" } },
        ReportCase { "PackageCutShort", {}, {}, MainComponent::STATUS_ERROR, MainComponent::ERROR_DISPLAY_PACKAGE_OPEN,
                     [] (const std::string& path) { std::filesystem::resize_file (path, 10); },
                     { "the file is 10 bytes, too short for its 16-byte trailer" } },
        ReportCase { "PackageChanged", {}, {}, MainComponent::STATUS_ERROR, MainComponent::ERROR_DISPLAY_PACKAGE_OPEN,
                     [] (const std::string& path) {
                         auto bytes = readFile (path);
                         bytes[100] ^= 0x5A;
                         ASSERT_TRUE (writeFile (path, bytes));
                     },
                     { "no longer match the check at start-up" } }),
    qvl::test::caseName);

// The progress port held by someone else when the progress phase begins:
// the display part fails with error 10, and nothing is taken as reported.
TEST_F (ProgressPortTest, TakenPortIsADisplayError)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (busyController));
    ASSERT_TRUE (startUnit ({ "--steps", "100" }));
    const int squatter = holdProgressPort();
    ASSERT_GE (squatter, 0);
    createUpdater();
    runUpdate();
    ::close (squatter);
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR) << unitLog();
    EXPECT_EQ (m_updater->getErrorNo(), MainComponent::ERROR_DISPLAY_NOTIFY);
    EXPECT_NE (errorLine (MainComponent::ERROR_DISPLAY_NOTIFY).find ("cannot listen on port 10002 for the display unit's progress: Address already in use"),
               std::string::npos)
        << errorLine (MainComponent::ERROR_DISPLAY_NOTIFY);
}

// Once the progress phase has begun, the port stays the updater's between
// two messages: another program that keeps trying to take it never gets a
// report.
TEST_F (DisplayUnitTest, ProgressPortIsHeldBetweenMessages)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (busyController));
    ASSERT_TRUE (startUnit ({ "--steps", "0,5,10,15,20,25,30,35,40,45,50,55,60,65,70,75,80,85,90,95,100" }));
    createUpdater();
    startUpdate();
    ASSERT_TRUE (waitFor ([&] { return unitLog().find ("report progress") != std::string::npos; }, 30000)) << unitLog();

    int stolen = 0;
    waitFor (
        [&] {
            const int fd = holdProgressPort();
            if (fd >= 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
                stolen += drain (fd);
                ::close (fd);
            }
            const auto s = m_updater->getStatus();
            return s == MainComponent::STATUS_COMPLETE || s == MainComponent::STATUS_ERROR;
        },
        60000);
    EXPECT_EQ (stolen, 0) << "reports reached another program on the progress port";
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE) << unitLog();
    EXPECT_EQ (m_updater->getErrorNo(), 0);
}

// A unit that takes its package slowly, long after the controller is done:
// the update stays under way until the whole package has been handed over,
// and only then ends; it is never "complete" with the push half done.
TEST_F (DisplayUnitTest, SlowPushOutlastsTheControllerAndTheUpdateWaitsForIt)
{
    // Far more than the socket buffers hold, read at a rate that makes the
    // push last several times the wait for the display result.
    writePackages (smallLayout(), 6u << 20);
    ASSERT_TRUE (startSimulator ({}));
    ASSERT_TRUE (startUnit ({ "--slow-read", "4000000", "--never-report" }));
    createUpdater();
    startUpdate();

    double progressAtEnd = -1.0;
    ASSERT_TRUE (waitFor (
        [&] {
            const auto s = m_updater->getStatus();
            if (s != MainComponent::STATUS_COMPLETE && s != MainComponent::STATUS_ERROR)
                return false;
            progressAtEnd = MainComponentTestAccess::displayProgress (*m_updater);
            return true;
        },
        60000))
        << unitLog();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE) << unitLog();
    EXPECT_EQ (m_updater->getErrorNo(), 0);
    // The push fills the first half of the display bar.
    EXPECT_GE (progressAtEnd, 0.5) << "the update ended while the package was still being sent";
    EXPECT_TRUE (waitFor ([&] { return unitLog().find ("package length=") != std::string::npos; }, 30000)) << unitLog();
}

// Units that read steadily but slowly: the update is never complete before
// the unit has the whole package, however long the gaps in which the system
// takes no more bytes from the sender.
TEST_P (SlowUnitTest, CompleteOnlyOnceTheUnitHasThePackage)
{
    // Well beyond what the socket buffers on both sides hold.
    writePackages (smallLayout(), 96u << 10);
    const size_t packageSize = readFile (displayPackagePath()).size();
    ASSERT_TRUE (startSimulator ({}));
    ASSERT_TRUE (startReader (GetParam()));
    ASSERT_TRUE (startUnit ({ "--ports", "10100,10001,10002", "--steps", "100" })) << unitLog();
    createUpdater();
    startUpdate();

    size_t takenAtEnd = 0;
    ASSERT_TRUE (waitFor (
        [&] {
            const auto s = m_updater->getStatus();
            if (s != MainComponent::STATUS_COMPLETE && s != MainComponent::STATUS_ERROR)
                return false;
            takenAtEnd = taken();
            return true;
        },
        120000))
        << "states seen: " << ::testing::PrintToString (m_seen);
    EXPECT_EQ (takenAtEnd, packageSize) << "the update ended with the package still on its way";
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE) << unitLog();
    EXPECT_EQ (m_updater->getErrorNo(), 0);
    EXPECT_NE (unitLog().find ("report progress 100"), std::string::npos) << unitLog();
}

INSTANTIATE_TEST_SUITE_P (Push, SlowUnitTest, ::testing::Values (4 << 10, 8 << 10, 64 << 10),
                          [] (const ::testing::TestParamInfo<int>& p) { return std::to_string (p.param >> 10) + "KiBps"; });

// A unit that takes nothing more: the push ends at its own limit in the
// display send error, said with why, never in "complete" and never in a hang.
// The limit is a time limit of the update, so it is shortened by the time
// scale like every other: this test is timed against it. The scaled limit
// is worked out here from the scale in the environment, apart from the
// program's own scaling, and the push must give up no sooner than that
// and well before the full limit: from the moment the unit stopped reading
// the bound is twice the scaled limit and 10 s more for a loaded machine and
// the sanitizer build, less than half the full limit, so that a limit left
// at its full length fails here instead of only making the test long.
TEST_P (StalledUnitTest, EndsInTheDisplaySendError)
{
    const char* scaleText = std::getenv ("QVL_SIM_TIME_SCALE");
    ASSERT_NE (scaleText, nullptr) << "run at a time scale (QVL_SIM_TIME_SCALE)";
    const double scale = std::strtod (scaleText, nullptr);
    const int fullLimitMs = qvl::config::displayPushStallLimitMs;
    const int scaledLimitMs = (int) (fullLimitMs * scale + 0.5);
    const int boundMs = 2 * scaledLimitMs + 10000;
    ASSERT_LT (boundMs, fullLimitMs / 2) << "at time scale " << scaleText << " this test cannot tell the limits apart";

    writePackages (smallLayout(), GetParam());
    const size_t packageSize = readFile (displayPackagePath()).size();
    ASSERT_TRUE (startSimulator ({}));
    ASSERT_TRUE (startUnit ({ "--stall", "package", "--steps", "100" })) << unitLog();
    createUpdater();
    const auto began = std::chrono::steady_clock::now();
    startUpdate();
    const auto msSince = [] (std::chrono::steady_clock::time_point t) {
        return (long long) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t).count();
    };

    // The unit has taken the connection and stopped reading.
    ASSERT_TRUE (waitFor ([&] { return unitLog().find ("stall package") != std::string::npos; }, 60000)) << unitLog();
    const auto stalled = std::chrono::steady_clock::now();
    // Waited for far beyond the full limit, so that a limit left unscaled is
    // told by its time rather than by a wait that ran out.
    ASSERT_TRUE (waitFor ([&] { return m_updater->getErrorNo() == MainComponent::ERROR_DISPLAY_SEND; }, 2 * fullLimitMs))
        << "error " << m_updater->getErrorNo() << "; states seen: " << ::testing::PrintToString (m_seen);
    const auto sinceStall = msSince (stalled);
    const auto sinceStart = msSince (began);
    EXPECT_LE (sinceStall, boundMs) << "the push gave up " << sinceStall << " ms after the unit stopped reading; its limit at time scale "
                                    << scaleText << " is " << scaledLimitMs << " ms (" << fullLimitMs << " ms unscaled)";
    EXPECT_GE (sinceStart, scaledLimitMs) << "the push gave up before its limit of " << scaledLimitMs << " ms";

    ASSERT_TRUE (waitForFinalStatus (120000)) << "states seen: " << ::testing::PrintToString (m_seen);
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR) << unitLog();
    EXPECT_EQ (m_updater->getErrorNo(), MainComponent::ERROR_DISPLAY_SEND);
    EXPECT_FALSE (sawStatus (MainComponent::STATUS_COMPLETE));
    const std::string line = errorLine (MainComponent::ERROR_DISPLAY_SEND);
    char limitText[32];
    std::snprintf (limitText, sizeof (limitText), "took no data for %.1f s", scaledLimitMs / 1000.0);
    EXPECT_NE (line.find (std::string ("to 192.168.110.1 port 10000 stopped: the display unit ") + limitText), std::string::npos) << line;
    EXPECT_NE (line.find ("of " + std::to_string (packageSize) + " bytes taken"), std::string::npos) << line;
    EXPECT_EQ (unitLog().find ("announce"), std::string::npos) << "the update went on after the push stalled";
}

INSTANTIATE_TEST_SUITE_P (Push, StalledUnitTest, ::testing::Values (size_t (1) << 20, size_t (16) << 20),
                          [] (const ::testing::TestParamInfo<size_t>& p) {
                              return p.param < (4u << 20) ? std::string ("AllHandedOver") : std::string ("MoreToHandOver");
                          });

// The host's address on the link changes after the link search (a new lease):
// the connections that follow still go out, from whatever source the system
// chooses now.
TEST_F (AddressChangeTest, AddressChangeAfterTheSearchDoesNotStopTheSends)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (busyController));
    ASSERT_TRUE (startUnit ({ "--steps", "100" }));
    createUpdater();
    startUpdate();
    // The announcement follows the package after a pause.
    ASSERT_TRUE (waitFor ([&] { return unitLog().find ("package length") != std::string::npos; }, 30000)) << unitLog();
    ASSERT_TRUE (run (std::string ("ip addr del ") + hostAddress + "/32 dev lo"));
    m_movedHost = true;
    ASSERT_TRUE (run ("ip addr add 192.168.110.5/32 dev lo"));
    ASSERT_EQ (unitLog().find ("announce"), std::string::npos) << "the address moved too late for this test";

    ASSERT_TRUE (waitForFinalStatus()) << unitLog();
    // The unit logs an announcement once it has read it to its end, which
    // can come after the updater's own end.
    EXPECT_TRUE (waitFor ([&] { return unitLog().find ("announce ") != std::string::npos; }, 10000)) << unitLog();
    EXPECT_NE (unitLog().find ("announce 192.168.110.2"), std::string::npos) << unitLog();
}

// A controller that answers "busy" to every poll: the transfer ends with a
// time-out (error 5) after the poll's bound, not never.
TEST_F (PollBoundTest, EndlessBusyPollEndsInError5)
{
    writePackages (smallLayout());
    // More busy answers than the bound lets through at this time scale.
    ASSERT_TRUE (startSimulator ({ "--busy", repeated ("7", 30000) }));
    // A unit that takes every request and never reports: the display side
    // stays in its progress loop and records nothing.
    ASSERT_TRUE (startUnit ({ "--never-report" }));
    createUpdater();
    startUpdate();
    ASSERT_TRUE (waitForFinalStatus (120000)) << "states seen: " << ::testing::PrintToString (m_seen);
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR);
    EXPECT_EQ (m_updater->getErrorNo(), MainComponent::ERROR_TIMEOUT);
    const auto commands = reportCommands();
    EXPECT_GT (std::count (commands.begin(), commands.end(), 0xF2), 100) << "the poll ended before its bound";
}

namespace
{
// Two controllers on the bus, the update told which one to take.
struct OwnLinkCase
{
    const char* name;
    const char* chosen;
    Status status;
    int error;
    bool packageArrives;
    const char* said;   // in the first error's line, when there is one
};

class OwnLinkTest : public DisplayUnitTest, public ::testing::WithParamInterface<OwnLinkCase>
{
protected:
    void TearDown() override
    {
        DisplayUnitTest::TearDown();
        HidUtil::setWantedController ({});
    }
};
} // namespace

// Beside another controller the routing table may lead to the other one's
// display unit: the display update goes through the chosen controller's own
// link, or, when it brings none, nowhere (error 9 says why).
TEST_P (OwnLinkTest, BesideAnotherControllerOnlyTheChosenOnesLinkIsUsed)
{
    const OwnLinkCase& c = GetParam();
    writePackages (smallLayout());
    HidUtil::setWantedController (c.chosen);
    ASSERT_TRUE (startSimulator ({ "--controller", "path=1-1", "--controller", "path=1-2,net=lo" }));
    ASSERT_TRUE (startUnit ({ "--steps", "50,100" })) << unitLog();
    createUpdater();
    runUpdate();
    const auto log = unitLog();
    EXPECT_EQ (m_updater->getStatus(), c.status) << log;
    EXPECT_EQ (m_updater->getErrorNo(), c.error) << log;
    if (c.said != nullptr)
    {
        EXPECT_NE (errorLine (c.error).find (c.said), std::string::npos) << errorLine (c.error);
    }
    EXPECT_EQ (log.find ("connect package") != std::string::npos, c.packageArrives) << log;
}

INSTANTIATE_TEST_SUITE_P (
    Bench, OwnLinkTest,
    ::testing::Values (OwnLinkCase { "ChosenWithItsOwnLink", "1-2", MainComponent::STATUS_COMPLETE, 0, true, nullptr },
                       OwnLinkCase { "ChosenWithoutALink", "1-1", MainComponent::STATUS_COMPLETE, MainComponent::ERROR_NO_LINK,
                                     false, "other controllers are connected: no other link is used" }),
    qvl::test::caseName);
