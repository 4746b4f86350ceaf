// The push button: caption font height, style and name, one line only, the
// face colour by toggle state and the caption colour in every state.

#include "StyleTestSupport.h"

#include "Common/AlineButton.h"

namespace
{
using qvl::test::colourDistance;
using qvl::test::RecordingRenderer;

// Paints buttons off screen and judges them by the recorded glyphs and, for the face, by one
// pixel. The fixture's paint() fills an image with this magenta, lets the button draw through a
// RecordingRenderer and returns the glyphs with their font, position and fill. A face that is not
// drawn stays magenta and matches none of the expected colours. Size, style and state must be set
// before paint(), which records a single pass.
const juce::Colour unpainted (0xFFFF00FF);

class AlineButtonTest : public qvl::test::StyleTest
{
protected:
    // Paints the button as the window would, recording the caption's glyphs.
    static std::vector<qvl::test::DrawnGlyph> paint (AlineButton& button, juce::Image* result = nullptr)
    {
        auto image = qvl::test::filledImage (button.getWidth(), button.getHeight(), unpainted);
        RecordingRenderer recorder (image);
        {
            // The inner block ends the Graphics object before the image and the glyphs are handed
            // out.
            juce::Graphics g (recorder);
            button.paintEntireComponent (g, true);
        }
        if (result != nullptr)
            *result = image;
        return recorder.glyphs;
    }
};

TEST_F (AlineButtonTest, CaptionHeightIsAtMostThirteenAndFourFifthsOfTheButton)
{
    struct Case
    {
        int height;
        float fontHeight;
    };
    // The smaller of 13 and 0.8 times the height: 20 would give 16 and is held at 13, 15 gives 12,
    // 10 gives 8.
    const Case cases[] = { { 20, 13.0f }, { 10, 8.0f }, { 15, 12.0f }, { 40, 13.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.height);
        AlineButton button ("OK");
        button.setSize (100, c.height);
        const auto glyphs = paint (button);
        ASSERT_EQ (glyphs.size(), 2u);
        for (auto& glyph : glyphs)
            EXPECT_NEAR (glyph.font.getHeight(), c.fontHeight, 0.001f);
    }
}

TEST_F (AlineButtonTest, CaptionFontFollowsStyleAndName)
{
    struct Case
    {
        int style;
        bool bold, italic, underlined;
    };
    // The style is a sum of 1 for bold, 2 for italic and 4 for underlined, so 3 is bold italic and
    // 5 bold underlined.
    const Case cases[] = {
        { 0, false, false, false }, { 1, true, false, false }, { 2, false, true, false },
        { 3, true, true, false },   { 4, false, false, true }, { 5, true, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.style);
        AlineButton button ("Start");
        button.setSize (120, 24);
        button.setFont ("Liberation Sans");
        button.setStyle (c.style);
        const auto glyphs = paint (button);
        ASSERT_FALSE (glyphs.empty());
        for (auto& glyph : glyphs)
        {
            EXPECT_EQ (glyph.font.getTypefaceName(), "Liberation Sans");
            EXPECT_EQ (glyph.font.isBold(), c.bold);
            EXPECT_EQ (glyph.font.isItalic(), c.italic);
            EXPECT_EQ (glyph.font.isUnderlined(), c.underlined);
        }
    }

    // Neither setFont nor setStyle is called here, so this shows the defaults: JUCE's sans serif
    // font, not bold.
    AlineButton fresh ("OK");
    fresh.setSize (100, 20);
    const auto glyphs = paint (fresh);
    ASSERT_FALSE (glyphs.empty());
    EXPECT_EQ (glyphs.front().font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FALSE (glyphs.front().font.isBold());
}

TEST_F (AlineButtonTest, TooLongCaptionStaysOnOneLineInsideTheTextArea)
{
    struct Case
    {
        const char* caption;
        int width, height;
    };
    // At 60 pixels high there would be room for several lines of 13, so the second case shows that
    // one line is a rule and not just a lack of space.
    const Case cases[] = {
        { "Connect the controller and start it again", 80, 20 },
        { "Connect the controller and start it again", 80, 60 },
        { "Reconnect", 40, 30 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.caption);
        AlineButton button (c.caption);
        // Bold makes the caption wider and the fit harder.
        button.setStyle (1);
        button.setSize (c.width, c.height);
        const auto glyphs = paint (button);
        ASSERT_FALSE (glyphs.empty());
        for (auto& glyph : glyphs)
        {
            // The same y for every glyph means that nothing wrapped.
            EXPECT_FLOAT_EQ (glyph.position.y, glyphs.front().position.y);
            // Four pixels stay free on each side; for a width of 80 the positions must lie between
            // 4 and 76, with a little room for rounding on the left.
            EXPECT_GE (glyph.position.x, 4.0f - 0.01f);
            EXPECT_LE (glyph.position.x, (float) c.width - 4.0f);
        }
    }
}

TEST_F (AlineButtonTest, FaceColourByToggleStateCaptionColourAlways)
{
    const juce::Colour offColour (0xFF30A050), onColour (0xFF2040C0);
    struct Case
    {
        const char* name;
        bool setColours, toggled, down, enabled;
        // A fifth darker than the colour set, except when pressed: then one fixed blue replaces
        // both the on and the off colour.
        juce::Colour middle; // of the face, at its vertical centre
    };
    const Case cases[] = {
        { "new button", false, false, false, true, juce::Colours::black.darker (0.2f) },
        { "off", true, false, false, true, offColour.darker (0.2f) },
        { "on", true, true, false, true, onColour.darker (0.2f) },
        { "pressed", true, false, true, true, juce::Colour (0xFF529CE7) },
        { "pressed while on", true, true, true, true, juce::Colour (0xFF529CE7) },
        { "disabled", true, false, false, false, offColour.darker (0.2f) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AlineButton button ("OK");
        button.setSize (100, 40);
        // Left out for the new button, whose face must come out black by default.
        if (c.setColours)
        {
            button.setColour (juce::TextButton::buttonColourId, offColour);
            button.setColour (juce::TextButton::buttonOnColourId, onColour);
        }
        button.setEnabled (c.enabled);
        button.setToggleState (c.toggled, juce::dontSendNotification);
        // Sets the pressed look directly, without mouse events, and comes after the enabled and
        // toggle settings so that they cannot change it again.
        button.setState (c.down ? juce::Button::buttonDown : juce::Button::buttonNormal);

        juce::Image image;
        const auto glyphs = paint (button, &image);
        // Row 20 is the vertical centre of a 40 pixel high button, where the expected colour
        // applies; the tolerance of 4 absorbs rounding in the gradient.
        EXPECT_LE (colourDistance (image.getPixelAt (12, 20), c.middle), 4);
        ASSERT_FALSE (glyphs.empty());
        for (auto& glyph : glyphs)
            EXPECT_EQ (glyph.fill, juce::Colour (0xFF101010));
    }
}
} // namespace
