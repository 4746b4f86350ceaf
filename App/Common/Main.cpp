// The program's shell: the application object and its one window.

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/BuildConfig.h"
#include "Linux/Instance/SingleInstance.h"
#include "Linux/Loader/Loader.h"

#include <memory>

namespace
{
// The socket on which this instance hears of later starts; claimed in main.
int instanceListenFd = -1;

// Stands in for the updater's screen until the core is built: the window's
// size and its localised title.
class PlaceholderComponent final : public juce::Component
{
public:
    PlaceholderComponent()
    {
        TxtLoader::createInstance();
        ImageLoader::createInstance();
        setSize (420, 170);
    }

    ~PlaceholderComponent() override
    {
        ImageLoader::releaseInstance();
        TxtLoader::releaseInstance();
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (234, 234, 234));
        if (auto* image = ImageLoader::getInstance()->getImage (IMAGE_WARNING))
            g.drawImageWithin (*image, 20, 20, 64, 64, juce::RectanglePlacement::centred);
    }
};
} // namespace

class MainWindow final : public juce::ResizableWindow
{
public:
    MainWindow() : juce::ResizableWindow (qvl::config::applicationName, true)
    {
        setContentOwned (new PlaceholderComponent(), true);
        centreWithSize (getWidth(), getHeight());
        setAlwaysOnTop (true);
        setVisible (true);
        setUsingNativeTitleBar (true);
        setName (TxtLoader::getInstance()->getString (TXT_WINDOW_TITLE));
    }
};

class Application final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return qvl::config::applicationName; }
    const juce::String getApplicationVersion() override { return qvl::config::applicationVersion; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise (const juce::String&) override
    {
        m_mainWindow = new MainWindow();
        m_instanceListener = std::make_unique<qvl::platform::InstanceListener> (
            instanceListenFd, [this] (const std::string& commandLine) { anotherInstanceStarted (juce::String (commandLine)); });
    }

    void shutdown() override
    {
        m_instanceListener.reset();
        delete m_mainWindow;
        m_mainWindow = nullptr;
    }
    void anotherInstanceStarted (const juce::String&) override
    {
        if (m_mainWindow != nullptr && m_mainWindow->isVisible())
            m_mainWindow->toFront (true);
    }

private:
    MainWindow* m_mainWindow = nullptr;
    std::unique_ptr<qvl::platform::InstanceListener> m_instanceListener;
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
    // A second start hands over to the running instance and ends at once.
    const auto socketName = qvl::platform::instanceSocketName (qvl::config::applicationName);
    const auto claim = qvl::platform::claimInstance (socketName);
    if (claim.otherRunning)
    {
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);
        qvl::platform::notifyRunningInstance (socketName, commandLine, 2000);
        return 0;
    }
    instanceListenFd = claim.listenFd;

    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
