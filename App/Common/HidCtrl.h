#pragma once
// The controller link: the object that keeps a mirror of the controller's
// condition for the updater, and passes the held controller's events on to
// its HidHandler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Base/BuildConfig.h"
#include "Common/HidHandler.h"
#include "Linux/HidUtil/ControllerChoice.h"

class HidUtil;

class HidCtrl : public HidHandler
{
public:
    static constexpr int dataSize = qvl::config::hidReportSize;

    // The controller's condition as getState() gives it.
    static constexpr int stateAbsent = 0;   // no controller is held
    static constexpr int stateAttached = 1; // one is held, nothing written yet
    static constexpr int stateWriting = 2;  // firmware writing has begun

    HidCtrl();
    virtual ~HidCtrl();

    HidCtrl (const HidCtrl&) = delete;
    HidCtrl& operator= (const HidCtrl&) = delete;

    bool initialize (HidHandler* handler, int deviceType);
    void finalize();

    bool deviceMatching();
    int deviceVersion();
    // The last input report of the controller held (at most `capacity`
    // bytes, the rest of destination zeroed); 0 when none is held or none
    // came since it was taken.
    unsigned int deviceInput (unsigned char* destination, unsigned int capacity);
    bool setData (unsigned char* report, unsigned int length);
    bool deviceOutput (unsigned char* report, unsigned int length);

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack (std::span<const uint8_t> report) override;
    void accessCallBack() override;
    void severalCallBack() override;

    // More than one controller is connected and none is held, as none is
    // singled out: how many (0 when one is held or none is connected).
    int severalConnected() const;
    // The controller held now stays held whatever else is plugged in: the
    // update has begun. For the rest of the link's life.
    void keepHeld();

    // A controller is present that this user may not open, and none is held.
    bool isAccessDenied() const;

    // The controller held (node, USB path, serial, display link interface,
    // version); empty when none is held. Any thread.
    qvl::hid::ControllerIdentity heldIdentity() const;
    // Every controller connected, held or not (message thread).
    std::vector<qvl::hid::ControllerIdentity> connectedControllers() const;

    int getState() const { return m_state; }
    int getVersion() const { return m_version; }
    unsigned char* getData() { return m_data; }
    const unsigned char* getData() const { return m_data; }
    int getLength() const { return m_length; }

    // The events carried to the handler so far (input reports, removals,
    // attaches); each counts once the handler's callback has returned, so a
    // thread that sees the count move sees what the handler did. Any thread.
    uint64_t eventCount() const noexcept { return m_eventCount.load (std::memory_order_acquire); }

    // For the thread that has just sent a report and waits for its answer:
    // watches, without going to sleep, for an event after the count `seen`,
    // for at most answerSpinMicros; true when one came. A caller that gets
    // false waits in its usual way. Answers that take longer than that (a
    // controller answering at its interrupt endpoint's pace) make the watch
    // pointless, so after one that did not come in time it is tried only on
    // every answerSpinRetry-th report. One thread at a time.
    bool awaitEventBriefly (uint64_t seen);

    static constexpr int answerSpinMicros = 250;
    static constexpr int answerSpinRetry = 64;

private:
    void clearMirror();
    void countEvent() noexcept { m_eventCount.fetch_add (1, std::memory_order_release); }

    HidHandler* m_handler = nullptr;
    std::unique_ptr<HidUtil> m_hidUtil;
    // Set by setData on the update thread and by the events on the message
    // thread.
    std::atomic<int> m_state { stateAbsent };
    int m_version = 0;
    // The last input report, kept past its callback for getData and
    // deviceInput (message thread).
    unsigned char m_data[dataSize] {};
    int m_length = 0;
    std::atomic<uint64_t> m_eventCount { 0 };
    bool m_keepHeld = false;
    // The watch's own state, on the waiting thread only.
    bool m_lastWatchMissed = false;
    unsigned int m_watchesSkipped = 0;
};
