/*
 * Turns a device into an identity by querying the HID services, then picks from a list of such
 * identities by counting those that fit the wanted name.
 */
#include "Linux/HidUtil/ControllerChoice.h"

#include "Linux/HidUtil/HidUtil.h"

namespace qvl::hid
{
ControllerIdentity identityOf (const HidServices& services, DeviceRef device, bool withNetInterface)
{
    ControllerIdentity identity;
    identity.node = services.deviceNode (device);
    identity.usbPath = services.usbPath (device);
    identity.serial = services.serialNumber (device);
    if (withNetInterface)
        identity.netInterface = services.networkInterface (device);
    identity.version = HidUtil::versionFromBcd (services.versionNumber (device));
    return identity;
}

bool namesController (const ControllerIdentity& controller, const std::string& wanted)
{
    // Must precede the comparisons: an unknown serial or USB path is empty and would equal an
    // empty name.
    if (wanted.empty())
        return false;
    if (wanted == controller.node || wanted == controller.usbPath || wanted == controller.serial)
        return true;
    // For "/dev/hidraw3" the last slash is at 4, leaving "hidraw3".
    const auto slash = controller.node.rfind ('/');
    return slash != std::string::npos && wanted == controller.node.substr (slash + 1);
}

ControllerChoice chooseController (const std::vector<ControllerIdentity>& present, const std::string& wanted)
{
    ControllerChoice choice;
    for (size_t i = 0; i < present.size(); ++i)
    {
        if (! wanted.empty() && ! namesController (present[i], wanted))
            continue;
        // Only the first match sets the index; matches at 1 and 3 give index 1, candidates 2.
        if (choice.candidates++ == 0)
            choice.index = i;
    }
    choice.kind = choice.candidates == 0   ? ControllerChoice::Kind::none
                  : choice.candidates == 1 ? ControllerChoice::Kind::one
                                           : ControllerChoice::Kind::several;
    // Zero is also a valid place, so callers must check kind before using index.
    if (choice.kind != ControllerChoice::Kind::one)
        choice.index = 0;
    return choice;
}
} // namespace qvl::hid
