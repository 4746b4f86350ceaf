// The program's shell: the command line, then the application object and
// its one window, or the terminal front end on the same updater.

#include <juce_gui_basics/juce_gui_basics.h>

#include "Binary.h"
#include "Base/BuildConfig.h"
#include "Common/AccessTexts.h"
#include "Common/BuildVariant.h"
#include "Common/Terminal/CommandLine.h"
#include "Base/Diagnostics.h"
#include "Common/MainComponent.h"
#include "Common/Terminal/Commands.h"
#include "Common/Terminal/ExitCodes.h"
#include "Common/Terminal/JsonLines.h"
#include "Common/Terminal/TerminalApplication.h"
#include "Common/Terminal/UpdateFlow.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Instance/BenchClaim.h"
#include "Linux/Instance/SingleInstance.h"
#include "Linux/Loader/Loader.h"
#include "Linux/Locale/PreferredLanguages.h"
#include "Linux/Session/DesktopScale.h"
#include "Linux/Session/DisplayLost.h"
#include "Linux/Session/HeldKeys.h"
#include "Linux/Session/QuitSignals.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
// The socket on which this instance hears of later starts; claimed in main.
qvl::platform::InstanceClaim instanceClaim;
// Where it is, for the bench lock and the controllers' claims beside it.
std::string instanceSocket;
// Held while this run updates: alone (the window, an update of whichever
// controller is found) or shared with other updates of chosen controllers.
qvl::platform::BenchClaim benchClaim;

// How this run ends, the last line on standard error; the first reason
// given stays.
std::string endReason;

void noteEnd (const juce::String& how)
{
    if (endReason.empty())
        endReason = how.toStdString();
}

const char* signalName (int signal)
{
    switch (signal)
    {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT (Ctrl-C)";
        case SIGHUP: return "SIGHUP";
        default: return "a quit signal";
    }
}

// The window drawn at the scale the desktop asks for: the toolkit follows
// XSETTINGS and the screen's DPI itself, GDK_SCALE and Xft.dpi are added.
// What was chosen, in words when it is not the toolkit's own scale.
juce::String followDesktopScale()
{
    auto& desktop = juce::Desktop::getInstance();
    const auto* display = desktop.getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return {};
    const double toolkit = display->scale / (double) desktop.getGlobalScaleFactor();
    const char* gdkScale = std::getenv ("GDK_SCALE");
    const double dpi = qvl::platform::xftDpi (qvl::platform::readXResources());
    const double scale = qvl::platform::desktopScale (gdkScale, dpi, toolkit);
    if (std::abs (scale - toolkit) < 0.01)
        return {};
    desktop.setGlobalScaleFactor ((float) (scale / toolkit));
    return juce::String::formatted ("drawn at scale %.2f (GDK_SCALE %s, Xft.dpi %.0f, the toolkit's own %.2f)", scale,
                                    gdkScale != nullptr ? gdkScale : "unset", dpi, toolkit);
}

// What a quit now does to the update, in words.
juce::String consequence (const MainComponent& component)
{
    return component.isCuttingUpdateShort()
               ? ": the update was cut short (the controller or its display may be left half-written); start the update again"
               : "";
}

// What the running window answers a later start.
constexpr const char* windowInstanceAnswer = "window";

enum class FrontEnd
{
    window,
    terminal
};

// Makes this start the one instance of its user, or hands it over to the
// running one. Gives the exit code when this start ends here: a second
// updater beside the first could write to the same controller, so a start
// that cannot make sure it is the only one does not run. A window started
// while a window runs brings that one forward; any other second start says
// that an updater runs already.
// The path of this user's instance socket (its notes told), or the exit code
// when there is no folder for it.
std::optional<int> findInstanceSocket()
{
    const auto socket = qvl::platform::instanceSocketPath (qvl::config::applicationName);
    for (const auto& note : socket.notes)
        qvl::diagnostic ("%s", note.c_str());
    if (socket.path.empty())
    {
        qvl::diagnostic ("no folder that only this user can write to was found for the single-instance socket: "
                         "not started, so that no second updater can run beside this one");
        return 1;
    }
    if (! socket.notes.empty())
        qvl::diagnostic ("the single-instance socket is \"%s\"", socket.path.c_str());
    instanceSocket = socket.path;
    return std::nullopt;
}

// ", updating the controller 1-2.3" for the controllers whose updates run
// now; empty when none is known.
std::string beingUpdated()
{
    const auto controllers = qvl::platform::controllersBeingUpdated (instanceSocket);
    if (controllers.empty())
        return {};
    return std::string (controllers.size() == 1 ? ", updating the controller " : ", updating the controllers ")
           + qvl::platform::controllerList (controllers);
}

std::optional<int> claimTheInstance (int argc, char* argv[], FrontEnd frontEnd)
{
    if (const auto ended = findInstanceSocket())
        return ended;

    auto claim = qvl::platform::claimInstance (instanceSocket, 2000);
    if (claim.otherRunning)
    {
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);
        std::string answer;
        const bool answered = qvl::platform::notifyRunningInstance (claim, commandLine, 2000, &answer);
        const bool terminalRuns = answer == qvl::terminal::terminalInstanceAnswer;
        if (frontEnd == FrontEnd::window && answered && ! terminalRuns)
        {
            qvl::diagnostic ("end: handed over to the instance already running, exit code 0");
            return 0;
        }
        if (frontEnd == FrontEnd::window && ! answered)
        {
            qvl::diagnostic ("another instance of this user is running but does not answer");
            return 1;
        }
        qvl::diagnostic ("end: another updater of this user is already running (%s%s): not started, exit code %d",
                         terminalRuns ? "in a terminal" : answered ? "in its window" : "it does not answer",
                         terminalRuns ? beingUpdated().c_str() : "", (int) qvl::terminal::exitAlreadyRunning);
        return qvl::terminal::exitAlreadyRunning;
    }
    if (! claim.listenFd)
    {
        qvl::diagnostic ("%s: not started, so that no second updater can run beside this one", claim.failure.c_str());
        return 1;
    }
    // Updates of chosen controllers may be running: this start, which could
    // take any controller, does not run beside them.
    auto bench = qvl::platform::claimBench (instanceSocket, qvl::platform::BenchHold::exclusive);
    if (! bench.held)
    {
        qvl::platform::releaseInstance (claim);
        if (! bench.failure.empty())
        {
            qvl::diagnostic ("%s: not started, so that no second updater can run beside this one", bench.failure.c_str());
            return 1;
        }
        qvl::diagnostic ("end: updaters of this user are already running in terminals%s: not started, exit code %d",
                         beingUpdated().c_str(), (int) qvl::terminal::exitAlreadyRunning);
        return qvl::terminal::exitAlreadyRunning;
    }
    benchClaim = std::move (bench);
    instanceClaim = std::move (claim);
    return std::nullopt;
}

// A terminal update of a chosen controller: it shares the bench with other
// such updates (each claims its controller once it is known), never with
// the window or an update of whichever controller is found.
std::optional<int> claimABenchPlace (int argc, char* argv[])
{
    if (const auto ended = findInstanceSocket())
        return ended;
    auto bench = qvl::platform::claimBench (instanceSocket, qvl::platform::BenchHold::shared);
    if (bench.held)
    {
        benchClaim = std::move (bench);
        return std::nullopt;
    }
    if (! bench.failure.empty())
    {
        qvl::diagnostic ("%s: not started, so that no second updater can run beside this one", bench.failure.c_str());
        return 1;
    }
    // Who holds it says so through the instance socket.
    if (const auto ended = claimTheInstance (argc, argv, FrontEnd::terminal))
        return ended;
    // Its holder has just ended: this start does not take its place unasked.
    qvl::platform::releaseInstance (instanceClaim);
    benchClaim = {};
    qvl::diagnostic ("end: another updater of this user was running until now: not started, exit code %d",
                     (int) qvl::terminal::exitAlreadyRunning);
    return qvl::terminal::exitAlreadyRunning;
}

// The controller's own claim, once the update knows which it is; a start
// that finds it held tells the updater that holds it.
qvl::platform::InstanceClaim claimTheController (int argc, char* argv[], const std::string& identity)
{
    auto claim = qvl::platform::claimController (instanceSocket, identity, 2000);
    if (claim.otherRunning)
    {
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);
        qvl::platform::notifyRunningInstance (claim, commandLine, 2000);
    }
    return claim;
}

// The command line names the controller to update.
bool choosesController (const qvl::cli::Options& options)
{
    return options.device.has_value();
}
} // namespace

class MainWindow final : public juce::ResizableWindow
{
public:
    MainWindow() : juce::ResizableWindow (qvl::config::applicationName, true)
    {
        m_mainComponent = new MainComponent();
        setContentOwned (m_mainComponent, true);
        centreWithSize (getWidth(), getHeight());
        setAlwaysOnTop (true);
        setVisible (true);
        setUsingNativeTitleBar (true);
        // The window manager, the task bar and Alt-Tab show our own icon
        // (the native title bar made the window anew: set it now).
        if (auto* peer = getPeer())
            peer->setIcon (juce::ImageFileFormat::loadFrom (icon_png_pointer, (size_t) icon_png_length));
        // Keys go to the updater first; its buttons take focus only by Tab.
        m_mainComponent->grabKeyboardFocus();
    }

    ~MainWindow() override = default;

    // Closing the window through the window manager: what the screen's own
    // leaving button does, and nothing while the firmware is written.
    void userTriedToCloseWindow() override
    {
        if (m_mainComponent != nullptr)
            m_mainComponent->windowCloseRequested();
    }

    // Keys that reach the window itself (when the window manager gave the
    // focus to the frame) are the updater's too.
    bool keyPressed (const juce::KeyPress& key) override
    {
        return m_mainComponent != nullptr && m_mainComponent->keyPressed (key);
    }

    // And so are their releases, by which a held key acts again.
    bool keyStateChanged (bool isKeyDown) override
    {
        return m_mainComponent != nullptr && m_mainComponent->keyStateChanged (isKeyDown);
    }

    MainComponent* getMainComponent() const { return m_mainComponent; }

private:
    MainComponent* m_mainComponent = nullptr;
};

class Application final : public juce::JUCEApplication
{
public:
    ~Application() override = default;

    void initialise (const juce::String&) override
    {
        // Without a display there is no screen to centre the window on.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            const char* name = std::getenv ("DISPLAY");
            if (name != nullptr)
                qvl::diagnostic ("cannot open the display \"%s\"", name);
            else
                qvl::diagnostic ("cannot open the display (DISPLAY is not set)");
            noteEnd ("no X display to open the window on");
            setApplicationReturnValue (1);
            quit();
            return;
        }

        // Before the window exists: the server can go away while it is made.
        qvl::platform::onDisplayLost ([this] {
            juce::String where;
            if (auto* component = mainComponent())
                where = " on " + component->describeScreen() + consequence (*component);
            const char* name = std::getenv ("DISPLAY");
            qvl::diagnostic ("end: the X server (DISPLAY %s) went away%s", name != nullptr ? name : "unset",
                             where.toRawUTF8());
        });
        const auto scale = followDesktopScale();
        qvl::platform::installFonts (getAccessTexts);
        // Before the window takes keys: a held key's repeats then come as
        // presses alone, never as a release and a new press.
        const bool heldKeysSeen = qvl::platform::reportHeldKeysAsHeld();
        m_mainWindow = std::make_unique<MainWindow>();
        // After the start line, which the updater gives.
        if (scale.isNotEmpty())
            qvl::diagnostic ("%s", scale.toRawUTF8());
        if (! heldKeysSeen)
            qvl::diagnostic ("the X server does not report held keys as held: a key's repeat may be taken for a new press");
        m_instanceListener = std::make_unique<qvl::platform::InstanceListener> (
            instanceClaim, [this] (const std::string& commandLine) { anotherInstanceStarted (juce::String (commandLine)); },
            windowInstanceAnswer);
        m_quitSignals = std::make_unique<qvl::platform::QuitSignals> ([this] (int signal) {
            if (auto* component = mainComponent())
                noteEnd (juce::String (signalName (signal)) + " on " + component->describeScreen() + consequence (*component));
            else
                noteEnd (signalName (signal));
            systemRequestedQuit();
        });
    }

    void shutdown() override
    {
        if (auto* component = mainComponent())
            noteEnd (component->getEndReason());
        qvl::platform::onDisplayLost (nullptr);
        m_instanceListener.reset();
        m_mainWindow.reset();
        // Only now: a second quit signal while the window and its threads
        // are still being taken down must not kill the program there.
        m_quitSignals.reset();
        qvl::platform::uninstallFonts();
    }

    const juce::String getApplicationName() override { return qvl::config::applicationName; }
    const juce::String getApplicationVersion() override { return qvl::config::applicationVersion; }
    // The toolkit's own guard is a lock file shared by every user of the
    // machine, which anyone can hold; one instance per user is kept by the
    // hand-off in main instead.
    bool moreThanOneInstanceAllowed() override { return true; }

    void anotherInstanceStarted (const juce::String&) override
    {
        if (m_mainWindow != nullptr && m_mainWindow->isVisible())
            m_mainWindow->toFront (true);
    }

private:
    MainComponent* mainComponent() const { return m_mainWindow != nullptr ? m_mainWindow->getMainComponent() : nullptr; }

    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<qvl::platform::InstanceListener> m_instanceListener;
    std::unique_ptr<qvl::platform::QuitSignals> m_quitSignals;
};

namespace
{
qvl::terminal::TerminalRun* terminalRun = nullptr;

// The terminal's diagnostic lines kept for a run that fails: the last ones,
// which tell how it came to fail.
constexpr size_t keptDiagnosticLines = 400;

juce::JUCEApplicationBase* createApplication()
{
    return new Application();
}

juce::JUCEApplicationBase* createTerminalApplication()
{
    return new qvl::terminal::TerminalApplication (*terminalRun);
}

bool print (FILE* stream, const std::string& text)
{
    return std::fputs (text.c_str(), stream) >= 0 && std::fflush (stream) == 0;
}

// The language of --language, as the window's default language is matched.
std::optional<unsigned int> localeNamed (const std::string& language)
{
    qvl::platform::LocaleEnvironment env;
    env.language = language.c_str();
    const int locale = TxtLoader::matchLocale (qvl::platform::preferredLanguages (env));
    return locale >= 0 ? std::optional<unsigned int> ((unsigned int) locale) : std::nullopt;
}

// How a front end's run ended.
struct Ended
{
    int exit = 0;
    std::string reason;
    bool told = false; // its end line is out already
};

// The window: the toolkit's application with its one window.
Ended runWindow (int argc, char* argv[])
{
    // A second start hands over to the running instance and ends at once.
    if (const auto ended = claimTheInstance (argc, argv, FrontEnd::window))
        return { *ended, {}, true };
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    // Also when no window was made (no display): nothing is left behind.
    qvl::platform::releaseInstance (instanceClaim);
    benchClaim = {};
    return { result, endReason };
}

// The terminal's update: the same updater, headless, in an application of
// its own.
Ended runUpdate (int argc, char* argv[], qvl::terminal::TerminalRun& run)
{
    const bool chosen = choosesController (run.options);
    if (const auto ended = chosen ? claimABenchPlace (argc, argv) : claimTheInstance (argc, argv, FrontEnd::terminal))
    {
        // A start that cannot make sure it is the only one ends as one that
        // found another: 1 is error 1 for a script.
        const bool running = *ended == qvl::terminal::exitAlreadyRunning;
        const int exit = qvl::terminal::exitAlreadyRunning;
        if (run.options.json)
            print (stdout, qvl::terminal::endEvent ({ exit, running ? "already running" : "no single instance", "untouched" }) + "\n");
        if (! running)
            qvl::diagnostic ("end: exit code %d", exit);
        return { exit, {}, true };
    }
    run.claim = chosen ? nullptr : &instanceClaim;
    run.claimController = [argc, argv] (const std::string& identity) { return claimTheController (argc, argv, identity); };
    terminalRun = &run;
    juce::JUCEApplicationBase::createInstance = &createTerminalApplication;
    const int result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    qvl::platform::releaseInstance (instanceClaim);
    benchClaim = {};
    terminalRun = nullptr;
    return { result, run.endReason };
}

// check and devices: no message loop, no instance claim. A quit signal
// ends them at once (a check of a large package on a slow disk stays
// interruptible), with the end line and, with --json, the end event.
Ended runCommand (const qvl::terminal::TerminalRun& run)
{
    const bool json = run.options.json;
    const char* what = run.options.command == qvl::cli::Command::check ? "the check" : "the listing";
    qvl::platform::endAtOnceOnQuitSignal ([json, what] (int signal, std::string& toError, std::string& toOutput) {
        const int exit = 128 + signal;
        toError = std::string (qvl::config::applicationName) + ": end: " + signalName (signal) + " during " + what
                  + ", exit code " + std::to_string (exit) + "\n";
        if (json)
            toOutput = qvl::terminal::endEvent ({ exit, "signal " + qvl::terminal::signalName (signal), "untouched" }) + "\n";
    });
    struct KeepAgain
    {
        ~KeepAgain() { qvl::platform::endAtOnceOnQuitSignal ({}); }
    } keepAgain;
    qvl::terminal::TerminalOutput out (json);
    if (run.options.command == qvl::cli::Command::check)
        return { qvl::terminal::runCheck (out, run.locale), "the update packages were checked" };
    return { qvl::terminal::runDevices (out, run.locale), "the controllers were listed" };
}
} // namespace

int main (int argc, char* argv[])
{
    // From here to the end a quit signal ends the program through its own
    // path, with its end line and a defined exit code, never by the default
    // action: one that comes while no front end listens is kept for below.
    qvl::platform::holdQuitSignals();
    // Then: --help, --version and a wrong command line touch
    // nothing, not even standard error's diagnostics.
    const auto parsed = qvl::cli::parseCommandLine (std::vector<std::string> (argv + 1, argv + argc));
    if (! parsed.ok())
    {
        print (stderr, qvl::cli::usageErrorText (parsed.error));
        return qvl::terminal::exitUsage;
    }
    const auto& options = parsed.options;
    if (options.command == qvl::cli::Command::help)
        return print (stdout, qvl::cli::usageText (options.helpTopic)) ? 0 : 1;
    if (options.command == qvl::cli::Command::version)
        return print (stdout, qvl::cli::versionText()) ? 0 : 1;
    std::optional<unsigned int> locale;
    if (options.language)
    {
        locale = localeNamed (*options.language);
        if (! locale)
        {
            print (stderr, qvl::cli::usageErrorText ("unknown language '" + *options.language
                                                     + "' (the languages are en, fr, de, es, it, nl, ru, pt, "
                                                       "zh_CN or zh-Hans, zh_TW or zh-Hant, ko, ja)"));
            return qvl::terminal::exitUsage;
        }
    }

    // A reader of standard error or a peer that has gone is a failed write,
    // never the end of the program.
    std::signal (SIGPIPE, SIG_IGN);
    qvl::installStandardErrorDiagnostics (std::string (qvl::config::applicationName) + ": ");
    const bool terminal = options.command != qvl::cli::Command::window;
    if (terminal && ! options.verbose)
        qvl::holdStandardErrorLines (keptDiagnosticLines);

    if (! qvl::variant::startAllowed())
        return 2;

    Ended ended;
    if (options.command == qvl::cli::Command::window)
    {
        ended = runWindow (argc, argv);
    }
    else
    {
        // The terminal needs no display, and opens none: the toolkit's desktop
        // object, which the widgets' looks reach, opens the X display, and
        // without DISPLAY it tries :0, and any display number is a socket
        // that another user may have made. A name without a display number
        // is refused before any connection is tried.
        ::setenv ("DISPLAY", "none", 1);
        qvl::terminal::TerminalRun run;
        run.options = options;
        run.locale = locale ? *locale : TxtLoader::getInstance()->getLocale();
        ended = options.command == qvl::cli::Command::update ? runUpdate (argc, argv, run) : runCommand (run);
    }
    // A signal that came when the run had ended (or while a command without
    // a message loop ran to its end) leaves the run's own exit code: what
    // was to be done is done.
    if (const int late = qvl::platform::takeKeptQuitSignal())
        ended.reason += (ended.reason.empty() ? "" : "; ") + std::string (signalName (late))
                        + " came when nothing was left to cut short";
    // The terminal's standard error stays quiet when all went well; when the
    // run failed, the lines kept explain it.
    if (terminal && ! options.verbose && ended.exit == 0)
        qvl::dropStandardErrorLines();
    else if (terminal && ! options.verbose)
        qvl::releaseStandardErrorLines();
    if (! ended.told)
        qvl::diagnostic ("end: %s, exit code %d", ended.reason.empty() ? "the program was asked to quit" : ended.reason.c_str(),
                         ended.exit);
    qvl::uninstallStandardErrorDiagnostics();
    TxtLoader::releaseInstance();
    return ended.exit;
}
