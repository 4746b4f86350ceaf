// The Linux HID backend on fixtures: a sysfs tree made by the test, report
// fds that are socket pairs, pipes and pseudo-terminals in place of hidraw.
// The removal and input cases shared with the simulated bus are in
// HidLinkSuite.cpp, run here over the fixture tree.

#include "HidLinkSuite.h"
#include "HidTestSupport.h"
#include "support/Cases.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

#include "Base/BuildConfig.h"
#include "Base/Diagnostics.h"
#include "Linux/HidUtil/HidUtil.h"
#include "Linux/HidUtil/LinuxHidServices.h"
#include "Linux/HidUtil/ReportChannel.h"
#include "Linux/HidUtil/SysfsIdentity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;
using qvl::hid::LinuxHidServices;
using qvl::hid::ReportChannel;
using namespace qvl::test;

namespace
{
constexpr uint16_t vendor = qvl::config::controllerVendorId;
constexpr unsigned busUsb = 0x0003;

void writeFile (const fs::path& path, const std::string& text)
{
    fs::create_directories (path.parent_path());
    std::ofstream (path) << text;
}

std::string hex4 (unsigned value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%04x", value);
    return text;
}

std::string hex8 (unsigned value)
{
    char text[12];
    std::snprintf (text, sizeof (text), "%08X", value);
    return text;
}

// A sysfs tree as the kernel lays it out for hidraw devices.
class SysfsFixture
{
public:
    explicit SysfsFixture (const fs::path& root) : m_root (root) {}

    // A USB HID device: usb_device / interface / hid / hidraw/hidrawN; its
    // USB device is 1-(n+1), or below the given parent (a hub's folder).
    std::string addUsbDevice (int n, unsigned vid, unsigned pid, unsigned bcd, const std::string& serial = {},
                              const fs::path& hub = {})
    {
        const auto name = hub.empty() ? "1-" + std::to_string (n + 1) : hub.filename().string() + "." + std::to_string (n + 1);
        const auto usb = (hub.empty() ? m_root / "devices/pci0000:00/0000:00:14.0/usb1" : hub) / name;
        if (! serial.empty())
            writeFile (usb / "serial", serial);
        writeFile (usb / "uevent", "MAJOR=189\nMINOR=" + std::to_string (n) + "\nDEVTYPE=usb_device\nPRODUCT="
                                       + hex4 (vid) + "/" + hex4 (pid) + "/" + hex4 (bcd) + "\n");
        writeFile (usb / "idVendor", hex4 (vid) + "\n");
        writeFile (usb / "idProduct", hex4 (pid) + "\n");
        writeFile (usb / "bcdDevice", hex4 (bcd) + "\n");
        const auto interface = usb / (name + ":1.0");
        writeFile (interface / "uevent", "DEVTYPE=usb_interface\nINTERFACE=3/0/0\n");
        return addHid (interface, n, vid, pid);
    }

    // The USB device folder above a hidraw node made by addUsbDevice.
    static fs::path usbDeviceOf (const std::string& hidraw)
    {
        return fs::path (hidraw).parent_path().parent_path().parent_path().parent_path();
    }

    // A network interface of the USB device at usb (an ECM function on its
    // second interface), or of a PCI card when usb is empty.
    void addNetInterface (const fs::path& usb, const std::string& name)
    {
        const auto parent = usb.empty() ? m_root / "devices/pci0000:00/0000:00:1f.6" : usb / (usb.filename().string() + ":1.1");
        if (! usb.empty())
            writeFile (parent / "uevent", "DEVTYPE=usb_interface\nINTERFACE=2/6/0\n");
        const auto node = parent / "net" / name;
        writeFile (node / "uevent", "INTERFACE=" + name + "\nIFINDEX=7\n");
        const auto classDir = m_root / "class/net";
        fs::create_directories (classDir);
        fs::create_directory_symlink (fs::relative (node, classDir), classDir / name);
    }

    // A HID device with no USB device above it, made through uhid with the
    // given bus type (USB unless told).
    std::string addVirtualDevice (int n, unsigned vid, unsigned pid, unsigned bus = busUsb)
    {
        return addHid (m_root / "devices/virtual/misc/uhid", n, vid, pid, bus);
    }

    // A Bluetooth HID device: its host adapter is itself a USB device, so a
    // USB device with a bcdDevice lies above it all the same.
    std::string addBluetoothDevice (int n, unsigned vid, unsigned pid)
    {
        const auto adapter = m_root / "devices/pci0000:00/0000:00:14.0/usb1" / ("1-0." + std::to_string (n));
        writeFile (adapter / "uevent", "DEVTYPE=usb_device\nPRODUCT=8087/0a2b/1\n");
        writeFile (adapter / "idVendor", "8087\n");
        writeFile (adapter / "idProduct", "0a2b\n");
        writeFile (adapter / "bcdDevice", "0001\n");
        const auto link = adapter / ("1-0." + std::to_string (n) + ":1.0") / "bluetooth/hci0/hci0:256";
        writeFile (link / "uevent", "DEVTYPE=link\n");
        return addHid (link, n, vid, pid, 0x0005);
    }

    std::string addHidrawWithoutHidParent (int n)
    {
        const auto node = m_root / "devices/virtual/other" / ("hidraw" + std::to_string (n));
        writeFile (node / "uevent", "DEVNAME=hidraw" + std::to_string (n) + "\n");
        return link (node, n);
    }

    void removeLink (int n) { fs::remove (m_root / "class/hidraw" / ("hidraw" + std::to_string (n))); }

private:
    std::string addHid (const fs::path& parent, int n, unsigned vid, unsigned pid, unsigned bus = busUsb)
    {
        const auto hid = parent / (hex4 (bus) + ":" + hex4 (vid) + ":" + hex4 (pid) + "." + hex4 (static_cast<unsigned> (n + 1)));
        // bcdHID sits in the hid uevent too, under another name: never the version.
        writeFile (hid / "uevent", "DRIVER=hid-generic\nHID_ID=" + hex4 (bus) + ":" + hex8 (vid) + ":" + hex8 (pid)
                                       + "\nHID_NAME=Test Device\nHID_PHYS=usb-0000:00:14.0-1/input0\n");
        const auto node = hid / "hidraw" / ("hidraw" + std::to_string (n));
        writeFile (node / "uevent", "MAJOR=240\nMINOR=" + std::to_string (n) + "\nDEVNAME=hidraw" + std::to_string (n) + "\n");
        return link (node, n);
    }

    std::string link (const fs::path& node, int n)
    {
        const auto classDir = m_root / "class/hidraw";
        fs::create_directories (classDir);
        fs::create_directory_symlink (fs::relative (node, classDir), classDir / ("hidraw" + std::to_string (n)));
        return fs::canonical (node).string();
    }

    fs::path m_root;
};

// Two connected fds in place of a hidraw node: the host's end, which the
// code under test is given, and the device's end, which the test keeps.
struct FdPair
{
    int host = -1, device = -1;

    FdPair() = default;
    FdPair (const FdPair&) = delete;
    FdPair& operator= (const FdPair&) = delete;
    virtual ~FdPair()
    {
        if (host >= 0) ::close (host);
        if (device >= 0) ::close (device);
    }
    // Hands the host's end over to its new owner.
    int takeHost() { return std::exchange (host, -1); }
    // The unplug, as the host's end sees it.
    void closeDevice()
    {
        ::close (device);
        device = -1;
    }
};

// Closing the device end of a socket pair gives POLLHUP and end of file.
struct SocketPair : FdPair
{
    SocketPair()
    {
        int fds[2];
        if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0)
        {
            host = fds[0];
            device = fds[1];
        }
    }
};

// A pseudo-terminal, its master the host's end: once the other side is
// closed, reads fail with EIO and poll reports POLLHUP, as hidraw does after
// an unplug.
struct Pty : FdPair
{
    Pty()
    {
        host = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (host >= 0 && ::grantpt (host) == 0 && ::unlockpt (host) == 0)
            device = ::open (::ptsname (host), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
};

// Collects diagnostics for the length of a test.
struct DiagnosticCapture
{
    std::vector<std::string> messages;
    DiagnosticCapture()
    {
        qvl::setDiagnosticSink ([this] (const std::string& m) { messages.push_back (m); });
    }
    ~DiagnosticCapture() { qvl::setDiagnosticSink ({}); }
    bool contains (const std::string& text) const
    {
        for (const auto& m : messages)
            if (m.find (text) != std::string::npos)
                return true;
        return false;
    }
};
} // namespace

// --- Identity from sysfs -------------------------------------------------

TEST (SysfsIdentityTest, ReadsVendorProductAndBcdDeviceFromTheTree)
{
    TempDir dir;
    SysfsFixture sysfs (dir.path());
    const auto usb = sysfs.addUsbDevice (0, vendor, 20, 0x0110);
    const auto usbOther = sysfs.addUsbDevice (1, 0x046d, 0xc52b, 0x1203);
    const auto virtualDevice = sysfs.addVirtualDevice (2, vendor, 20);
    const auto bare = sysfs.addHidrawWithoutHidParent (3);
    const auto bluetooth = sysfs.addBluetoothDevice (4, vendor, 20);
    const auto virtualBus = sysfs.addVirtualDevice (5, vendor, 20, 0x0006);
    const auto i2c = sysfs.addVirtualDevice (6, vendor, 20, 0x0018);

    struct Case
    {
        std::string path;
        bool found;
        int vendorId, productId, version;
    };
    const Case cases[] = {
        { usb, true, vendor, 20, 0x0110 },
        { usbOther, true, 0x046d, 0xc52b, 0x1203 },
        { (dir.path() / "class/hidraw/hidraw0").string(), true, vendor, 20, 0x0110 }, // through the class link
        { virtualDevice, true, vendor, 20, 0 },                                      // no USB device above
        { bare, false, 0, 0, 0 },
        // The controller's IDs on any other bus are not the controller.
        { bluetooth, false, 0, 0, 0 },
        { virtualBus, false, 0, 0, 0 },
        { i2c, false, 0, 0, 0 },
        { (dir.path() / "class/hidraw/hidraw9").string(), false, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto identity = qvl::hid::readHidrawIdentity (c.path, dir.path().string());
        ASSERT_EQ (identity.has_value(), c.found);
        if (! identity)
            continue;
        EXPECT_EQ (identity->vendorId, c.vendorId);
        EXPECT_EQ (identity->productId, c.productId);
        EXPECT_EQ (identity->versionNumber, c.version);
    }
}

TEST (SysfsIdentityTest, ReadsTheUsbPathSerialAndDisplayLinkOfEachController)
{
    TempDir dir;
    SysfsFixture sysfs (dir.path());
    const auto root = dir.path().string();
    const auto first = sysfs.addUsbDevice (0, vendor, 20, 0x0102, "QK-0042\n");
    const auto second = sysfs.addUsbDevice (1, vendor, 20, 0x0102);                // no serial, no link
    const auto garbled = sysfs.addUsbDevice (2, vendor, 20, 0x0102, "QK\x1b[2J\n"); // not printable
    sysfs.addNetInterface (SysfsFixture::usbDeviceOf (first), "usb-a");
    sysfs.addNetInterface ({}, "eth0");                                            // on PCI, of nobody
    // A hub with a HID node of its own, and a controller behind it: the
    // hub's node is not given the link of the device behind it.
    const auto hub = sysfs.addUsbDevice (3, vendor, 20, 0x0102, "HUB");
    const auto behind = sysfs.addUsbDevice (4, vendor, 20, 0x0102, "QK-7", SysfsFixture::usbDeviceOf (hub));
    sysfs.addNetInterface (SysfsFixture::usbDeviceOf (behind), "usb-b");
    const auto virtualDevice = sysfs.addVirtualDevice (5, vendor, 20);

    struct Case
    {
        std::string path;
        const char* usbPath;
        const char* serial;
        const char* net;
    };
    const Case cases[] = {
        { first, "1-1", "QK-0042", "usb-a" },
        { second, "1-2", "", "" },
        { garbled, "1-3", "", "" },
        { hub, "1-4", "HUB", "" },
        { behind, "1-4.5", "QK-7", "usb-b" },
        { virtualDevice, "", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto identity = qvl::hid::readHidrawIdentity (c.path, root);
        ASSERT_TRUE (identity);
        EXPECT_EQ (identity->usbPath, c.usbPath);
        EXPECT_EQ (identity->serial, c.serial);
        EXPECT_EQ (qvl::hid::findNetInterface (identity->usbSyspath, root), c.net);
    }
    EXPECT_EQ (qvl::hid::printableAttribute ("  A B \n"), "A B");
    EXPECT_EQ (qvl::hid::printableAttribute ("caf\xc3\xa9"), "");
}

TEST (SysfsIdentityTest, ParsesUeventAndAttributeText)
{
    const auto values = qvl::hid::parseUevent ("DRIVER=hid-generic\nHID_ID=0003:00001209:00000014\nBROKEN\n=x\nHID_NAME=A B\n");
    EXPECT_EQ (values.size(), 3u);
    EXPECT_EQ (values.at ("HID_NAME"), "A B");

    const auto ids = qvl::hid::parseHidId (values.at ("HID_ID"));
    ASSERT_TRUE (ids);
    EXPECT_EQ (ids->first, 0x1209);
    EXPECT_EQ (ids->second, 0x14);
    EXPECT_FALSE (qvl::hid::parseHidId ("0003:00001209"));
    EXPECT_FALSE (qvl::hid::parseHidId ("0003:zz:0014"));
    EXPECT_EQ (qvl::hid::parseHidBus (values.at ("HID_ID")), 0x0003);
    EXPECT_EQ (qvl::hid::parseHidBus ("0005:0000046D:0000B012"), 0x0005);
    EXPECT_FALSE (qvl::hid::parseHidBus ("0003:00001209"));
    EXPECT_FALSE (qvl::hid::parseHidBus ("10003:00001209:00000014"));
    EXPECT_FALSE (qvl::hid::parseHidBus (":00001209:00000014"));

    EXPECT_EQ (qvl::hid::parseHexAttribute ("0110\n"), 0x0110);
    EXPECT_EQ (qvl::hid::parseHexAttribute ("1a2B"), 0x1a2b);
    EXPECT_FALSE (qvl::hid::parseHexAttribute (""));
    EXPECT_FALSE (qvl::hid::parseHexAttribute ("12345"));
    EXPECT_FALSE (qvl::hid::parseHexAttribute ("01x0"));
}

// --- The shared report fd ------------------------------------------------

TEST (ReportChannelTest, AReportIsOneWriteOfReportIdZeroAndTheBytes)
{
    std::vector<uint8_t> report (1024);
    for (size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<uint8_t> (i * 7 + 1);

    // A datagram socket keeps the write's boundary; a pipe shows the plain
    // write() path that hidraw takes.
    for (bool socket : { true, false })
    {
        SCOPED_TRACE (socket ? "socket" : "pipe");
        int fds[2];
        ASSERT_EQ (socket ? ::socketpair (AF_UNIX, SOCK_SEQPACKET, 0, fds) : ::pipe (fds), 0);
        const int hostFd = socket ? fds[0] : fds[1];
        const int peerFd = socket ? fds[1] : fds[0];

        auto channel = ReportChannel::create (hostFd, {});
        EXPECT_TRUE (channel->write (report.data(), report.size()));

        std::vector<uint8_t> frame (2048);
        const auto got = ::read (peerFd, frame.data(), frame.size());
        ASSERT_EQ (got, 1025);
        EXPECT_EQ (frame[0], 0);
        EXPECT_TRUE (std::equal (report.begin(), report.end(), frame.begin() + 1));

        EXPECT_FALSE (channel->write (report.data(), 0));
        EXPECT_FALSE (channel->write (nullptr, 1024));
        std::vector<uint8_t> huge (ReportChannel::maxOutputReport + 1);
        EXPECT_FALSE (channel->write (huge.data(), huge.size()));

        channel->close();
        EXPECT_FALSE (channel->isOpen());
        EXPECT_FALSE (channel->write (report.data(), report.size()));
        ::close (peerFd);
    }
}

TEST (ReportChannelTest, AWriteToAGoneDeviceFails)
{
    SocketPair pair;
    auto channel = ReportChannel::create (pair.takeHost(), {});
    pair.closeDevice();
    std::vector<uint8_t> report (1024, 1);
    EXPECT_FALSE (channel->write (report.data(), report.size()));
}

TEST (ReportChannelTest, DrainsQueuedReportsThenReportsRemovalOnce)
{
    SocketPair pair;
    std::vector<std::vector<uint8_t>> reports;
    int removals = 0;
    ReportChannel::Events events;
    events.report = [&] (const uint8_t* r, size_t n) { reports.emplace_back (r, r + n); };
    events.removed = [&] { ++removals; };
    auto channel = ReportChannel::create (pair.takeHost(), events);
    channel->schedule();

    for (uint8_t i = 1; i <= 3; ++i)
    {
        std::vector<uint8_t> r (64, i);
        ASSERT_EQ (::send (pair.device, r.data(), r.size(), 0), 64);
    }
    // Unplugged with reports still queued: they come first, then the removal.
    pair.closeDevice();
    ASSERT_TRUE (pumpUntil ([&] { return removals > 0; }));
    pumpFor (100);
    ASSERT_EQ (reports.size(), 3u);
    EXPECT_EQ (reports[2][0], 3);
    EXPECT_EQ (removals, 1);
    EXPECT_FALSE (channel->isOpen());
}

TEST (ReportChannelTest, EioIsRemoval)
{
    Pty pty;
    ASSERT_GE (pty.device, 0);
    int removals = 0;
    ReportChannel::Events events;
    events.removed = [&] { ++removals; };
    auto channel = ReportChannel::create (pty.takeHost(), events);
    channel->schedule();

    pty.closeDevice();
    ASSERT_TRUE (pumpUntil ([&] { return removals > 0; }));
    pumpFor (100);
    EXPECT_EQ (removals, 1);
    EXPECT_FALSE (channel->isOpen());
}

// --- The Linux services under HidUtil, on a fixture tree -----------------

namespace
{
// The services on a sysfs tree of the test's own, opening its fds: a fresh
// socket pair or pseudo-terminal per open, whose device end the test keeps.
// The controller goes in the way it was made for.
class LinuxBackend : public HidBackend
{
public:
    enum class Unplug
    {
        hangUpThenUevent, // the socket hangs up (POLLHUP, end of file), then the uevent
        ueventThenHangUp,
        eioThenUevent, // the pseudo-terminal fails reads with EIO, then the uevent
        ueventThenEio,
    };

    explicit LinuxBackend (Unplug way = Unplug::hangUpThenUevent)
        : usePty (way == Unplug::eioThenUevent || way == Unplug::ueventThenEio), m_way (way)
    {
        sysfs = std::make_unique<SysfsFixture> (dir.path());
        previous = HidUtil::setServicesFactory ([this] {
            LinuxHidServices::Options options;
            options.sysfsRoot = dir.path().string();
            options.devRoot = (dir.path() / "dev").string();
            options.useUdev = false;
            options.rescanIntervalMs = 0;
            options.openNode = [this] (const std::string& node) { return openNode (node); };
            auto created = std::make_unique<LinuxHidServices> (options);
            services = created.get();
            return created;
        });
    }

    ~LinuxBackend() override { HidUtil::setServicesFactory (previous); }

    // Hands out the host end of a new socket pair or pseudo-terminal.
    int openNode (const std::string& node)
    {
        opened.push_back (node);
        if (failures > 0)
        {
            --failures;
            errno = failureErrno;
            return -1;
        }
        ends.push_back (usePty ? std::unique_ptr<FdPair> (std::make_unique<Pty>())
                               : std::unique_ptr<FdPair> (std::make_unique<SocketPair>()));
        return ends.back()->takeHost();
    }

    // The device end of the node opened last; -1 when none was.
    int lastDeviceEnd() const { return ends.empty() ? -1 : ends.back()->device; }

    void plugController (uint16_t version) override
    {
        m_index = m_plugged++;
        m_syspath = sysfs->addUsbDevice (m_index, vendor, 20, version);
        if (m_started)
            services->handleUevent ("add", m_syspath,
                                    (dir.path() / "dev" / ("hidraw" + std::to_string (m_index))).string());
    }

    ::testing::AssertionResult start() override
    {
        m_started = true;
        return ::testing::AssertionSuccess();
    }

    void sendInput (const std::vector<uint8_t>& report) override
    {
        [[maybe_unused]] auto sent = ::write (lastDeviceEnd(), report.data(), report.size());
    }

    bool unplug() override
    {
        if (m_way == Unplug::hangUpThenUevent || m_way == Unplug::eioThenUevent)
            hangUp();
        else
            removeUevent();
        return true;
    }

    void unplugAgain() override
    {
        if (m_way == Unplug::hangUpThenUevent || m_way == Unplug::eioThenUevent)
            removeUevent();
        else
            hangUp();
    }

    // What the device ends still open have been sent, read off them.
    size_t outputReports() override
    {
        for (const auto& end : ends)
        {
            std::vector<uint8_t> frame (2048);
            for (int i = 0; i < 1000 && end->device >= 0; ++i)
            {
                pollfd pfd { end->device, POLLIN, 0 };
                if (::poll (&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0
                    || ::read (end->device, frame.data(), frame.size()) <= 0)
                    break;
                ++m_outputReports;
            }
        }
        return m_outputReports;
    }

    TempDir dir;
    std::unique_ptr<SysfsFixture> sysfs;
    HidUtil::ServicesFactory previous;
    LinuxHidServices* services = nullptr;
    // The two ends of every node opened, in order.
    std::vector<std::unique_ptr<FdPair>> ends;
    bool usePty = false;
    int failures = 0;
    int failureErrno = EACCES;
    std::vector<std::string> opened;

private:
    void hangUp()
    {
        if (! ends.empty())
            ends.back()->closeDevice();
    }
    void removeUevent() { services->handleUevent ("remove", m_syspath, {}); }

    Unplug m_way;
    bool m_started = false;
    int m_plugged = 0;
    int m_index = -1; // of the controller plugged in last
    std::string m_syspath;
    size_t m_outputReports = 0;
};

class LinuxTreeTest : public ::testing::Test, public LinuxBackend
{};

using LinuxFixtureTest = WithLink<LinuxTreeTest>;
} // namespace

TEST_F (LinuxFixtureTest, ControllerInTheTreeIsHeldWithItsBcdVersion)
{
    sysfs->addUsbDevice (0, vendor, 21, 0x0100); // the vendor's other product
    sysfs->addUsbDevice (1, vendor, 20, 0x1050);
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_EQ (ctrl.getVersion(), 1050);
    EXPECT_EQ (ctrl.getLength(), 0);
    ASSERT_EQ (opened.size(), 1u); // the other product was never opened
    EXPECT_EQ (opened[0], (dir.path() / "dev/hidraw1").string());

    // An output report goes out framed on the device node.
    std::vector<unsigned char> report (1024, 0xF2);
    EXPECT_TRUE (ctrl.setData (report.data(), 1024));
    std::vector<uint8_t> frame (2048);
    ASSERT_EQ (::recv (lastDeviceEnd(), frame.data(), frame.size(), MSG_DONTWAIT), 1025);
    EXPECT_EQ (frame[0], 0);
    EXPECT_EQ (frame[1], 0xF2);
    pumpFor (100);
    EXPECT_EQ (handler.matchings, 0);
}

TEST_F (LinuxFixtureTest, TheHeldControllerNamesItsPlaceSerialAndDisplayLink)
{
    const auto node = sysfs->addUsbDevice (0, vendor, 20, 0x0102, "QK-0042\n");
    ASSERT_TRUE (openLink());
    auto held = ctrl.heldIdentity();
    EXPECT_EQ (held.node, (dir.path() / "dev/hidraw0").string());
    EXPECT_EQ (held.usbPath, "1-1");
    EXPECT_EQ (held.serial, "QK-0042");
    EXPECT_EQ (held.version, 102);
    EXPECT_TRUE (held.access);
    EXPECT_EQ (held.netInterface, ""); // the link is not up yet

    // The network interface comes after the HID node: asked again, it is there.
    sysfs->addNetInterface (SysfsFixture::usbDeviceOf (node), "usb-a");
    EXPECT_EQ (ctrl.heldIdentity().netInterface, "usb-a");

    ctrl.finalize();
    EXPECT_EQ (ctrl.heldIdentity().node, "");
}

TEST_F (LinuxFixtureTest, ControllerIdsOnAnotherBusAreNeverOpened)
{
    sysfs->addBluetoothDevice (0, vendor, 20);       // listed first
    sysfs->addVirtualDevice (1, vendor, 20, 0x0006);
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_TRUE (opened.empty());
    ctrl.finalize();

    sysfs->addUsbDevice (2, vendor, 20, 0x0100);
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    ASSERT_EQ (opened.size(), 1u);
    EXPECT_EQ (opened[0], (dir.path() / "dev/hidraw2").string());
}

TEST_F (LinuxFixtureTest, AccessRefusedRightAfterAnAttachIsTriedAgain)
{
    ASSERT_TRUE (openLink());

    failures = 2; // the permissions arrive a little after the kernel's event
    const auto syspath = sysfs->addUsbDevice (0, vendor, 20, 0x0100);
    services->handleUevent ("add", syspath, (dir.path() / "dev/hidraw0").string());
    EXPECT_EQ (handler.matchings, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_EQ (opened.size(), 3u);
}

// A controller whose node cannot be opened is not taken, and the log says
// why. Only a refusal means "no access" (the screen that tells of the udev
// rule); a node that is missing or busy is a controller not found.
struct OpenFailureCase
{
    const char* name;
    int error;
    bool accessDenied;
    const char* cause;   // in the diagnostic line
};

using LinuxOpenFailureTest = WithCases<LinuxFixtureTest, OpenFailureCase>;

TEST_P (LinuxOpenFailureTest, ControllerThatCannotBeOpenedIsNotTaken)
{
    const auto& c = GetParam();
    DiagnosticCapture diagnostics;
    failures = 1000;
    failureErrno = c.error;
    sysfs->addUsbDevice (0, vendor, 20, 0x0100);
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.isAccessDenied(), c.accessDenied);
    EXPECT_TRUE (diagnostics.contains ("cannot be opened")) << (diagnostics.messages.empty() ? "" : diagnostics.messages[0]);
    EXPECT_TRUE (diagnostics.contains ("hidraw0"));
    EXPECT_TRUE (diagnostics.contains (c.cause));
}

INSTANTIATE_TEST_SUITE_P (
    Errors, LinuxOpenFailureTest,
    ::testing::Values (OpenFailureCase { "permissionDenied", EACCES, true, "Permission denied" },
                       OpenFailureCase { "notPermitted", EPERM, true, "Operation not permitted" },
                       OpenFailureCase { "nodeMissing", ENOENT, false, "No such file or directory" },
                       OpenFailureCase { "nodeBusy", EBUSY, false, "Device or resource busy" },
                       OpenFailureCase { "deviceGone", ENODEV, false, "No such device" }),
    caseName);

TEST_F (LinuxFixtureTest, HotplugThroughUeventsAndRescans)
{
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    const auto syspath = sysfs->addUsbDevice (0, vendor, 20, 0x0110);
    const auto node = (dir.path() / "dev/hidraw0").string();
    services->handleUevent ("add", syspath, node);
    services->handleUevent ("add", syspath, node); // the same event twice
    services->rescan();                            // and seen again by a scan
    EXPECT_EQ (handler.matchings, 1);
    EXPECT_EQ (ctrl.getVersion(), 110);

    // Gone from the tree: the re-scan notices.
    sysfs->removeLink (0);
    services->rescan();
    EXPECT_EQ (handler.removals, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
}

// --- The shared removal and input cases, over the fixture tree -----------

namespace
{
BackendCase linuxTree (const char* name, LinuxBackend::Unplug way, bool removedAtOnce, bool reportsFirst)
{
    return { name, [way] { return std::make_unique<LinuxBackend> (way); }, removedAtOnce, reportsFirst };
}

// A pseudo-terminal keeps no report boundaries, and what it still holds when
// it hangs up is not promised to come first: its ways only show the EIO.
const std::vector<BackendCase> linuxWays {
    linuxTree ("hangUpThenUevent", LinuxBackend::Unplug::hangUpThenUevent, false, true),
    linuxTree ("ueventThenHangUp", LinuxBackend::Unplug::ueventThenHangUp, true, true),
    linuxTree ("eioThenUevent", LinuxBackend::Unplug::eioThenUevent, false, false),
    linuxTree ("ueventThenEio", LinuxBackend::Unplug::ueventThenEio, true, false),
};
} // namespace

INSTANTIATE_TEST_SUITE_P (Linux, HidLinkTest, ::testing::Values (linuxWays[0]), caseName);
INSTANTIATE_TEST_SUITE_P (Linux, HidLinkRemovalTest, ::testing::ValuesIn (linuxWays), caseName);
INSTANTIATE_TEST_SUITE_P (Linux, HidLinkUnplugTest, ::testing::ValuesIn (withReportsFirst (linuxWays)), caseName);
INSTANTIATE_TEST_SUITE_P (Linux, HidLinkInputTest,
                          ::testing::Combine (::testing::Values (linuxWays[0]), ::testing::ValuesIn (inputCases)),
                          inputCaseName);

// The backend the program links, on this machine's own udev and sysfs:
// whatever devices are here, it starts, looks and stops cleanly.
TEST (LinuxServicesTest, DefaultServicesStartAndStopOnThisMachine)
{
    CountingHandler handler;
    HidCtrl ctrl;
    ASSERT_TRUE (ctrl.initialize (&handler, 1));
    pumpFor (100);
    ctrl.finalize();
}
