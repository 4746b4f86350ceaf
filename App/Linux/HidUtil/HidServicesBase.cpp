#include "Linux/HidUtil/HidServicesBase.h"

#include "Base/Diagnostics.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qvl::hid
{
HidServicesBase::HidServicesBase() : m_wakeFd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

// Wraps an event loop callback so that it does nothing once the destructor has reset m_alive. The
// weak pointer does not keep the object alive, so call and destruction must share a thread.
std::function<void (int)> HidServicesBase::guarded (std::function<void()> callback) const
{
    return [alive = std::weak_ptr<int> (m_alive), callback = std::move (callback)] (int) {
        if (! alive.expired())
            callback();
    };
}

HidServicesBase::~HidServicesBase()
{
    // First, so that a wrapped callback still queued in the event loop finds the token expired.
    m_alive.reset();
    removeAllDevices();

    // The loop must stop watching the descriptor before it is closed, since the system may give
    // its number to another file.
    if (m_wakeRegistered)
        juce::LinuxEventLoop::unregisterFdCallback (m_wakeFd.get());
    m_wakeFd.reset();
}

void HidServicesBase::removeAllDevices()
{
    // The table is emptied under the lock and the channels are closed after it. Removal callbacks
    // are not called here.
    std::map<DeviceRef, Device> gone;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        gone.swap (m_devices);
    }
    for (auto& [ref, device] : gone)
        if (device.channel != nullptr)
            device.channel->close();
    m_snapshot.clear();
    m_pendingMatches.clear();
}

void HidServicesBase::buildDeviceList()
{
    // Before the lock is taken: deviceArrived and deviceGone, which change the table, lock the
    // mutex themselves, and it is not recursive.
    refreshDevices();

    std::lock_guard<std::mutex> guard (m_lock);
    m_snapshot.clear();
    // The map is sorted by reference and references count upwards, so the snapshot lists devices
    // in order of arrival.
    for (const auto& entry : m_devices)
        m_snapshot.push_back (entry.first);
}

void HidServicesBase::releaseDeviceList()
{
    m_snapshot.clear();
}

std::vector<DeviceRef> HidServicesBase::deviceList() const
{
    return m_snapshot;
}

// Takes no lock: the caller holds m_lock, and the pointer is good only while it does, since a
// removal erases the entry.
HidServicesBase::Device* HidServicesBase::find (DeviceRef device)
{
    auto it = m_devices.find (device);
    return it != m_devices.end() ? &it->second : nullptr;
}

const HidServicesBase::Device* HidServicesBase::find (DeviceRef device) const
{
    auto it = m_devices.find (device);
    return it != m_devices.end() ? &it->second : nullptr;
}

int HidServicesBase::vendorId (DeviceRef device) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    const auto* d = find (device);
    return d != nullptr ? d->identity.vendorId : 0;
}

int HidServicesBase::productId (DeviceRef device) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    const auto* d = find (device);
    return d != nullptr ? d->identity.productId : 0;
}

int HidServicesBase::versionNumber (DeviceRef device) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    const auto* d = find (device);
    return d != nullptr ? d->identity.versionNumber : 0;
}

std::string HidServicesBase::deviceNode (DeviceRef device) const
{
    std::string key;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        const auto* d = find (device);
        if (d == nullptr)
            return {};
        // The key is copied so that nodeOf can run without the lock.
        key = d->key;
    }
    return nodeOf (key);
}

std::optional<std::pair<std::string, DeviceIdentity>> HidServicesBase::keyAndIdentity (DeviceRef device) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    const auto* d = find (device);
    if (d == nullptr)
        return std::nullopt;
    return std::make_pair (d->key, d->identity);
}

std::string HidServicesBase::serialNumber (DeviceRef device) const
{
    const auto found = keyAndIdentity (device);
    return found ? found->second.serial : std::string();
}

std::string HidServicesBase::usbPath (DeviceRef device) const
{
    const auto found = keyAndIdentity (device);
    return found ? found->second.usbPath : std::string();
}

std::string HidServicesBase::networkInterface (DeviceRef device) const
{
    const auto found = keyAndIdentity (device);
    return found ? netInterfaceOf (found->first, found->second) : std::string();
}

std::string HidServicesBase::netInterfaceOf (const std::string&, const DeviceIdentity& identity) const
{
    return identity.netInterface;
}

DeviceRef HidServicesBase::findByKey (const std::string& key) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    for (const auto& [ref, device] : m_devices)
        if (device.key == key)
            return ref;
    return noDevice;
}

size_t HidServicesBase::presentCount() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    return m_devices.size();
}

std::vector<std::string> HidServicesBase::presentKeys() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    std::vector<std::string> keys;
    for (const auto& entry : m_devices)
        keys.push_back (entry.second.key);
    return keys;
}

void HidServicesBase::registerDeviceMatchingCallback (MatchingCallback callback, void* context)
{
    m_matchingCallback = callback;
    m_matchingContext = context;
    // Announcements still waiting for the previous callback are dropped; the new one gets the full
    // list of present devices again.
    m_pendingMatches.clear();

    if (callback != nullptr)
        postPresentMatches();
}

void HidServicesBase::postPresentMatches()
{
    // Devices already present are announced from the message loop, like a
    // hotplug, never from inside the registration call: the handler may not
    // be ready for a callback until registration has returned.
    {
        std::lock_guard<std::mutex> guard (m_lock);
        for (const auto& entry : m_devices)
            m_pendingMatches.push_back (entry.first);
    }

    if (! m_wakeFd || m_pendingMatches.empty())
        return;

    if (! m_wakeRegistered)
    {
        juce::LinuxEventLoop::registerFdCallback (m_wakeFd.get(), guarded ([this] { deliverPendingMatches(); }));
        m_wakeRegistered = true;
    }

    // The eventfd adds up what is written until it is read, so two registrations before the loop
    // runs cause one wake-up.
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write (m_wakeFd.get(), &one, sizeof (one));
}

void HidServicesBase::deliverPendingMatches()
{
    // Reading resets the counter; otherwise the descriptor would stay readable and the loop would
    // call again without end.
    uint64_t count = 0;
    [[maybe_unused]] auto got = ::read (m_wakeFd.get(), &count, sizeof (count));

    // Taken out before the loop because a callback may register again, which clears and refills
    // m_pendingMatches.
    std::vector<DeviceRef> pending;
    pending.swap (m_pendingMatches);

    for (auto ref : pending)
    {
        // Checked anew for each device: it may have gone since it was queued, or an earlier
        // callback in this loop may have removed it or unregistered.
        bool present;
        {
            std::lock_guard<std::mutex> guard (m_lock);
            present = find (ref) != nullptr;
        }
        if (present && m_matchingCallback != nullptr)
            m_matchingCallback (m_matchingContext, resultSuccess, this, ref);
    }
}

// Returns noDevice for a key already in the table, without announcing it again. A device found
// with hotplug false is entered silently and is announced only through a later registration or
// change.
DeviceRef HidServicesBase::deviceArrived (const std::string& key, const DeviceIdentity& identity, bool hotplug)
{
    if (findByKey (key) != noDevice)
        return noDevice;

    DeviceRef ref;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        // The counter only goes up: a device that had reference 3 and is plugged in again gets a
        // higher one, and 3 stays unknown.
        ref = m_nextRef++;
        Device device;
        device.key = key;
        device.identity = identity;
        m_devices.emplace (ref, std::move (device));
    }

    if (hotplug && m_matchingCallback != nullptr)
        m_matchingCallback (m_matchingContext, resultSuccess, this, ref);

    return ref;
}

void HidServicesBase::deviceGone (const std::string& key)
{
    deviceGone (findByKey (key));
}

void HidServicesBase::deviceGone (DeviceRef ref)
{
    // As with hidraw, what the device sent before it went is still read:
    // deliver the queued reports first (this may itself end in the removal).
    std::shared_ptr<ReportChannel> pending;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        // Only for a scheduled device, as deliverReport drops the reports of others. The shared
        // pointer keeps the channel alive if reading ends in a nested deviceGone that erases the
        // entry.
        if (auto* device = find (ref); device != nullptr && device->scheduled)
            pending = device->channel;
    }
    if (pending != nullptr)
        pending->handleReadable();

    Device device;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto it = m_devices.find (ref);
        if (it == m_devices.end())
            return; // already handled: removal has several signs, acted on once
        // The entry leaves the table before the removal callback runs, so the callback sees the
        // device as gone and a second sign of the same removal finds nothing.
        device = std::move (it->second);
        m_devices.erase (it);
    }
    m_snapshot.erase (std::remove (m_snapshot.begin(), m_snapshot.end(), ref), m_snapshot.end());

    if (device.channel != nullptr)
        device.channel->close();

    if (device.removalCallback != nullptr)
        device.removalCallback (device.removalContext, resultSuccess, this);
}

// Announces a present device once more under its old reference, so a matching callback must cope
// with one it already knows. An unknown key is ignored.
void HidServicesBase::deviceChanged (const std::string& key)
{
    const auto ref = findByKey (key);
    if (ref != noDevice && m_matchingCallback != nullptr)
        m_matchingCallback (m_matchingContext, resultSuccess, this, ref);
}

bool HidServicesBase::isAccessDenied (DeviceRef ref) const
{
    std::lock_guard<std::mutex> guard (m_lock);
    const auto* device = find (ref);
    return device != nullptr && device->accessDenied;
}

bool HidServicesBase::openDevice (DeviceRef ref)
{
    std::string key;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto* device = find (ref);
        if (device == nullptr)
            return false;
        if (device->channel != nullptr && device->channel->isOpen())
            return true;
        // The descriptor is opened without the lock, so the device is looked up again by reference
        // afterwards and may be gone by then.
        key = device->key;
    }

    std::string reason;
    int error = 0;
    auto fd = openReportFd (key, reason, error);
    const bool denied = ! fd && (error == EACCES || error == EPERM);
    bool toldBefore = false;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        if (auto* device = find (ref))
        {
            device->accessDenied = denied;
            // The same refusal again (the device announced once more) is
            // not told twice.
            toldBefore = ! fd && device->lastOpenFailure == reason;
            // Success clears the reason, so a refusal after it is told again even if its text is
            // the same.
            device->lastOpenFailure = ! fd ? reason : std::string();
        }
    }
    if (! fd)
    {
        if (! toldBefore)
            diagnostic ("HID device %s is present but cannot be opened: %s", key.c_str(), reason.c_str());
        return false;
    }

    // The events carry the reference, not a pointer to the entry, so one that comes after the
    // removal finds no device and has no effect.
    ReportChannel::Events events;
    events.report = [this, ref] (const uint8_t* report, size_t length) { deliverReport (ref, report, length); };
    events.removed = [this, ref] { deviceGone (ref); };
    auto channel = ReportChannel::create (fd.release(), std::move (events));

    std::lock_guard<std::mutex> guard (m_lock);
    auto* device = find (ref);
    if (device == nullptr)
        return false; // channel closes itself
    device->channel = std::move (channel);
    return true;
}

void HidServicesBase::closeDevice (DeviceRef ref)
{
    std::shared_ptr<ReportChannel> channel;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        // Moving the channel out leaves the entry without one, so setReport fails until the next
        // openDevice. The callbacks and the scheduled flag stay.
        if (auto* device = find (ref))
            channel = std::move (device->channel);
    }
    if (channel != nullptr)
        channel->close();
}

void HidServicesBase::registerRemovalCallback (DeviceRef ref, RemovalCallback callback, void* context)
{
    std::lock_guard<std::mutex> guard (m_lock);
    if (auto* device = find (ref))
    {
        device->removalCallback = callback;
        device->removalContext = context;
    }
}

void HidServicesBase::registerInputReportCallback (DeviceRef ref, ReportCallback callback, void* context)
{
    std::lock_guard<std::mutex> guard (m_lock);
    if (auto* device = find (ref))
    {
        device->reportCallback = callback;
        device->reportContext = context;
    }
}

void HidServicesBase::scheduleDevice (DeviceRef ref)
{
    std::shared_ptr<ReportChannel> channel;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto* device = find (ref);
        if (device == nullptr)
            return;
        // Call this after openDevice: without a channel only the flag is set, and openDevice does
        // not schedule the channel it creates.
        device->scheduled = true;
        channel = device->channel;
    }
    if (channel != nullptr)
        channel->schedule();
}

void HidServicesBase::unscheduleDevice (DeviceRef ref)
{
    std::shared_ptr<ReportChannel> channel;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto* device = find (ref);
        if (device == nullptr)
            return;
        // The flag is cleared first, so a report still on its way is dropped in deliverReport.
        device->scheduled = false;
        channel = device->channel;
    }
    if (channel != nullptr)
        channel->unschedule();
}

void HidServicesBase::deliverReport (DeviceRef ref, const uint8_t* report, size_t length)
{
    ReportCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        auto* device = find (ref);
        if (device == nullptr || ! device->scheduled || device->reportCallback == nullptr)
            return;
        callback = device->reportCallback;
        context = device->reportContext;
    }
    // The channel's read buffer itself: it stays as it is until the callback
    // has returned (the channel reads on this thread only).
    callback (context, resultSuccess, this, reportTypeInput, 0, report, static_cast<long> (length));
}

int HidServicesBase::setReport (DeviceRef ref, const uint8_t* report, size_t length)
{
    // Holding the channel by shared pointer lets the write run without the lock, even if another
    // thread closes the device meanwhile.
    std::shared_ptr<ReportChannel> channel;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        if (auto* device = find (ref))
            channel = device->channel;
    }
    if (channel == nullptr)
        return resultError;
    if (channel->write (report, length))
        return resultSuccess;
    // Saved at once, because later library calls may overwrite errno.
    const int error = errno;
    diagnostic ("HID output report of %zu bytes not sent: %s", length, std::strerror (error));
    return resultError;
}
} // namespace qvl::hid
