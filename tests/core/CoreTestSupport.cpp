/*
 * Runs the real updater against a simulated controller, in a temporary folder that holds the
 * packages, the bus socket, the control FIFO, the recorded sections and the simulator's output.
 * The environment, the package folder and the diagnostic sink are set before a test creates its
 * updater, and are undone only after the updater is gone. Control goes to the simulator as lines
 * on the FIFO, and results come back by parsing its output file. The waiting helpers keep the
 * message loop running and note each change of status they see, which gives the history that is
 * searched later.
 */
#include "CoreTestSupport.h"

#include "Base/BuildConfig.h"
#include "Base/Diagnostics.h"
#include "Common/AccessTexts.h"
#include "Common/Package/PackageLocation.h"
#include "Common/TextLayout.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Fonts/GlyphCheck.h"
#include "Linux/Loader/Loader.h"
#include "Linux/Route/DefaultRoute.h"
#include "PackageBuilder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qvl::coretest
{
namespace
{
// True when an interface has an IPv4 address starting with 192.168.110. and false when the
// interfaces cannot be listed, so a failed query counts as no link.
bool hasDisplayLink()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs (&list) != 0)
        return false;
    bool found = false;
    for (auto* a = list; a != nullptr && ! found; a = a->ifa_next)
    {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read. The cast to sockaddr_in below holds only for AF_INET.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop (AF_INET, &reinterpret_cast<sockaddr_in*> (a->ifa_addr)->sin_addr, text, sizeof (text));
        // Searching backwards from position 0 matches only at the start of the text. The final dot
        // makes the third number match whole.
        found = std::string (text).rfind ("192.168.110.", 0) == 0;
    }
    ::freeifaddrs (list);
    return found;
}

bool fileExists (const std::string& path)
{
    struct stat st {};
    return ::stat (path.c_str(), &st) == 0;
}
} // namespace

// Needs both no default route and a display link; whyNot is written only when the result is false.
bool isolatedNetwork (std::string& whyNot)
{
    if (qvl::platform::hasDefaultRoute())
    {
        whyNot = "this network namespace has a default route; the updater's display side would reach private "
                 "addresses. Run through tests/support/with-silent-display-link (ctest does).";
        return false;
    }
    if (! hasDisplayLink())
    {
        whyNot = "no 192.168.110.x link in this namespace; run through tests/support/with-silent-display-link "
                 "(ctest does).";
        return false;
    }
    return true;
}

//==============================================================================
//==============================================================================

std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t> (std::istreambuf_iterator<char> (in), {});
}

bool writeFile (const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (data.data()), static_cast<std::streamsize> (data.size()));
    return static_cast<bool> (out);
}

Layout smallLayout()
{
    Layout layout (11);
    layout[0] = { 1500, true };
    layout[1] = { 300, false };
    layout[2] = { 100, true };
    return layout;
}

//==============================================================================
void CoreTest::SetUp()
{
    // The check comes before anything is created. A skipped test still goes through TearDown,
    // which therefore has to work with no updater, simulator or folder.
    std::string whyNot;
    if (! isolatedNetwork (whyNot))
        GTEST_SKIP() << whyNot;

    m_folder.emplace ("qvl-core");
    ASSERT_TRUE (m_folder->made());
    m_dir = m_folder->path().string();
    m_bus = m_dir + "/bus";
    m_record = m_dir + "/rec";
    m_control = m_dir + "/ctl";
    m_simOut = m_dir + "/sim.out";

    // The lock is needed because lines may be added while errorLine reads them from the test's
    // thread.
    qvl::setDiagnosticSink ([this] (const std::string& line) {
        const std::lock_guard<std::mutex> guard (m_diagnosticsLock);
        m_diagnostics.push_back (line);
    });
    ::setenv ("QVL_SIM_HID_BUS", m_bus.c_str(), 1);
    ::setenv ("LANGUAGE", "en", 1);
    qvl::package::setPackageDirectoryForTests (juce::File (m_dir));
}

void CoreTest::TearDown()
{
    // The updater goes first: its threads could otherwise still use the bus, the fonts or the
    // sink, which captures this fixture. The folder goes last, after the simulator that has its
    // files there.
    destroyUpdater();
    if (m_fontsInstalled)
    {
        qvl::platform::uninstallFonts();
        m_fontsInstalled = false;
    }
    if (m_sim.running())
        m_sim.stop();
    qvl::setDiagnosticSink ({});
    qvl::package::setPackageDirectoryForTests (juce::File());
    ::unsetenv ("QVL_SIM_HID_BUS");
    m_folder.reset();
}

void CoreTest::installFonts()
{
    qvl::platform::installFonts (getAccessTexts);
    m_fontsInstalled = true;
}

std::string CoreTest::errorLine (int number) const
{
    // The colon is part of the prefix, so number 1 finds "error 1:" but not "error 12:". The first
    // matching line is returned, or an empty string when there is none.
    const auto prefix = "error " + std::to_string (number) + ":";
    const std::lock_guard<std::mutex> guard (m_diagnosticsLock);
    for (const auto& line : m_diagnostics)
        if (line.rfind (prefix, 0) == 0)
            return line;
    return {};
}

std::string CoreTest::controllerPackagePath() const
{
    return m_dir + "/" + qvl::config::controllerPackageName;
}

std::string CoreTest::displayPackagePath() const
{
    return m_dir + "/" + qvl::config::displayPackageName;
}

// Writes both packages and keeps each section's bytes, so that tests can compare what arrived with
// what was packed. The layout must have exactly 11 entries, since the index is used directly in
// the recipe's sections.
void CoreTest::writePackages (const Layout& layout, size_t displayImageSize)
{
    ASSERT_EQ (layout.size(), 11u);
    qvl::package::ControllerRecipe recipe;
    m_sectionData.clear();
    for (size_t i = 0; i < layout.size(); ++i)
    {
        auto& section = recipe.sections[i];
        // The seed is the index plus one, so sections of equal size are generated from different
        // seeds, 1 to 11. The display image uses 99, which none of them has.
        section.data = qvl::package::generatedData (layout[i].size, (uint32_t) i + 1);
        section.writeFlag = layout[i].write ? 'Y' : 'N';
        // Distinct codes, so a mixed-up entry shows.
        section.code = juce::String::toHexString ((int) (0x1A0 + i)).toUpperCase().paddedLeft ('0', 4).toStdString();
        m_sectionData.push_back (section.data);
    }
    ASSERT_TRUE (writeFile (controllerPackagePath(), qvl::package::buildControllerPackage (recipe)));

    qvl::package::DisplayRecipe display;
    display.image = qvl::package::generatedData (displayImageSize, 99);
    ASSERT_TRUE (writeFile (displayPackagePath(), qvl::package::buildDisplayPackage (display)));
}

bool CoreTest::startSimulator (const std::vector<std::string>& extraArgs)
{
    std::vector<std::string> args { "--bus", m_bus, "--record", m_record, "--control", m_control,
                                    "--version", "0x0110", "--timeout", "120" };
    args.insert (args.end(), extraArgs.begin(), extraArgs.end());
    if (! m_sim.start (args, m_simOut))
        return false;
    // The bus socket and the control FIFO exist once it listens.
    for (int waited = 0; waited <= 10000; waited += 10)
    {
        if (fileExists (m_bus) && fileExists (m_control))
            return true;
        // A result of zero or more is an exit code: the simulator has ended already, so waiting
        // out the roughly ten seconds would be pointless.
        if (m_sim.wait (0) >= 0)
            return false;
        ::usleep (10000);
    }
    return false;
}

void CoreTest::control (const std::string& line)
{
    // Without O_NONBLOCK, opening a FIFO for writing blocks until a reader exists. With it, a
    // simulator that is gone makes the open fail at once, and the test fails instead of hanging.
    const int fd = ::open (m_control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE (fd, 0) << "control FIFO " << m_control;
    const std::string text = line + "\n";
    EXPECT_EQ (::write (fd, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    ::close (fd);
}

// Gives the exit code, or -1 when nothing is running. It asks with "quit" first and falls back to
// stop() if there is no FIFO or no exit within ten seconds.
int CoreTest::stopSimulator()
{
    if (! m_sim.running())
        return -1;
    if (fileExists (m_control))
    {
        control ("quit");
        const int code = m_sim.wait (10000);
        if (code >= 0)
            return code;
    }
    return m_sim.stop();
}

std::vector<int> CoreTest::reportCommands() const
{
    // Lines "controller-sim: report N: 0xCC ..."
    std::vector<int> commands;
    std::istringstream in (simulatorOutput());
    std::string line;
    while (std::getline (in, line))
    {
        int number = 0;
        unsigned int code = 0;
        // Both numbers must be read, which drops every other line of the output. For example
        // "controller-sim: report 1: 0xF0" adds 240, and the order of the file is kept.
        if (std::sscanf (line.c_str(), "controller-sim: report %d: 0x%x", &number, &code) == 2)
            commands.push_back ((int) code);
    }
    return commands;
}

std::string CoreTest::simulatorOutput() const
{
    const auto bytes = readFile (m_simOut);
    return std::string (bytes.begin(), bytes.end());
}

// Starts a fresh status history and finds the buttons by their English labels, which is why SetUp
// sets the language first. The pointers stay in use when the labels change later, such as OK to
// Start.
void CoreTest::createUpdater()
{
    m_updater = std::make_unique<MainComponent>();
    m_seen.clear();
    noteStatus();
    m_okButton = m_cancelButton = nullptr;
    for (auto* child : m_updater->getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
        {
            if (button->getButtonText() == "OK")
                m_okButton = button;
            else if (button->getButtonText() == "Cancel")
                m_cancelButton = button;
        }
    ASSERT_NE (m_okButton, nullptr) << "no OK button on the language screen";
    ASSERT_NE (m_cancelButton, nullptr) << "no Cancel button on the language screen";
}

void CoreTest::destroyUpdater()
{
    // Its destructor ends every thread of the updater.
    m_updater.reset();
    m_okButton = m_cancelButton = nullptr;
}

void CoreTest::clickOk()
{
    ASSERT_NE (m_okButton, nullptr);
    m_okButton->triggerClick();
    // The click is a message of its own; let it through.
    settleFor (20);
}

// Only changes are stored: READY seen on ten polls in a row gives one entry. A status that comes
// and goes between two polls is not recorded.
void CoreTest::noteStatus()
{
    if (m_updater == nullptr)
        return;
    const auto status = m_updater->getStatus();
    if (m_seen.empty() || m_seen.back() != status)
        m_seen.push_back (status);
}

bool CoreTest::waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    return pumpUntil (
        [&] {
            noteStatus();
            return condition();
        },
        timeoutMs);
}

void CoreTest::settleFor (int ms)
{
    qvl::test::pumpUntilWithin (
        [&] {
            // The condition is never true, so the loop runs for the whole time while statuses are
            // still noted.
            noteStatus();
            return false;
        },
        ms);
}

bool CoreTest::waitForStatus (MainComponent::UpdaterStatus_t status, int timeoutMs)
{
    return waitFor ([&] { return m_updater->getStatus() == status; }, timeoutMs);
}

bool CoreTest::waitForFinalStatus (int timeoutMs)
{
    return waitFor (
        [&] {
            const auto s = m_updater->getStatus();
            return s == MainComponent::STATUS_COMPLETE || s == MainComponent::STATUS_ERROR;
        },
        timeoutMs);
}

// True if status was seen at some later point than after, not necessarily right behind it.
bool CoreTest::sawAfter (MainComponent::UpdaterStatus_t after, MainComponent::UpdaterStatus_t status) const
{
    bool started = false;
    for (auto s : m_seen)
    {
        // Tested before started is updated, so one entry cannot serve as both. With NOT_FOUND,
        // READY, NOT_FOUND seen, asking for NOT_FOUND after NOT_FOUND is met by the third entry,
        // not the first.
        if (started && s == status)
            return true;
        started = started || s == after;
    }
    return false;
}

// Goes from the language screen to a final state with two presses of the same button. The
// controller must be seen before the first press, or OK would lead to the not-found screen. A
// failed ASSERT leaves only this method, so callers check the status themselves.
void CoreTest::runUpdate()
{
    ASSERT_TRUE (
        waitFor ([&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000))
        << "the controller was not seen";
    clickOk();
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);
    EXPECT_EQ (m_okButton->getButtonText(), "Start");
    clickOk();
    ASSERT_TRUE (waitForFinalStatus()) << "no final state; states seen: " << ::testing::PrintToString (m_seen);
}

std::string CoreTest::recorded (int number) const
{
    char name[32];
    // Two digits with a leading zero: 3 gives "/section-03.bin".
    std::snprintf (name, sizeof (name), "/section-%02d.bin", number);
    return m_record + name;
}

std::string CoreTest::partial (int number) const
{
    char name[32];
    std::snprintf (name, sizeof (name), "/section-%02d.partial", number);
    return m_record + name;
}
// Lays out each text by itself and returns the total number of glyphs, which the caller compares
// with the arrangement on the screen.
int expectTextsLaidOutWhole (const std::vector<MainComponent::ScreenText>& texts)
{
    int glyphs = 0;
    for (const auto& t : texts)
    {
        juce::GlyphArrangement alone;
        qvl::text::addScreenText (alone, t.font, t.text, t.box, t.maxLines, t.minimumScale, t.leading);
        juce::String laidOut;
        for (int i = 0; i < alone.getNumGlyphs(); ++i)
            laidOut += juce::String::charToString (alone.getGlyph (i).getCharacter());
        // Spaces and line breaks are left out on both sides because wrapping can change them; any
        // other lost or replaced character, such as by an ellipsis, shows as a difference.
        EXPECT_EQ (laidOut.removeCharacters (" \n"), t.text.removeCharacters (" \n")) << t.text;
        const auto bounds = alone.getBoundingBox (0, -1, false);
        EXPECT_LE (bounds.getRight(), t.box.getRight() + 0.5f) << t.text;
        EXPECT_LE (bounds.getBottom(), 128.0f) << t.text; // above the buttons
        EXPECT_EQ (qvl::platform::missingGlyphs (*t.font.getTypefacePtr(), t.text), "") << t.text;
        glyphs += alone.getNumGlyphs();
    }
    return glyphs;
}

void saveScreenPicture (MainComponent& updater, const juce::File& folder, unsigned int locale)
{
    // An empty File means no pictures are wanted, as when no artifacts folder is set.
    if (folder == juce::File())
        return;
    folder.createDirectory();
    juce::Image image (juce::Image::RGB, updater.getWidth(), updater.getHeight(), true);
    juce::Graphics g (image);
    updater.paintEntireComponent (g, true);
    auto file = folder.getChildFile (juce::String (locale).paddedLeft ('0', 2) + "-"
                                     + TxtLoader::getInstance()->getLang (locale) + ".png");
    // FileOutputStream writes at the end of an existing file, so a picture from an earlier run has
    // to be removed first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat().writeImageToStream (image, out);
}
} // namespace qvl::coretest
