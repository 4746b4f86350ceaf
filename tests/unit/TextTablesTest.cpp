// The compiled-in tables read through the loader's own reader.

#include <gtest/gtest.h>

#include <cstring>

#include "Binary.h"
#include "Base/Table.h"
#include "Common/TerminalTexts.h"
#include "Linux/Loader/Loader.h"

namespace
{
const juce::String unset = juce::String::fromUTF8 ("\x01unset");

// Reads one section with a generous maximum and returns what was stored.
juce::StringArray readSection (const char** pointer, const int* length, FlgTable section)
{
    juce::String dest[64];
    for (auto& d : dest)
        d = unset;
    TxtLoader::getInstance()->Load (pointer, length, section, dest, 64);
    juce::StringArray found;
    for (auto& d : dest)
        if (d != unset)
            found.add (d);
    return found;
}

class TextTables : public testing::TestWithParam<unsigned int>
{
};
} // namespace

TEST (EmbeddedData, EnglishAndLanguageTablesHaveTheirExactSizes)
{
    EXPECT_EQ (english_txt_length, 972);
    EXPECT_EQ (language_txt_length, 517);
    // The pointers reach the items themselves: the BOM and the last CR LF.
    EXPECT_EQ (std::memcmp (english_txt_pointer, "\xef\xbb\xbf\r\n", 5), 0);
    EXPECT_EQ (english_txt_pointer[english_txt_length - 2], '\r');
    EXPECT_EQ (english_txt_pointer[english_txt_length - 1], '\n');
}

TEST_P (TextTables, EveryTableHolds25TextsWithAnEmptyFirstOne)
{
    const auto& item = ptextList[GetParam()];
    const auto texts = readSection (item.pointer, item.length, FLG_STR);
    ASSERT_EQ (texts.size(), 25);
    EXPECT_TRUE (texts[TXT_NONE].isEmpty());
    EXPECT_EQ (texts[TXT_PRODUCT_FAMILY], "QVL");
    EXPECT_EQ (texts[TXT_PRODUCT_MODEL], "QVL-KWT");
    for (int id = 1; id < 25; ++id)
        EXPECT_TRUE (texts[id].isNotEmpty()) << "text " << id;
    // A text table has no other sections.
    EXPECT_TRUE (readSection (item.pointer, item.length, FLG_LANG).isEmpty());
    EXPECT_TRUE (readSection (item.pointer, item.length, FLG_FONT_MAC).isEmpty());
}

INSTANTIATE_TEST_SUITE_P (AllLocales, TextTables, testing::Range (0u, (unsigned int) LOCALE_MAX));

TEST (EmbeddedData, LanguageTableHasTwelveEntriesPerSection)
{
    const auto fonts = readSection (&language_txt_pointer, &language_txt_length, FLG_FONT_MAC);
    const auto names = readSection (&language_txt_pointer, &language_txt_length, FLG_LANG);
    ASSERT_EQ (fonts.size(), 12);
    ASSERT_EQ (names.size(), 12);
    EXPECT_EQ (fonts[6], "Helvetica Neue");
    EXPECT_EQ (fonts[8], "Heiti SC"); // not the Windows name of the same locale
    EXPECT_EQ (fonts[11], "Hiragino Maru Gothic Pro W4");
    EXPECT_TRUE (readSection (&language_txt_pointer, &language_txt_length, FLG_STR).isEmpty());
}

TEST (EmbeddedData, EnglishStepOneBreaksAfterTheTrailingBlank)
{
    const auto& item = ptextList[LOCALE_ENGLISH];
    const auto texts = readSection (item.pointer, item.length, FLG_STR);
    const auto lines = juce::StringArray::fromLines (texts[TXT_STEP_CONNECT]);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (lines[0].endsWith ("and "));
    EXPECT_TRUE (lines[1].startsWith ("your computer"));
}

// The terminal's own table, read through its accessor: every language has
// all its texts, in the order of the ids, and reading it leaves the loader's
// language as it was.
TEST (TerminalTexts, EveryLanguageHasEachTextInTheOrderOfItsIds)
{
    auto& loader = *TxtLoader::getInstance();
    const auto before = loader.getLocale();
    loader.setLocale (LOCALE_FRENCH);

    EXPECT_EQ (getTerminalText (loader, LOCALE_ENGLISH, TERM_CONFIRM), "Start the update? [y/N] ");
    EXPECT_EQ (getTerminalText (loader, LOCALE_ENGLISH, TERM_YES_ANSWERS), "y,yes");
    EXPECT_EQ (getTerminalText (loader, LOCALE_ENGLISH, TERM_CONTROLLER), "Controller");
    EXPECT_EQ (getTerminalText (loader, LOCALE_ENGLISH, TERM_NONE_CONNECTED), "No %s is connected.");
    EXPECT_EQ (getTerminalText (loader, LOCALE_JAPANESE, TERM_DISPLAY), juce::String::fromUTF8 ("ディスプレイ"));
    EXPECT_EQ (loader.getLocale(), (unsigned int) LOCALE_FRENCH);

    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        for (unsigned int id = 0; id < TERM_MAX; ++id)
            EXPECT_TRUE (getTerminalText (loader, locale, id).isNotEmpty()) << "locale " << locale << " text " << id;
        // Each language's answers end in the English ones, so "y" works in every language.
        const auto answers = juce::StringArray::fromTokens (getTerminalText (loader, locale, TERM_YES_ANSWERS), ",", "");
        EXPECT_TRUE (answers.size() >= 2 && answers[answers.size() - 2] == "y" && answers[answers.size() - 1] == "yes")
            << "locale " << locale;
        EXPECT_TRUE (getTerminalText (loader, locale, TERM_CONFIRM).endsWith (" ")) << "locale " << locale;
        EXPECT_TRUE (getTerminalText (loader, locale, TERM_MAX).isEmpty());
    }
    EXPECT_TRUE (getTerminalText (loader, LOCALE_MAX, TERM_CONFIRM).isEmpty());
    loader.setLocale (before);
}
