#pragma once
// What both HID backends share above the report fd: the table of present
// devices, the snapshot list, the registered callbacks and their delivery on
// the message thread. A backend adds discovery (it calls deviceArrived and
// deviceGone) and says how a device's report fd is opened.

#include "Base/UniqueFd.h"
#include "Linux/HidUtil/HidServices.h"
#include "Linux/HidUtil/ReportChannel.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qvl::hid
{
struct DeviceIdentity
{
    int vendorId = 0;
    int productId = 0;
    int versionNumber = 0; // bcdDevice
    std::string serial;       // USB serial number, printable ASCII; empty: none
    std::string usbPath;      // the USB device's kernel name ("1-2.3")
    std::string netInterface; // the display link's interface, when known at arrival
    std::string usbSyspath;   // Linux: the USB device's folder in sysfs
};

class HidServicesBase : public HidServices
{
public:
    HidServicesBase();
    ~HidServicesBase() override;

    void buildDeviceList() override;
    void releaseDeviceList() override;
    std::vector<DeviceRef> deviceList() const override;

    int vendorId (DeviceRef device) const override;
    int productId (DeviceRef device) const override;
    int versionNumber (DeviceRef device) const override;
    std::string deviceNode (DeviceRef device) const override;
    std::string serialNumber (DeviceRef device) const override;
    std::string usbPath (DeviceRef device) const override;
    std::string networkInterface (DeviceRef device) const override;

    void registerDeviceMatchingCallback (MatchingCallback callback, void* context) override;

    bool openDevice (DeviceRef device) override;
    void closeDevice (DeviceRef device) override;
    bool isAccessDenied (DeviceRef device) const override;
    void registerRemovalCallback (DeviceRef device, RemovalCallback callback, void* context) override;
    void registerInputReportCallback (DeviceRef device, ReportCallback callback, void* context) override;
    void scheduleDevice (DeviceRef device) override;
    void unscheduleDevice (DeviceRef device) override;
    int setReport (DeviceRef device, const uint8_t* report, size_t length) override;

    // The device with this key (syspath, bus id), or noDevice.
    DeviceRef findByKey (const std::string& key) const;
    size_t presentCount() const;

protected:
    // Brings the backend's view of the present devices up to date before a
    // snapshot is taken (enumeration, waiting for the bus's device list).
    virtual void refreshDevices() = 0;

    // The node of the device with this key; by default the key itself.
    virtual std::string nodeOf (const std::string& key) const { return key; }
    // The network interface of the device with this key; by default the
    // one its identity named at arrival.
    virtual std::string netInterfaceOf (const std::string& key, const DeviceIdentity& identity) const;

    // Opens the report fd of a device; none, with a reason and the errno
    // value of the failure, when it cannot.
    virtual UniqueFd openReportFd (const std::string& key, std::string& reason, int& error) = 0;

    // Message thread. A device key seen again is ignored (de-duplication).
    // hotplug: tell the matching callback now; otherwise the device only
    // joins the table (the start-up list).
    DeviceRef deviceArrived (const std::string& key, const DeviceIdentity& identity, bool hotplug);
    // Message thread. Unknown keys are ignored, so removal is handled once
    // whichever of its signs arrives first.
    void deviceGone (const std::string& key);
    void deviceGone (DeviceRef device);
    // Message thread. Something about a present device changed (its
    // permissions, say): the matching callback hears of it again, so a
    // device that could not be opened is tried once more.
    void deviceChanged (const std::string& key);
    std::vector<std::string> presentKeys() const;

    // Lets a backend close the fds it owns before the base lets go of devices.
    void removeAllDevices();

    // Wraps a callback for the event loop so that it does nothing once this
    // object is gone: the loop may still run a callback it collected in the
    // same round in which an earlier callback let go of the services.
    std::function<void (int)> guarded (std::function<void()> callback) const;

private:
    std::optional<std::pair<std::string, DeviceIdentity>> keyAndIdentity (DeviceRef device) const;

    struct Device
    {
        std::string key;
        DeviceIdentity identity;
        std::shared_ptr<ReportChannel> channel;
        RemovalCallback removalCallback = nullptr;
        void* removalContext = nullptr;
        ReportCallback reportCallback = nullptr;
        void* reportContext = nullptr;
        bool scheduled = false;
        bool accessDenied = false; // the last open failed with EACCES/EPERM
        std::string lastOpenFailure; // its reason, as told to the sink
    };

    void deliverReport (DeviceRef device, const uint8_t* report, size_t length);
    void postPresentMatches();
    void deliverPendingMatches();
    Device* find (DeviceRef device);
    const Device* find (DeviceRef device) const;

    mutable std::mutex m_lock; // guards m_devices against setReport on the update thread
    std::map<DeviceRef, Device> m_devices;
    DeviceRef m_nextRef = 1;
    std::vector<DeviceRef> m_snapshot;

    MatchingCallback m_matchingCallback = nullptr;
    void* m_matchingContext = nullptr;
    std::vector<DeviceRef> m_pendingMatches;
    std::shared_ptr<int> m_alive = std::make_shared<int> (0);
    UniqueFd m_wakeFd; // eventfd: delivers the matches of devices already present
    bool m_wakeRegistered = false;
};
} // namespace qvl::hid
