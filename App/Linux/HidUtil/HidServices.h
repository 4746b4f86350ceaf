#pragma once
// The HID services below HidUtil: a device list snapshot with identities,
// attach, removal and input-report notifications delivered on the message
// thread, and one synchronous output report. Two implementations exist, the
// Linux one (libudev + hidraw) and the simulated bus; which one a program
// gets depends on the library it links, through createHidServices().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvl::hid
{
// A device as the services know it. Numbers are never reused within one
// services object, so a stale reference can never name another device.
using DeviceRef = uint64_t;
inline constexpr DeviceRef noDevice = 0;

// Called for each device attached while a matching callback is registered,
// and once for each device present when the callback is registered.
using MatchingCallback = void (*) (void* context, int result, void* sender, DeviceRef device);
// Called once when a device with a registered removal callback goes away.
using RemovalCallback = void (*) (void* context, int result, void* sender);
// Called for each input report of a scheduled device with the report's own
// bytes and length; the bytes are the services' read buffer, valid only for
// the call.
using ReportCallback = void (*) (void* context, int result, void* sender, int reportType, uint32_t reportId,
                                 const uint8_t* report, long length);

inline constexpr int resultSuccess = 0;
inline constexpr int resultError = -1;
inline constexpr int reportTypeInput = 0;

class HidServices
{
public:
    virtual ~HidServices() = default;

    // Takes a snapshot of the devices present, in a stable order.
    virtual void buildDeviceList() = 0;
    virtual void releaseDeviceList() = 0;
    virtual std::vector<DeviceRef> deviceList() const = 0;

    // Identity of a device present; 0 when it is unknown.
    virtual int vendorId (DeviceRef device) const = 0;
    virtual int productId (DeviceRef device) const = 0;
    // The USB release number (bcdDevice), binary-coded decimal.
    virtual int versionNumber (DeviceRef device) const = 0;
    // Where the user finds the device: its node (/dev/hidraw3), or the name
    // the simulated bus gives it; empty when it is unknown.
    virtual std::string deviceNode (DeviceRef device) const = 0;
    // What tells one controller of a bench from another; each empty when it
    // is unknown. The USB serial number (printable ASCII only).
    virtual std::string serialNumber (DeviceRef device) const = 0;
    // The kernel's name of the USB device under /sys/bus/usb/devices
    // ("1-2.3"): its place on the USB tree, the same after a replug there.
    virtual std::string usbPath (DeviceRef device) const = 0;
    // The network interface that the same USB device brings (the display
    // link), looked up when asked: it can appear after the HID node.
    virtual std::string networkInterface (DeviceRef device) const = 0;

    // A null callback unregisters.
    virtual void registerDeviceMatchingCallback (MatchingCallback callback, void* context) = 0;

    // Opens the device's report channel; false (reason sent to the
    // diagnostic sink) when it cannot be opened. Message thread.
    virtual bool openDevice (DeviceRef device) = 0;
    virtual void closeDevice (DeviceRef device) = 0;
    // The last openDevice of this device failed for lack of permission
    // (EACCES or EPERM): it is present but this user may not use it.
    virtual bool isAccessDenied (DeviceRef device) const = 0;

    virtual void registerRemovalCallback (DeviceRef device, RemovalCallback callback, void* context) = 0;
    virtual void registerInputReportCallback (DeviceRef device, ReportCallback callback, void* context) = 0;

    // Starts or stops delivery of the device's callbacks on the message thread.
    virtual void scheduleDevice (DeviceRef device) = 0;
    virtual void unscheduleDevice (DeviceRef device) = 0;

    // Sends one output report (report ID 0 plus the bytes) synchronously from
    // the calling thread; resultSuccess when all of it went out.
    virtual int setReport (DeviceRef device, const uint8_t* report, size_t length) = 0;
};

// Defined once by each backend library.
std::unique_ptr<HidServices> createHidServices();
} // namespace qvl::hid
