// Language names painted into images put real ink down: no blank text and no
// row of .notdef boxes, in a label with the language's font and in the
// pop-up menu's font with the fallback name set.

#include "FontTestSupport.h"

namespace qvl::test
{
namespace
{
constexpr int width = 160;
constexpr int height = 24;

juce::Image paintLabel (const juce::String& text, const juce::Font& font)
{
    juce::Label label;
    label.setFont (font);
    label.setColour (juce::Label::textColourId, juce::Colours::black);
    label.setText (text, juce::dontSendNotification);
    label.setBounds (0, 0, width, height);
    return label.createComponentSnapshot (label.getLocalBounds(), true, 1.0f);
}

juce::Image paintText (const juce::String& text, const juce::Font& font)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::black);
    g.setFont (font);
    g.drawFittedText (text, 4, 0, width - 8, height, juce::Justification::centredLeft, 1, 0.7f);
    return image;
}

int inkedPixels (const juce::Image& image)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
                ++count;
    return count;
}

int differingPixels (const juce::Image& a, const juce::Image& b)
{
    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                ++count;
    return count;
}

// As many .notdef boxes as the text has characters.
juce::String notdefRow (const juce::String& text)
{
    return juce::String::repeatedString (juce::String::charToString (0x10FFFD), text.length());
}
} // namespace

using FontPaint = InstalledFonts;

TEST_F (FontPaint, OneNamePerScriptPutsInkDown)
{
    struct Case
    {
        const char* script;
        unsigned int locale;
    };
    const Case cases[] = {
        { "Latin", LOCALE_FRENCH },
        { "Cyrillic", LOCALE_RUSSIAN },
        { "Han (simplified)", LOCALE_SIMPLIFIED_CHINESE },
        { "Han (traditional)", LOCALE_TRADITIONAL_CHINESE },
        { "Hangul", LOCALE_KOREAN },
        { "kanji", LOCALE_JAPANESE },
    };
    const auto menuFont = juce::LookAndFeel::getDefaultLookAndFeel().getPopupMenuFont().withHeight (15.0f);

    for (const auto& item : cases)
    {
        SCOPED_TRACE (item.script);
        const auto name = loader().getLang (item.locale);
        const auto family = loader().getFont (item.locale);
        platform::setFallbackFontName (family);

        const auto languageFont = platform::makeFont (family, 13.0f, juce::Font::plain);
        const auto label = paintLabel (name, languageFont);
        EXPECT_GT (inkedPixels (label), 20);
        EXPECT_GT (differingPixels (label, paintLabel (notdefRow (name), languageFont)), 20);

        const auto menu = paintText (name, menuFont);
        EXPECT_GT (inkedPixels (menu), 20);
        EXPECT_GT (differingPixels (menu, paintText (notdefRow (name), menuFont)), 20);
    }

    // Kana, which no language name shows: the Japanese caption of Cancel.
    loader().setLocale (LOCALE_JAPANESE);
    const auto japanese = platform::makeFont (loader().getFont(), 13.0f, juce::Font::bold);
    const auto cancel = loader().getString (TXT_CANCEL);
    const auto kana = paintLabel (cancel, japanese);
    EXPECT_GT (inkedPixels (kana), 20);
    EXPECT_GT (differingPixels (kana, paintLabel (notdefRow (cancel), japanese)), 20);
}
} // namespace qvl::test

namespace qvl::test
{
namespace
{
// The ink of a text drawn alone: the sum of its coverage.
double inkOf (const juce::String& text, const juce::Font& font)
{
    juce::Image image (juce::Image::SingleChannel, 400, 30, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::black);
    g.setFont (font);
    g.drawSingleLineText (text, 2, 20);
    double ink = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ink += image.getPixelAt (x, y).getAlpha() / 255.0;
    return ink;
}
} // namespace

using BoldInk = InstalledFonts;

// Bold is bold in every script: the heading and the captions that the
// screen draws bold put clearly more ink down than their regular drawing.
// A face with no bold of its own (a fallback set) is drawn heavier.
TEST_F (BoldInk, BoldPutsMoreInkDownInEveryLanguage)
{
    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        loader().setLocale (locale);
        const auto family = loader().getFont();
        platform::setFallbackFontName (family);
        for (unsigned int id : { TXT_LANGUAGE_TITLE, TXT_CANCEL, TXT_CLOSE })
        {
            const auto text = loader().getString (id);
            SCOPED_TRACE ("locale " + std::to_string (locale) + ": " + text.toStdString());
            const double regular = inkOf (text, platform::makeFont (family, 13.0f, juce::Font::plain));
            const double bold = inkOf (text, platform::makeFont (family, 13.0f, juce::Font::bold));
            ASSERT_GT (regular, 10.0);
            EXPECT_GT (bold / regular, 1.2) << "regular " << regular << ", bold " << bold;
        }
    }
}
} // namespace qvl::test
