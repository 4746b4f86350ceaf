#include "Linux/HidUtil/HidUtil.h"

#include "Base/BuildConfig.h"
#include "Base/Diagnostics.h"
#include "Common/HidHandler.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using qvl::hid::DeviceRef;
using qvl::hid::noDevice;

// checkID compares a device's product ID with the entry picked by m_deviceType, so type 0 accepts
// only a product ID of 0.
const int32_t HidDeviceType[2] = { 0, qvl::config::controllerProductId };

namespace
{
// The device type indexes the table of product IDs; a type outside it
// looks for no product.
bool isProductOfDeviceType (int deviceType, int32_t productId)
{
    return deviceType >= 0 && deviceType < (int) std::size (HidDeviceType) && productId == HidDeviceType[deviceType];
}
} // namespace

// Set by initialize and cleared by finalize. The input report callback is registered with a null
// context and finds its object through this pointer.
HidUtil* HidUtil::m_pinstance = nullptr;

HidUtil::ServicesFactory& HidUtil::servicesFactory()
{
    static ServicesFactory factory;
    return factory;
}

HidUtil::ServicesFactory HidUtil::setServicesFactory (ServicesFactory factory)
{
    // After the swap the parameter holds the previous factory, which is handed back. A HidUtil
    // that already has its services keeps them; the new factory counts only when initialize has to
    // create some.
    std::swap (servicesFactory(), factory);
    return factory;
}

HidUtil::HidUtil() = default;

HidUtil::~HidUtil()
{
    // Runs while m_services still exists, because the callbacks that carry this object as context
    // are unregistered through it.
    finalize();
    // The services (udev monitor, open hidraw nodes) go with the link, so a
    // later initialize enumerates afresh.
    m_services.reset();
}

bool HidUtil::initialize (HidHandler* handler, int deviceType)
{
    // Only one instance is active at a time; a second initialize, even on the same object, fails
    // until finalize has run.
    if (m_pinstance != nullptr)
        return false;

    m_pinstance = this;
    m_handler = handler;
    m_deviceType = deviceType;

    // Services outlive finalize, so a repeated initialize uses the same object and only has its
    // device list built again.
    if (m_services == nullptr)
        m_services = servicesFactory() ? servicesFactory()() : qvl::hid::createHidServices();
    m_services->buildDeviceList();
    return true;
}

void HidUtil::finalize()
{
    deviceRemoval();

    if (m_services != nullptr)
        for (auto device : m_others)
            m_services->registerRemovalCallback (device, nullptr, nullptr);
    m_others.clear();
    m_refused.clear();
    m_several = 0;

    if (m_services != nullptr)
    {
        m_services->releaseDeviceList();
        if (m_matchingRegistered)
            m_services->registerDeviceMatchingCallback (nullptr, nullptr);
    }

    // The callback is gone, so a later initialize must register it again.
    m_matchingRegistered = false;

    if (m_pinstance == this)
        m_pinstance = nullptr;
    m_handler = nullptr;
}

namespace
{
std::string& wantedName()
{
    static std::string wanted;
    return wanted;
}

// "/dev/hidraw3 (USB 1-2.3, serial QK-0042)"
std::string describe (const qvl::hid::ControllerIdentity& identity)
{
    std::string text = identity.node.empty() ? std::string ("(no node)") : identity.node;
    std::string more;
    if (! identity.usbPath.empty())
        more += "USB " + identity.usbPath;
    if (! identity.serial.empty())
        more += (more.empty() ? "" : ", ") + std::string ("serial ") + identity.serial;
    return more.empty() ? text : text + " (" + more + ")";
}
} // namespace

void HidUtil::setWantedController (std::string wanted)
{
    wantedName() = std::move (wanted);
}

const std::string& HidUtil::wantedController()
{
    return wantedName();
}

bool HidUtil::isController (DeviceRef device) const
{
    return m_services != nullptr && device != noDevice && m_services->vendorId (device) == qvl::config::controllerVendorId
           && isProductOfDeviceType (m_deviceType, m_services->productId (device));
}

void HidUtil::watch (DeviceRef device)
{
    if (device != m_device && m_others.insert (device).second)
        m_services->registerRemovalCallback (device, Handle_OtherDeviceRemovalCallback, this);
}

void HidUtil::unwatch (DeviceRef device)
{
    m_refused.erase (device);
    if (m_others.erase (device) != 0)
        m_services->registerRemovalCallback (device, nullptr, nullptr);
}

bool HidUtil::take (DeviceRef device)
{
    // A device that is present but cannot be opened is not taken; the
    // services have told the diagnostic sink why. One refused for lack of
    // permission is remembered until it goes away, so the user can be told.
    if (! m_services->openDevice (device))
    {
        if (m_services->isAccessDenied (device))
            m_refused.insert (device);
        return false;
    }

    unwatch (device);
    m_device = device;
    const int version = versionFromBcd (m_services->versionNumber (device));
    qvl::diagnostic ("controller attached: vendor 0x%04x, product 0x%04x, version %d.%02d, %s",
                     m_services->vendorId (device), m_services->productId (device), version / 100, version % 100,
                     describe (qvl::hid::identityOf (*m_services, device, false)).c_str());

    m_services->registerRemovalCallback (device, Handle_IOHIDDeviceRemovalCallback, this);
    m_services->registerInputReportCallback (device, Handle_IOHIDDeviceIOHIDReportCallback, nullptr);
    m_services->scheduleDevice (device);
    return true;
}

bool HidUtil::choose()
{
    if (m_device != noDevice || m_services == nullptr)
        return false;

    // In the order the services met them, which is stable.
    const std::vector<DeviceRef> present (m_others.begin(), m_others.end());
    std::vector<qvl::hid::ControllerIdentity> identities;
    for (auto device : present)
        identities.push_back (qvl::hid::identityOf (*m_services, device, false));
    const auto choice = qvl::hid::chooseController (identities, wantedController());

    const size_t several = choice.kind == qvl::hid::ControllerChoice::Kind::several ? choice.candidates : 0;
    if (several != m_several && several > 0)
    {
        std::string names;
        for (size_t i = 0; i < identities.size(); ++i)
            if (wantedController().empty() || qvl::hid::namesController (identities[i], wantedController()))
                names += (names.empty() ? "" : "; ") + describe (identities[i]);
        if (wantedController().empty())
            qvl::diagnostic ("%zu controllers connected, none is used until only one is connected (or one is "
                             "chosen with --device): %s", several, names.c_str());
        else
            qvl::diagnostic ("%zu controllers connected answer to \"%s\", none is used: %s", several,
                             wantedController().c_str(), names.c_str());
    }
    m_several = several;

    return choice.kind == qvl::hid::ControllerChoice::Kind::one && take (present[choice.index]);
}

bool HidUtil::deviceMatching()
{
    if (m_device != noDevice)
        return true;

    if (m_services != nullptr)
    {
        for (auto device : m_services->deviceList())
            if (isController (device))
                watch (device);
        choose();
    }

    registerDeviceMatching();
    return m_device != noDevice;
}

void HidUtil::registerDeviceMatching()
{
    if (m_matchingRegistered || m_services == nullptr)
        return;

    m_matchingRegistered = true;
    m_services->registerDeviceMatchingCallback (Handle_DeviceMatchingCallback, m_pinstance);
}

bool HidUtil::deviceRemoval()
{
    // Let go first, so a report sent from the update thread meanwhile is refused.
    const DeviceRef device = m_device.exchange (noDevice);
    if (device == noDevice)
        return false;

    m_services->registerRemovalCallback (device, nullptr, nullptr);
    m_services->registerInputReportCallback (device, nullptr, nullptr);
    m_services->unscheduleDevice (device);
    m_services->closeDevice (device);
    return true;
}

bool HidUtil::accessDenied() const
{
    return m_device == noDevice && ! m_refused.empty();
}

int HidUtil::versionFromBcd (int v)
{
    // Each hexadecimal digit becomes a decimal one. 0x0215 is 533: 533 / 256 gives 2, so 200; the
    // remaining 21 gives 1 for the sixteens, so 10, and 5 for the rest, making 215, which checkID
    // logs as 2.15.
    return v / 4096 * 1000 + (v % 4096) / 256 * 100 + (v % 256) / 16 * 10 + v % 16;
}

int HidUtil::deviceVersion()
{
    if (m_device == noDevice || m_services == nullptr)
        return 0;
    return versionFromBcd (m_services->versionNumber (m_device));
}

qvl::hid::ControllerIdentity HidUtil::heldIdentity() const
{
    const DeviceRef device = m_device;
    if (device == noDevice || m_services == nullptr)
        return {};
    auto identity = qvl::hid::identityOf (*m_services, device);
    identity.access = ! identity.node.empty();
    return identity;
}

std::vector<qvl::hid::ControllerIdentity> HidUtil::connectedControllers() const
{
    std::vector<qvl::hid::ControllerIdentity> connected;
    if (m_services == nullptr)
        return connected;
    std::set<DeviceRef> all (m_others.begin(), m_others.end());
    if (m_device != noDevice)
        all.insert (m_device);
    for (auto device : all)
    {
        auto identity = qvl::hid::identityOf (*m_services, device);
        identity.access = device == m_device;
        connected.push_back (identity);
    }
    return connected;
}

bool HidUtil::deviceOutput (unsigned char* report, unsigned int length)
{
    // Loaded once, so the device that is checked is also the one that is sent to, even if the
    // message thread lets go of it in between.
    const DeviceRef device = m_device;
    if (report == nullptr || length == 0 || device == noDevice)
        return false;

    return m_services->setReport (device, report, length) == qvl::hid::resultSuccess;
}

void HidUtil::Handle_DeviceMatchingCallback (void* context, int, void*, DeviceRef device)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self == nullptr || ! self->isController (device) || device == self->m_device)
        return;

    const bool deniedBefore = self->accessDenied();
    const size_t severalBefore = self->m_several;
    self->watch (device);

    bool taken = false, letGo = false;
    if (self->m_device != noDevice)
    {
        // A second controller beside the one held, before the update: which
        // of them is meant is no longer clear. (One named by --device stays.)
        if (! self->m_keepHeld && wantedController().empty())
        {
            const DeviceRef held = self->m_device;
            const auto identity = qvl::hid::identityOf (*self->m_services, held, false);
            self->deviceRemoval();
            self->watch (held);
            qvl::diagnostic ("another controller connected: the one at %s is let go", describe (identity).c_str());
            self->choose();
            letGo = true;
        }
    }
    else
        taken = self->choose();

    if (self->m_handler == nullptr)
        return;
    if (letGo)
        self->m_handler->removalCallBack();
    else if (taken)
        self->m_handler->matchingCallBack();
    else if (self->m_several != severalBefore)
        self->m_handler->severalCallBack();
    if (! taken && self->accessDenied() != deniedBefore)
        self->m_handler->accessCallBack();
}

void HidUtil::Handle_OtherDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* self = static_cast<HidUtil*> (context);
    auto* services = static_cast<qvl::hid::HidServices*> (sender);
    if (self == nullptr || services == nullptr || services != self->m_services.get())
        return;

    // The call does not say which device went: those still present are
    // those the services still know.
    const bool deniedBefore = self->accessDenied();
    const size_t severalBefore = self->m_several;
    for (auto it = self->m_others.begin(); it != self->m_others.end();)
    {
        if (services->vendorId (*it) != qvl::config::controllerVendorId)
        {
            qvl::diagnostic (self->m_refused.erase (*it) != 0 ? "controller removed (it could not be opened)"
                                                              : "controller removed (it was not in use)");
            it = self->m_others.erase (it);
        }
        else
            ++it;
    }

    const bool taken = self->choose();
    if (self->m_handler == nullptr)
        return;
    if (taken)
        self->m_handler->matchingCallBack();
    else if (self->m_several != severalBefore)
        self->m_handler->severalCallBack();
    if (! taken && self->accessDenied() != deniedBefore)
        self->m_handler->accessCallBack();
}

void HidUtil::Handle_IOHIDDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self == nullptr || sender == nullptr || self->m_device == noDevice)
        return;

    self->deviceRemoval();
    qvl::diagnostic ("controller removed");
    if (self->m_handler == nullptr)
        return;
    self->m_handler->removalCallBack();
    // Before the update, another one left connected is the one meant now
    // (when the choice singles it out).
    if (! self->m_keepHeld && self->m_handler != nullptr && self->choose())
        self->m_handler->matchingCallBack();
}

void HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (void*, int, void*, int, uint32_t, const uint8_t* report,
                                                     long length)
{
    if (m_pinstance == nullptr)
        return;

    // Handed up as it lies in the services' buffer, cut to the input report's
    // size.
    const auto kept =
        report != nullptr && length > 0 ? std::min<size_t> (static_cast<size_t> (length), inputReportSize) : 0;
    if (m_pinstance->m_handler != nullptr)
        m_pinstance->m_handler->inputCallBack ({ report, kept });
}
