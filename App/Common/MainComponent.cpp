// The updater core: construction and teardown, the state machine, the hand
// of states to the message thread, the update thread and the HID events.

#include "Common/MainComponent.h"

#include "Common/AlineButton.h"
#include "Base/BuildConfig.h"
#include "Common/BuildVariant.h"
#include "Common/CustomLookAndFeel.h"
#include "Base/Diagnostics.h"
#include "Common/Package/PackageLocation.h"
#include "Linux/Loader/Loader.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstring>

namespace
{
// Slices in which the threads' waits look at the quit flag.
constexpr int waitSliceMs = 50;
} // namespace

// Copies the progress values the transfer threads write into the values the
// two bars read, on the message thread.
struct MainComponent::ProgressFeeder : public juce::Timer
{
    explicit ProgressFeeder (MainComponent& owner) : m_owner (owner) {}
    void timerCallback() override { m_owner.syncProgressBars(); }
    MainComponent& m_owner;
};

// Rebuilds the screen once the update thread has ended, should its end not
// bring a new state with it (the program is ending).
struct MainComponent::HoldWatcher : public juce::Timer
{
    explicit HoldWatcher (MainComponent& owner) : m_owner (owner) {}
    void timerCallback() override
    {
        if (! m_owner.isHoldingForUpdate())
        {
            stopTimer();
            m_owner.updateCtrl();
        }
    }
    MainComponent& m_owner;
};

MainComponent::MainComponent (ScreenObserver observer) : juce::Thread ("MainComponent"), m_screenObserver (std::move (observer))
{
    createWidgets();

    m_lcdUpdate = std::make_unique<LcdUpdate>();
    m_netListen = std::make_unique<NetListen>();

    int controllerVersion = -1, displayVersion = -1;
    const int controllerResult = checkUPD (qvl::config::controllerPackageName, qvl::config::productModelName, controllerVersion);
    const int displayResult = checkUPD (qvl::config::displayPackageName, displayVersion);
    const auto packages = qvl::package::judgePackages (controllerResult, controllerVersion, displayResult, displayVersion);
    m_deviceType = packages.deviceType;
    m_updateVersion = packages.updateVersion;
    m_totalSize = packages.totalSize;
    tellStart (controllerVersion, displayVersion);

    std::memset (m_response, 0, sizeof (m_response));
    m_controllerPercent = 0.0;

    m_hidCtrl = std::make_unique<HidCtrl>();
    m_hidCtrl->initialize (this, m_deviceType);

    // It runs only while the bars are on the screen (see feedProgressBars).
    m_progressFeeder = std::make_unique<ProgressFeeder> (*this);
    feedProgressBars (m_status == STATUS_UPDATING);
    m_holdWatcher = std::make_unique<HoldWatcher> (*this);

    setSize (420, 170);
}

MainComponent::~MainComponent()
{
    // Nothing below may be released while a thread still uses it.
    stopAllThreads();
    cancelPendingUpdate();
    m_progressFeeder.reset();
    m_holdWatcher.reset();
    // The rest goes with the members, in their order (see m_loaderRelease);
    // the controller link lets go of the controller as it goes.
}

MainComponent::LoaderRelease::~LoaderRelease()
{
    ImageLoader::releaseInstance();
    TxtLoader::releaseInstance();
}

void MainComponent::feedProgressBars (bool barsShown)
{
    if (m_progressFeeder == nullptr)
        return;
    if (barsShown)
    {
        if (! m_progressFeeder->isTimerRunning())
            m_progressFeeder->startTimerHz (20);
        return;
    }
    // A screen without bars needs no copies; the last one leaves the bars
    // holding the final values.
    m_progressFeeder->stopTimer();
    syncProgressBars();
}

void MainComponent::watchHold()
{
    if (m_holdWatcher == nullptr)
        return;
    if (isHoldingForUpdate())
    {
        if (! m_holdWatcher->isTimerRunning())
            m_holdWatcher->startTimer (250);
    }
    else
    {
        m_holdWatcher->stopTimer();
    }
}

bool MainComponent::isFeedingProgressBars() const
{
    return m_progressFeeder != nullptr && m_progressFeeder->isTimerRunning();
}

void MainComponent::tellStart (int controllerVersion, int displayVersion) const
{
    const auto version = [] (int v)
    { return v > 0 ? juce::String::formatted ("version %d.%02d", v / 100, v % 100) : juce::String ("without a version"); };
    qvl::diagnostic ("version %s (%s), update packages in %s: %s %s, %s %s", qvl::config::applicationVersion,
                     juce::SystemStats::getJUCEVersion().toRawUTF8(),
                     qvl::package::systemPath (qvl::package::packageFile (qvl::config::controllerPackageName).getParentDirectory()).c_str(),
                     qvl::config::controllerPackageName, version (controllerVersion).toRawUTF8(),
                     qvl::config::displayPackageName, version (displayVersion).toRawUTF8());
    for (const auto& problem : m_packageProblems)
        qvl::diagnostic ("%s", problem.toRawUTF8());
}

juce::String MainComponent::describeScreen() const
{
    using qvl::Screen;
    switch (currentScreen())
    {
        case Screen::language: return "the language screen";
        case Screen::fileError: return "the update-file error screen";
        case Screen::hold: return "the screen that waits for the display update";
        case Screen::several: return "the several-controllers screen";
        case Screen::noAccess: return "the no-access screen";
        case Screen::notFound: return "the not-recognized screen";
        case Screen::ready: return "the ready screen";
        case Screen::updating: return "the updating screen";
        case Screen::complete: return "the complete screen";
        case Screen::error: return juce::String::formatted ("the error screen (error %d)", m_errorNo.load());
    }
    return "the screen";
}

bool MainComponent::isCuttingUpdateShort() const
{
    return m_status == STATUS_UPDATING || isHoldingForUpdate();
}

void MainComponent::tellNotRecognized() const
{
    // Several connected: the controller link has said so itself.
    if (! packagesUsable() || isAccessDenied() || severalConnected() > 1)
        return;
    qvl::diagnostic ("%s not recognized: no controller with USB ID %04x:%04x is connected", qvl::config::productModelName,
                     (unsigned int) qvl::config::controllerVendorId, (unsigned int) qvl::config::controllerProductId);
}

//==============================================================================
void MainComponent::updateSequence (UpdaterStatus_t status)
{
    if (m_status != STATUS_SELECT_LANGUAGE && ! packagesUsable())
        return;
    if (m_status == STATUS_COMPLETE || m_status == STATUS_ERROR)
        return;
    const bool changed = status != m_status;
    if (changed)
        dropButtonFocus();
    m_status = status;
    if (changed && status == STATUS_NOT_FOUND)
        tellNotRecognized();
    updateCtrl();
}

void MainComponent::setUpdateStatus (UpdaterStatus_t status)
{
    const juce::ScopedLock lock (m_statusLock);
    m_pendingStatus = status;
    triggerAsyncUpdate();
}

void MainComponent::handleAsyncUpdate()
{
    if (m_status <= STATUS_SELECT_LANGUAGE)
        return;
    const juce::ScopedLock lock (m_statusLock);
    if (m_pendingStatus < 0)
        return;
    updateSequence ((UpdaterStatus_t) m_pendingStatus);
    m_pendingStatus = -1;
}

void MainComponent::setErrorNo (int errorNo)
{
    int expected = 0;
    m_errorNo.compare_exchange_strong (expected, errorNo);
}

void MainComponent::setErrorNo (int errorNo, const char* causeFormat, ...)
{
    char cause[400];
    va_list args;
    va_start (args, causeFormat);
    std::vsnprintf (cause, sizeof (cause), causeFormat, args);
    va_end (args);
    // A wait cut short by the program's end is no fault worth telling.
    if (! m_quitting)
        qvl::diagnostic ("error %d: %s", errorNo, cause);
    setErrorNo (errorNo);
}

void MainComponent::notifyDisplayUpdateProgress (int percent)
{
    if (m_status != STATUS_UPDATING)
        return;
    m_displayPercent = percent;
    if (percent >= 0)
        ++m_displayReports;
    m_displayProgressEvent.signal();
}

void MainComponent::notifyDisplayUpdateStatus (int result)
{
    if (m_status != STATUS_UPDATING)
        return;
    m_displayStatus = result;
    m_displayStatusEvent.signal();
}

void MainComponent::requestReceiveProgress()
{
    if (m_status != STATUS_UPDATING)
        return;
    m_progressRequested = true;
    m_progressRequestEvent.signal();
}

//==============================================================================
void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == m_okButton.get())
    {
        if (m_status == STATUS_SELECT_LANGUAGE)
        {
            if (m_hidCtrl->getState() != HidCtrl::stateAbsent)
            {
                m_currentVersion = m_hidCtrl->getVersion();
                updateSequence (STATUS_READY);
            }
            else
            {
                m_currentVersion = -1;
                updateSequence (STATUS_NOT_FOUND);
            }
        }
        else if (m_status == STATUS_READY && packagesUsable())
        {
            // One run per program run: a second press while it runs, or
            // after it has ended (before its final state has reached the
            // screen), starts nothing.
            if (! m_runStarted && ! m_quitting)
            {
                // From here on the controller held stays the one updated,
                // whatever else is plugged in.
                m_hidCtrl->keepHeld();
                const auto held = m_hidCtrl->heldIdentity();
                const auto where = held.usbPath.empty() ? std::string() : " (USB " + held.usbPath + ")";
                qvl::diagnostic ("update started: controller %s%s, version %d.%02d to %d.%02d", held.node.c_str(),
                                 where.c_str(), m_currentVersion / 100, m_currentVersion % 100, m_updateVersion / 100,
                                 m_updateVersion % 100);
                m_runStarted = true;
                m_responseEvent.reset();
                m_displayInterface = m_hidCtrl->heldIdentity().netInterface;
                // Beside other controllers the routing table may lead to
                // another one's display unit: only the held one's own link.
                m_ownLinkOnly = connectedControllers().size() > 1;
                startThread();
            }
        }
        else
        {
            noteEnd ("\"" + button->getButtonText() + "\" pressed on " + describeScreen());
            quitSequence();
        }
    }
    else if (button == m_cancelButton.get())
    {
        noteEnd ("\"" + button->getButtonText() + "\" pressed on " + describeScreen());
        quitSequence();
    }
}

void MainComponent::noteEnd (const juce::String& how)
{
    if (m_endReason.isEmpty())
        m_endReason = how;
}

void MainComponent::quitSequence()
{
    clearResponse();
    m_responseEvent.signal();
    stopAllThreads();
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainComponent::windowCloseRequested()
{
    // While the update runs, and while the display is still being updated
    // after a detach, the screen says to wait and offers no way out.
    if (m_status == STATUS_UPDATING || isHoldingForUpdate())
        return;
    noteEnd ("the window closed on " + describeScreen());
    quitSequence();
}

bool MainComponent::allThreadsStopped() const
{
    return ! isThreadRunning() && (m_lcdUpdate == nullptr || ! m_lcdUpdate->isThreadRunning())
           && (m_netListen == nullptr || ! m_netListen->isThreadRunning());
}

void MainComponent::stopAllThreads()
{
    m_quitting = true;
    clearResponse();
    for (auto* event : { &m_responseEvent, &m_displayStatusEvent, &m_progressRequestEvent, &m_displayProgressEvent })
        event->signal();

    juce::Thread* threads[] = { this, m_lcdUpdate.get(), m_netListen.get() };
    for (auto* thread : threads)
        if (thread != nullptr)
        {
            thread->signalThreadShouldExit();
            thread->notify();
        }
    // Every wait of these threads is bounded and ends on the quit flag
    // within one slice (a controller write within the HID layer's own
    // limit), so each ends on its own; none is ever killed.
    for (auto* thread : threads)
        if (thread != nullptr)
            thread->waitForThreadToExit (-1);
}

bool MainComponent::pause (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + qvl::variant::scaledMs (milliseconds);
    while (! m_quitting)
    {
        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return true;
        wait ((int) juce::jmin<double> (left, waitSliceMs) + 1);
    }
    return false;
}

bool MainComponent::waitFor (juce::WaitableEvent& event, int milliseconds)
{
    return waitWithin (event, qvl::variant::scaledMs (milliseconds));
}

bool MainComponent::waitWithin (juce::WaitableEvent& event, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + limitMs;
    while (! m_quitting)
    {
        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return false;
        if (event.wait ((int) juce::jmin<double> (left, waitSliceMs) + 1))
            return ! m_quitting;
    }
    return false;
}

//==============================================================================
void MainComponent::removalCallBack()
{
    m_currentVersion = -1;
    if (m_status == STATUS_UPDATING)
    {
        clearResponse();
        m_responseEvent.signal();
    }
    setUpdateStatus (STATUS_NOT_FOUND);
}

void MainComponent::matchingCallBack()
{
    m_currentVersion = m_hidCtrl->getVersion();
    if (m_status == STATUS_UPDATING)
    {
        clearResponse();
        m_responseEvent.signal();
    }
    setUpdateStatus (STATUS_READY);
}

void MainComponent::severalCallBack()
{
    // How many are connected is shown on the screen of the current state.
    updateCtrl();
}

void MainComponent::accessCallBack()
{
    // Whether the controller may be opened is shown on the screen of the
    // current state; the state itself stays.
    updateCtrl();
}

void MainComponent::inputCallBack (std::span<const uint8_t> report)
{
    if (report.empty())
        return;
    // The report lasts only for this call; the update thread reads the copy.
    storeResponse (report.data(), report.size());
    if (m_status == STATUS_UPDATING)
        m_responseEvent.signal();
}

void MainComponent::storeResponse (const unsigned char* data, size_t length)
{
    const std::lock_guard<std::mutex> lock (m_responseLock);
    std::memcpy (m_response, data, std::min (length, sizeof (m_response)));
}

void MainComponent::clearResponse()
{
    const std::lock_guard<std::mutex> lock (m_responseLock);
    std::memset (m_response, 0, sizeof (m_response));
}

void MainComponent::takeAnswer (unsigned char (&answer)[2])
{
    const std::lock_guard<std::mutex> lock (m_responseLock);
    answer[0] = m_response[0];
    answer[1] = m_response[1];
}

//==============================================================================
void MainComponent::run()
{
    setUpdateStatus (STATUS_UPDATING);
    // The display side's progress calls act only while updating: let the
    // message thread apply the state before the workers start.
    for (int i = 0; i < 200 && m_status != STATUS_UPDATING && ! m_quitting; ++i)
        pause (10);

    getControllerIpAddress();
    if (m_quitting)
        return;

    m_displayPush = PUSH_PENDING;
    m_lcdUpdate->runThread (this);

    const int controllerResult = updateController();
    // The display side stops waiting for the sections once this is set.
    m_controllerDone = true;

    const int displayResult = awaitDisplayResult();
    if (m_quitting)
        return;

    const bool complete = displayResult == RESULT_SUCCESS && controllerResult == RESULT_SUCCESS;
    if (complete)
        qvl::diagnostic ("update complete");
    else
        qvl::diagnostic ("update failed (controller %s, display unit %s), error %d shown",
                         controllerResult == RESULT_SUCCESS ? "done" : "failed",
                         displayResult == RESULT_SUCCESS ? "done" : "failed", m_errorNo.load());
    setUpdateStatus (complete ? STATUS_COMPLETE : STATUS_ERROR);
}

int MainComponent::awaitDisplayResult()
{
    // The display part is never counted as done while its package is on its
    // way: a push under way ends first, within its own bound (a unit that
    // takes nothing for the stall limit fails it). Then a display unit that
    // has not reported its result within the waits counts as done; one that
    // still reports progress does not: each report starts the waits afresh,
    // so that a later error report still reaches the screen. A unit that
    // never answers at all thus counts as done too, and a push that has not
    // begun when the waits are over is called off.
    for (;;)
    {
        while (m_displayPush == PUSH_RUNNING && ! m_quitting)
            if (waitFor (m_displayStatusEvent, qvl::config::displayResultWaitMs))
                return m_displayStatus;

        uint32_t reportsSeen = m_displayReports;
        for (int i = 0; i < qvl::config::displayResultWaits && ! m_quitting && m_displayPush != PUSH_RUNNING; ++i)
        {
            if (waitFor (m_displayStatusEvent, qvl::config::displayResultWaitMs))
                return m_displayStatus;
            const uint32_t reports = m_displayReports;
            if (reports != reportsSeen)
            {
                reportsSeen = reports;
                i = -1;
            }
        }
        if (m_quitting)
            return RESULT_FAILURE;
        int expected = PUSH_PENDING;
        if (m_displayPush.compare_exchange_strong (expected, PUSH_CALLED_OFF) || expected != PUSH_RUNNING)
            return RESULT_SUCCESS;
        // The push began just now: it is waited for after all.
    }
}
