#pragma once
// Host access to the controller: finds it among the attached HID devices by
// vendor and product ID, holds at most one, carries its input reports and
// its removal up to one HidHandler, learns of newly attached devices, sends
// output reports and reads the device's version number.

#include "Common/BuildConfig.h"
#include "Linux/HidUtil/ControllerChoice.h"
#include "Linux/HidUtil/HidServices.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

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
    bool checkID (qvl::hid::DeviceRef device);
    bool deviceRemoval();
    void registerDeviceMatching();

    // A controller (vendor and product ID of the build) is present but this
    // user may not open it, and none is held.
    bool accessDenied() const;

    int deviceVersion();
    // The controller held: its node, USB path, serial, display link
    // interface, version; all empty (node too) when none is held. The
    // interface is looked up when asked. Any thread.
    qvl::hid::ControllerIdentity heldIdentity() const;
    unsigned int deviceInput (unsigned char* destination, unsigned int capacity);
    bool deviceOutput (unsigned char* report, unsigned int length);

    // Where HidUtil gets its services; by default the linked backend's
    // createHidServices(). Lets a test run HidUtil over a backend built on
    // fixtures. Returns the previous factory.
    using ServicesFactory = std::function<std::unique_ptr<qvl::hid::HidServices>()>;
    static ServicesFactory setServicesFactory (ServicesFactory factory);

    // Decimal form of a binary-coded-decimal release number: 0x1050 -> 1050.
    static int versionFromBcd (int bcd);

private:
    static void Handle_DeviceMatchingCallback (void* context, int result, void* sender, qvl::hid::DeviceRef device);
    static void Handle_IOHIDDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_RefusedDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_IOHIDDeviceIOHIDReportCallback (void* context, int result, void* sender, int reportType,
                                                       uint32_t reportId, uint8_t* report, long length);

    static HidUtil* m_pinstance;
    static ServicesFactory& servicesFactory();

    HidHandler* m_handler = nullptr;
    int m_deviceType = 0;
    // Read by deviceOutput on the update thread while the message thread
    // takes and lets go of devices.
    std::atomic<qvl::hid::DeviceRef> m_device { qvl::hid::noDevice };
    // Where the services put each input report of the held device.
    std::array<unsigned char, inputReportSize> m_inputReport {};
    uint32_t m_inputLength = 0;
    bool m_matchingRegistered = false;
    // Controllers present that could not be opened for lack of permission;
    // watched for their removal. Message thread only.
    std::set<qvl::hid::DeviceRef> m_refused;
    std::unique_ptr<qvl::hid::HidServices> m_services;
};
