#pragma once
// Which controller of a bench the updater may hold: the identity of each
// controller present, how a name the user gives (--device) is matched
// against it, and the choice among those present. Pure logic.

#include "Linux/HidUtil/HidServices.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qvl::hid
{
// One controller as the user tells it from the others.
struct ControllerIdentity
{
    std::string node;         // /dev/hidraw3, or the simulated bus's name
    std::string usbPath;      // the kernel's USB device name ("1-2.3"); empty: unknown
    std::string serial;       // USB serial number; empty: it has none
    std::string netInterface; // the display link's interface; empty: unknown
    int version = 0;          // decimal form of bcdDevice (102 for 1.02); 0: unknown
    bool access = false;      // this user may open it
};

// The identity of a device present, without opening it (access stays
// false); the network interface, which takes a look through the system's
// devices, only when asked.
ControllerIdentity identityOf (const HidServices& services, DeviceRef device, bool withNetInterface = true);

// True when wanted names this controller: its node (or the node's last
// part, "hidraw3"), its USB path or its serial number, compared exactly.
// An empty name or an unknown field names nothing.
bool namesController (const ControllerIdentity& controller, const std::string& wanted);

struct ControllerChoice
{
    enum class Kind
    {
        none,    // no controller present (or none the name names)
        one,     // exactly one: index is its place in the list
        several  // more than one and no name that singles one out
    };
    Kind kind = Kind::none;
    size_t index = 0;
    size_t candidates = 0; // controllers present that the choice was among
};

// With no name, the only controller present; with a name, the only one it
// names. Never the first of several.
ControllerChoice chooseController (const std::vector<ControllerIdentity>& present, const std::string& wanted);
} // namespace qvl::hid
