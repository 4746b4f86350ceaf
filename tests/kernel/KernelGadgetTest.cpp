// A bench of two real USB controllers through the kernel's whole USB stack:
// dummy_hcd's two ports, each with a configfs gadget of the controller's HID
// function (served through /dev/hidgN by the controller protocol) and an ECM
// network function, whose device side goes into a network namespace of its
// own with a display unit at 192.168.110.1. The host side sees two USB
// devices with a hidraw node (usbhid) and a network interface (cdc_ether)
// each; two terminal updates, side by side, each update their own
// controller and hand each package to their own unit.
//
// Skipped when the stage's kernel lacks a module of it (the stage says
// which) or the host root has no iproute2.

#include "StagePackages.h"
#include "StageProgram.h"
#include "UhidDevice.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include "Base/BuildConfig.h"
#include "Base/UniqueFd.h"
#include "PackageBuilder.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>

using qvl::kerneltest::jsonLines;
using qvl::kerneltest::runProgram;
using qvl::kerneltest::UhidController;
namespace fs = std::filesystem;

namespace
{
constexpr int gadgetCount = 2;
const fs::path gadgetRoot = "/sys/kernel/config/usb_gadget";

// The controller's report descriptor (as the uhid controller has it):
// vendor page, a 64-byte input and a 1024-byte output report, no report IDs.
const uint8_t descriptor[] = { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                               0x95, 0x40, 0x09, 0x02, 0x81, 0x02, 0x96, 0x00, 0x04, 0x09, 0x03, 0x91, 0x02, 0xC0 };

fs::path ownFolder()
{
    return fs::read_symlink ("/proc/self/exe").parent_path();
}

std::string readText (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto text = s.str();
    while (! text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

bool writeText (const fs::path& path, const std::string& text)
{
    std::ofstream out (path, std::ios::binary);
    out.write (text.data(), (std::streamsize) text.size());
    out.close();
    return ! out.fail();
}

std::vector<uint8_t> readBytes (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

void writeBytes (const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

// iproute2 of the host root the guest runs in.
std::string ipProgram()
{
    for (const char* path : { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" })
        if (::access (path, X_OK) == 0)
            return path;
    return {};
}

bool run (const std::string& command)
{
    return std::system ((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string commandOutput (const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen ((command + " 2>&1").c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            out.append (buffer, n);
        ::pclose (pipe);
    }
    return out;
}

// A connection through the link to the unit's port is made within a second.
bool connectsThrough (const std::string& link, uint16_t port)
{
    const qvl::UniqueFd fd (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::setsockopt (fd.get(), SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), (socklen_t) link.size()) != 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (port);
    ::inet_pton (AF_INET, "192.168.110.1", &to.sin_addr);
    if (::connect (fd.get(), reinterpret_cast<sockaddr*> (&to), sizeof (to)) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p { fd.get(), POLLOUT, 0 };
    if (::poll (&p, 1, 1000) != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof (error);
    ::getsockopt (fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

// The USB device (the folder with idVendor) that a sysfs device hangs under.
fs::path usbDeviceOf (const fs::path& device)
{
    std::error_code error;
    for (auto at = fs::canonical (device, error); ! error && at != at.root_path(); at = at.parent_path())
        if (fs::exists (at / "idVendor") && fs::exists (at / "busnum"))
            return at;
    return {};
}

// One controller of the bench, from both sides.
struct Gadget
{
    fs::path config;        // its configfs folder
    std::string serial;
    std::string hidg;       // the device side's /dev/hidgN
    std::string unitLink;   // the device side's network interface
    std::string usbPath;    // the host side's name of the USB device ("1-1")
    std::string hostLink;   // the host side's network interface
    std::string unitNamespace;
};

class KernelGadget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto missing = readText (ownFolder() / "gadget-missing"); ! missing.empty())
            GTEST_SKIP() << "the stage's kernel lacks what a USB gadget needs: " << missing;
        if (! fs::exists (gadgetRoot))
            GTEST_SKIP() << "no configfs gadget folder " << gadgetRoot;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator ("/sys/class/udc", error))
            m_udcs.push_back (entry.path().filename().string());
        std::sort (m_udcs.begin(), m_udcs.end());
        if (m_udcs.size() < (size_t) gadgetCount)
            GTEST_SKIP() << "dummy_hcd gave " << m_udcs.size() << " device ports, not " << gadgetCount;
        if (ipProgram().empty() || ! run ("ip -V"))
            GTEST_SKIP() << "the host root has no iproute2 (ip), which moves each unit's link into a namespace";
    }

    void TearDown() override
    {
        for (auto& g : m_gadgets)
        {
            if (! g.unitNamespace.empty())
                run ("ip netns del " + g.unitNamespace);
            if (g.config.empty())
                continue;
            writeText (g.config / "UDC", "\n");
            for (const char* function : { "hid.usb", "ecm.usb" })
                for (int i = 0; i < gadgetCount; ++i)
                    ::unlink ((g.config / "configs/c.1" / (function + std::to_string (i))).c_str());
            for (const auto* folder : { "configs/c.1/strings/0x409", "configs/c.1", "strings/0x409" })
                ::rmdir ((g.config / folder).c_str());
            std::error_code error;
            for (const auto& f : fs::directory_iterator (g.config / "functions", error))
                ::rmdir (f.path().c_str());
            ::rmdir (g.config.c_str());
        }
    }

    // Gadget i on device port i: the controller's identity, a HID and an
    // ECM function in one configuration.
    void makeGadget (int i)
    {
        Gadget g;
        g.config = gadgetRoot / ("qvl" + std::to_string (i));
        g.serial = "QVLBENCH" + std::to_string (i);
        const auto hid = g.config / "functions" / ("hid.usb" + std::to_string (i));
        const auto ecm = g.config / "functions" / ("ecm.usb" + std::to_string (i));
        ASSERT_TRUE (fs::create_directory (g.config));
        m_gadgets.push_back (g);
        char hex[8];
        std::snprintf (hex, sizeof (hex), "0x%04x", (unsigned) qvl::config::controllerVendorId);
        ASSERT_TRUE (writeText (g.config / "idVendor", hex));
        std::snprintf (hex, sizeof (hex), "0x%04x", (unsigned) qvl::config::controllerProductId);
        ASSERT_TRUE (writeText (g.config / "idProduct", hex));
        ASSERT_TRUE (writeText (g.config / "bcdDevice", "0x0102"));
        ASSERT_TRUE (writeText (g.config / "bcdUSB", "0x0200"));
        ASSERT_TRUE (fs::create_directories (g.config / "strings/0x409"));
        ASSERT_TRUE (writeText (g.config / "strings/0x409/serialnumber", g.serial));
        ASSERT_TRUE (writeText (g.config / "strings/0x409/product", "QVL-KWT"));
        ASSERT_TRUE (fs::create_directories (g.config / "configs/c.1/strings/0x409"));
        ASSERT_TRUE (writeText (g.config / "configs/c.1/strings/0x409/configuration", "controller and display link"));
        ASSERT_TRUE (fs::create_directory (hid)) << hid;
        ASSERT_TRUE (writeText (hid / "protocol", "0"));
        ASSERT_TRUE (writeText (hid / "subclass", "0"));
        ASSERT_TRUE (writeText (hid / "report_length", "1024"));
        ASSERT_TRUE (writeText (hid / "report_desc", std::string (reinterpret_cast<const char*> (descriptor), sizeof (descriptor))));
        ASSERT_TRUE (fs::create_directory (ecm)) << ecm;
        for (const auto& function : { hid, ecm })
            ASSERT_EQ (::symlink (function.c_str(), (g.config / "configs/c.1" / function.filename()).c_str()), 0) << function;
        ASSERT_TRUE (writeText (g.config / "UDC", m_udcs[(size_t) i]));
        m_gadgets.back().unitLink = readText (ecm / "ifname");

        // The device side's node, by the function's device number.
        const auto number = readText (hid / "dev");
        std::error_code error;
        for (const auto& entry : fs::directory_iterator ("/sys/class/hidg", error))
            if (readText (entry.path() / "dev") == number)
                m_gadgets.back().hidg = "/dev/" + entry.path().filename().string();
        ASSERT_FALSE (m_gadgets.back().hidg.empty()) << "no /dev/hidgN for " << hid;
        ASSERT_FALSE (m_gadgets.back().unitLink.empty()) << "no interface name for " << ecm;
    }

    // The host side of each gadget: the hidraw node under the USB device
    // with its serial, and the network interface under the same device.
    bool findHostSides()
    {
        for (auto& g : m_gadgets)
        {
            g.usbPath.clear();
            g.hostLink.clear();
            std::error_code error;
            for (const auto& entry : fs::directory_iterator ("/sys/class/hidraw", error))
            {
                const auto usb = usbDeviceOf (entry.path() / "device");
                if (! usb.empty() && readText (usb / "serial") == g.serial && fs::exists ("/dev" / entry.path().filename()))
                    g.usbPath = usb.filename().string();
            }
            for (const auto& entry : fs::directory_iterator ("/sys/class/net", error))
            {
                const auto usb = usbDeviceOf (entry.path() / "device");
                if (! usb.empty() && usb.filename() == g.usbPath && ! g.usbPath.empty())
                    g.hostLink = entry.path().filename().string();
            }
            if (g.usbPath.empty() || g.hostLink.empty())
                return false;
        }
        return true;
    }

    std::string describe() const
    {
        std::string text;
        for (const auto& g : m_gadgets)
            text += g.serial + ": " + g.hidg + " " + g.unitLink + " | host " + g.usbPath + " " + g.hostLink + "\n";
        return text;
    }

    std::vector<std::string> m_udcs;
    std::vector<Gadget> m_gadgets;
};
} // namespace

TEST_F (KernelGadget, TwoControllersUpdatedSideBySideEachOverItsOwnLink)
{
    for (int i = 0; i < gadgetCount; ++i)
    {
        makeGadget (i);
        if (HasFatalFailure())
            return;
    }
    // Enumeration on the host side: hidraw (usbhid) and cdc_ether.
    ASSERT_TRUE (qvl::kerneltest::stageWait ([&] { return findHostSides(); }, 20000)) << describe();
    std::printf ("%s", describe().c_str());

    const qvl::test::TempDir work ("qvl-gadget");
    ASSERT_TRUE (work.made());
    const fs::path dir = work.path();

    // Each unit in a namespace of its own behind its link, all at the same
    // address; this side of every link has the same address too.
    std::vector<std::unique_ptr<qvl::test::ChildProcess>> units;
    for (size_t i = 0; i < m_gadgets.size(); ++i)
    {
        auto& g = m_gadgets[i];
        g.unitNamespace = "qvlunit" + std::to_string (i);
        ASSERT_TRUE (run ("ip netns add " + g.unitNamespace));
        ASSERT_TRUE (run ("ip link set " + g.unitLink + " netns " + g.unitNamespace));
        ASSERT_TRUE (run ("ip -n " + g.unitNamespace + " link set lo up && ip -n " + g.unitNamespace + " addr add 192.168.110.1/24 dev "
                          + g.unitLink + " && ip -n " + g.unitNamespace + " link set " + g.unitLink + " up"));
        ASSERT_TRUE (run ("ip addr add 192.168.110.2/24 dev " + g.hostLink + " && ip link set " + g.hostLink + " up"));
        const auto unitDir = dir / ("unit" + std::to_string (i));
        fs::create_directory (unitDir);
        units.push_back (std::make_unique<qvl::test::ChildProcess>());
        ASSERT_TRUE (units.back()->start (ipProgram(), { "netns", "exec", g.unitNamespace, (ownFolder() / "qvl-display-sim").string(),
                                                           "--save", (unitDir / "package").string(), "--log",
                                                           (unitDir / "log").string(), "--timeout", "200" }));
    }
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_TRUE (qvl::kerneltest::stageWait (
            [&] { return readText (dir / ("unit" + std::to_string (i)) / "log").find ("ready") != std::string::npos; }, 20000))
            << "unit " << i << ": " << readText (dir / ("unit" + std::to_string (i)) / "log");
    // The host side has carrier once the device side's interface is up; a
    // notice of it that the host missed (the interface went down as it moved
    // into its namespace, and up again at once) is sent again by taking the
    // interface down and up once more.
    for (const auto& g : m_gadgets)
    {
        const auto carrier = [&] { return readText ("/sys/class/net/" + g.hostLink + "/carrier") == "1"; };
        if (qvl::kerneltest::stageWait (carrier, 5000))
            continue;
        run ("ip -n " + g.unitNamespace + " link set " + g.unitLink + " down");
        qvl::kerneltest::stageWait ([&] {
            return commandOutput ("ip -n " + g.unitNamespace + " link show " + g.unitLink).find ("state DOWN") != std::string::npos;
        }, 2000);
        run ("ip -n " + g.unitNamespace + " link set " + g.unitLink + " up");
        EXPECT_TRUE (qvl::kerneltest::stageWait (carrier, 10000)) << g.hostLink << " has no carrier";
    }
    // Each link carries a whole connection to its unit (the first packets
    // through a link that has just come up can be lost, and a connection
    // that loses its first SYN waits seconds before it tries again): an
    // empty one to the request port, which the unit logs and ignores.
    for (const auto& g : m_gadgets)
        EXPECT_TRUE (qvl::kerneltest::stageWait ([&] { return connectsThrough (g.hostLink, 10002); }, 20000))
            << g.hostLink << " carries nothing:\n" << commandOutput ("ip -s link; ip neigh; for n in qvlunit0 qvlunit1; do ip -n $n -s link; ip -n $n neigh; done");

    // The controllers' device side.
    UhidController device;
    ASSERT_TRUE (device.running());
    for (size_t i = 0; i < m_gadgets.size(); ++i)
    {
        const auto name = "ctl" + std::to_string (i);
        ASSERT_TRUE (device.command ("serve " + name + " " + m_gadgets[i].hidg, "serving " + name));
        ASSERT_TRUE (device.command ("answer " + name + " on", "answering " + name + " on"));
    }

    // Each update from a folder of its own, with a display package of its
    // own: the package a unit holds at the end tells whose it is.
    auto recipe = qvl::kerneltest::stageControllerRecipe();
    recipe.versionDigits = "105";
    std::vector<fs::path> programs;
    std::vector<std::vector<uint8_t>> displayPackages;
    for (size_t i = 0; i < m_gadgets.size(); ++i)
    {
        const auto folder = dir / ("program" + std::to_string (i));
        fs::create_directory (folder);
        fs::copy_file (ownFolder() / "qvl-kernel-updater", folder / "qvl-kernel-updater");
        writeBytes (folder / qvl::config::controllerPackageName, qvl::package::buildControllerPackage (recipe));
        auto display = qvl::kerneltest::stageDisplayRecipe();
        display.image = qvl::package::generatedData (1000 + 100 * i, (uint32_t) (40 + i));
        displayPackages.push_back (qvl::package::buildDisplayPackage (display));
        writeBytes (folder / qvl::config::displayPackageName, displayPackages.back());
        programs.push_back (folder / "qvl-kernel-updater");
    }

    const auto started = juce::Time::getMillisecondCounter();
    std::vector<std::future<qvl::kerneltest::Outcome>> runs;
    for (size_t i = 0; i < m_gadgets.size(); ++i)
        runs.push_back (std::async (std::launch::async, [&, i] {
            return runProgram (programs[i], { "update", "--yes", "--json", "--device=" + m_gadgets[i].usbPath }, dir.string(),
                               qvl::kerneltest::usbStackTimeScale());
        }));
    // The device program says a line for every report: taken as they come,
    // so that its output never fills up and holds the controllers back.
    const auto ended = [&] {
        return std::all_of (runs.begin(), runs.end(),
                            [] (auto& r) { return r.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; });
    };
    while (! ended())
    {
        device.clearLines();
        ::poll (nullptr, 0, 50);
    }
    std::vector<qvl::kerneltest::Outcome> outcomes;
    for (auto& r : runs)
        outcomes.push_back (r.get());
    std::printf ("two updates side by side: %u ms\n", juce::Time::getMillisecondCounter() - started);
    std::fflush (stdout);

    for (size_t i = 0; i < m_gadgets.size(); ++i)
    {
        const auto& g = m_gadgets[i];
        SCOPED_TRACE (g.serial + " at " + g.usbPath + " over " + g.hostLink);
        const auto& run = outcomes[i];
        EXPECT_EQ (run.exitCode, 0) << run.out << run.err;
        const auto lines = jsonLines (run.out);
        ASSERT_GE (lines.size(), 3u) << run.out << run.err;
        juce::var finalState;
        for (const auto& line : lines)
        {
            if (line["event"] == "state")
                finalState = line;
            EXPECT_EQ (line["controller_id"].toString().toStdString(), g.usbPath) << juce::JSON::toString (line, true);
        }
        // The display unit took its package and reported its progress.
        EXPECT_EQ (finalState["state"].toString(), "complete") << run.out << run.err;
        EXPECT_EQ ((int) finalState["error"], 0) << run.out << run.err;
        EXPECT_EQ (lines.back()["controller_state"].toString(), "updated") << run.out;
        // Each controller's sections whole, each package at its own unit.
        qvl::kerneltest::expectSectionsOneAndThreeTaken (device, recipe, "ctl" + std::to_string (i));
        const auto unitDir = dir / ("unit" + std::to_string (i));
        EXPECT_TRUE (readBytes (unitDir / "package") == displayPackages[i])
            << "unit " << i << ": " << readText (unitDir / "log") << "\nthe update's standard error:\n" << run.err;
    }
    for (auto& unit : units)
        unit->stop (2000);
}
