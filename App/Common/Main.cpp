// The program's shell: the application object and its one window.

#include <juce_gui_basics/juce_gui_basics.h>

#include "Binary.h"
#include "Common/BuildConfig.h"
#include "Common/BuildVariant.h"
#include "Common/Diagnostics.h"
#include "Common/MainComponent.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Instance/SingleInstance.h"
#include "Linux/Session/DesktopScale.h"
#include "Linux/Session/DisplayLost.h"
#include "Linux/Session/QuitSignals.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{
// The socket on which this instance hears of later starts; claimed in main.
qvl::platform::InstanceClaim instanceClaim;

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

// Makes this start the one instance of its user, or hands it over to the
// running one. Gives the exit code when this start ends here: a second
// updater beside the first could write to the same controller, so a start
// that cannot make sure it is the only one does not run.
std::optional<int> claimTheInstance (int argc, char* argv[])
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

    auto claim = qvl::platform::claimInstance (socket.path, 2000);
    if (claim.otherRunning)
    {
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);
        if (qvl::platform::notifyRunningInstance (claim, commandLine, 2000))
        {
            qvl::diagnostic ("end: handed over to the instance already running, exit code 0");
            return 0;
        }
        qvl::diagnostic ("another instance of this user is running but does not answer");
        return 1;
    }
    if (! claim.listenFd)
    {
        qvl::diagnostic ("%s: not started, so that no second updater can run beside this one", claim.failure.c_str());
        return 1;
    }
    instanceClaim = std::move (claim);
    return std::nullopt;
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
        qvl::platform::installFonts();
        m_mainWindow = new MainWindow();
        // After the start line, which the updater gives.
        if (scale.isNotEmpty())
            qvl::diagnostic ("%s", scale.toRawUTF8());
        m_instanceListener = std::make_unique<qvl::platform::InstanceListener> (
            instanceClaim, [this] (const std::string& commandLine) { anotherInstanceStarted (juce::String (commandLine)); });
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
        delete m_mainWindow;
        m_mainWindow = nullptr;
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

    MainWindow* m_mainWindow = nullptr;
    std::unique_ptr<qvl::platform::InstanceListener> m_instanceListener;
    std::unique_ptr<qvl::platform::QuitSignals> m_quitSignals;
};

namespace
{
juce::JUCEApplicationBase* createApplication()
{
    return new Application();
}
} // namespace

int main (int argc, char* argv[])
{
    // A reader of standard error or a peer that has gone is a failed write,
    // never the end of the program.
    std::signal (SIGPIPE, SIG_IGN);
    qvl::installStandardErrorDiagnostics (std::string (qvl::config::applicationName) + ": ");

    if (! qvl::variant::startAllowed())
        return 2;

    // A second start hands over to the running instance and ends at once.
    int result = 0;
    if (const auto ended = claimTheInstance (argc, argv))
    {
        result = *ended;
    }
    else
    {
        juce::JUCEApplicationBase::createInstance = &createApplication;
        result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
        // Also when no window was made (no display): nothing is left behind.
        qvl::platform::releaseInstance (instanceClaim);
        qvl::diagnostic ("end: %s, exit code %d", endReason.empty() ? "the program was asked to quit" : endReason.c_str(),
                         result);
    }
    qvl::uninstallStandardErrorDiagnostics();
    return result;
}
