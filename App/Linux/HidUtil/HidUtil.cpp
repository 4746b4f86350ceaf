#include "Linux/HidUtil/HidUtil.h"

#include "Common/BuildConfig.h"
#include "Common/Diagnostics.h"
#include "Common/HidCtrl.h"

#include <algorithm>
#include <cstring>

using qvl::hid::DeviceRef;
using qvl::hid::noDevice;

const int32_t HidDeviceType[2] = { 0, qvl::config::controllerProductId };

HidUtil* HidUtil::m_pinstance = nullptr;

HidUtil::ServicesFactory& HidUtil::servicesFactory()
{
    static ServicesFactory factory;
    return factory;
}

HidUtil::ServicesFactory HidUtil::setServicesFactory (ServicesFactory factory)
{
    std::swap (servicesFactory(), factory);
    return factory;
}

HidUtil::HidUtil() = default;

HidUtil::~HidUtil()
{
    finalize();
    // The services (udev monitor, open hidraw nodes) go with the link, so a
    // later initialize enumerates afresh.
    m_services.reset();
}

bool HidUtil::initialize (HidHandler* handler, int deviceType)
{
    if (m_pinstance != nullptr)
        return false;

    m_pinstance = this;
    m_handler = handler;
    m_deviceType = deviceType;

    if (m_services == nullptr)
        m_services = servicesFactory() ? servicesFactory()() : qvl::hid::createHidServices();
    m_services->buildDeviceList();
    return true;
}

void HidUtil::finalize()
{
    deviceRemoval();

    if (m_services != nullptr)
        for (auto device : m_refused)
            m_services->registerRemovalCallback (device, nullptr, nullptr);
    m_refused.clear();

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

bool HidUtil::checkID (DeviceRef device)
{
    if (m_device != noDevice || m_services == nullptr || device == noDevice)
        return false;

    if (m_services->vendorId (device) != qvl::config::controllerVendorId)
        return false;

    if (m_deviceType < 0 || m_deviceType > 1 || m_services->productId (device) != HidDeviceType[m_deviceType])
        return false;

    // A device that is present but cannot be opened is not taken; the
    // services have told the diagnostic sink why. One refused for lack of
    // permission is remembered until it goes away, so the user can be told.
    if (! m_services->openDevice (device))
    {
        if (m_services->isAccessDenied (device) && m_refused.insert (device).second)
            m_services->registerRemovalCallback (device, Handle_RefusedDeviceRemovalCallback, this);
        return false;
    }

    if (m_refused.erase (device) != 0)
        m_services->registerRemovalCallback (device, nullptr, nullptr);
    m_device = device;
    const int version = versionFromBcd (m_services->versionNumber (device));
    qvl::diagnostic ("controller attached: vendor 0x%04x, product 0x%04x, version %d.%02d",
                          m_services->vendorId (device), m_services->productId (device), version / 100, version % 100);
    m_inputReport.fill (0);
    m_inputLength = 0;

    m_services->registerRemovalCallback (device, Handle_IOHIDDeviceRemovalCallback, this);
    m_services->registerInputReportCallback (device, m_inputReport.data(), inputReportSize,
                                             Handle_IOHIDDeviceIOHIDReportCallback, nullptr);
    m_services->scheduleDevice (device);
    return true;
}

bool HidUtil::deviceMatching()
{
    if (m_device != noDevice)
        return true;

    if (m_services != nullptr)
        for (auto device : m_services->deviceList())
            if (checkID (device))
                break;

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
    m_services->registerInputReportCallback (device, m_inputReport.data(), inputReportSize, nullptr, nullptr);
    m_services->unscheduleDevice (device);
    m_services->closeDevice (device);

    m_inputReport.fill (0);
    m_inputLength = 0;
    return true;
}

bool HidUtil::accessDenied() const
{
    return m_device == noDevice && ! m_refused.empty();
}

int HidUtil::versionFromBcd (int v)
{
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

unsigned int HidUtil::deviceInput (unsigned char* destination, unsigned int capacity)
{
    if (destination == nullptr || capacity == 0 || m_device == noDevice)
        return 0;

    const auto count = std::min<unsigned int> (m_inputLength, capacity);
    std::memcpy (destination, m_inputReport.data(), count);
    return count;
}

bool HidUtil::deviceOutput (unsigned char* report, unsigned int length)
{
    const DeviceRef device = m_device;
    if (report == nullptr || length == 0 || device == noDevice)
        return false;

    return m_services->setReport (device, report, length) == qvl::hid::resultSuccess;
}

void HidUtil::Handle_DeviceMatchingCallback (void* context, int, void*, DeviceRef device)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self == nullptr)
        return;

    const bool deniedBefore = self->accessDenied();
    const bool taken = self->checkID (device);
    if (self->m_handler == nullptr)
        return;
    if (taken)
        self->m_handler->matchingCallBack();
    else if (self->accessDenied() != deniedBefore)
        self->m_handler->accessCallBack();
}

void HidUtil::Handle_RefusedDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* self = static_cast<HidUtil*> (context);
    auto* services = static_cast<qvl::hid::HidServices*> (sender);
    if (self == nullptr || services == nullptr || services != self->m_services.get())
        return;

    // The call does not say which device went: the refused ones still
    // present are those the services still know.
    const bool deniedBefore = self->accessDenied();
    for (auto it = self->m_refused.begin(); it != self->m_refused.end();)
    {
        if (services->vendorId (*it) != qvl::config::controllerVendorId)
        {
            qvl::diagnostic ("controller removed (it could not be opened)");
            it = self->m_refused.erase (it);
        }
        else
            ++it;
    }
    if (self->m_handler != nullptr && self->accessDenied() != deniedBefore)
        self->m_handler->accessCallBack();
}

void HidUtil::Handle_IOHIDDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self == nullptr || sender == nullptr || self->m_device == noDevice)
        return;

    self->deviceRemoval();
    qvl::diagnostic ("controller removed");
    if (self->m_handler != nullptr)
        self->m_handler->removalCallBack();
}

void HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (void*, int, void*, int, uint32_t, uint8_t*, long length)
{
    if (m_pinstance == nullptr)
        return;

    const auto reported = static_cast<uint32_t> (length);
    m_pinstance->m_inputLength = std::min<uint32_t> (reported, inputReportSize);
    if (m_pinstance->m_handler != nullptr)
        m_pinstance->m_handler->inputCallBack();
}
