#include "Common/Terminal/TerminalApplication.h"

#include "Base/BuildConfig.h"
#include "Base/Diagnostics.h"
#include "Common/Package/PackageLocation.h"
#include "Common/Terminal/ExitCodes.h"
#include "Common/Terminal/JsonLines.h"
#include "Common/Terminal/Commands.h"
#include "Common/TerminalTexts.h"
#include "Linux/HidUtil/HidUtil.h"
#include "Linux/Loader/Loader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace qvl::terminal
{
std::string controllerKey (const qvl::hid::ControllerIdentity& controller)
{
    return ! controller.usbPath.empty() ? controller.usbPath : controller.node;
}

namespace
{
// What the error screen's last word says of the controller.
ControllerState controllerTransfer (MainComponent::ControllerWrite_t write)
{
    switch (write)
    {
        case MainComponent::CONTROLLER_UNTOUCHED: return ControllerState::untouched;
        case MainComponent::CONTROLLER_DONE: return ControllerState::updated;
        case MainComponent::CONTROLLER_WRITING:
        case MainComponent::CONTROLLER_FAILED: break;
    }
    return ControllerState::failed;
}

// The bars are redrawn at most ten times a second; the lines and the JSON
// look twice as often, so that few whole percents pass unseen.
constexpr int barIntervalMs = 100;
constexpr int lineIntervalMs = 50;
constexpr int waitCheckMs = 250;

std::vector<std::string> toStrings (const juce::StringArray& texts)
{
    std::vector<std::string> out;
    for (const auto& t : texts)
        out.push_back (t.toStdString());
    return out;
}

// The answers taken as yes: the table's words, and "y" and "yes" in any language.
bool isYes (const juce::String& typed, const juce::String& yesAnswers)
{
    const auto answer = typed.trim().toLowerCase();
    if (answer.isEmpty())
        return false;
    juce::StringArray words;
    words.addTokens (yesAnswers + ",y,yes", ",", "");
    for (const auto& word : words)
        if (word.trim().toLowerCase() == answer)
            return true;
    return false;
}
} // namespace

struct TerminalApplication::Ticker : public juce::Timer
{
    explicit Ticker (std::function<void()> onTick) : m_onTick (std::move (onTick)) {}
    void timerCallback() override { m_onTick(); }
    std::function<void()> m_onTick;
};

TerminalApplication::TerminalApplication (TerminalRun& run) : m_run (run)
{
}

TerminalApplication::~TerminalApplication() = default;

const juce::String TerminalApplication::getApplicationName()
{
    return qvl::config::applicationName;
}

const juce::String TerminalApplication::getApplicationVersion()
{
    return qvl::config::applicationVersion;
}

juce::String TerminalApplication::terminalText (unsigned int id) const
{
    return getTerminalText (*TxtLoader::getInstance(), m_run.locale, id);
}

juce::StringArray TerminalApplication::packageTexts (const juce::StringArray& screen) const
{
    // A missing package is told as missing; the screen's text of a file with
    // an error stays for one that is there but unusable (its cause is on a
    // diagnostic line).
    juce::StringArray lines;
    for (const char* name : { qvl::config::controllerPackageName, qvl::config::displayPackageName })
        if (! qvl::package::packageFile (name).exists())
            lines.add (withProduct (terminalText (TERM_PACKAGE_MISSING), name));
    if (lines.isEmpty())
        return screen;
    if (m_component->getUnusablePackages() > lines.size())
        lines.addArray (screen);
    return lines;
}

bool TerminalApplication::quietText() const
{
    return m_run.options.quiet && m_out != nullptr && ! m_out->isJson();
}

juce::String TerminalApplication::product() const
{
    return TxtLoader::getInstance()->getString (TXT_PRODUCT_MODEL);
}

void TerminalApplication::initialise (const juce::String&)
{
    const auto& options = m_run.options;
    m_settings = { options.yes, options.wait, ::isatty (STDIN_FILENO) == 1 };
    m_out = std::make_unique<TerminalOutput> (options.json);
    // The lines of a bench's updates tell whose they are from the start: by
    // the name given until the controller it names is held.
    if (options.device)
    {
        qvl::setStandardErrorController (*options.device);
        m_out->setController (*options.device);
    }

    if (m_run.claim != nullptr)
        m_listener = std::make_unique<qvl::platform::InstanceListener> (*m_run.claim, [] (const std::string&) {},
                                                                         terminalInstanceAnswer);
    m_quitSignals = std::make_unique<qvl::platform::QuitSignals> ([this] (int signal) { quitSignalled (signal); });

    // The one core chooses: the link holds only the controller named, or
    // the only one connected.
    HidUtil::setWantedController (options.device.value_or (std::string()));
    // Headless: the updater is never put on the desktop.
    m_component = std::make_unique<MainComponent> ([this] (const qvl::ScreenReport& r) { screenShown (r); });
    m_labels = { terminalText (TERM_CONTROLLER), terminalText (TERM_DISPLAY) };
    m_component->selectLanguage (m_run.locale);
    // Only the screen in the language chosen counts: the first was built
    // before the choice.
    if (m_reports.size() > 1)
        m_reports.erase (m_reports.begin(), m_reports.end() - 1);
}

void TerminalApplication::shutdown()
{
    stopAsking();
    stopProgress (false);
    m_waitTicker.reset();
    cancelPendingUpdate();
    if (m_component != nullptr && m_run.endReason.empty())
        m_run.endReason = m_component->getEndReason().toStdString();
    m_listener.reset();
    m_controllerListeners.clear();
    // Every thread of the updater ends here, within its bounds.
    m_component.reset();
    // Only now may another updater take the controllers.
    for (auto& claim : m_controllerClaims)
        qvl::platform::releaseInstance (claim);
    m_controllerClaims.clear();
    m_out.reset();
    // Only now: a second signal while the threads are taken down must not
    // kill the program there.
    m_quitSignals.reset();
}

void TerminalApplication::screenShown (const qvl::ScreenReport& report)
{
    // Followed from the message loop, never inside the updater's rebuild.
    m_reports.push_back (report);
    triggerAsyncUpdate();
}

void TerminalApplication::handleAsyncUpdate()
{
    std::vector<qvl::ScreenReport> reports;
    reports.swap (m_reports);
    for (size_t i = 0; i < reports.size() && ! m_finished; ++i)
    {
        const auto state = screenStateOf (reports[i]);
        show (reports[i], state);
        // Only the screen shown now is acted on.
        if (i + 1 == reports.size())
            act (state, reports[i].error);
    }
}

void TerminalApplication::show (const qvl::ScreenReport& report, ScreenState state)
{
    if (m_lastState == state && m_lastTexts == report.texts)
        return;
    const bool entered = m_lastState != state;
    // The values the transfer ended with are shown for a complete update
    // only: after a failure the controller's last answers say nothing of it.
    if (entered && m_lastState == ScreenState::updating)
        stopProgress (state == ScreenState::complete);
    m_lastState = state;
    m_lastTexts = report.texts;

    // On the complete screen the controller holds the package's version.
    auto current = known (report.currentVersion);
    if (state == ScreenState::complete)
        current = versionAfterComplete (m_component->getControllerWrite() == MainComponent::CONTROLLER_DONE,
                                        known (report.updateVersion));
    const auto held = m_component->heldController();
    const ChosenController controller { held.node, held.usbPath };
    if (! held.node.empty())
        m_chosen = controller;
    m_out->json (stateEvent ({ stateName (state), report.status, report.error, current, known (report.updateVersion),
                               toStrings (report.texts), controller, report.several }));
    // The language is chosen on the command line; its screen is not shown.
    // With --quiet only the last screen is, when the run ends. While the
    // terminal waits for the controller, the step to restart the program
    // is left out: the wait takes its place.
    auto texts = report.texts;
    if (state == ScreenState::fileError)
        texts = packageTexts (texts);
    if (state == ScreenState::notFound && m_settings.wait)
        texts = withoutText (texts, TxtLoader::getInstance()->getString (TXT_STEP_RESTART));
    if (state != ScreenState::language && quietText())
        m_lastScreen = screenLines (texts);
    else if (state != ScreenState::language)
        m_out->text (screenLines (texts));
}

void TerminalApplication::act (ScreenState state, int errorNo)
{
    if (state != ScreenState::ready)
        stopAsking();
    if (state != ScreenState::notFound)
        m_waiting = false;
    if (state == ScreenState::updating && m_progressTicker == nullptr)
    {
        m_progressTicker = std::make_unique<Ticker> ([this] { tick(); });
        m_progressTicker->startTimer (m_out->drawsBars() ? barIntervalMs : lineIntervalMs);
        sampleProgress (true);
    }

    // Before anything can be written to it, the controller is this run's.
    if (state == ScreenState::ready && ! claimHeldController())
        return;
    const auto decision = decide (state, errorNo, m_settings, controllerTransfer (m_component->getControllerWrite()));
    switch (decision.step)
    {
        case Step::none: break;
        case Step::chooseLanguage: m_component->pressOk(); break;
        case Step::start: m_component->pressOk(); break;
        case Step::ask: ask(); break;
        case Step::waitForController: waitForController(); break;
        case Step::end:
        {
            std::string last;
            if (decision.exit == exitNotConfirmed)
            {
                // Said where it is read: with --json standard output holds JSON only.
                const char* why = "standard input is not a terminal: give --yes to start the update without the question";
                if (m_out->isJson())
                    qvl::diagnostic ("%s", why);
                else // English, on a line of its own marked as a diagnostic line is
                    last = std::string (qvl::config::applicationName) + ": " + why + "\n";
                last += withProduct (terminalText (TERM_NOTHING_WRITTEN), product()).toStdString();
            }
            else if (decision.exit == exitSeveralControllers || (decision.exit == exitNotFound && m_run.options.device))
                last = choiceLine (decision.exit);
            finish (decision, last);
            break;
        }
    }
}

bool TerminalApplication::claimHeldController()
{
    if (! m_run.claimController)
        return true;
    const auto key = controllerKey (m_component->heldController());
    if (key.empty() || std::find (m_claimedControllers.begin(), m_claimedControllers.end(), key) != m_claimedControllers.end())
        return true;
    auto claim = m_run.claimController (key);
    if (claim.listenFd)
    {
        m_controllerListeners.push_back (
            std::make_unique<qvl::platform::InstanceListener> (claim, [] (const std::string&) {}, terminalInstanceAnswer));
        m_controllerClaims.push_back (std::move (claim));
        m_claimedControllers.push_back (key);
        // From here on every line says whose it is.
        qvl::setStandardErrorController (key);
        m_out->setController (key);
        return true;
    }
    qvl::setStandardErrorController (key);
    m_out->setController (key);
    m_run.endReason = claim.otherRunning
                          ? "another updater of this user is already updating the controller " + key + ": not started"
                          : claim.failure + ": not started, so that no second updater can update the controller " + key;
    finish ({ Step::end, exitAlreadyRunning, claim.otherRunning ? "already running" : "no single instance", ControllerState::untouched },
            withProduct (terminalText (TERM_NOTHING_WRITTEN), product()).toStdString());
    return false;
}

std::string TerminalApplication::choiceLine (int exit) const
{
    std::string lines;
    if (exit == exitSeveralControllers)
    {
        // Which names --device takes: each controller connected.
        lines = std::string (severalControllersReason) + ":";
        for (const auto& c : m_component->connectedControllers())
            lines += "\n  " + controllerName (c.node, c.usbPath, c.serial, c.netInterface);
    }
    else
        lines = "no controller connected has the device node, USB path or serial number \""
                + m_run.options.device.value_or (std::string()) + "\"";
    // With --json standard output holds JSON only.
    if (m_out->isJson())
    {
        qvl::diagnostic ("%s", lines.c_str());
        lines.clear();
    }
    else
        lines += "\n";
    return lines + withProduct (terminalText (TERM_NOTHING_WRITTEN), product()).toStdString();
}

void TerminalApplication::ask()
{
    if (m_asking)
        return;
    m_asking = true;
    m_answer.clear();
    // Only an answer typed after the question counts: what was typed ahead
    // (a stray Enter, a "y" meant for something else) is discarded.
    if (::isatty (STDIN_FILENO) == 1)
        ::tcflush (STDIN_FILENO, TCIFLUSH);
    m_out->prompt (terminalText (TERM_CONFIRM).toStdString());
    juce::LinuxEventLoop::registerFdCallback (STDIN_FILENO, [this] (int) { answerTyped(); }, POLLIN);
}

void TerminalApplication::stopAsking()
{
    if (! m_asking)
        return;
    juce::LinuxEventLoop::unregisterFdCallback (STDIN_FILENO);
    m_asking = false;
}

void TerminalApplication::answerTyped()
{
    char buffer[256];
    const auto n = ::read (STDIN_FILENO, buffer, sizeof (buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    const bool ended = n <= 0; // Ctrl-D, or the terminal has gone
    if (! ended)
        m_answer.append (buffer, (size_t) n);
    const auto newline = m_answer.find ('\n');
    if (newline == std::string::npos && ! ended && m_answer.size() < 1024)
        return;

    stopAsking();
    if (ended)
        m_out->text (""); // the question's line ends
    const auto typed = juce::String::fromUTF8 (m_answer.substr (0, newline).c_str());
    if (isYes (typed, terminalText (TERM_YES_ANSWERS)))
    {
        if (m_component->getStatus() == MainComponent::STATUS_READY)
            m_component->pressOk();
        return;
    }
    finish ({ Step::end, exitNotConfirmed, "not confirmed", ControllerState::untouched },
            withProduct (terminalText (TERM_NOTHING_WRITTEN), product()).toStdString());
}

void TerminalApplication::waitForController()
{
    if (m_waiting)
        return;
    m_waiting = true;
    if (! quietText())
        m_out->text (withProduct (terminalText (TERM_WAITING), product()).toStdString());
    const auto& seconds = m_run.options.waitSeconds;
    if (! seconds || m_waitTicker != nullptr)
        return;
    // One limit for the whole run, from the first wait on.
    m_waitEnd = juce::Time::getMillisecondCounterHiRes() + *seconds * 1000.0;
    // The run's last line says that the time given has run out.
    const auto ranOut = [this] {
        auto last = withProduct (terminalText (TERM_WAIT_ENDED), product()).toStdString();
        if (m_run.options.device)
            last = choiceLine (exitNotFound) + "\n" + last;
        finish ({ Step::end, exitNotFound, "not found", ControllerState::untouched }, last);
    };
    m_waitTicker = std::make_unique<Ticker> ([this, ranOut] {
        if (m_waiting && juce::Time::getMillisecondCounterHiRes() >= m_waitEnd)
            ranOut();
    });
    m_waitTicker->startTimer (waitCheckMs);
    if (*seconds == 0)
        ranOut();
}

void TerminalApplication::tick()
{
    sampleProgress (false);
}

void TerminalApplication::sampleProgress (bool force)
{
    if (m_component == nullptr)
        return;
    const int c = wholePercent (m_component->getControllerProgress());
    const int d = wholePercent (m_component->getDisplayProgress());
    const bool changed = c != m_lastController || d != m_lastDisplay;
    if (! changed && ! force)
        return;
    m_lastController = c;
    m_lastDisplay = d;
    if (quietText())
        return;
    if (m_out->isJson())
        m_out->json (progressEvent (c, d));
    else if (m_out->drawsBars())
        m_out->drawBars (barLine (m_labels, c, d, m_out->columns()));
    else if (m_plain.due (c, d))
        m_out->text (plainProgressLine (m_labels, c, d));
}

void TerminalApplication::stopProgress (bool lastValues)
{
    if (m_progressTicker == nullptr)
        return;
    m_progressTicker.reset();
    // A diagnostic line may have taken the bar line away since its last
    // redraw: the last values are drawn again.
    if (lastValues && quietText())
        lastValues = false; // --quiet: no progress at all
    if (lastValues && m_out != nullptr && m_out->drawsBars() && m_component != nullptr)
        m_out->drawBars (barLine (m_labels, wholePercent (m_component->getControllerProgress()),
                                  wholePercent (m_component->getDisplayProgress()), m_out->columns()));
    else if (lastValues)
        sampleProgress (false);
    // The bar line stays where it is.
    if (m_out != nullptr)
        m_out->keepBars();
}

void TerminalApplication::quitSignalled (int signal)
{
    // After the end it cuts nothing short: the run keeps its exit code, and
    // the end line says that the signal came.
    if (m_finished)
    {
        m_run.endReason += "; " + signalName (signal) + " came after the end";
        return;
    }
    if (m_component == nullptr)
        return;
    const bool cuttingShort = m_component->isCuttingUpdateShort();
    m_run.endReason = signalName (signal) + " on " + m_component->describeScreen().toStdString()
                      + (cuttingShort ? ": the update was cut short" : "");
    const auto text = terminalText (cuttingShort ? TERM_CUT_SHORT : TERM_NOTHING_WRITTEN);
    finish (decideSignal (signal, cuttingShort), withProduct (text, product()).toStdString(), true);
}

void TerminalApplication::finish (const Decision& decision, const std::string& lastLine, bool bySignal)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_asking)
        m_out->endPrompt();
    stopAsking();
    stopProgress (false);
    // Stopped, not deleted: this may be its own callback.
    if (m_waitTicker != nullptr)
        m_waitTicker->stopTimer();
    // --quiet: the last screen, unless a signal ended the run on it (the
    // last line then says what became of the controller).
    if (! m_lastScreen.empty() && ! bySignal)
        m_out->text (m_lastScreen);
    m_lastScreen.clear();
    if (! lastLine.empty())
        m_out->text (lastLine);
    m_out->json (endEvent ({ decision.exit, decision.reason, controllerStateName (decision.controller), m_chosen }));
    if (m_run.endReason.empty())
        m_run.endReason = "the terminal's update ended: " + decision.reason + " on "
                          + m_component->describeScreen().toStdString();
    setApplicationReturnValue (decision.exit);
    if (bySignal)
        systemRequestedQuit();
    else
        m_component->pressCancel(); // the screen's leaving button: Close, or the final OK
}
} // namespace qvl::terminal
