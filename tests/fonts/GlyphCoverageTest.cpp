// Every character the program shows, in every language, is drawn with a real
// glyph by the typeface the toolkit picks for it.

#include "FontTestSupport.h"

#include "Common/AccessTexts.h"
#include "Common/HoldTexts.h"
#include "Linux/Fonts/Toolkit.h"
#include "Linux/Fonts/GlyphCheck.h"

namespace qvl::test
{
namespace
{
juce::Typeface::Ptr plainLatinFace()
{
    return platform::openFace (liberationSansRegular().getFullPathName(), 0);
}
} // namespace

// The detector itself: a face without Han draws the .notdef box for it.
TEST (MissingGlyphDetector, TellsRealGlyphsFromNotdefAndBlanks)
{
    auto latin = plainLatinFace();
    ASSERT_NE (latin, nullptr);

    struct Case
    {
        juce::juce_wchar c;
        bool drawn;
    };
    const Case cases[] = {
        { 'A', true }, { 0x00E7, true }, { 0x0416, true },  // Latin, c cedilla, Cyrillic Zhe
        { 0x65E5, false }, { 0xD55C, false }, { 0x3042, false }, // Han, Hangul, hiragana
        { ' ', true }, { '\n', true }, { 0x3000, true },      // no outline expected
        { 0x10FFFD, false },                                   // the .notdef itself
    };
    for (const auto& item : cases)
        EXPECT_EQ (platform::drawsGlyph (*latin, item.c), item.drawn) << codePoints (juce::String::charToString (item.c));
}

using GlyphCoverage = InstalledFonts;

// Each language as the screen draws it: its texts (those of the no-access
// screen too) and the language list in its font, plain and bold (with the
// fallback name the screen sets), the language list in the pop-up menu and
// combo box fonts with the fallback name the pop-up look sets per item.
TEST_F (GlyphCoverage, EveryLanguageDrawsAllItsTextsAndTheLanguageList)
{
    auto& look = juce::LookAndFeel::getDefaultLookAndFeel();
    juce::ComboBox comboBox;
    comboBox.setSize (200, 24);

    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        loader().setLocale (locale);
        const auto family = loader().getFont();
        SCOPED_TRACE ("locale " + std::to_string (locale) + " (" + family.toStdString() + ")");
        ASSERT_TRUE (family.isNotEmpty());

        platform::setFallbackFontName (family);
        for (int style : { juce::Font::plain, juce::Font::bold })
        {
            const auto font = platform::makeFont (family, 13.0f, style);
            ASSERT_EQ (font.getTypefacePtr(), platform::installedFontFaces()->typefaceFor (font));

            for (unsigned int id = 0; id < TXT_MAX; ++id)
                EXPECT_EQ (codePoints (platform::missingGlyphs (font, loader().getString (id))), "")
                    << "text " << id << " style " << style;
            for (unsigned int id = 0; id < ACCESS_MAX; ++id)
                EXPECT_EQ (codePoints (platform::missingGlyphs (font, getAccessText (loader(), locale, id))), "")
                    << "no-access text " << id << " style " << style;
            for (unsigned int id = 0; id < HOLD_MAX; ++id)
                EXPECT_EQ (codePoints (platform::missingGlyphs (font, getHoldText (loader(), locale, id))), "")
                    << "hold text " << id << " style " << style;
            for (unsigned int other = 0; other < LOCALE_MAX; ++other)
                EXPECT_EQ (codePoints (platform::missingGlyphs (font, loader().getLang (other))), "")
                    << "language name " << other << " style " << style;
        }

        // The pop-up draws item `other` with the fallback name of that
        // language, in fonts made while it is set.
        for (unsigned int other = 0; other < LOCALE_MAX; ++other)
        {
            platform::setFallbackFontName (loader().getFont (other));
            const juce::Font listFonts[] = { look.getPopupMenuFont(), look.getComboBoxFont (comboBox) };
            for (const auto& font : listFonts)
                EXPECT_EQ (codePoints (platform::missingGlyphs (font, loader().getLang (other))), "")
                    << "language list item " << other;
        }
    }
}
} // namespace qvl::test
