// The progress bars: background, the width of the filled part, its grey
// gradient and the text.

#include "StyleTestSupport.h"

#include "Common/CustomLookAndFeel.h"

#include <limits>

namespace
{
using qvl::test::colourDistance;
using qvl::test::RecordingRenderer;

const juce::Colour unpainted (0xFFFF00FF);
const juce::Colour barBackground (0xFF080808);
// A strong red that cannot be confused with the grey fill, so any use of the bar's foreground
// colour shows up.
const juce::Colour barForeground (0xFFFF0000);

class ProgressLookAndFeelTest : public qvl::test::StyleTest
{
protected:
    ProgressLookAndFeelTest()
    {
        bar.setColour (juce::ProgressBar::backgroundColourId, barBackground);
        bar.setColour (juce::ProgressBar::foregroundColourId, barForeground);
    }

    juce::Image paint (int width, int height, double progress, const juce::String& text = {})
    {
        auto image = qvl::test::filledImage (width, height, unpainted);
        juce::Graphics g (image);
        look.drawProgressBar (g, bar, width, height, progress, text);
        return image;
    }

    // The bar keeps a reference to this variable, so it must be declared before the bar and
    // outlive it. The tests pass the progress straight to the look and leave this at zero.
    double value = 0.0;
    juce::ProgressBar bar { value };
    ProgressLookAndFeel look;
};

TEST_F (ProgressLookAndFeelTest, FilledWidthFollowsTheProgressWithinTheMargins)
{
    struct Case
    {
        double progress;
        int filledColumns;
    };
    // Two margins of 2 leave 100 - 4 = 96 columns, so 0.25 fills 24. Progress above 1 stops at 96;
    // negative values and NaN fill nothing.
    const Case cases[] = {
        { 0.0, 0 },   { 0.25, 24 }, { 0.5, 48 }, { 1.0, 96 }, { 1.5, 96 }, { 1000.0, 96 },
        { -0.5, 0 }, { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.progress);
        const auto image = paint (100, 20, c.progress);

        // Counts along the middle row, where any column that differs from the background belongs
        // to the fill.
        int filled = 0;
        for (int x = 0; x < 100; ++x)
            if (image.getPixelAt (x, 10) != barBackground)
                ++filled;
        EXPECT_EQ (filled, c.filledColumns);
        // The count alone does not say where the fill lies. Its first column must be 2 and its
        // last 1 + count, for example 2 to 49 at half progress.
        if (c.filledColumns > 0)
        {
            EXPECT_NE (image.getPixelAt (2, 10), barBackground);
            EXPECT_NE (image.getPixelAt (1 + c.filledColumns, 10), barBackground);
        }
        // The margin of two pixels and the rest of the area show the bar's
        // background; the foreground colour is never used.
        for (int x = 0; x < 100; ++x)
            for (const int y : { 0, 1, 18, 19 })
                EXPECT_EQ (image.getPixelAt (x, y), barBackground) << x << "," << y;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x)
                EXPECT_NE (image.getPixelAt (x, y), barForeground);
    }
}

TEST_F (ProgressLookAndFeelTest, FillIsTheGreyGradientFromTopToBottom)
{
    const auto image = paint (100, 44, 1.0);
    struct Case
    {
        int y;
        juce::Colour expected;
    };
    // The gradient runs from row 2 to 44 - 4 = 40, which puts its middle stop at (2 + 40) / 2 =
    // 21.
    const Case cases[] = {
        { 2, juce::Colour (0xFFA7A7A7) },  // start of the gradient
        { 21, juce::Colour (0xFF646464) }, // its middle stop
        { 39, juce::Colour (0xFF6C6C6C) }, // its end, at height - 4
        { 41, juce::Colour (0xFF6C6C6C) }, // below the end the last colour stays
    };
    for (const auto& c : cases)
        EXPECT_LE (colourDistance (image.getPixelAt (50, c.y), c.expected), 3) << "row " << c.y;
}

TEST_F (ProgressLookAndFeelTest, TinyBarsDrawOnlyTheirBackground)
{
    // A width of 3 is less than the two margins together, so even full progress has no room to
    // fill at any of these heights.
    for (const int height : { 1, 4, 6 })
    {
        SCOPED_TRACE (height);
        const auto image = paint (3, height, 1.0);
        EXPECT_TRUE (qvl::test::allPixelsAre (image, barBackground));
    }
    // Six high: the gradient's two ends meet, the bar is still filled.
    const auto image = paint (100, 6, 1.0);
    // Rows 2 and 3 remain between the margins, and the gradient both starts and ends at 2 because
    // 6 - 4 = 2.
    EXPECT_NE (image.getPixelAt (50, 2), barBackground);
}

TEST_F (ProgressLookAndFeelTest, TextIsWhiteAtFourFifthsOfTheHeight)
{
    auto image = qvl::test::filledImage (100, 20, unpainted);
    RecordingRenderer recorder (image);
    {
        juce::Graphics g (recorder);
        // The font height follows the bar's: 20 * 0.8 = 16.
        look.drawProgressBar (g, bar, 100, 20, 0.5, "50%");
    }
    ASSERT_FALSE (recorder.glyphs.empty());
    for (auto& glyph : recorder.glyphs)
    {
        EXPECT_EQ (glyph.fill, juce::Colour (0xFFFFFFFF));
        EXPECT_NEAR (glyph.font.getHeight(), 16.0f, 0.01f);
        EXPECT_FALSE (glyph.font.isBold());
    }

    // A fresh recorder, so the glyphs of the first drawing do not count. Empty text must draw
    // none.
    RecordingRenderer silent (image);
    {
        juce::Graphics g (silent);
        look.drawProgressBar (g, bar, 100, 20, 0.5, {});
    }
    EXPECT_TRUE (silent.glyphs.empty());
}
} // namespace
