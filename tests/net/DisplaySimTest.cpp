// The display-unit simulator against the network routines, on loopback: the
// simulator listens on 127.0.0.2, the host side on 127.0.0.1.

#include "NetTestSupport.h"
#include "support/Cases.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <zlib.h>

using namespace nettest;

namespace
{
constexpr const char* simAddress = "127.0.0.2";

std::string displayPackage (size_t bodyLength, bool goodCrc = true)
{
    std::string data (bodyLength, '\0');
    for (size_t i = 0; i < bodyLength; ++i)
        data[i] = static_cast<char> ((i * 13 + i / 509) & 0xFF);
    uint32_t crc = static_cast<uint32_t> (crc32 (0L, reinterpret_cast<const Bytef*> (data.data()), static_cast<uInt> (bodyLength)));
    if (! goodCrc)
        crc ^= 1;
    data.append ("QVLKWT1.02\0\0", 12);
    for (int i = 0; i < 4; ++i)
        data.push_back (static_cast<char> ((crc >> (8 * i)) & 0xFF));
    return data;
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One simulator process, fed control lines through a pipe and ended by its
// own id at the end of the test.
class Simulator
{
public:
    explicit Simulator (std::vector<std::string> extra)
    {
        hostPort = freePort();

        std::vector<std::string> args = { "--address", simAddress,
                                          // its own free ports, told in its ready line: no
                                          // other test can take them in between
                                          "--ports", "0,0,0",
                                          "--host-port", std::to_string (hostPort),
                                          "--log", logPath,
                                          "--save", savePath,
                                          "--timeout", "60" };
        args.insert (args.end(), extra.begin(), extra.end());

        // A socket pair, not a pipe: a control line for a simulator that has
        // already ended fails instead of ending the test.
        int control[2];
        if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
            return;
        const bool spawned = m_process.start (QVL_BIN_DIR "/qvl-display-sim", args, {}, control[0]);
        close (control[0]);
        m_control = control[1];
        started = spawned && waitForLog ("ready") && readPorts();
    }

    ~Simulator()
    {
        if (m_control >= 0)
        {
            tell ("quit");
            close (m_control);
        }
        if (m_process.wait (5000) < 0)
            m_process.stop (1000);
    }

    void tell (const std::string& line)
    {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = send (m_control, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Waits (at most about 10 s) until the log holds a line containing text.
    bool waitForLog (const std::string& text)
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (readFile (logPath).find (text) != std::string::npos)
                return true;
            std::this_thread::sleep_for (10ms);
        }
        return false;
    }

    std::string log() { return readFile (logPath); }

    // "ready ADDRESS P0 P1 P2": a refused channel has a port too, held by the
    // simulator, so that a refused connection is its doing.
    bool readPorts()
    {
        const auto text = log();
        const auto at = text.find ("ready ");
        int p[3] = {};
        char address[64] = {};
        if (at == std::string::npos || std::sscanf (text.c_str() + at, "ready %63s %d %d %d", address, &p[0], &p[1], &p[2]) != 4)
            return false;
        for (int c = 0; c < 3; ++c)
            ports[c] = static_cast<uint16_t> (p[c]);
        return p[0] > 0 && p[1] > 0 && p[2] > 0;
    }
    std::string portText (int channel) const { return std::to_string (ports[channel]); }
    std::string hostPortText() const { return std::to_string (hostPort); }

    // Sends "request" and receives the report as the updater does: listening
    // on the host address, taking messages from the simulator's address only.
    int request (std::string& report, int timeoutMs = 5000)
    {
        netlisten_options options;
        options.local_address = "127.0.0.1";
        options.peer_address = simAddress;
        options.timeout_ms = timeoutMs;
        auto pending = std::async (std::launch::async, [this, options] {
            char buffer[257] = {};
            const int n = netlisten (hostPortText().c_str(), buffer, 256, options);
            return std::make_pair (n, std::string (buffer, static_cast<size_t> (std::max (n, 0))));
        });
        // The request goes once the host side listens, as the updater's does.
        waitUntilListening (hostPort);
        if (netcat (simAddress, portText (2).c_str(), "request", 7, nullptr) != 0)
            report = "(request not sent)";
        const auto [n, text] = pending.get();
        if (report.empty())
            report = text;
        return n;
    }

    // Its log and the package it received (tens of megabytes at times), in
    // a folder that goes with it.
    qvl::test::TempDir folder { "qvl-display-sim" };
    const std::string logPath = folder.file ("sim.log");
    const std::string savePath = folder.file ("received.upd");
    bool started = false;
    uint16_t ports[3] {};
    uint16_t hostPort = 0;

private:
    qvl::test::ChildProcess m_process;
    int m_control = -1;
};

TEST (DisplaySim, ReceivesChecksAndReports)
{
    Simulator sim ({ "--steps", "42,100" });
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (300000);
    double progress = 0.0;
    ASSERT_EQ (netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), &progress), 0);
    ASSERT_EQ (netcat (simAddress, sim.portText (1).c_str(), "127.0.0.1", 9, nullptr), 0);
    EXPECT_TRUE (sim.waitForLog ("package length=300016 trailer=ok crc=ok")) << sim.log();
    EXPECT_TRUE (sim.waitForLog ("announce 127.0.0.1")) << sim.log();
    EXPECT_TRUE (readFile (sim.savePath) == package);

    std::string report;
    EXPECT_EQ (sim.request (report), 11);
    EXPECT_EQ (report, "progress 42");
    report.clear();
    EXPECT_EQ (sim.request (report), 12);
    EXPECT_EQ (report, "progress 100");
}

TEST (DisplaySim, FindsABadChecksum)
{
    Simulator sim ({});
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (1000, false);
    ASSERT_EQ (netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), nullptr), 0);
    EXPECT_TRUE (sim.waitForLog ("package length=1016 trailer=ok crc=bad")) << sim.log();
}

TEST (DisplaySim, SlowReaderGetsTheWholePackage)
{
    Simulator sim ({ "--slow-read", "400000" });
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (600000);
    EXPECT_EQ (netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), nullptr), 0);
    EXPECT_TRUE (sim.waitForLog ("package length=600016 trailer=ok crc=ok")) << sim.log();
}

TEST (DisplaySim, LargePackageToASlowReaderArrivesIntact)
{
    Simulator sim ({ "--slow-read", "32000000" });
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (64u << 20);
    double progress = 0.0;
    EXPECT_EQ (netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), &progress), 0);
    EXPECT_EQ (progress, 0.5);
    EXPECT_TRUE (sim.waitForLog ("package length=67108880 trailer=ok crc=ok")) << sim.log();
    EXPECT_TRUE (readFile (sim.savePath) == package);
}

struct SendFault
{
    const char* name;
    std::vector<std::string> options;
};

class DisplaySimSendFault : public testing::TestWithParam<SendFault>
{
};

TEST_P (DisplaySimSendFault, PackageSendFails)
{
    Simulator sim (GetParam().options);
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (8 << 20);
    EXPECT_EQ (netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P (Faults, DisplaySimSendFault,
                          testing::Values (SendFault { "refused", { "--refuse", "package" } },
                                           SendFault { "reset", { "--reset", "package" } },
                                           SendFault { "stops_reading", { "--stall", "package" } }),
                          qvl::test::caseName);

struct ReportFault
{
    const char* name;
    std::vector<std::string> options;
    int result;
    const char* report;
};

class DisplaySimReportFault : public testing::TestWithParam<ReportFault>
{
};

TEST_P (DisplaySimReportFault, HostSeesIt)
{
    const ReportFault& c = GetParam();
    Simulator sim (c.options);
    ASSERT_TRUE (sim.started) << sim.log();
    ASSERT_EQ (netcat (simAddress, sim.portText (1).c_str(), "127.0.0.1", 9, nullptr), 0) << sim.log();
    std::string report;
    EXPECT_EQ (sim.request (report, 1500), c.result) << sim.log();
    EXPECT_EQ (report, c.report);
}

INSTANTIATE_TEST_SUITE_P (
    Faults, DisplaySimReportFault,
    testing::Values (ReportFault { "error_report", { "--error-report", "3" }, 7, "error 3" },
                     ReportFault { "old_keyword", { "--keyword", "prgress", "--steps", "42" }, 10, "prgress 42" },
                     ReportFault { "never_reports", { "--never-report" }, -1, "" },
                     ReportFault { "reports_too_slowly", { "--report-delay", "3000" }, -1, "" },
                     ReportFault { "request_refused", { "--refuse", "request" }, -1, "(request not sent)" },
                     // The listener takes reports from the display unit's address only.
                     ReportFault { "report_from_another_address", { "--report-from", "127.0.0.3" }, -1, "" }),
    qvl::test::caseName);

TEST (DisplaySim, ControlChannelChangesFaults)
{
    Simulator sim ({ "--steps", "10" });
    ASSERT_TRUE (sim.started) << sim.log();
    ASSERT_EQ (netcat (simAddress, sim.portText (1).c_str(), "127.0.0.1", 9, nullptr), 0);
    std::string report;
    EXPECT_EQ (sim.request (report), 11);
    EXPECT_EQ (report, "progress 10");

    sim.tell ("error-report 5");
    ASSERT_TRUE (sim.waitForLog ("control ok error-report 5")) << sim.log();
    report.clear();
    EXPECT_EQ (sim.request (report), 7);
    EXPECT_EQ (report, "error 5");

    sim.tell ("refuse 10000");   // a port number the simulator does not use
    EXPECT_TRUE (sim.waitForLog ("control error")) << sim.log();
    sim.tell ("refuse package");
    ASSERT_TRUE (sim.waitForLog ("control ok refuse package")) << sim.log();
    EXPECT_EQ (netcat (simAddress, sim.portText (0).c_str(), "x", 1, nullptr), -1);
}
//==============================================================================
// The simulator's own bounds: what a careless or hostile peer can make it hold.

// A connection to one of the simulator's ports, from the system's choice of
// source; -1 when it cannot be made.
int connectTo (uint16_t port)
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback (simAddress, port);
    if (connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
    {
        close (fd);
        return -1;
    }
    return fd;
}

// True when the simulator closes the connection within about `seconds`.
bool closedByPeer (int fd, int seconds)
{
    char buffer[256];
    for (int i = 0; i < seconds * 10; ++i)
    {
        pollfd p { fd, POLLIN, 0 };
        if (poll (&p, 1, 100) == 1)
        {
            const ssize_t n = recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

TEST (DisplaySimBounds, PackageOverTheBoundIsCutOff)
{
    Simulator sim ({ "--max-package", "100000" });
    ASSERT_TRUE (sim.started) << sim.log();
    const std::string package = displayPackage (300000);
    netcat (simAddress, sim.portText (0).c_str(), package.data(), static_cast<unsigned> (package.size()), nullptr);
    EXPECT_TRUE (sim.waitForLog ("package too large")) << sim.log();
    EXPECT_EQ (sim.log().find ("package length="), std::string::npos) << sim.log();

    // A package within the bound still goes in afterwards.
    const std::string small = displayPackage (50000);
    ASSERT_EQ (netcat (simAddress, sim.portText (0).c_str(), small.data(), static_cast<unsigned> (small.size()), nullptr), 0);
    EXPECT_TRUE (sim.waitForLog ("package length=50016 trailer=ok crc=ok")) << sim.log();
}

TEST (DisplaySimBounds, SilentConnectionsAreDropped)
{
    Simulator sim ({ "--idle-timeout", "1" });
    ASSERT_TRUE (sim.started) << sim.log();
    int fds[3];
    for (int c = 0; c < 3; ++c)
    {
        fds[c] = connectTo (sim.ports[c]);
        ASSERT_GE (fds[c], 0);
    }
    for (int c = 0; c < 3; ++c)
    {
        EXPECT_TRUE (closedByPeer (fds[c], 10)) << "channel " << c << "\n" << sim.log();
        close (fds[c]);
    }
    EXPECT_TRUE (sim.waitForLog ("silent for 1 s")) << sim.log();
}

// Reports under way at once are bounded; the ones over the bound are
// dropped (and said so), and finished ones make room again.
TEST (DisplaySimBounds, ReportThreadsAreBounded)
{
    Simulator sim ({ "--max-reports", "2", "--report-delay", "1500" });
    ASSERT_TRUE (sim.started) << sim.log();
    ASSERT_EQ (netcat (simAddress, sim.portText (1).c_str(), "127.0.0.1", 9, nullptr), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ (netcat (simAddress, sim.portText (2).c_str(), "request", 7, nullptr), 0);
    ASSERT_TRUE (sim.waitForLog ("report dropped")) << sim.log();
    for (int i = 0; i < 500; ++i)
    {
        const std::string log = sim.log();
        size_t dropped = 0;
        for (size_t at = log.find ("report dropped"); at != std::string::npos; at = log.find ("report dropped", at + 1))
            ++dropped;
        if (dropped >= 3)
            break;
        std::this_thread::sleep_for (10ms);
    }
    const std::string log = sim.log();
    size_t dropped = 0;
    for (size_t at = log.find ("report dropped"); at != std::string::npos; at = log.find ("report dropped", at + 1))
        ++dropped;
    EXPECT_EQ (dropped, 3u) << log;

    // Once the two under way have gone out (to nobody: they fail), a new
    // request is answered again.
    sim.tell ("report-delay 0");
    ASSERT_TRUE (sim.waitForLog ("control ok report-delay 0"));
    ASSERT_TRUE (sim.waitForLog ("report failed")) << sim.log();
    std::string report;
    for (int i = 0; i < 100 && report.empty(); ++i)
    {
        sim.request (report, 1500);
        if (report.empty())
            std::this_thread::sleep_for (100ms);
    }
    EXPECT_EQ (report.rfind ("progress", 0), 0u) << report << "\n" << sim.log();
}
} // namespace
