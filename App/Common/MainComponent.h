#pragma once
// The updater and its screen: the state machine, the update thread and the
// two worker threads of the display-unit update, the controller link, and
// the widgets of the one window.
//
// The class is split into source files by concern:
//   MainComponent.cpp            construction, teardown, states, threads, HID events
//   MainComponentPackages.cpp    the start-up checks of the two packages
//   MainComponentController.cpp  the controller firmware transfer
//   MainComponentDisplay.cpp     the display-unit update and its two threads
//   MainComponentScreen.cpp      widgets, layout, texts of every state

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/HidCtrl.h"
#include "Common/KeyGate.h"
#include "Common/Package/PackageCheck.h"
#include "Common/ScreenReport.h"

class AlineButton;
class LangLookAndFeel;
class ProgressLookAndFeel;
class MainComponent;

// Runs the display-unit update for its owner.
class LcdUpdate : public juce::Thread
{
public:
    LcdUpdate();
    ~LcdUpdate() override;
    void runThread (MainComponent* owner);
    void run() override;

private:
    MainComponent* m_owner = nullptr;
};

// Receives the display unit's progress messages.
class NetListen : public juce::Thread
{
public:
    NetListen();
    ~NetListen() override;
    void runThread (MainComponent* owner);
    void run() override;

    // The progress port, held from the start of the progress phase to its
    // end, so that no one else can take it between two messages. False
    // (errno set) when it cannot be had.
    // With an interface, only connections that come through it are taken.
    bool openListener (MainComponent* owner, const char* localAddress, const char* interface = nullptr);
    // Ends the thread and releases the port.
    void closeListener();

private:
    static constexpr int m_bufferSize = 256;
    std::array<char, m_bufferSize + 1> m_buffer {}; // a message and its terminator
    MainComponent* m_owner = nullptr;
    int m_listener = -1;
    std::atomic<bool> m_closing { false };
};

class MainComponent : public juce::Component,
                      public juce::AsyncUpdater,
                      public juce::Thread,
                      public HidHandler,
                      public juce::ComboBox::Listener,
                      public juce::Button::Listener
{
public:
    enum UpdaterStatus_t : int32_t
    {
        STATUS_SELECT_LANGUAGE = 0,
        STATUS_NOT_FOUND = 1,
        STATUS_READY = 2,
        STATUS_UPDATING = 3,
        STATUS_COMPLETE = 4,
        STATUS_ERROR = 5
    };

    // What the transfers return: the numbers of the final states they lead
    // to (STATUS_COMPLETE, STATUS_ERROR), as which the display side hands its
    // result over.
    enum Result_t
    {
        RESULT_SUCCESS = 4,
        RESULT_FAILURE = 5
    };

    enum ErrorNo_t
    {
        ERROR_NONE = 0,
        ERROR_NO_MEMORY = 1,
        ERROR_NO_DATA = 2,
        ERROR_PACKAGE_OPEN = 3,
        ERROR_START_REFUSED = 4,
        ERROR_TIMEOUT = 5,
        ERROR_BAD_RESPONSE = 6,
        ERROR_DISPLAY_PACKAGE_OPEN = 7,
        ERROR_DISPLAY_SEND = 8,
        ERROR_NO_LINK = 9,
        ERROR_DISPLAY_NOTIFY = 10
    };

    // Told what the screen shows at the end of every rebuild (message
    // thread), from the first one in the constructor on.
    using ScreenObserver = std::function<void (const qvl::ScreenReport&)>;

    // Without an observer, the rebuilds go to the build variant's screen
    // report (the window's front end).
    explicit MainComponent (ScreenObserver observer = {});
    ~MainComponent() override;

    // The front ends' actions, each the path of the window's own: the OK
    // button (OK on the language screen, Start on the ready screen), the
    // Cancel button whatever its caption (Cancel, Close, the final OK), and
    // a language chosen in the list. Message thread.
    void pressOk();
    void pressCancel();
    void selectLanguage (unsigned int locale);

    // juce::Component
    void paint (juce::Graphics& g) override;
    void resized() override;
    // The keyboard path of every screen: Enter is the screen's forward
    // button, Escape its leaving button, Tab and Shift+Tab move between the
    // buttons, Up and Down change the language on the language screen.
    // Enter, Escape and Space act only when they go down, on the screen
    // shown then: never on a key's repeats, nor on a screen that appeared
    // while the key was down. The moving keys repeat, on their own screen.
    bool keyPressed (const juce::KeyPress& key) override;
    // Releases: a key the gate takes to be down is up again.
    bool keyStateChanged (bool isKeyDown) override;

    // juce::AsyncUpdater
    void handleAsyncUpdate() override;

    // juce::Thread: the update thread
    void run() override;

    // Listeners
    void comboBoxChanged (juce::ComboBox* comboBox) override;
    void buttonClicked (juce::Button* button) override;

    // HidHandler
    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack (std::span<const uint8_t> report) override;
    void accessCallBack() override;
    void severalCallBack() override;

    void updateSequence (UpdaterStatus_t status);
    void setUpdateStatus (UpdaterStatus_t status);
    void setErrorNo (int errorNo);
    // The same, with the cause told to the diagnostic sink (printf-style).
    void setErrorNo (int errorNo, const char* causeFormat, ...) __attribute__ ((format (printf, 3, 4)));
    void quitSequence();
    // The window manager's close: ignored while the update runs (the screen
    // says to wait), otherwise the end of the program, as the screen's own
    // Close, Cancel or final OK.
    void windowCloseRequested();

    void notifyDisplayUpdateProgress (int percent);
    void notifyDisplayUpdateStatus (int result);
    void requestReceiveProgress();

    int updateController();
    int getControllerIpAddress();
    int checkControllerIpAddress (double* progress, bool acceptLinkLocal);
    int updateDisplay();
    double updateProgress (double& savedProgress, long& startTime);

    // The package checks: the controller package against its expected
    // product name (the file length less its overhead, 0 when unsound, -1
    // when it cannot be opened), and the display package (its length, or 0).
    int checkUPD (const char* fileName, const char* expectedName, int& version);
    int checkUPD (const char* fileName, int& version);
    // Why a package cannot be used, from its check: the check's own cause,
    // else what its result and version say.
    static std::string unusableCause (int result, int version, const std::string& why);

    // Read by tests and by the simulator build's screen report.
    UpdaterStatus_t getStatus() const { return m_status; }
    int getErrorNo() const { return m_errorNo.load(); }
    int getDeviceType() const { return m_deviceType; }
    int getCurrentVersion() const { return m_currentVersion; }
    int getUpdateVersion() const { return m_updateVersion; }
    // How many of the two packages the start-up check found unusable.
    int getUnusablePackages() const { return m_packageProblems.size(); }
    // The two progress values the bars are fed from, 0 to 1; any thread.
    double getControllerProgress() const;
    double getDisplayProgress() const;
    const juce::GlyphArrangement& getTextArrangement() const { return m_textArrangement; }
    bool isDrawingWarningImage() const;
    // A controller is attached that this user may not open (none is held).
    bool isAccessDenied() const;
    // More than one controller is connected and none is singled out (none
    // is held): how many; 0 otherwise.
    int severalConnected() const;
    // The controller held (the one an update writes to); empty node when
    // none is. Any thread.
    qvl::hid::ControllerIdentity heldController() const;
    // Every controller connected, held or not, in a stable order (message
    // thread).
    std::vector<qvl::hid::ControllerIdentity> connectedControllers() const;
    // The update thread still runs after it has left the updating screen (a
    // detach or attach during the transfer): the display unit may still be
    // taking its package, so the screen offers no way out until it ends.
    bool isHoldingForUpdate() const;
    // The button that has keyboard focus, or null (message thread).
    juce::Button* getFocusedButton() const;
    // The screen shown, in words for standard error ("the error screen
    // (error 6)"); message thread.
    juce::String describeScreen() const;
    // The program ending now would cut the update short.
    bool isCuttingUpdateShort() const;
    // How far the controller transfer got, for a front end's last word: the
    // controller has taken nothing yet (its start report was not accepted),
    // it is being written, or the transfer ended after it had begun, done or
    // failed. Safe from any thread.
    enum ControllerWrite_t
    {
        CONTROLLER_UNTOUCHED,
        CONTROLLER_WRITING,
        CONTROLLER_DONE,
        CONTROLLER_FAILED
    };
    ControllerWrite_t getControllerWrite() const { return m_controllerWrite.load(); }
    // How the screen ended the program (which button, or the window's
    // close), once it has; empty before.
    const juce::String& getEndReason() const { return m_endReason; }
    bool isQuitting() const { return m_quitting.load(); }
    // The progress values are being copied into the bars (only while they show).
    bool isFeedingProgressBars() const;

    // How far a line of the screen's texts may be squeezed before it is
    // broken, unless a text says otherwise.
    static constexpr float minimumHorizontalScale = 0.7f;

    // One text of the screen as it was laid out.
    struct ScreenText
    {
        juce::String text;
        juce::Rectangle<float> box;
        int maxLines;
        juce::Font font;
        float minimumScale = minimumHorizontalScale; // as given to addFittedText
        float leading = 0.0f; // pixels between two lines beyond the font's height
    };

    // The screen's texts in the order added.
    const std::vector<ScreenText>& getScreenTexts() const { return m_screenTexts; }

    // Every thread of the updater has ended (the update thread and both
    // workers). Safe from any thread.
    bool allThreadsStopped() const;

    // Stops every thread of the updater and waits until each has ended on its
    // own. Every wait of the threads is cut short by this; none is killed.
    void stopAllThreads();

    // A pause of the update on the calling thread, cut short by the quit.
    // False when the program is ending.
    bool pause (int milliseconds);

    // Waits for an event at most the given time, in slices so that the quit
    // ends the wait. True when the event was signalled (and taken).
    bool waitFor (juce::WaitableEvent& event, int milliseconds);
    // The same with a limit already as this build runs it.
    bool waitWithin (juce::WaitableEvent& event, int limitMs);

private:
    friend class LcdUpdate;
    friend class NetListen;
    friend struct MainComponentTestAccess;

    // The controller's last answer: written on the message thread by the HID
    // callbacks and cleared on a quit, read by the update thread. Always
    // through these, under m_responseLock.
    void storeResponse (const unsigned char* data, size_t length);
    void clearResponse();
    // The answer's code and percent bytes, taken together.
    void takeAnswer (unsigned char (&answer)[2]);

    // The steps of the controller transfer (MainComponentController.cpp).
    // Each is false when the transfer is to stop; the error is recorded.
    struct ControllerExchange;
    // Sends the exchange's report and takes the answer (false: time-out).
    bool sendAndWait (ControllerExchange& exchange, int timeoutMs);
    bool sendStartReport (ControllerExchange& exchange);
    bool writeSections (ControllerExchange& exchange);
    bool readSection (const juce::File& package, int index, std::vector<uint8_t>& data);
    // True also for a section the controller passes over.
    bool writeSection (ControllerExchange& exchange, int index, const std::vector<uint8_t>& data);
    bool writeSectionData (ControllerExchange& exchange, int index, const std::vector<uint8_t>& data);
    bool pollForCompletion (ControllerExchange& exchange);

    // The update thread's wait for the display part's result, after the
    // controller transfer: 4 or 5 (MainComponent.cpp).
    int awaitDisplayResult();

    // The steps of the display-unit update (MainComponentDisplay.cpp).
    // The held controller's own display link, through which every socket of
    // the display update goes: null when it has none (the routing table
    // chooses, as with a single controller); and " on interface <it>" for the
    // diagnostic lines, empty when none.
    const char* displayInterface() const;
    std::string overInterface() const;
    // Beside other controllers, the held one's link not known yet: looked
    // up again (it can come up after the controller). True when the display
    // update may go on: the link is known, or any link will do.
    bool findOwnLink();
    bool ownLinkUnknown() const { return m_ownLinkOnly && m_displayInterface.empty(); }
    // The bounded search for this computer's address (into m_localAddress)
    // on the unit's network, or with tryLinkLocal also on its link-local
    // one: the unit address matched, or null after the last pass or the quit.
    const char* searchDisplayLink (bool tryLinkLocal, int pauseMs, double* progress);
    bool readDisplayPackageToSend (std::vector<uint8_t>& package);
    // Hands the package over and releases it: every byte taken by the unit,
    // not sent (refused, cut off: the bar then creeps on to its end without
    // the unit's reports, see followFallbackProgress), stopped on
    // its way with the unit taking nothing more, or called off because the
    // update was decided before the connection was made.
    enum class PushOutcome { sent, failed, stalled, calledOff };
    PushOutcome pushDisplayPackage (const char* unit, std::vector<uint8_t>& package);
    // Tells the unit where to report; error: the last try's reason (errno).
    bool announceAddress (const char* unit, int& error);
    // The results of updateDisplay from the sent package on.
    int followDisplayProgress (const char* unit, double saved);
    int runProgressLoop (const char* unit, double saved);
    // One request and the wait for its report; false on the unit's error.
    bool requestDisplayProgress (const char* unit, double& saved, long& t0);
    // The unit cannot report (why): the value creeps on from saved.
    int followFallbackProgress (const char* unit, double saved, const char* why);

    // Lines on standard error: the program's and the packages' versions at
    // start, and the not-recognized screen's cause.
    void tellStart (int controllerVersion, int displayVersion) const;
    void noteUnusable (const char* fileName, const juce::File& file, int result, int version, const std::string& why);
    juce::StringArray m_packageProblems;
    void tellNotRecognized() const;
    // The first reason given stays.
    void noteEnd (const juce::String& how);

    // Screen (MainComponentScreen.cpp)
    void createWidgets();
    // The screen the updater's state calls for now.
    qvl::Screen currentScreen() const;
    // sameScreen: the screen shown is rebuilt (another language, a new
    // size), not a new one; a key held meanwhile keeps its place.
    void updateCtrl (bool sameScreen = false);
    // The steps of updateCtrl: the texts of the state, its widgets and
    // buttons, and the report of what is shown.
    void addStateTexts (qvl::Screen screen, int locale, const juce::String& fontName);
    void addHeading (const juce::String& heading, const juce::String& fontName);
    void addHeadingAndBody (const juce::String& heading, const juce::String& body, const juce::String& fontName);
    void addWarningText (const juce::String& text, const juce::String& fontName);
    void addReadyTexts (int locale, const juce::String& fontName);
    void addErrorTexts (int locale, const juce::String& fontName);
    void showStateWidgets (UpdaterStatus_t status, qvl::Screen screen, int locale, const juce::String& fontName);
    void showStateButtons (qvl::Screen screen);
    void reportShownScreen (UpdaterStatus_t status, qvl::Screen screen, int locale);
    void addText (const juce::String& text, const juce::Font& font, float x, float y, float width);
    // minimumScale: how far a line may be squeezed before it is broken.
    void addText (const juce::String& text, const juce::Font& font, float x, float y, float width, float height, int maxLines,
                  float minimumScale = minimumHorizontalScale);
    float followingTextY() const;
    // The screen's scale (device pixels per pixel) and the size a text of
    // the design's height is drawn at in the current language there.
    double screenScale() const;
    juce::Font textFont (const juce::String& fontName, float designHeight, bool bold) const;
    // The texts moved up where their last line would crowd the buttons.
    void liftTexts();
    // Beside the warning image, the progress bars go under its text.
    void placeProgressBars();
    void dispHowToUpdate (float x, float y, int locale, const juce::String& fontName, bool showNotRecognised);
    void dispHowToStart (float x, float y, int locale, const juce::String& fontName);
    void dispNoAccess (float x, float y, int locale, const juce::String& fontName);
    // The screen shown while several controllers are connected.
    void dispSeveral (float x, float y, int locale, const juce::String& fontName);
    // The screen held while the display is still being updated.
    void dispHold (float x, float y, int locale, const juce::String& fontName);
    // Runs a watch while the screen holds, until the update thread has ended.
    void watchHold();
    void placeButtons();
    // The buttons Enter and Escape press on the current screen (null: none).
    juce::Button* forwardButton() const;
    juce::Button* leavingButton() const;
    // Tab and Shift+Tab: the next visible button, left to right, wrapping.
    void moveButtonFocus (bool forwards);
    // Up and Down on the language screen: the next language in the list.
    void stepLanguage (int delta);
    // A new screen starts with no button focused: Enter is its forward button.
    void dropButtonFocus();
    // At a new screen: keys the X server has down that the gate has not seen
    // go down (pressed in another window) act only after their release.
    void noteKeysAlreadyDown();
    void syncProgressBars();
    // Starts the 20 Hz copy of the progress values into the bars while the
    // bars are shown, and stops it (after one last copy) while they are not.
    void feedProgressBars (bool barsShown);
    juce::String productName();

    // Shared state written by the transfer threads and shown by the bars.
    void setControllerProgress (double value);
    void setDisplayProgress (double value);

    // The members are destroyed in the reverse of the order below, once the
    // destructor has stopped every thread: first the widgets, then the looks
    // they use, the two worker threads, the controller link, and last the
    // process-wide text and image loaders the widgets were made with.
    struct LoaderRelease
    {
        ~LoaderRelease();
    };
    LoaderRelease m_loaderRelease;
    std::unique_ptr<HidCtrl> m_hidCtrl;

    // Screen members
    juce::GlyphArrangement m_textArrangement;
    std::vector<ScreenText> m_screenTexts;
    bool m_hanKanaHangul = false; // the language of the texts laid out
    double m_fixedScale = 0.0; // a screen scale set by a test; 0: the desktop's
    double m_controllerProgress = 0.0; // bound to the bar; message thread only
    double m_displayProgress = 0.0; // bound to the bar; message thread only

    // Updater members
    juce::CriticalSection m_statusLock;
    juce::WaitableEvent m_responseEvent;
    int32_t m_updateVersion = -1;
    uint16_t m_ucomCode[qvl::package::sectionCount] {};
    // 1: both packages are usable, 0: they are not; it also picks the
    // product's name among the texts and, in the HID layer, the USB product
    // ID looked for. Read it through the two helpers below.
    int32_t m_deviceType = 0;
    bool packagesUsable() const { return m_deviceType != 0; }
    unsigned int productNameTextId() const;
    int32_t m_totalSize = 0;
    uint32_t m_ucomSize[qvl::package::sectionCount] {};
    uint16_t m_ucomCrc[qvl::package::sectionCount] {};
    uint8_t m_ucomWrite[qvl::package::sectionCount] {};

    juce::WaitableEvent m_displayStatusEvent;
    juce::WaitableEvent m_progressRequestEvent;
    std::atomic<int32_t> m_displayStatus { 0 };
    std::array<char, 256> m_localAddress {};
    // The held controller's display link (its network interface), taken on
    // the message thread before the update thread starts and constant while
    // it runs; empty when the controller brings none.
    std::string m_displayInterface;
    // Other controllers were connected at the start: the display update
    // goes through the held controller's own link or nowhere. Set with the
    // interface.
    bool m_ownLinkOnly = false;
    std::atomic<const char*> m_controllerAddress { nullptr };
    juce::WaitableEvent m_displayProgressEvent;
    std::atomic<int32_t> m_displayPercent { 0 };
    // Progress reports of the display unit so far; the update thread's wait
    // for the display result starts again after each.
    std::atomic<uint32_t> m_displayReports { 0 };
    // Where the package push stands, for the update thread's wait for the
    // display result: pending from the display side's start until the
    // connection is made (or the push is over without one), then running
    // until it is over. A push still pending when the wait has ended is
    // called off and never begins.
    enum DisplayPush { PUSH_PENDING, PUSH_RUNNING, PUSH_OVER, PUSH_CALLED_OFF };
    std::atomic<int> m_displayPush { PUSH_PENDING };
    int32_t m_currentVersion = -1;
    std::atomic<UpdaterStatus_t> m_status { STATUS_SELECT_LANGUAGE };
    int32_t m_pendingStatus = -1;
    std::atomic<int32_t> m_errorNo { 0 };
    std::mutex m_responseLock;
    unsigned char m_response[qvl::config::hidReportSize] {};
    double m_controllerPercent = 0.0;

    // Written by the transfer threads, always through std::atomic_ref (as
    // the package sender does too), and copied into the values the bars are
    // bound to on the message thread.
    alignas (std::atomic_ref<double>::required_alignment) double m_controllerProgressShared = 0.0;
    alignas (std::atomic_ref<double>::required_alignment) double m_displayProgressShared = 0.0;

    // Set once the program is ending: every wait of every thread ends.
    std::atomic<bool> m_quitting { false };
    // The update thread has been started; run is entered once per program
    // run, also when Start shows again after it has ended. Message thread only.
    bool m_runStarted = false;
    // The controller transfer has returned; the display side stops waiting
    // for its sections.
    std::atomic<bool> m_controllerDone { false };
    std::atomic<ControllerWrite_t> m_controllerWrite { CONTROLLER_UNTOUCHED };
    // The controller's sections are written: the display unit may be asked
    // for its progress.
    std::atomic<bool> m_progressRequested { false };

    struct ProgressFeeder;
    std::unique_ptr<ProgressFeeder> m_progressFeeder;
    struct HoldWatcher;
    std::unique_ptr<HoldWatcher> m_holdWatcher;
    // Which key-down is a press (message thread); and the keys that reach a
    // focused button, taken the updater's way (the button's own Enter would
    // press it on every repeat). Outlives the buttons.
    qvl::KeyGate m_keyGate;
    // The screen the keys were last counted for, with its error number: a
    // rebuild that shows the same screen again (a state applied twice, a
    // device event) is no new screen to the keys.
    std::optional<std::pair<qvl::Screen, int>> m_keyScreen;
    // While a key is taken to be down, asks the X server now and then
    // whether it still is: a release that never reached the updater (it
    // went to another component, or came while the window was busy) must
    // not hold back the next press. Message thread; only with a window.
    struct KeyReleaseWatch : public juce::Timer
    {
        explicit KeyReleaseWatch (MainComponent& owner) : m_owner (owner) {}
        void timerCallback() override { m_owner.watchKeyReleases(); }
        MainComponent& m_owner;
    };
    KeyReleaseWatch m_keyReleaseWatch { *this };
    void watchKeyReleases();
    void watchKeysWhileDown();
    struct ButtonKeys : public juce::KeyListener
    {
        explicit ButtonKeys (MainComponent& owner) : m_owner (owner) {}
        bool keyPressed (const juce::KeyPress& key, juce::Component*) override;
        MainComponent& m_owner;
    };
    ButtonKeys m_buttonKeys { *this };
    juce::String m_endReason; // message thread
    ScreenObserver m_screenObserver;

    // The two worker threads of the display-unit update.
    std::unique_ptr<NetListen> m_netListen;
    std::unique_ptr<LcdUpdate> m_lcdUpdate;

    // The widgets, after the looks they use.
    std::unique_ptr<ProgressLookAndFeel> m_progressLookAndFeel;
    std::unique_ptr<LangLookAndFeel> m_langLookAndFeel;
    std::unique_ptr<AlineButton> m_cancelButton;
    std::unique_ptr<AlineButton> m_okButton;
    std::unique_ptr<juce::ProgressBar> m_displayProgressBar;
    std::unique_ptr<juce::ProgressBar> m_controllerProgressBar;
    std::unique_ptr<juce::ComboBox> m_langComboBox;

    JUCE_DECLARE_NON_COPYABLE (MainComponent)
};
