// The compiled-in tables read through the loader's own reader.

#include <gtest/gtest.h>

#include <cstring>

#include "Binary.h"
#include "Common/Table.h"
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
