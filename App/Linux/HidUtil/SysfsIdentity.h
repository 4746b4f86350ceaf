#pragma once
// Reads a hidraw device's identity from sysfs: vendor and product from the
// hid parent's HID_ID, the release number (bcdDevice) from the USB device
// further up. The HID layer's own version field is bcdHID, not the device's
// release, so it is never used. Pure file reading: works on any tree laid
// out like /sys.

#include "Linux/HidUtil/HidServicesBase.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::hid
{
// KEY=VALUE lines of a uevent file.
std::map<std::string, std::string> parseUevent (std::string_view text);

// The bus type of HID_ID for a device on USB (the kernel's BUS_USB).
inline constexpr uint16_t busUsb = 0x0003;

// "bus:vendor:product" with hexadecimal fields (HID_ID=0003:00001209:00000014):
// vendor and product.
std::optional<std::pair<uint16_t, uint16_t>> parseHidId (std::string_view value);

// The bus type of the same text (0003 USB, 0005 Bluetooth, 0006 virtual...).
std::optional<uint16_t> parseHidBus (std::string_view value);

// A sysattr such as idVendor or bcdDevice: hexadecimal text, newline allowed.
std::optional<uint16_t> parseHexAttribute (std::string_view text);

// A USB string attribute (serial) as the updater shows and compares it:
// without its line end and outer spaces; empty when it holds anything but
// printable ASCII, so a device cannot put control characters on a terminal.
std::string printableAttribute (std::string_view text);

// Identity of the hidraw device at syspath (a path into a sysfs tree, links
// allowed); walks up until it leaves sysfsRoot. Nothing when no hid parent
// names vendor and product, and nothing for a HID device on any bus but USB:
// the same vendor and product IDs on Bluetooth, I2C or a virtual bus are not
// the controller. versionNumber, usbPath, serial and usbSyspath stay empty
// without a USB device above (a device made through uhid on the USB bus
// type has none).
std::optional<DeviceIdentity> readHidrawIdentity (const std::string& syspath, const std::string& sysfsRoot);

// The nearest USB device (DEVTYPE=usb_device) at or above path, within
// sysfsRoot; empty when there is none.
std::string usbDeviceAbove (const std::string& path, const std::string& sysfsRoot);

// The network interface under sysfsRoot/class/net whose nearest USB device
// is the one at usbSyspath (the first by name); empty when there is none.
std::string findNetInterface (const std::string& usbSyspath, const std::string& sysfsRoot);
} // namespace qvl::hid
