// The language pop-up items: separators, the language's font as fallback
// while its name is drawn, colours and opacity, font size and borders.

#include "StyleTestSupport.h"

#include "Common/CustomLookAndFeel.h"

#include <optional>

namespace
{
using qvl::test::RecordingRenderer;

// Set before an item is drawn, so a test can see both that the name was exchanged during the
// drawing and that it was put back afterwards.
const juce::String sentinelFallback = "DejaVu Sans";
const juce::Colour background (0xFFFFFFFF);

// The defaults describe a plain enabled item, and a test changes only what it examines. An empty
// textColour means that no colour is handed over and the look picks its own.
struct Item
{
    juce::String text = "English";
    bool separator = false;
    bool active = true;
    bool highlighted = false;
    bool ticked = false;
    std::optional<juce::Colour> textColour;
    juce::Rectangle<int> area { 0, 0, 200, 20 };
};

class LangLookAndFeelTest : public qvl::test::StyleTest
{
protected:
    // The base must run first because it saves the fallback name that its TearDown restores. In
    // the other order the sentinel would be saved and would leak into later tests.
    void SetUp() override
    {
        StyleTest::SetUp();
        qvl::platform::setFallbackFontName (sentinelFallback);
    }

    // Draws one item into image, recording what was drawn.
    void draw (const Item& item, RecordingRenderer& recorder)
    {
        juce::Graphics g (recorder);
        // The pointer refers into the item's own optional, so it is valid only while the item
        // lives, which covers this call. Null stands for no given colour.
        const juce::Colour* colour = item.textColour ? &*item.textColour : nullptr;
        look.drawPopupMenuItem (g, item.area, item.separator, item.active, item.highlighted, item.ticked, false,
                                item.text, {}, nullptr, colour);
    }

    LangLookAndFeel look;
};

TEST_F (LangLookAndFeelTest, SeparatorDrawsTwoLinesAndLeavesTheFallbackAlone)
{
    auto image = qvl::test::filledImage (200, 10, background);
    RecordingRenderer recorder (image);
    Item item;
    item.separator = true;
    // A real language name, so that a separator which looked up its text would be caught changing
    // the fallback.
    item.text = juce::String::fromUTF8 ("日本語");
    item.area = { 0, 0, 200, 10 };
    draw (item, recorder);

    ASSERT_EQ (recorder.lines.size(), 2u);
    // Both lines stop 5.5 short of each end of the 200 wide area. The dark one lies at half the
    // height, 10 / 2 = 5, and the light one a pixel below it.
    EXPECT_EQ (recorder.lines[0].line, juce::Line<float> (5.5f, 5.0f, 194.5f, 5.0f));
    EXPECT_EQ (recorder.lines[0].colour, juce::Colour (0x33000000));
    EXPECT_EQ (recorder.lines[1].line, juce::Line<float> (5.5f, 6.0f, 194.5f, 6.0f));
    EXPECT_EQ (recorder.lines[1].colour, juce::Colour (0x66FFFFFF));
    EXPECT_TRUE (recorder.glyphs.empty());
    // The recorder took the name at the moment of drawing, so even a change that was undone later
    // would show here.
    for (auto& line : recorder.lines)
        EXPECT_EQ (line.fallbackName, sentinelFallback);
    EXPECT_EQ (qvl::platform::getFallbackFontName(), sentinelFallback);
}

TEST_F (LangLookAndFeelTest, LanguageNameIsDrawnWithItsFontAsFallbackThenRestored)
{
    struct Case
    {
        juce::String text;
        juce::String fallbackWhileDrawing;
    };
    // Only a whole name selects a font: "Japan" and unknown text keep the fallback as it was.
    std::vector<Case> cases {
        { juce::String::fromUTF8 ("日本語"), "Hiragino Maru Gothic Pro W4" },
        { "ENGLISH", loader().getFont (LOCALE_ENGLISH) }, // names compare ignoring case
        { "Not a language", sentinelFallback },
        { "Japan", sentinelFallback },
    };
    // Taking names and fonts from the loader covers each locale below LOCALE_MAX, including ones
    // added later.
    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
        cases.push_back ({ loader().getLang (locale), loader().getFont (locale) });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // Set again for each case, so that one failed restore does not spoil the cases after it.
        qvl::platform::setFallbackFontName (sentinelFallback);
        auto image = qvl::test::filledImage (200, 20, background);
        RecordingRenderer recorder (image);
        Item item;
        item.text = c.text;
        draw (item, recorder);

        // Without this, an item that drew no text would pass, as the loop below would have nothing
        // to check.
        ASSERT_FALSE (recorder.glyphs.empty());
        for (auto& glyph : recorder.glyphs)
            EXPECT_EQ (glyph.fallbackName, c.fallbackWhileDrawing);
        EXPECT_EQ (qvl::platform::getFallbackFontName(), sentinelFallback);
    }
}

TEST_F (LangLookAndFeelTest, PopupMenusReachTheItemDrawing)
{
    // The toolkit's pop-up menus (the combo box's list among them) draw their
    // items through drawPopupMenuItemWithOptions.
    juce::PopupMenu::Item item (juce::String::fromUTF8 ("日本語"));
    item.isTicked = true;
    auto image = qvl::test::filledImage (200, 20, background);
    RecordingRenderer recorder (image);
    {
        juce::Graphics g (recorder);
        // This goes in by the toolkit's entry point instead of draw(), and the font must still be
        // exchanged and restored.
        look.drawPopupMenuItemWithOptions (g, { 0, 0, 200, 20 }, false, item, juce::PopupMenu::Options());
    }
    ASSERT_FALSE (recorder.glyphs.empty());
    for (auto& glyph : recorder.glyphs)
        EXPECT_EQ (glyph.fallbackName, "Hiragino Maru Gothic Pro W4");
    EXPECT_EQ (qvl::platform::getFallbackFontName(), sentinelFallback);
}

TEST_F (LangLookAndFeelTest, TextColourHighlightAndOpacityOfDisabledItems)
{
    const auto normal = look.findColour (juce::PopupMenu::textColourId);
    const auto highlightedText = look.findColour (juce::PopupMenu::highlightedTextColourId);
    const juce::Colour given (0xFFC02020);
    // Computed by the toolkit's own conversion, because 0.3 * 255 = 76.5 falls between two byte
    // values and the rounding should not be repeated here.
    const juce::uint8 faded = juce::Colour().withAlpha (0.3f).getAlpha();

    struct Case
    {
        const char* name;
        bool active, highlighted;
        std::optional<juce::Colour> textColour;
        juce::Colour expectedRgb;
        juce::uint8 expectedAlpha;
    };
    // The highlight's text colour wins over a given one, and being disabled changes only the
    // opacity, whichever colour was chosen.
    const Case cases[] = {
        { "plain", true, false, std::nullopt, normal, 255 },
        { "disabled", false, false, std::nullopt, normal, faded },
        { "given colour", true, false, given, given, 255 },
        { "disabled, given colour", false, false, given, given, faded },
        { "highlighted, given colour", true, true, given, highlightedText, 255 },
        { "disabled and highlighted", false, true, std::nullopt, highlightedText, faded },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto image = qvl::test::filledImage (200, 20, background);
        RecordingRenderer recorder (image);
        Item item;
        item.active = c.active;
        item.highlighted = c.highlighted;
        item.textColour = c.textColour;
        draw (item, recorder);

        ASSERT_FALSE (recorder.glyphs.empty());
        for (auto& glyph : recorder.glyphs)
        {
            // Both sides are made opaque first, so this compares the colour alone; the opacity has
            // its own check below.
            EXPECT_EQ (glyph.fill.withAlpha ((juce::uint8) 255), c.expectedRgb.withAlpha ((juce::uint8) 255));
            EXPECT_EQ (glyph.fill.getAlpha(), c.expectedAlpha);
        }
        // The highlight is opaque dark blue inside a one-pixel margin, also
        // for a disabled item.
        EXPECT_EQ (image.getPixelAt (0, 0), background);
        EXPECT_EQ (image.getPixelAt (1, 1), c.highlighted ? juce::Colour (0xFF000040) : background);
        EXPECT_EQ (image.getPixelAt (198, 18), c.highlighted ? juce::Colour (0xFF000040) : background);
        EXPECT_EQ (image.getPixelAt (199, 19), background);
    }
}

TEST_F (LangLookAndFeelTest, FontHeightIsCappedByTheItemAndTextStartsAtTheLeftBorder)
{
    const float menuFontHeight = look.getPopupMenuFont().getHeight();
    struct Case
    {
        int height;
        float fontHeight;
        float leftBorder;
    };
    // The font is the item's height divided by 1.3, unless the menu font is smaller: 13 / 1.3 =
    // 10. The border is 1.25 times the height: 20 gives 25 and 60 gives 75, while 13 gives 16.25,
    // within the tolerance of 16. The first row also relies on the menu font being at least 15.4
    // high.
    const Case cases[] = {
        { 20, 20.0f / 1.3f, 25.0f },
        { 13, 10.0f, 16.0f },
        { 60, juce::jmin (menuFontHeight, 60.0f / 1.3f), 75.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.height);
        auto image = qvl::test::filledImage (300, c.height, background);
        RecordingRenderer recorder (image);
        Item item;
        item.text = "English";
        item.area = { 0, 0, 300, c.height };
        draw (item, recorder);

        ASSERT_FALSE (recorder.glyphs.empty());
        for (auto& glyph : recorder.glyphs)
            EXPECT_NEAR (glyph.font.getHeight(), c.fontHeight, 0.01f);
        // The first glyph's recorded position is where its baseline starts, so its x is the width
        // of the left border.
        EXPECT_NEAR (recorder.glyphs.front().position.x, c.leftBorder, 0.5f);
    }
}

TEST_F (LangLookAndFeelTest, TickOnlyForTheTickedItemInsideTheLeftBorder)
{
    for (const bool ticked : { false, true })
    {
        SCOPED_TRACE (ticked);
        auto image = qvl::test::filledImage (200, 20, background);
        RecordingRenderer recorder (image);
        Item item;
        item.ticked = ticked;
        item.textColour = juce::Colour (0xFF000000); // visible on the white image
        draw (item, recorder);

        // Columns 0 to 24 are the left border of an item 20 high (20 * 1.25 = 25). The text starts
        // after them, so ink found here belongs to the tick.
        int inked = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 25; ++x)
                if (image.getPixelAt (x, y) != background)
                    ++inked;
        EXPECT_EQ (inked > 0, ticked);
    }
}

TEST_F (LangLookAndFeelTest, ItemIsDrawnInsideItsArea)
{
    auto image = qvl::test::filledImage (200, 60, background);
    RecordingRenderer recorder (image);
    Item item;
    item.highlighted = true;
    // The area begins at 30, so drawing that ignored its position would land at the top of the
    // image. Rows 29 and 50 are the nearest ones outside it and must stay untouched.
    item.area = { 0, 30, 200, 20 };
    draw (item, recorder);

    ASSERT_FALSE (recorder.glyphs.empty());
    for (auto& glyph : recorder.glyphs)
    {
        EXPECT_GT (glyph.position.y, 30.0f);
        EXPECT_LT (glyph.position.y, 50.0f);
    }
    EXPECT_EQ (image.getPixelAt (100, 29), background);
    EXPECT_EQ (image.getPixelAt (1, 31), juce::Colour (0xFF000040));
    EXPECT_EQ (image.getPixelAt (100, 50), background);
}
} // namespace
