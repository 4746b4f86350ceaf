// A controller this user may not open: the screen that says so in every
// language, and the way back once the controller is plugged in again with
// access.

#include "CoreTestSupport.h"

#include "Common/AccessTexts.h"
#include "Linux/Loader/Loader.h"

#include <cstdlib>
#include <filesystem>

using namespace qvl::coretest;

namespace
{
class AccessTest : public CoreTest
{
protected:
    void settle() { settleFor (100); }

    juce::String allTexts() const
    {
        juce::StringArray texts;
        for (const auto& t : m_updater->getScreenTexts())
            texts.add (t.text);
        return texts.joinIntoString ("\n");
    }

    bool showsNoAccess() const { return allTexts().contains (accessRulePath); }
};
} // namespace

TEST_F (AccessTest, RefusedControllerIsToldAndTheUpdaterGoesOnOncePluggedInWithAccess)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--access-denied" }));
    createUpdater();
    EXPECT_TRUE (m_updater->isAccessDenied());
    EXPECT_EQ (MainComponentTestAccess::controllerState (*m_updater), HidCtrl::stateAbsent);

    clickOk();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    ASSERT_TRUE (showsNoAccess()) << allTexts();
    EXPECT_TRUE (allTexts().startsWith ("Your QVL-KWT is connected, but")) << allTexts();
    // The look of the not-found screen: picture, one Close at the right.
    EXPECT_TRUE (m_updater->isDrawingWarningImage());
    EXPECT_FALSE (m_okButton->isVisible());
    EXPECT_EQ (m_cancelButton->getButtonText(), "Close");
    EXPECT_EQ (m_cancelButton->getBounds(), juce::Rectangle<int> (300, 130, 100, 20));

    // Unplugged: the ordinary instructions again.
    control ("detach");
    ASSERT_TRUE (waitFor ([&] { return ! m_updater->isAccessDenied(); }));
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_FALSE (showsNoAccess()) << allTexts();
    EXPECT_TRUE (allTexts().contains ("is not recognized")) << allTexts();

    // Plugged in while still refused: said at once, the state stays.
    control ("attach denied");
    ASSERT_TRUE (waitFor ([&] { return m_updater->isAccessDenied(); }));
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);
    EXPECT_TRUE (showsNoAccess()) << allTexts();

    // The rule in place, out and in again: on as after any attach.
    control ("detach");
    ASSERT_TRUE (waitFor ([&] { return ! m_updater->isAccessDenied(); }));
    control ("attach");
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_READY));
    EXPECT_FALSE (m_updater->isAccessDenied());
    EXPECT_EQ (m_updater->getCurrentVersion(), 110);
    EXPECT_EQ (m_okButton->getButtonText(), "Start");

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

TEST_F (AccessTest, ARefusedSecondControllerBesideTheHeldOneLeadsToTheSeveralScreen)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    clickOk();
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_READY);

    // Which of the two is meant is not clear: neither is used, whether or
    // not this user may open the second, and the screen says so (not that
    // access is refused).
    char line[32];
    std::snprintf (line, sizeof (line), "attach %04x:0014:0110:denied", QVL_CONTROLLER_VENDOR_ID);
    control (line);
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_NOT_FOUND));
    EXPECT_EQ (m_updater->severalConnected(), 2);
    EXPECT_FALSE (showsNoAccess()) << allTexts();

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0);
}

// Every language: the texts fit their boxes whole (nothing cut, nothing
// under the buttons), every character has a glyph, and a picture of the
// screen is kept with the test artifacts.
TEST_F (AccessTest, NoAccessScreenInEveryLanguage)
{
    installFonts();
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--access-denied" }));
    createUpdater();
    clickOk();
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);

    const char* artifacts = std::getenv ("QVL_ARTIFACTS_DIR");
    const auto shots = juce::File (artifacts != nullptr ? artifacts : "").getChildFile ("no-access");

    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        SCOPED_TRACE ("locale " + std::to_string (locale));
        TxtLoader::getInstance()->setLocale (locale);
        MainComponentTestAccess::showState (*m_updater, MainComponent::STATUS_NOT_FOUND);
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_EQ (texts.size(), 3u);
        EXPECT_TRUE (texts[1].text.endsWith (juce::String ("\n") + accessRulePath)) << texts[1].text;
        EXPECT_TRUE (texts[0].text.contains ("QVL-KWT") && texts[2].text.contains ("QVL-KWT"));

        const int glyphs = expectTextsLaidOutWhole (texts);
        // One text below the other, none on top of the last.
        const auto& all = m_updater->getTextArrangement();
        ASSERT_EQ (all.getNumGlyphs(), glyphs);
        EXPECT_GT (texts[1].box.getY(), texts[0].box.getY());
        EXPECT_GT (texts[2].box.getY(), texts[1].box.getY());

        saveScreenPicture (*m_updater, artifacts != nullptr ? shots : juce::File(), locale);
    }
}
