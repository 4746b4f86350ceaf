#pragma once
// Host access to the controller: finds it among the attached HID devices by
// vendor and product ID, holds at most one, carries its input reports and
// its removal up to one HidHandler, learns of newly attached devices, sends
// output reports and reads the device's version number.
//
// Of several controllers connected it never takes the first: it holds one
// only when the choice singles it out (the one connected, or the one the
// name given by setWantedController names), and opens none of the others.
// A second controller plugged in while one is held, with no name given and
// before keepHeld, lets the held one go until only one is connected again.

#include "Base/BuildConfig.h"
#include "Linux/HidUtil/ControllerChoice.h"
#include "Linux/HidUtil/HidServices.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class HidHandler;

// USB product IDs by device type; only indexes 0 and 1 are valid.
extern const int32_t HidDeviceType[2];

class HidUtil
{
public:
    static constexpr unsigned int inputReportSize = qvl::config::hidInputReportSize;

    HidUtil();
    virtual ~HidUtil();

    HidUtil (const HidUtil&) = delete;
    HidUtil& operator= (const HidUtil&) = delete;

    bool initialize (HidHandler* handler, int deviceType);
    void finalize();

    bool deviceMatching();
    bool deviceRemoval();
    void registerDeviceMatching();

    // The controller to hold, by its node, USB path or serial number
    // (--device); empty: the only one connected. For every link started
    // after the call, in this process.
    static void setWantedController (std::string wanted);
    static const std::string& wantedController();

    // From now on the controller held stays held whatever else is plugged
    // in (the update has begun).
    void keepHeld() { m_keepHeld = true; }

    // How many controllers the choice was among when it could not single
    // one out (more than one connected, or the name names more than one);
    // 0 when it could, or when one is held.
    size_t severalConnected() const { return m_several; }

    // A controller (vendor and product ID of the build) is present but this
    // user may not open it, and none is held.
    bool accessDenied() const;

    int deviceVersion();
    // The controller held: its node, USB path, serial, display link
    // interface, version; all empty (node too) when none is held. The
    // interface is looked up when asked. Any thread.
    qvl::hid::ControllerIdentity heldIdentity() const;
    // Every controller connected, held or not, in the order the services
    // met them; access is true for the one held only. Message thread.
    std::vector<qvl::hid::ControllerIdentity> connectedControllers() const;
    bool deviceOutput (unsigned char* report, unsigned int length);

    // Where HidUtil gets its services; by default the linked backend's
    // createHidServices(). Lets a test run HidUtil over a backend built on
    // fixtures. Returns the previous factory.
    using ServicesFactory = std::function<std::unique_ptr<qvl::hid::HidServices>()>;
    static ServicesFactory setServicesFactory (ServicesFactory factory);

    // Decimal form of a binary-coded-decimal release number: 0x1050 -> 1050.
    static int versionFromBcd (int bcd);

private:
    bool isController (qvl::hid::DeviceRef device) const;
    // A controller present and not held: watched for its removal.
    void watch (qvl::hid::DeviceRef device);
    void unwatch (qvl::hid::DeviceRef device);
    // Opens and holds the device; false when it cannot be opened.
    bool take (qvl::hid::DeviceRef device);
    // With none held, holds the one the choice singles out; true when it did.
    bool choose();

    static void Handle_DeviceMatchingCallback (void* context, int result, void* sender, qvl::hid::DeviceRef device);
    static void Handle_IOHIDDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_OtherDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_IOHIDDeviceIOHIDReportCallback (void* context, int result, void* sender, int reportType,
                                                       uint32_t reportId, const uint8_t* report, long length);

    static HidUtil* m_pinstance;
    static ServicesFactory& servicesFactory();

    HidHandler* m_handler = nullptr;
    int m_deviceType = 0;
    // Read by deviceOutput on the update thread while the message thread
    // takes and lets go of devices.
    std::atomic<qvl::hid::DeviceRef> m_device { qvl::hid::noDevice };
    bool m_matchingRegistered = false;
    bool m_keepHeld = false;
    // Controllers present and not held, watched for their removal, and those
    // of them that could not be opened for lack of permission. Message
    // thread only.
    std::set<qvl::hid::DeviceRef> m_others;
    std::set<qvl::hid::DeviceRef> m_refused;
    size_t m_several = 0;
    std::unique_ptr<qvl::hid::HidServices> m_services;
};
