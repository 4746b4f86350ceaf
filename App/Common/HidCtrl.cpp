#include "Common/HidCtrl.h"

#include "Linux/HidUtil/HidUtil.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{
inline void relaxCpu() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile ("yield");
#endif
}
} // namespace

HidCtrl::HidCtrl() = default;

HidCtrl::~HidCtrl()
{
    finalize();
}

void HidCtrl::clearMirror()
{
    m_state = stateAbsent;
    m_version = 0;
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;
}

bool HidCtrl::initialize (HidHandler* handler, int deviceType)
{
    // Initialized again without a finalize: let go of the previous host
    // object rather than leak it (it would also keep the one live slot).
    if (m_hidUtil != nullptr)
    {
        m_hidUtil->finalize();
        m_hidUtil.reset();
    }

    m_handler = handler;
    m_hidUtil = std::make_unique<HidUtil>();
    clearMirror();

    if (m_keepHeld)
        m_hidUtil->keepHeld();
    if (! m_hidUtil->initialize (this, deviceType))
    {
        finalize();
        return false;
    }

    m_state = deviceMatching() ? stateAttached : stateAbsent;

    // A controller just taken has sent nothing yet: the mirror stays clear.
    if (m_state == stateAttached)
        m_version = deviceVersion();

    return true;
}

void HidCtrl::finalize()
{
    // Cleared before the HidUtil is closed, so an event raised during the closing no longer
    // reaches the handler.
    m_handler = nullptr;

    if (m_hidUtil != nullptr)
    {
        m_hidUtil->finalize();
        m_hidUtil.reset();
    }
}

bool HidCtrl::deviceMatching()
{
    return m_hidUtil != nullptr && m_hidUtil->deviceMatching();
}

int HidCtrl::deviceVersion()
{
    return m_hidUtil != nullptr ? m_hidUtil->deviceVersion() : 0;
}

unsigned int HidCtrl::deviceInput (unsigned char* destination, unsigned int capacity)
{
    if (destination == nullptr || capacity == 0)
        return 0;

    std::memset (destination, 0, capacity);
    if (m_hidUtil == nullptr)
        return 0;

    // The mirror is cleared whenever the controller held goes or another is
    // taken, so it holds nothing when none is held.
    const auto count = std::min<unsigned int> (static_cast<unsigned int> (m_length), capacity);
    std::memcpy (destination, m_data, count);
    return count;
}

bool HidCtrl::setData (unsigned char* report, unsigned int length)
{
    if (m_state == stateAbsent)
        return false;

    // The state records that writing has begun, whether or not this report goes out.
    m_state = stateWriting;
    return deviceOutput (report, length);
}

bool HidCtrl::deviceOutput (unsigned char* report, unsigned int length)
{
    return m_hidUtil != nullptr && m_hidUtil->deviceOutput (report, length);
}

void HidCtrl::removalCallBack()
{
    clearMirror();

    if (m_handler != nullptr)
        m_handler->removalCallBack();
    countEvent();
}

void HidCtrl::matchingCallBack()
{
    m_state = stateAttached;
    m_version = deviceVersion();
    // A controller just taken has sent nothing yet.
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;

    if (m_handler != nullptr)
        m_handler->matchingCallBack();
    countEvent();
}

void HidCtrl::inputCallBack (std::span<const uint8_t> report)
{
    // The one copy this link keeps; the handler gets the report as it came.
    const auto count = std::min (report.size(), sizeof (m_data));
    if (count > 0)
        std::memcpy (m_data, report.data(), count);
    m_length = static_cast<int> (count);

    if (m_handler != nullptr)
        m_handler->inputCallBack (report.first (count));
    countEvent();
}

bool HidCtrl::awaitEventBriefly (uint64_t seen)
{
    // After a miss the counter starts at 0, so the next 63 calls return at once and the 64th
    // watches again. A hit makes every call watch.
    if (m_lastWatchMissed && ++m_watchesSkipped % answerSpinRetry != 0)
        return false;

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::microseconds (answerSpinMicros);
    for (unsigned int turn = 1;; ++turn)
    {
        if (eventCount() != seen)
        {
            m_lastWatchMissed = false;
            return true;
        }
        relaxCpu();
        // The clock is read only on every 64th turn, so the watch can run slightly past its limit.
        if (turn % 64 == 0 && Clock::now() >= end)
            break;
    }
    m_lastWatchMissed = true;
    m_watchesSkipped = 0;
    return false;
}

void HidCtrl::accessCallBack()
{
    if (m_handler != nullptr)
        m_handler->accessCallBack();
}

bool HidCtrl::isAccessDenied() const
{
    return m_hidUtil != nullptr && m_hidUtil->accessDenied();
}

std::vector<qvl::hid::ControllerIdentity> HidCtrl::connectedControllers() const
{
    return m_hidUtil != nullptr ? m_hidUtil->connectedControllers() : std::vector<qvl::hid::ControllerIdentity> {};
}

qvl::hid::ControllerIdentity HidCtrl::heldIdentity() const
{
    return m_hidUtil != nullptr ? m_hidUtil->heldIdentity() : qvl::hid::ControllerIdentity {};
}

void HidCtrl::severalCallBack()
{
    if (m_handler != nullptr)
        m_handler->severalCallBack();
}

int HidCtrl::severalConnected() const
{
    return m_hidUtil != nullptr ? static_cast<int> (m_hidUtil->severalConnected()) : 0;
}

void HidCtrl::keepHeld()
{
    m_keepHeld = true;
    if (m_hidUtil != nullptr)
        m_hidUtil->keepHeld();
}
