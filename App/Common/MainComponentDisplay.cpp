// The display-unit update: the link search, the package send, the address
// announcement and the progress the display unit reports, on the LcdUpdate
// and NetListen threads.

#include "Common/MainComponent.h"

#include "Base/BuildConfig.h"
#include "Common/BuildVariant.h"
#include "Common/Network/displaymsg.h"
#include "Base/Diagnostics.h"
#include "Common/Network/ncommon.h"
#include "Common/Network/netcat.h"
#include "Common/Network/netlisten.h"
#include "Common/Package/PackageLocation.h"
#include "Base/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace
{
constexpr int linkSearchPasses = 51;
constexpr int announceTries = 5;
constexpr double linkSearchCreep = 0.005;

// What one connection to the display unit came to: every byte taken, or the
// system's reason why not, read as soon as the call returned, and whether
// the unit stopped taking bytes.
struct Sent
{
    bool ok;
    int error;
    netcat_outcome outcome;
};

// The program's end cuts the connection short. A stall limit of 0 takes the
// network routines' own; `connected`, when given, is asked once the
// connection is made whether to send at all.
// `interface`: the controller's own display link, through which alone the
// connection may go (null or empty: the routing table's choice).
Sent sendToUnit (const char* unit, const char* interface, const char* port, const void* data, size_t length,
                 double* progress, const std::atomic<bool>& quitting, int stallLimitMs = 0,
                 bool (*connected) (void*) = nullptr, void* context = nullptr)
{
    netcat_outcome outcome;
    netcat_options options;
    options.interface = interface;
    options.stop = &quitting;
    options.stall_limit_ms = stallLimitMs;
    options.outcome = &outcome;
    options.on_connected = connected;
    options.context = context;
    const bool ok = netcat (unit, port, static_cast<const char*> (data), (unsigned int) length, progress, options) == 0;
    return { ok, ok ? 0 : errno, outcome };
}

// The system's reason for a diagnostic line; without one, the network
// routines' own lines before it tell what went wrong.
const char* reasonOf (int error)
{
    return error != 0 ? std::strerror (error) : "no reason given by the system";
}
} // namespace

//==============================================================================
LcdUpdate::LcdUpdate() : juce::Thread ("LcdUpdate") {}

LcdUpdate::~LcdUpdate()
{
    // The owner has stopped the thread; this only confirms it.
    stopThread (-1);
}

void LcdUpdate::runThread (MainComponent* owner)
{
    m_owner = owner;
    startThread();
}

void LcdUpdate::run()
{
    if (m_owner != nullptr)
        m_owner->notifyDisplayUpdateStatus (m_owner->updateDisplay());
}

//==============================================================================
NetListen::NetListen() : juce::Thread ("NetListen") {}

NetListen::~NetListen()
{
    closeListener();
}

void NetListen::runThread (MainComponent* owner)
{
    if (m_owner == nullptr)
        m_owner = owner;
    if (! isThreadRunning() && m_listener >= 0)
        startThread();
}

bool NetListen::openListener (MainComponent* owner, const char* localAddress, const char* interface)
{
    closeListener();
    if (m_owner == nullptr)
        m_owner = owner;
    netlisten_options options;
    options.local_address = localAddress;
    options.interface = interface;
    options.stop = m_owner != nullptr ? &m_owner->m_quitting : nullptr;
    m_listener = netlisten_open (qvl::config::displayProgressPort, options);
    return m_listener >= 0;
}

void NetListen::closeListener()
{
    // Every wait of the thread looks at the flag within one slice.
    m_closing = true;
    stopThread (-1);
    m_closing = false;
    // Closed on return: the thread that used it has ended.
    const qvl::UniqueFd listener (std::exchange (m_listener, -1));
}

void NetListen::run()
{
    auto* owner = m_owner;
    if (owner == nullptr || m_listener < 0)
        return;

    netlisten_options options;
    // Only the display unit may report.
    options.peer_address = owner->m_controllerAddress.load();
    options.timeout_ms = qvl::variant::scaledMs (qvl::config::listenTimeoutMs);
    options.stop = &owner->m_quitting;
    options.cancel = &m_closing;
    // The unit reports as often as it likes: its lines are capped with the
    // rest of the port's.
    const net_topic topic ("port %s", qvl::config::displayProgressPort);

    while (! threadShouldExit() && ! owner->isQuitting() && ! m_closing)
    {
        const int n = netlisten_receive (m_listener, m_buffer.data(), m_bufferSize, options);
        if (n <= 0)
            return;
        m_buffer[(size_t) juce::jmin (n, m_bufferSize)] = '\0';

        // The sink shows the peer's bytes as printable text.
        qvl::diagnostic ("display unit: %s", m_buffer.data());
        int percent = 0;
        switch (classify_display_message (m_buffer.data(), (size_t) n, &percent))
        {
            case display_message::progress:
                owner->notifyDisplayUpdateProgress (percent);
                if (percent >= 100)
                    return;
                break;
            case display_message::error:
                owner->notifyDisplayUpdateProgress (-1);
                return;
            case display_message::bad_progress:
                holler ("progress report ignored, not a percentage from 0 to 100: \"%s\"", m_buffer.data());
                break;
            case display_message::other:
                break;
        }
    }
}

//==============================================================================
const char* MainComponent::displayInterface() const
{
    return m_displayInterface.empty() ? nullptr : m_displayInterface.c_str();
}

std::string MainComponent::overInterface() const
{
    return m_displayInterface.empty() ? std::string() : " on interface " + m_displayInterface;
}

bool MainComponent::findOwnLink()
{
    // The update thread's search, then the display thread's: one at a time,
    // and each begun after the other has ended.
    if (ownLinkUnknown())
        m_displayInterface = m_hidCtrl->heldIdentity().netInterface;
    return ! ownLinkUnknown();
}

const char* MainComponent::searchDisplayLink (bool tryLinkLocal, int pauseMs, double* progress)
{
    for (int pass = 0; pass < linkSearchPasses && ! m_quitting; ++pass)
    {
        const char* interface = findOwnLink() ? displayInterface() : nullptr;
        if (! ownLinkUnknown() && get_my_ip (m_localAddress.data(), qvl::config::displayUnitAddress, 3, interface) == 0)
            return qvl::config::displayUnitAddress;
        if (! ownLinkUnknown() && tryLinkLocal
            && get_my_ip (m_localAddress.data(), qvl::config::displayUnitLinkLocalAddress, 2, interface) == 0)
            return qvl::config::displayUnitLinkLocalAddress;
        pause (pauseMs);
        if (progress != nullptr)
            std::atomic_ref<double> (*progress).store (std::atomic_ref<double> (*progress).load() + linkSearchCreep);
    }
    return nullptr;
}

int MainComponent::getControllerIpAddress()
{
    const char* found = searchDisplayLink (true, qvl::config::linkSearchPauseMs, nullptr);
    if (found == qvl::config::displayUnitAddress)
    {
        m_controllerAddress = qvl::config::displayUnitAddress;
        qvl::diagnostic ("display link: this computer is %s, the display unit %s%s", m_localAddress.data(),
                         qvl::config::displayUnitAddress, overInterface().c_str());
        return 0;
    }
    if (found != nullptr)
    {
        // The unit's own address is not known here; the one set stays.
        qvl::diagnostic ("display link: this computer is %s, on the display unit's link-local network%s", m_localAddress.data(),
                         overInterface().c_str());
        return 0;
    }
    if (ownLinkUnknown())
        setErrorNo (ERROR_NO_LINK, "the controller's own network link to its display unit was not found, and other "
                                   "controllers are connected: no other link is used");
    else
        setErrorNo (ERROR_NO_LINK, "no network link to the display unit (%s or %s) appeared%s", qvl::config::displayUnitAddress,
                    qvl::config::displayUnitLinkLocalAddress, overInterface().c_str());
    return 1;
}

int MainComponent::checkControllerIpAddress (double* progress, bool acceptLinkLocal)
{
    if (const char* found = searchDisplayLink (acceptLinkLocal, qvl::config::displayLinkSearchPauseMs, progress))
    {
        m_controllerAddress = found;
        return 0;
    }
    if (ownLinkUnknown())
        setErrorNo (ERROR_NO_LINK, "the controller's own network link to its display unit never appeared, and other "
                                   "controllers are connected: no other link is used");
    else
        setErrorNo (ERROR_NO_LINK, "the display unit's link %s never appeared%s", qvl::config::displayUnitAddress,
                    overInterface().c_str());
    m_controllerAddress = qvl::config::displayUnitAddress;
    return 1;
}

double MainComponent::updateProgress (double& savedProgress, long& startTime)
{
    double value = savedProgress;
    if (savedProgress == 0.5)
    {
        // Seconds of the update's own clock, so the simulator build's time
        // scale applies here as to every pause.
        const long elapsed = (long) (std::time (nullptr) - startTime);
        const double scaled = elapsed * 1000.0 / qvl::variant::scaledMs (1000);
        if (scaled > 0)
            value = savedProgress + 2.0 * scaled / 100.0;
    }
    return juce::jmin (value, 1.0);
}

//==============================================================================
int MainComponent::updateDisplay()
{
    // The network routines' own pauses run on the update's clock too.
    set_bind_retry_pause_ms (qvl::variant::scaledMs (qvl::config::netBindRetryPauseMs));

    bool linkFound = false;
    const char* unit = nullptr;
    PushOutcome pushed = PushOutcome::failed;
    {
        // The update thread set the push pending before this thread started;
        // it is over on every way out of here.
        struct PushOver
        {
            std::atomic<int>& push;
            ~PushOver() { push = PUSH_OVER; }
        } const over { m_displayPush };

        linkFound = checkControllerIpAddress (&m_displayProgressShared, false) == 0;
        if (m_quitting)
            return RESULT_FAILURE;
        // The system chooses the source of each connection: the link's
        // address may change after the search (a new lease, the cable
        // plugged again).
        unit = m_controllerAddress.load();

        std::vector<uint8_t> package;
        if (! readDisplayPackageToSend (package))
            return RESULT_FAILURE;
        pushed = pushDisplayPackage (unit, package);
    }
    // The update has been decided without the display part: its result is
    // not taken any more.
    if (pushed == PushOutcome::calledOff)
        return RESULT_SUCCESS;
    // A unit left with part of a package has not been updated, whatever
    // else it may still report.
    if (pushed == PushOutcome::stalled)
        return RESULT_FAILURE;
    if (pushed == PushOutcome::failed)
        return followFallbackProgress (unit, 0.0, "the display package did not go out");
    if (! linkFound)
        return followFallbackProgress (unit, getDisplayProgress(), "no link to it was found, so this computer's address is unknown");

    if (! pause (qvl::config::announcePauseMs))
        return RESULT_FAILURE;
    int error = 0;
    const bool announced = announceAddress (unit, error);
    const double saved = getDisplayProgress();
    if (! announced)
        return followFallbackProgress (unit, saved, reasonOf (error));
    return followDisplayProgress (unit, saved);
}

bool MainComponent::readDisplayPackageToSend (std::vector<uint8_t>& package)
{
    const auto file = qvl::package::packageFile (packagesUsable() ? qvl::config::displayPackageName : "");
    std::string why;
    const auto read = qvl::package::readDisplayPackage (file, package, &why);
    if (read == qvl::package::PackageRead::ok)
        return true;
    if (read == qvl::package::PackageRead::noMemory)
        setErrorNo (ERROR_NO_MEMORY, "no memory for the display package");
    else
        setErrorNo (ERROR_DISPLAY_PACKAGE_OPEN, "the display package %s cannot be read: %s", qvl::config::displayPackageName,
                    why.c_str());
    return false;
}

MainComponent::PushOutcome MainComponent::pushDisplayPackage (const char* unit, std::vector<uint8_t>& package)
{
    const size_t length = package.size();
    // Under way once connected, unless the update thread has stopped waiting
    // by then: a package that begins after the final screen could only end
    // half sent when the user quits.
    const auto begin = [] (void* self) {
        int expected = PUSH_PENDING;
        return static_cast<MainComponent*> (self)->m_displayPush.compare_exchange_strong (expected, PUSH_RUNNING);
    };
    // A package that could reach another controller's unit is not sent.
    const bool mayReachAnother = ownLinkUnknown();
    const auto sent = m_displayPush == PUSH_CALLED_OFF || mayReachAnother
                          ? Sent { false, mayReachAnother ? ENODEV : ECANCELED, {} }
                          : sendToUnit (unit, displayInterface(), qvl::config::displayPackagePort, package.data(), length,
                                        &m_displayProgressShared, m_quitting,
                                        qvl::variant::scaledMs (qvl::config::displayPushStallLimitMs), begin, this);
    package.clear();
    package.shrink_to_fit();

    if (sent.ok)
        return PushOutcome::sent;
    if (m_displayPush == PUSH_CALLED_OFF)
        return PushOutcome::calledOff;
    const char* shown = unit != nullptr ? unit : "?";
    if (mayReachAnother)
    {
        setErrorNo (ERROR_DISPLAY_SEND, "the display package was not sent: the controller's own network link is not known, "
                                        "and through another link it could reach another controller's display unit");
        return PushOutcome::failed;
    }
    if (sent.outcome.stalled)
    {
        setErrorNo (ERROR_DISPLAY_SEND,
                    "sending the display package to %s port %s%s stopped: the display unit took no data for %.1f s, "
                    "with %llu of %zu bytes taken",
                    shown, qvl::config::displayPackagePort, overInterface().c_str(), sent.outcome.stall_limit_ms / 1000.0,
                    (unsigned long long) sent.outcome.acknowledged, length);
        return PushOutcome::stalled;
    }
    setErrorNo (ERROR_DISPLAY_SEND, "sending the display package to %s port %s%s failed: %s", shown,
                qvl::config::displayPackagePort, overInterface().c_str(), reasonOf (sent.error));
    return PushOutcome::failed;
}

bool MainComponent::announceAddress (const char* unit, int& error)
{
    for (int attempt = 0; attempt < announceTries && ! m_quitting; ++attempt)
    {
        const auto sent = sendToUnit (unit, displayInterface(), qvl::config::displayNotifyPort, m_localAddress.data(), std::strlen (m_localAddress.data()),
                                      nullptr, m_quitting);
        if (sent.ok)
            return true;
        error = sent.error;
        pause (qvl::config::announceRetryPauseMs);
    }
    return false;
}

int MainComponent::followDisplayProgress (const char* unit, double saved)
{
    // Until the controller's sections are written; when the controller
    // transfer ends without writing them, there is no progress to follow.
    while (! m_progressRequested && ! m_controllerDone && ! m_quitting)
        waitFor (m_progressRequestEvent, 1000);
    m_progressRequestEvent.reset();
    if (m_quitting)
        return RESULT_FAILURE;
    if (! m_progressRequested)
        return RESULT_SUCCESS;

    // One listening socket for the whole progress phase, released on every
    // way out of it.
    if (! m_netListen->openListener (this, m_localAddress[0] != '\0' ? m_localAddress.data() : nullptr, displayInterface()))
    {
        const int error = errno;
        if (m_quitting)
            return RESULT_FAILURE;
        setErrorNo (ERROR_DISPLAY_NOTIFY, "cannot listen on port %s%s for the display unit's progress: %s",
                    qvl::config::displayProgressPort, overInterface().c_str(), reasonOf (error));
        return RESULT_FAILURE;
    }
    struct ListenerRelease
    {
        NetListen* listener;
        ~ListenerRelease() { listener->closeListener(); }
    } release { m_netListen.get() };

    if (! pause (qvl::config::progressStartPauseMs))
        return RESULT_FAILURE;
    return runProgressLoop (unit, saved);
}

int MainComponent::runProgressLoop (const char* unit, double saved)
{
    long t0 = (long) std::time (nullptr);
    const auto loopEnd = juce::Time::getMillisecondCounterHiRes() + qvl::variant::scaledMs (qvl::config::progressLoopLimitMs);
    while (getDisplayProgress() > 0.0 && getDisplayProgress() < 1.0 && ! m_quitting)
    {
        if (juce::Time::getMillisecondCounterHiRes() > loopEnd)
        {
            // The unit took every request but never finished reporting.
            setErrorNo (ERROR_DISPLAY_NOTIFY, "the display unit at %s%s never finished reporting its progress",
                        unit != nullptr ? unit : "?", overInterface().c_str());
            return RESULT_SUCCESS;
        }
        m_netListen->runThread (this);
        if (! requestDisplayProgress (unit, saved, t0))
            return RESULT_FAILURE;
    }
    return m_quitting ? RESULT_FAILURE : RESULT_SUCCESS;
}

bool MainComponent::requestDisplayProgress (const char* unit, double& saved, long& t0)
{
    if (! sendToUnit (unit, displayInterface(), qvl::config::displayProgressPort, "request", 7, nullptr, m_quitting).ok)
    {
        pause (qvl::config::requestRetryPauseMs);
        setDisplayProgress (updateProgress (saved, t0));
        return true;
    }
    if (! waitFor (m_displayProgressEvent, qvl::config::displayProgressWaitMs))
        return true;
    const int percent = m_displayPercent;
    if (percent == -1)
        return false;
    setDisplayProgress (0.5 + percent / 200.0);
    pause (qvl::config::progressReportPauseMs);
    saved = getDisplayProgress();
    return true;
}

int MainComponent::followFallbackProgress (const char* unit, double saved, const char* why)
{
    setErrorNo (ERROR_DISPLAY_NOTIFY, "the display unit at %s%s cannot be told where to report its progress (port %s): %s",
                unit != nullptr ? unit : "?", overInterface().c_str(), qvl::config::displayNotifyPort, why);
    long t0 = (long) std::time (nullptr);
    do
    {
        if (! pause (qvl::config::requestRetryPauseMs))
            return RESULT_FAILURE;
        setDisplayProgress (updateProgress (saved, t0));
    } while (getDisplayProgress() > 0.0 && getDisplayProgress() < 1.0);
    return RESULT_SUCCESS;
}
