// The screen of every state: where each text is laid out, which widgets show
// with which captions and bounds, and what is painted, into an image with no
// display.

#include "CoreTestSupport.h"

#include "Common/TypeScale.h"

#include "Common/AlineButton.h"
#include "Common/TextLayout.h"
#include "Linux/Fonts/GlyphCheck.h"
#include "Linux/Loader/Loader.h"

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
// The part of a screen text that the layout tests compare. The height is left out, so a text whose
// height alone changes still passes; the line limit stands in for it.
struct Box
{
    float x, y, width;
    int lines;
};

class ScreenTest : public CoreTest
{
protected:
    // Puts the updater straight into a state, with no controller or button press involved. The
    // language is set first, because the texts are made for the state in whatever language is
    // current. The error number matters for the error screens; the other states can leave it at 0.
    void show (unsigned int locale, Status status, int errorNo = 0)
    {
        TxtLoader::getInstance()->setLocale (locale);
        MainComponentTestAccess::showState (*m_updater, status, errorNo);
    }

    // Keeps the order of getScreenTexts, so entry i of an expected list is matched with the i-th
    // text of the screen.
    std::vector<Box> boxes() const
    {
        std::vector<Box> out;
        for (const auto& t : m_updater->getScreenTexts())
            out.push_back ({ t.box.getX(), t.box.getY(), t.box.getWidth(), t.maxLines });
        return out;
    }

    // Knows the type "combo" only and gives the first combo box; any other type, or a screen
    // without one, gives null. The updater keeps ownership of what is returned.
    juce::Component* child (const juce::String& type)
    {
        for (auto* c : m_updater->getChildren())
        {
            if (type == "combo" && dynamic_cast<juce::ComboBox*> (c) != nullptr)
                return c;
        }
        return nullptr;
    }

    std::vector<juce::ProgressBar*> bars()
    {
        std::vector<juce::ProgressBar*> out;
        for (auto* c : m_updater->getChildren())
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (c))
                out.push_back (bar);
        return out;
    }

    // Draws the updater together with its child widgets. The image has the updater's own size, so
    // pixel coordinates equal component coordinates, and it starts out cleared to black, so an
    // area nobody paints cannot pass for the window grey.
    juce::Image paint()
    {
        juce::Image image (juce::Image::RGB, m_updater->getWidth(), m_updater->getHeight(), true);
        juce::Graphics g (image);
        m_updater->paintEntireComponent (g, true);
        return image;
    }
};

// The design's boxes, all moved up together by at most the lift that keeps
// a screen's last line clear of the buttons: the toolkits break lines by
// rules of their own (JUCE 8 fills a line further), so a text of four lines
// in one may take five in the other and lift its screen.
void expectBoxes (const std::vector<Box>& actual, const std::vector<Box>& expected)
{
    ASSERT_EQ (actual.size(), expected.size());
    const float lift = expected.empty() ? 0.0f : expected[0].y - actual[0].y;
    EXPECT_GE (lift, 0.0f);
    EXPECT_LE (lift, qvl::type::liftClearOfButtons (1000.0f, 0.0f));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE ("text " + std::to_string (i));
        EXPECT_FLOAT_EQ (actual[i].x, expected[i].x);
        EXPECT_FLOAT_EQ (actual[i].y + lift, expected[i].y);
        EXPECT_FLOAT_EQ (actual[i].width, expected[i].width);
        EXPECT_EQ (actual[i].lines, expected[i].lines);
    }
}
} // namespace

TEST_F (ScreenTest, InstructionsSitWhereTheirLanguageNeedsThem)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    ASSERT_EQ (m_updater->getWidth(), 420);
    // The design's screen, of scale 2 (below it, see the floor further on).
    MainComponentTestAccess::setScreenScale (*m_updater, 2.0);

    struct Case
    {
        unsigned int locale;
        Status status;
        int errorNo;
        std::vector<Box> expected;
    };
    const Case cases[] = {
        // The not-recognised line, then the three steps at 13 px per line.
        { LOCALE_ENGLISH, MainComponent::STATUS_NOT_FOUND, 0, { { 105, 20, 300, 1 }, { 105, 36, 300, 2 }, { 105, 65, 300, 3 }, { 105, 107, 300, 1 } } },
        // 10 px per line, two lines for each of the first two steps.
        { LOCALE_JAPANESE, MainComponent::STATUS_NOT_FOUND, 0, { { 105, 20, 300, 1 }, { 105, 36, 300, 2 }, { 105, 59, 300, 2 }, { 105, 82, 300, 1 } } },
        // Korean: 13 px, two lines for each of the first two steps.
        { LOCALE_KOREAN, MainComponent::STATUS_NOT_FOUND, 0, { { 105, 20, 300, 1 }, { 105, 36, 300, 2 }, { 105, 65, 300, 2 }, { 105, 94, 300, 1 } } },
        // German reserves four lines for step 2.
        { LOCALE_GERMAN, MainComponent::STATUS_NOT_FOUND, 0, { { 105, 20, 300, 1 }, { 105, 36, 300, 2 }, { 105, 65, 300, 4 }, { 105, 120, 300, 1 } } },
        // Errors 4, 8 and 9: the error line, then the steps without the
        // not-recognised line, step 1 still at 36.
        { LOCALE_ENGLISH, MainComponent::STATUS_ERROR, 9, { { 105, 20, 295, 11 }, { 105, 36, 300, 2 }, { 105, 65, 300, 3 }, { 105, 107, 300, 1 } } },
        // Any other error: one text beside the picture.
        { LOCALE_ENGLISH, MainComponent::STATUS_ERROR, 2, { { 105, 20, 295, 11 } } },
        { LOCALE_ENGLISH, MainComponent::STATUS_COMPLETE, 0, { { 20, 20, 380, 11 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("locale " + std::to_string (c.locale) + ", status " + std::to_string (c.status) + ", error "
                      + std::to_string (c.errorNo));
        show (c.locale, c.status, c.errorNo);
        expectBoxes (boxes(), c.expected);
    }

    // Below scale 2, Han, kana and Hangul text keeps its floor: an em of 12
    // at least, with leading; the other languages keep the design's.
    MainComponentTestAccess::setScreenScale (*m_updater, 1.0);
    for (const auto& [locale, height, leading] : { std::tuple (LOCALE_JAPANESE, 12.0f, 3.0f), std::tuple (LOCALE_KOREAN, 13.0f, 3.0f),
                                                   std::tuple (LOCALE_ENGLISH, 13.0f, 0.0f) })
    {
        SCOPED_TRACE ("locale " + std::to_string (locale) + " at scale 1");
        show (locale, MainComponent::STATUS_NOT_FOUND, 0);
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_EQ (texts.size(), 4u);
        EXPECT_EQ (texts[0].font.getHeight(), 13.0f);
        for (size_t i = 1; i < texts.size(); ++i)
        {
            EXPECT_EQ (texts[i].font.getHeight(), height);
            EXPECT_EQ (texts[i].leading, leading);
        }
    }
    MainComponentTestAccess::setScreenScale (*m_updater, 2.0);

    show (LOCALE_ENGLISH, MainComponent::STATUS_ERROR, 9);
    EXPECT_TRUE (m_updater->getScreenTexts()[0].text.endsWith (" ( 9 )"));
    show (LOCALE_ENGLISH, MainComponent::STATUS_ERROR, 2);
    EXPECT_EQ (m_updater->getScreenTexts()[0].text, "An error has occurred. ( 2 )\nIt was not possible to update the program.");
}

TEST_F (ScreenTest, VersionsStandFivePixelsUnderTheStartInstruction)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    MainComponentTestAccess::setVersions (*m_updater, 123, 130);
    MainComponentTestAccess::setScreenScale (*m_updater, 2.0); // the design's heights

    struct Case
    {
        unsigned int locale;
        float instructionY;
        float versionHeight;
    };
    const Case cases[] = {
        { LOCALE_ENGLISH, 36, 13 }, { LOCALE_RUSSIAN, 51, 13 },           { LOCALE_KOREAN, 36, 13 },
        { LOCALE_SIMPLIFIED_CHINESE, 36, 10 }, { LOCALE_TRADITIONAL_CHINESE, 36, 10 }, { LOCALE_JAPANESE, 36, 10 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("locale " + std::to_string (c.locale));
        show (c.locale, MainComponent::STATUS_READY);
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_EQ (texts.size(), 3u);
        EXPECT_EQ (texts[0].box.getPosition(), juce::Point<float> (20, 20));
        EXPECT_EQ (texts[1].box.getPosition(), juce::Point<float> (40, c.instructionY));
        EXPECT_FLOAT_EQ (texts[1].box.getWidth(), 360);

        // The instruction's own last glyph, laid out alone as the screen did.
        juce::GlyphArrangement heading;
        qvl::text::addScreenText (heading, texts[0].font, texts[0].text, texts[0].box, texts[0].maxLines, texts[0].minimumScale,
                                  texts[0].leading);
        const int before = heading.getNumGlyphs();
        const auto& all = m_updater->getTextArrangement();
        int instructionEnd = all.getNumGlyphs();
        // The versions text is the last one added: its glyphs follow the
        // instruction's; find where by laying it out alone.
        juce::GlyphArrangement versions;
        qvl::text::addScreenText (versions, texts[2].font, texts[2].text, texts[2].box, texts[2].maxLines, texts[2].minimumScale,
                                  texts[2].leading);
        instructionEnd -= versions.getNumGlyphs();
        ASSERT_GT (instructionEnd, before);
        const float lastGlyphBottom = all.getBoundingBox (instructionEnd - 1, 1, true).getBottom();

        EXPECT_FLOAT_EQ (texts[2].box.getY(), lastGlyphBottom + 5);
        EXPECT_FLOAT_EQ (texts[2].box.getX(), 60);
        EXPECT_FLOAT_EQ (texts[2].font.getHeight(), c.versionHeight);
        EXPECT_TRUE (texts[2].text.contains ("1.23") && texts[2].text.contains ("1.30")) << texts[2].text;
    }
}

TEST_F (ScreenTest, WidgetsOfEveryState)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    auto* ok = dynamic_cast<AlineButton*> (m_okButton);
    auto* cancel = dynamic_cast<AlineButton*> (m_cancelButton);
    ASSERT_NE (ok, nullptr);
    ASSERT_NE (cancel, nullptr);

    // The two button places, with a gap of 10 px: left ends at 290 and right starts at 300. OK
    // sits on the right whenever it shows; Cancel takes the right place when it is alone and moves
    // left beside OK.
    const juce::Rectangle<int> right (300, 130, 100, 20), left (190, 130, 100, 20);
    struct Case
    {
        Status status;
        int errorNo;
        const char* okCaption; // null: hidden
        const char* cancelCaption;
        // Compared only when the cancel button shows, so the value given for the updating state
        // has no effect.
        juce::Rectangle<int> cancelBounds;
        bool combo, bars, image;
    };
    const Case cases[] = {
        { MainComponent::STATUS_SELECT_LANGUAGE, 0, "OK", "Cancel", left, true, false, false },
        { MainComponent::STATUS_NOT_FOUND, 0, nullptr, "Close", right, false, false, true },
        { MainComponent::STATUS_READY, 0, "Start", "Close", left, false, false, false },
        { MainComponent::STATUS_UPDATING, 0, nullptr, nullptr, right, false, true, false },
        { MainComponent::STATUS_COMPLETE, 0, nullptr, "OK", right, false, false, false },
        { MainComponent::STATUS_ERROR, 6, nullptr, "OK", right, false, false, true },
    };
    // Looked up once and used for every state, which relies on the screens hiding and showing the
    // same combo box instead of making a new one.
    auto* combo = child ("combo");
    ASSERT_NE (combo, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("status " + std::to_string (c.status));
        show (LOCALE_ENGLISH, c.status, c.errorNo);
        EXPECT_EQ (ok->isVisible(), c.okCaption != nullptr);
        if (c.okCaption != nullptr)
        {
            EXPECT_EQ (ok->getButtonText(), c.okCaption);
            EXPECT_EQ (ok->getBounds(), right);
        }
        EXPECT_EQ (cancel->isVisible(), c.cancelCaption != nullptr);
        if (c.cancelCaption != nullptr)
        {
            EXPECT_EQ (cancel->getButtonText(), c.cancelCaption);
            EXPECT_EQ (cancel->getBounds(), c.cancelBounds);
        }
        EXPECT_EQ (combo->isVisible(), c.combo);
        for (auto* bar : bars())
            EXPECT_EQ (bar->isVisible(), c.bars);
        // The copy of the progress values into the bars runs while they show, only.
        EXPECT_EQ (m_updater->isFeedingProgressBars(), c.bars);
        EXPECT_EQ (m_updater->isDrawingWarningImage(), c.image);

        // What is painted: the warning sign's yellow body, or the window grey.
        const auto pixel = paint().getPixelAt (35, 65);
        if (c.image)
        {
            EXPECT_GT (pixel.getRed(), 200);
            // Blue is what tells the sign from the background: the grey has red 234 and would pass
            // the check above, but its blue is 234 as well.
            EXPECT_LT (pixel.getBlue(), 120);
        }
        else
        {
            EXPECT_EQ (pixel, juce::Colour (234, 234, 234));
        }
    }
}

TEST_F (ScreenTest, UpdateFileErrorInEveryStateAfterTheLanguageChoice)
{
    writePackages (smallLayout());
    // Replaces the good package just written, and must come before the updater is created, whose
    // device type is checked right afterwards.
    ASSERT_TRUE (writeFile (controllerPackagePath(), { 1, 2, 3 })); // damaged
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    // Device type 0 means that no usable packages were found; without it the screens below would
    // be the ordinary ones.
    ASSERT_EQ (m_updater->getDeviceType(), 0);

    show (LOCALE_ENGLISH, MainComponent::STATUS_SELECT_LANGUAGE);
    EXPECT_TRUE (child ("combo")->isVisible());
    EXPECT_FALSE (m_updater->isDrawingWarningImage());

    // The file error takes the place of every one of these screens, even Complete. The error
    // number passed in does not appear in the text, unlike with the other errors.
    for (auto status : { MainComponent::STATUS_NOT_FOUND, MainComponent::STATUS_READY, MainComponent::STATUS_UPDATING,
                         MainComponent::STATUS_COMPLETE, MainComponent::STATUS_ERROR })
    {
        SCOPED_TRACE ("status " + std::to_string (status));
        show (LOCALE_ENGLISH, status, 4);
        expectBoxes (boxes(), { { 105, 20, 295, 11 } });
        EXPECT_EQ (m_updater->getScreenTexts()[0].text, "There is an error in the update file.");
        EXPECT_FALSE (m_okButton->isVisible());
        EXPECT_TRUE (m_cancelButton->isVisible());
        EXPECT_EQ (m_cancelButton->getButtonText(), "OK");
        EXPECT_EQ (m_cancelButton->getBounds(), juce::Rectangle<int> (300, 130, 100, 20));
        EXPECT_TRUE (m_updater->isDrawingWarningImage());
    }
}

TEST_F (ScreenTest, EveryScreenDrawsEveryCharacterInEveryLanguage)
{
    installFonts();
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--no-controller" }));
    createUpdater();
    MainComponentTestAccess::setVersions (*m_updater, 123, 130);

    const std::pair<Status, int> screens[] = {
        { MainComponent::STATUS_SELECT_LANGUAGE, 0 }, { MainComponent::STATUS_NOT_FOUND, 0 },
        { MainComponent::STATUS_READY, 0 },           { MainComponent::STATUS_UPDATING, 0 },
        { MainComponent::STATUS_COMPLETE, 0 },        { MainComponent::STATUS_ERROR, 4 },
        { MainComponent::STATUS_ERROR, 6 },
    };
    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
        for (const auto& [status, errorNo] : screens)
        {
            SCOPED_TRACE ("locale " + std::to_string (locale) + ", status " + std::to_string (status));
            show (locale, status, errorNo);
            for (const auto& t : m_updater->getScreenTexts())
                EXPECT_EQ (qvl::platform::missingGlyphs (*t.font.getTypefacePtr(), t.text), "") << t.text;
            // The captions, in the buttons' own font.
            for (auto* button : { m_okButton, m_cancelButton })
            {
                const juce::Font captionFont (TxtLoader::getInstance()->getFont(), 13.0f, juce::Font::bold);
                EXPECT_EQ (qvl::platform::missingGlyphs (*captionFont.getTypefacePtr(), button->getButtonText()), "")
                    << button->getButtonText();
            }
        }
}
