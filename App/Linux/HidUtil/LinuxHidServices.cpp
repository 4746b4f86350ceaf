/*
 * Finds hidraw device nodes, through libudev or by reading class/hidraw, and passes their arrival,
 * change and removal to the base class, keyed by syspath. Enumerations, monitor events and timer
 * ticks meet in addNode and in the remove branch of handleUevent, so a node found by two of them
 * is entered once. The node and arrival-time maps share that key, and openReportFd reads both to
 * open a node and to decide whether a refusal is worth another try. The monitor must be listening
 * before the first enumeration, and the loop callbacks must be unregistered before their
 * descriptors close.
 */
#include "Linux/HidUtil/LinuxHidServices.h"

#include "Base/Diagnostics.h"
#include "Linux/HidUtil/SysfsIdentity.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <libudev.h>
#include <set>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace qvl::hid
{
namespace fs = std::filesystem;

std::unique_ptr<HidServices> createHidServices()
{
    return std::make_unique<LinuxHidServices>();
}

namespace
{
int openDeviceNode (const std::string& node)
{
    // Read and write, because input and output reports go through the one descriptor.
    // Close-on-exec keeps a child process from inheriting it and holding the node open after it is
    // closed here.
    return ::open (node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

std::string canonicalOrSame (const std::string& path)
{
    // The error-code overload does not throw when the path has vanished meanwhile; the caller then
    // gets its own path back unchanged.
    std::error_code error;
    auto canonical = fs::canonical (path, error);
    return error ? path : canonical.string();
}
} // namespace

void LinuxHidServices::UdevRelease::operator() (udev* context) const
{
    udev_unref (context);
}

void LinuxHidServices::UdevRelease::operator() (udev_enumerate* enumeration) const
{
    udev_enumerate_unref (enumeration);
}

void LinuxHidServices::UdevRelease::operator() (udev_device* device) const
{
    udev_device_unref (device);
}

void LinuxHidServices::UdevRelease::operator() (udev_monitor* monitor) const
{
    udev_monitor_unref (monitor);
}

LinuxHidServices::LinuxHidServices() : LinuxHidServices (Options {})
{
}

LinuxHidServices::LinuxHidServices (Options options)
    : m_options (std::move (options))
{
    // Filled in once here, so that openReportFd can call it without a check.
    if (! m_options.openNode)
        m_options.openNode = openDeviceNode;

    if (m_options.useUdev)
    {
        // A null context is not fatal: enumerate and netInterfaceOf test for it and read the tree
        // instead.
        m_udev.reset (udev_new());
        if (m_udev == nullptr)
            diagnostic ("libudev is not available; HID devices are found by scanning %s", m_options.sysfsRoot.c_str());
        else
            startMonitor(); // before the first enumeration, so no attach falls between them
    }

    // A monitor on the kernel source does not count as udevd's events, so the timer then runs
    // beside it.
    const bool udevdEvents = m_monitor != nullptr && ::access ("/run/udev/control", F_OK) == 0;
    // Without udevd's events the tree is scanned again now and then.
    if (m_options.rescanIntervalMs > 0 && ! udevdEvents)
    {
        // Non-blocking, so that the read in handleTimer returns even if no expiration is pending.
        m_timerFd.reset (::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (m_timerFd)
        {
            itimerspec interval {};
            // The interval is split because tv_nsec must stay below one second: 2500 ms becomes 2
            // s and 500000000 ns.
            interval.it_interval.tv_sec = m_options.rescanIntervalMs / 1000;
            interval.it_interval.tv_nsec = (m_options.rescanIntervalMs % 1000) * 1000000L;
            // The first expiry comes one full interval from now. A zero here would leave the timer
            // disarmed, which the check for an interval above 0 rules out.
            interval.it_value = interval.it_interval;
            ::timerfd_settime (m_timerFd.get(), 0, &interval, nullptr);
            // The callback captures this, so the destructor has to unregister it.
            juce::LinuxEventLoop::registerFdCallback (m_timerFd.get(), guarded ([this] { handleTimer(); }));
        }
    }
}

LinuxHidServices::~LinuxHidServices()
{
    // Unregister first, close second: the event loop must not be left polling a closed or reused
    // descriptor.
    if (m_timerFd)
    {
        juce::LinuxEventLoop::unregisterFdCallback (m_timerFd.get());
        m_timerFd.reset();
    }
    if (m_monitor != nullptr)
    {
        juce::LinuxEventLoop::unregisterFdCallback (m_monitorFd);
        m_monitor.reset();
    }
    m_udev.reset();
    // In this body virtual calls still reach this class's overrides and the maps still exist; in
    // the base destructor neither would hold.
    removeAllDevices();
}

void LinuxHidServices::startMonitor()
{
    // The "udev" source carries events only when udevd runs; otherwise the
    // kernel's own events are all there is.
    const bool udevdRuns = ::access ("/run/udev/control", F_OK) == 0;
    m_monitor.reset (udev_monitor_new_from_netlink (m_udev.get(), udevdRuns ? "udev" : "kernel"));
    if (m_monitor == nullptr)
    {
        diagnostic ("cannot monitor HID hotplug: %s", std::strerror (errno));
        return;
    }

    // The filter has to be in place before receiving is enabled, which is when libudev attaches it
    // to the socket.
    udev_monitor_filter_add_match_subsystem_devtype (m_monitor.get(), "hidraw", nullptr);
    // 1 MiB, so that a burst of events is less likely to overflow the socket and cost a full
    // rescan.
    udev_monitor_set_receive_buffer_size (m_monitor.get(), 1 << 20);
    if (udev_monitor_enable_receiving (m_monitor.get()) < 0)
    {
        diagnostic ("cannot monitor HID hotplug: %s", std::strerror (errno));
        // Null means no monitor to the rest of the class: the constructor goes on to the periodic
        // scan and the destructor has no callback to unregister.
        m_monitor.reset();
        return;
    }

    m_monitorFd = udev_monitor_get_fd (m_monitor.get());
    juce::LinuxEventLoop::registerFdCallback (m_monitorFd, guarded ([this] { handleMonitorReadable(); }));
}

std::vector<LinuxHidServices::Node> LinuxHidServices::enumerate() const
{
    std::vector<Node> nodes;

    // libudev looks only at the real /sys, so any other root has to be read directly. A failed
    // udev_enumerate_new also falls through to that reading.
    if (m_udev != nullptr && m_options.sysfsRoot == "/sys")
    {
        const UdevPtr<udev_enumerate> enumeration (udev_enumerate_new (m_udev.get()));
        if (enumeration != nullptr)
        {
            udev_enumerate_add_match_subsystem (enumeration.get(), "hidraw");
            udev_enumerate_scan_devices (enumeration.get());
            for (auto* entry = udev_enumerate_get_list_entry (enumeration.get()); entry != nullptr;
                 entry = udev_list_entry_get_next (entry))
            {
                // Null when the device was unplugged between the scan and this lookup.
                const UdevPtr<udev_device> device (udev_device_new_from_syspath (m_udev.get(), udev_list_entry_get_name (entry)));
                if (device == nullptr)
                    continue;
                if (const char* devnode = udev_device_get_devnode (device.get()))
                    nodes.push_back ({ udev_device_get_syspath (device.get()), devnode });
            }
            // Sorted as text, so that both ways of listing give the same order whatever order the
            // entries came in; under one parent, hidraw10 comes before hidraw2.
            std::sort (nodes.begin(), nodes.end(), [] (auto& a, auto& b) { return a.syspath < b.syspath; });
            return nodes;
        }
    }

    // The same list read straight from the tree: class/hidraw holds one link
    // per node, named as the node in devRoot.
    std::error_code error;
    // With the error code a missing class/hidraw directory gives an empty list, not an exception.
    for (const auto& entry : fs::directory_iterator (fs::path (m_options.sysfsRoot) / "class" / "hidraw", error))
    {
        const auto name = entry.path().filename().string();
        // The link is resolved so that the key equals the syspath libudev reports for the same
        // node; otherwise a scan and an event would enter one device twice.
        nodes.push_back ({ canonicalOrSame (entry.path().string()), m_options.devRoot + "/" + name });
    }
    std::sort (nodes.begin(), nodes.end(), [] (auto& a, auto& b) { return a.syspath < b.syspath; });
    return nodes;
}

void LinuxHidServices::addNode (const Node& node, bool hotplug)
{
    if (findByKey (node.syspath) != noDevice)
        return; // seen already, by the scan or by the monitor

    const auto identity = readHidrawIdentity (node.syspath, m_options.sysfsRoot);
    if (! identity)
        return; // not a USB HID device we can name; ignored like any other

    // Both maps are filled before the arrival is announced, since nodeOf and openReportFd look the
    // key up there.
    m_nodes[node.syspath] = node.devnode;
    // Only a hotplugged node gets an arrival time, and with it the retry window in openReportFd.
    if (hotplug)
        m_arrivals[node.syspath] = std::chrono::steady_clock::now();
    deviceArrived (node.syspath, *identity, hotplug);
}

// Makes the device table match the list, additions first. With A and B present and a scan that
// found B and C, B is skipped, C is added and then A is removed. An empty list therefore removes
// every device.
void LinuxHidServices::applyScan (const std::vector<Node>& nodes, bool hotplug)
{
    std::set<std::string> seen;
    for (const auto& node : nodes)
    {
        seen.insert (node.syspath);
        addNode (node, hotplug);
    }

    for (const auto& key : presentKeys())
        if (seen.count (key) == 0)
            handleUevent ("remove", key, {});
}

void LinuxHidServices::refreshDevices()
{
    // Not hotplug: what this scan finds counts as present from the start and gets no arrival time.
    applyScan (enumerate(), false);
}

void LinuxHidServices::rescan()
{
    applyScan (enumerate(), true);
}

void LinuxHidServices::handleUevent (const std::string& action, const std::string& syspath, const std::string& devnode)
{
    // Actions other than these three, such as bind, have no effect.
    if (action == "add")
    {
        if (! devnode.empty())
            addNode ({ syspath, devnode }, true);
    }
    else if (action == "change")
    {
        // udevd re-applies the rules (a rule installed, then triggered):
        // the node's permissions may now let this user in.
        deviceChanged (syspath);
    }
    else if (action == "remove")
    {
        // Erasing an unknown key does nothing, so a remove for a node that addNode ignored passes
        // the maps without harm.
        m_nodes.erase (syspath);
        m_arrivals.erase (syspath);
        deviceGone (syspath); // nothing happens if the fd's hang-up came first
    }
}

void LinuxHidServices::handleMonitorReadable()
{
    // Bounded: the loop calls again while events remain.
    for (int i = 0; i < 256; ++i)
    {
        // Cleared because a null device is told apart only by errno; a stale ENOBUFS would set off
        // a needless rescan.
        errno = 0;
        const UdevPtr<udev_device> device (udev_monitor_receive_device (m_monitor.get()));
        if (device == nullptr)
        {
            if (errno == ENOBUFS)
                rescan(); // events were lost: the tree is the truth
            return;
        }

        const char* action = udev_device_get_action (device.get());
        const char* syspath = udev_device_get_syspath (device.get());
        const char* devnode = udev_device_get_devnode (device.get());
        if (action != nullptr && syspath != nullptr)
            handleUevent (action, syspath, devnode != nullptr ? devnode : "");
    }
}

void LinuxHidServices::handleTimer()
{
    uint64_t expirations = 0;
    // The read makes the descriptor unreadable again; without it the loop would call back at once.
    // The count is not needed, as one scan covers several missed ticks.
    [[maybe_unused]] auto got = ::read (m_timerFd.get(), &expirations, sizeof (expirations));
    rescan();
}

std::string LinuxHidServices::nodeOf (const std::string& key) const
{
    const auto node = m_nodes.find (key);
    return node != m_nodes.end() ? node->second : std::string();
}

std::string LinuxHidServices::netInterfaceOf (const std::string&, const DeviceIdentity& identity) const
{
    if (identity.usbSyspath.empty())
        return {};
    if (m_udev == nullptr || m_options.sysfsRoot != "/sys")
        return findNetInterface (identity.usbSyspath, m_options.sysfsRoot);

    // A context of its own: this may be asked from any thread, and a libudev
    // context is not to be shared between threads.
    const UdevPtr<udev> context (udev_new());
    const UdevPtr<udev_enumerate> enumeration (context != nullptr ? udev_enumerate_new (context.get()) : nullptr);
    if (enumeration == nullptr)
        return findNetInterface (identity.usbSyspath, m_options.sysfsRoot);

    udev_enumerate_add_match_subsystem (enumeration.get(), "net");
    udev_enumerate_scan_devices (enumeration.get());
    std::vector<std::string> names;
    for (auto* entry = udev_enumerate_get_list_entry (enumeration.get()); entry != nullptr;
         entry = udev_list_entry_get_next (entry))
    {
        const UdevPtr<udev_device> device (udev_device_new_from_syspath (context.get(), udev_list_entry_get_name (entry)));
        if (device == nullptr)
            continue;
        // The parent is owned by the device: not unreferenced here.
        auto* usb = udev_device_get_parent_with_subsystem_devtype (device.get(), "usb", "usb_device");
        // Null for an interface with no USB device above it, such as loopback.
        const char* usbSyspath = usb != nullptr ? udev_device_get_syspath (usb) : nullptr;
        const char* name = udev_device_get_sysname (device.get());
        if (usbSyspath != nullptr && name != nullptr && canonicalOrSame (usbSyspath) == identity.usbSyspath)
            names.push_back (name);
    }
    // Text order makes the answer the same on each call when the device has several interfaces: of
    // eth1 and usb0 it is eth1.
    std::sort (names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

UniqueFd LinuxHidServices::openReportFd (const std::string& key, std::string& reason, int& error)
{
    auto node = m_nodes.find (key);
    if (node == m_nodes.end())
    {
        reason = "no device node";
        error = ENOENT;
        return {};
    }

    // Only a device that has just arrived may still be waiting for its
    // permissions; one present at start is not waited for.
    auto arrival = m_arrivals.find (key);
    // The window runs from the arrival, not from this call: an open 400 ms after the attach has
    // 600 ms left. Without an arrival time the limit is the clock's epoch, long past, so the first
    // EACCES is final.
    const auto retryUntil = arrival != m_arrivals.end()
                                ? arrival->second + std::chrono::milliseconds (accessRetryWindowMs)
                                : std::chrono::steady_clock::time_point {};

    // At most 1000 / 50 + 1 = 21 tries. The pauses block the calling thread, for up to about a
    // second in all.
    for (int attempt = 0; attempt < accessRetryWindowMs / accessRetryPauseMs + 1; ++attempt)
    {
        UniqueFd fd (m_options.openNode (node->second));
        if (fd)
            return fd;

        // Saved at once, before another call can overwrite errno.
        error = errno;
        if (error == EACCES && std::chrono::steady_clock::now() < retryUntil)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (accessRetryPauseMs));
            continue;
        }

        reason = node->second + ": " + std::strerror (error);
        if (error == EACCES || error == EPERM)
            reason += " (the device's udev rule gives access only to the user of an active seat)";
        return {};
    }

    reason = node->second + ": no permission";
    error = EACCES;
    return {};
}
} // namespace qvl::hid
