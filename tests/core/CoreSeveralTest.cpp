// Several controllers connected: the screen that asks to leave only the one
// to update connected, which follows hotplug and sends nothing to any of
// them, in every language.

#include "CoreTestSupport.h"

#include "Linux/Loader/Loader.h"

#include <cstdlib>

using namespace qvl::coretest;

namespace
{
const std::vector<std::string> twoControllers { "--controller", "serial=QK-A,path=1-1",
                                                "--controller", "serial=QK-B,path=1-2" };

class SeveralTest : public CoreTest
{
protected:
    juce::String allTexts() const
    {
        juce::StringArray texts;
        for (const auto& t : m_updater->getScreenTexts())
            texts.add (t.text);
        return texts.joinIntoString ("\n");
    }

    // The simulator's summary line of one controller ("device 2 (serial ...): N reports").
    std::string summaryOf (int device) const
    {
        const auto output = simulatorOutput();
        const auto at = output.find ("controller-sim: device " + std::to_string (device) + " (");
        return at == std::string::npos ? std::string() : output.substr (at, output.find ('\n', at) - at);
    }
};
} // namespace

TEST_F (SeveralTest, TheScreenFollowsHotplugAndNoControllerHearsAReport)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (twoControllers));
    createUpdater();
    EXPECT_EQ (MainComponentTestAccess::controllerState (*m_updater), HidCtrl::stateAbsent);
    clickOk();

    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_EQ (m_updater->severalConnected(), 2);
    EXPECT_TRUE (allTexts().startsWith ("2 controllers of this model are connected.")) << allTexts();
    EXPECT_TRUE (allTexts().contains ("Only one QVL-KWT can be updated at a time.")) << allTexts();
    EXPECT_EQ (m_updater->describeScreen(), "the several-controllers screen");
    // The look of the not-found screen: picture, one Close at the right.
    EXPECT_TRUE (m_updater->isDrawingWarningImage());
    EXPECT_FALSE (m_okButton->isVisible());
    EXPECT_EQ (m_cancelButton->getButtonText(), "Close");
    EXPECT_EQ (m_updater->heldController().node, "");

    // A third: the count follows.
    control ("attach serial=QK-C,path=1-3");
    ASSERT_TRUE (waitFor ([&] { return m_updater->severalConnected() == 3; }));
    EXPECT_TRUE (allTexts().startsWith ("3 controllers")) << allTexts();

    // The others unplugged: on to the ready screen with the one left.
    control ("detach 1");
    ASSERT_TRUE (waitFor ([&] { return m_updater->severalConnected() == 2; }));
    control ("detach 3");
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_READY));
    EXPECT_EQ (m_updater->heldController().serial, "QK-B");
    EXPECT_EQ (m_updater->heldController().usbPath, "1-2");
    EXPECT_EQ (m_updater->getCurrentVersion(), 110);
    EXPECT_EQ (m_okButton->getButtonText(), "Start");

    // A second plugged in on the ready screen, before Start: back to the
    // several screen, and the one held is let go.
    control ("attach serial=QK-D,path=1-4");
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_NOT_FOUND));
    EXPECT_EQ (m_updater->severalConnected(), 2);
    EXPECT_EQ (m_updater->heldController().node, "");
    EXPECT_EQ (MainComponentTestAccess::controllerState (*m_updater), HidCtrl::stateAbsent);

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
    EXPECT_TRUE (reportCommands().empty());
    for (int device = 1; device <= 4; ++device)
        EXPECT_NE (summaryOf (device).find (": 0 reports"), std::string::npos) << simulatorOutput();
}

// Every language: the texts fit their boxes whole, above the Close button,
// every character has a glyph, and a picture of the screen is kept with the
// test artifacts.
TEST_F (SeveralTest, SeveralScreenInEveryLanguage)
{
    installFonts();
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator (twoControllers));
    createUpdater();
    clickOk();
    ASSERT_EQ (m_updater->severalConnected(), 2);

    const char* artifacts = std::getenv ("QVL_ARTIFACTS_DIR");
    const auto shots = juce::File (artifacts != nullptr ? artifacts : "").getChildFile ("several");

    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        SCOPED_TRACE ("locale " + std::to_string (locale));
        TxtLoader::getInstance()->setLocale (locale);
        MainComponentTestAccess::showState (*m_updater, MainComponent::STATUS_NOT_FOUND);
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_EQ (texts.size(), 2u);
        EXPECT_TRUE (texts[0].text.contains ("2")) << texts[0].text;
        EXPECT_TRUE (texts[1].text.contains ("QVL-KWT")) << texts[1].text;

        const int glyphs = expectTextsLaidOutWhole (texts);
        ASSERT_EQ (m_updater->getTextArrangement().getNumGlyphs(), glyphs);
        EXPECT_GT (texts[1].box.getY(), texts[0].box.getY());

        saveScreenPicture (*m_updater, artifacts != nullptr ? shots : juce::File(), locale);
    }
}
