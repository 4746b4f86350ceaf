#pragma once
// HID services on Linux: hidraw device nodes found through libudev, with a
// monitor for hotplug. Where no udevd runs (containers, CI) the "kernel"
// monitor is used and /sys/class/hidraw is re-scanned periodically.

#include "Linux/HidUtil/HidServicesBase.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_monitor;

namespace qvl::hid
{
class LinuxHidServices final : public HidServicesBase
{
public:
    struct Options
    {
        std::string sysfsRoot = "/sys";
        std::string devRoot = "/dev";
        // Enumerate and monitor through libudev. Off, the tree under
        // sysfsRoot is scanned directly and nothing is monitored.
        bool useUdev = true;
        int rescanIntervalMs = 2000; // 0: no periodic re-scan
        // Opens a device node; -1 with errno set on failure.
        std::function<int (const std::string& node)> openNode;
    };

    // How long after an attach an EACCES open is tried again: the kernel's
    // event can come before the device manager has set the permissions.
    static constexpr int accessRetryWindowMs = 1000;
    static constexpr int accessRetryPauseMs = 50;

    LinuxHidServices();
    explicit LinuxHidServices (Options options);
    ~LinuxHidServices() override;

    // A uevent of the hidraw subsystem ("add", "remove"), from the monitor.
    void handleUevent (const std::string& action, const std::string& syspath, const std::string& devnode);
    // Brings the device table up to date with a fresh scan; differences are
    // hotplug events.
    void rescan();

protected:
    void refreshDevices() override;
    std::string nodeOf (const std::string& key) const override;
    std::string netInterfaceOf (const std::string& key, const DeviceIdentity& identity) const override;
    UniqueFd openReportFd (const std::string& key, std::string& reason, int& error) override;

private:
    struct Node
    {
        std::string syspath;
        std::string devnode;
    };

    std::vector<Node> enumerate() const;
    void addNode (const Node& node, bool hotplug);
    void applyScan (const std::vector<Node>& nodes, bool hotplug);
    void startMonitor();
    void handleMonitorReadable();
    void handleTimer();

    // Each libudev object is held through one reference of its own, let go
    // of with its unref call. The monitor owns its socket; letting go of the
    // monitor closes it.
    struct UdevRelease
    {
        void operator() (udev* context) const;
        void operator() (udev_enumerate* enumeration) const;
        void operator() (udev_device* device) const;
        void operator() (udev_monitor* monitor) const;
    };
    template <typename T>
    using UdevPtr = std::unique_ptr<T, UdevRelease>;

    Options m_options;
    UdevPtr<udev> m_udev;
    UdevPtr<udev_monitor> m_monitor;
    int m_monitorFd = -1; // the monitor's socket, for the event loop
    UniqueFd m_timerFd;
    std::map<std::string, std::string> m_nodes; // syspath -> device node
    std::map<std::string, std::chrono::steady_clock::time_point> m_arrivals;
};
} // namespace qvl::hid
