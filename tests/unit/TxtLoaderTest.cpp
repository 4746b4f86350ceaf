// The text loader: locale switching, out-of-range requests and the reader's
// behaviour on tables that break the format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Linux/Loader/Loader.h"
#include "support/Cases.h"

namespace
{
// A marker preset in each slot: one that still holds it after Load was not written, which tells a
// stored empty text from no entry at all.
const juce::String unset = juce::String::fromUTF8 ("\x01unset");

// Indexed by locale number, so the order here must match the order of the names in the language
// table.
const char* const names[LOCALE_MAX] = {
    "English", "Français", "Deutsch", "Español", "Italiano", "Nederlands",
    "Русский", "Português", "简体中文", "繁體中文", "한국어", "日本語",
};

// A table in a heap block of exactly its size, so a read past its end is
// caught by the address sanitizer build.
struct ExactTable
{
    // The members are initialised in the order they are declared, and pointer is taken from
    // storage, so storage has to stay declared first.
    explicit ExactTable (const std::string& bytes)
        : storage (new char[bytes.size()]), pointer (storage.get()), length ((int) bytes.size())
    {
        std::memcpy (storage.get(), bytes.data(), bytes.size());
    }
    std::unique_ptr<char[]> storage;
    const char* pointer;
    int length;
};

// Load fills at most maximum slots, so maximum must not exceed the 8 that dest has. The result
// keeps the written slots in order but not their positions.
std::vector<juce::String> read (const std::string& bytes, FlgTable section, int maximum = 8)
{
    ExactTable table (bytes);
    juce::String dest[8];
    for (auto& d : dest)
        d = unset;
    TxtLoader::getInstance()->Load (&table.pointer, &table.length, section, dest, maximum);
    std::vector<juce::String> found;
    for (auto& d : dest)
        if (d != unset)
            found.push_back (d);
    return found;
}

class TxtLoaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv ("LANGUAGE", "en", 1);
        // Released after the variable is set, so the loader a test gets next starts with English
        // in the environment and without texts or a locale from an earlier test.
        TxtLoader::releaseInstance();
    }
    void TearDown() override { TxtLoader::releaseInstance(); }
};
} // namespace

TEST_F (TxtLoaderTest, ServesNamesFontsAndEmptyTextsOutOfRange)
{
    auto* loader = TxtLoader::getInstance();
    EXPECT_EQ (loader, TxtLoader::getInstance());
    for (unsigned int i = 0; i < LOCALE_MAX; ++i)
        EXPECT_EQ (loader->getLang (i), juce::String::fromUTF8 (names[i]));
    EXPECT_EQ (loader->getFont (6), "Helvetica Neue");
    // Index 12 is the first past the twelve languages and 25 the first past the text ids 0 to 24;
    // such requests must give an empty text.
    EXPECT_TRUE (loader->getLang (12).isEmpty());
    EXPECT_TRUE (loader->getFont (12).isEmpty());
    EXPECT_TRUE (loader->getString (25).isEmpty());
    EXPECT_TRUE (loader->getString (TXT_NONE).isEmpty());
    for (unsigned int i = 0; i < LOCALE_MAX; ++i)
        EXPECT_TRUE (loader->isLocale (i));
}

TEST_F (TxtLoaderTest, SwitchingLocaleChangesEveryTextAndKeepsReferencesLive)
{
    auto* loader = TxtLoader::getInstance();
    ASSERT_EQ (loader->getLocale(), (unsigned int) LOCALE_ENGLISH);
    juce::String english[TXT_MAX];
    for (unsigned int id = 0; id < TXT_MAX; ++id)
        english[id] = loader->getString (id);
    // A reference held across the switch: setLocale() has to overwrite the texts where they are,
    // since new storage would leave it dangling.
    const juce::String& title = loader->getString (TXT_WINDOW_TITLE);

    loader->setLocale (LOCALE_JAPANESE);
    EXPECT_EQ (loader->getLocale(), (unsigned int) LOCALE_JAPANESE);
    EXPECT_EQ (loader->getFont(), "Hiragino Maru Gothic Pro W4");
    EXPECT_TRUE (loader->getString (TXT_NONE).isEmpty());
    juce::String japanese[TXT_MAX];
    loader->Load (LOCALE_JAPANESE, FLG_STR, japanese, TXT_MAX);
    for (unsigned int id = 0; id < TXT_MAX; ++id)
        EXPECT_EQ (loader->getString (id), japanese[id]) << "text " << id;
    EXPECT_NE (loader->getString (TXT_PLEASE_WAIT), english[TXT_PLEASE_WAIT]);
    EXPECT_EQ (title, loader->getString (TXT_WINDOW_TITLE));
    EXPECT_NE (title, english[TXT_WINDOW_TITLE]);
}

TEST_F (TxtLoaderTest, SettingTheCurrentLocaleDoesNotReload)
{
    auto* loader = TxtLoader::getInstance();
    // Written through the reference getString() returns; a reload would overwrite it, so its
    // survival shows that none took place. Going to French and back does reload, which brings "OK"
    // back.
    loader->getString (TXT_OK) = "changed";
    loader->setLocale (loader->getLocale());
    EXPECT_EQ (loader->getString (TXT_OK), "changed");
    loader->setLocale (LOCALE_FRENCH);
    loader->setLocale (LOCALE_ENGLISH);
    EXPECT_EQ (loader->getString (TXT_OK), "OK");
}

struct ReaderCase
{
    const char* name;
    std::string table;
    FlgTable section;
    // Lists only slots that Load wrote: an empty string here is an entry stored as empty text, and
    // an empty list means nothing was stored.
    std::vector<std::string> expected;
};

class ReaderTest : public TxtLoaderTest, public testing::WithParamInterface<ReaderCase>
{
};

TEST_P (ReaderTest, ReadsOnlyWithinTheTable)
{
    const auto& c = GetParam();
    const auto found = read (c.table, c.section);
    // An ASSERT, since the loop below indexes expected by the size of found.
    ASSERT_EQ (found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ (found[i], juce::String::fromUTF8 (c.expected[i].c_str())) << "entry " << i;
}

const std::string longLine = "\"" + std::string (3000, 'x') + "\"";

// In "escapes" a backslash pair gives one backslash, while the unknown escape \x keeps its own.
// Lines end at CR LF only, so a table with lone line feeds is one long line and no marker in it is
// recognised. In "longLineIsCut" the opening quote and 2046 letters make up the 2047 bytes kept;
// the rest is dropped up to the line end, and the next entry is read normally.
INSTANTIATE_TEST_SUITE_P (
    Cases,
    ReaderTest,
    testing::Values (
        ReaderCase { "escapes", ":STR\r\n\"a\\nb\\r\\t\\\"q\\\\\\x\"\r\n:EOF\r\n", FLG_STR, { "a\nb\r\t\"q\\\\x" } },
        ReaderCase { "commentsAndEmptyLines", ":STR\r\n# note\r\n\r\n\"one\"\r\n\"two\"\r\n:EOF\r\n", FLG_STR, { "one", "two" } },
        ReaderCase { "nothingAfterEof", ":STR\r\n\"one\"\r\n:EOF\r\n\"two\"\r\n", FLG_STR, { "one" } },
        ReaderCase { "noEofAndNoFinalLineEnd", ":STR\r\n\"one\"\r\n\"tw", FLG_STR, { "one", "tw" } },
        ReaderCase { "loneLineFeedsJoinLines", ":STR\n\"one\"\n\"two\"\n", FLG_STR, {} },
        ReaderCase { "loneCarriageReturnStaysInEntry", ":STR\r\n\"a\rb\"\r\n", FLG_STR, { "a\rb" } },
        ReaderCase { "entryWithoutQuote", ":STR\r\nbare\r\n\"next\"\r\n", FLG_STR, { "", "next" } },
        ReaderCase { "unterminatedEntry", ":STR\r\n\"open", FLG_STR, { "open" } },
        ReaderCase { "trailingBackslash", ":STR\r\n\"end\\", FLG_STR, { "end\\" } },
        ReaderCase { "longLineIsCut", ":STR\r\n" + longLine + "\r\n\"after\"\r\n", FLG_STR, { std::string (2046, 'x'), "after" } },
        ReaderCase { "fontWinIsNoSection", ":FONT_WIN\r\n\"w\"\r\n:FONT_MAC\r\n\"m\"\r\n", FLG_FONT_MAC, { "m" } },
        ReaderCase { "unknownMarkerEndsSection", ":STR\r\n\"a\"\r\n:OTHER\r\n\"b\"\r\n", FLG_STR, { "a" } },
        ReaderCase { "emptyTable", "", FLG_STR, {} },
        ReaderCase { "onlyCarriageReturn", "\r", FLG_STR, {} }),
    qvl::test::caseName);

// Ill-formed UTF-8 in an entry: each maximal ill-formed piece becomes one
// U+FFFD, so the rest of the entry and of the table stay readable.
#define R "\xEF\xBF\xBD"
// The bytes E0 80 AF give three marks because 80 cannot follow E0, while F0 9F 8E is a valid
// beginning and gives one. In "invalidAtLineCut" the quote and 2045 letters fill 2046 bytes, so
// the cut at 2047 keeps only E3 of the last character. The literal in "truncatedBeforeAscii" is
// split because the hex escape would otherwise take in the a as a digit.
INSTANTIATE_TEST_SUITE_P (
    InvalidUtf8,
    ReaderTest,
    testing::Values (
        ReaderCase { "wellFormedPassesWhole", ":STR\r\n\"日本語 \xF0\x9F\x8E\xA7\"\r\n", FLG_STR, { "日本語 \xF0\x9F\x8E\xA7" } },
        ReaderCase { "truncatedAtTableEnd", ":STR\r\n\"ok\"\r\n\"a\xE3\x81", FLG_STR, { "ok", "a" R } },
        ReaderCase { "truncatedLeadAloneAtTableEnd", ":STR\r\n\"\xF0", FLG_STR, { R } },
        ReaderCase { "truncatedBeforeQuote", ":STR\r\n\"\xF0\x9F\x8E\"\r\n\"next\"\r\n", FLG_STR, { R, "next" } },
        ReaderCase { "truncatedBeforeAscii", ":STR\r\n\"\xE3" "a\xC3\"\r\n", FLG_STR, { R "a" R } },
        ReaderCase { "loneContinuationsAtTableEnd", ":STR\r\n\"x\x80\xBF", FLG_STR, { "x" R R } },
        ReaderCase { "loneContinuationFirst", ":STR\r\n\"\x80x\"\r\n", FLG_STR, { R "x" } },
        ReaderCase { "overlongTwoBytes", ":STR\r\n\"\xC0\xAF\xC1\xBF\"\r\n", FLG_STR, { R R R R } },
        ReaderCase { "overlongThreeBytes", ":STR\r\n\"\xE0\x80\xAF\"\r\n", FLG_STR, { R R R } },
        ReaderCase { "overlongFourBytes", ":STR\r\n\"\xF0\x8F\xBF\xBF\"\r\n", FLG_STR, { R R R R } },
        ReaderCase { "surrogate", ":STR\r\n\"\xED\xA0\x80\"\r\n", FLG_STR, { R R R } },
        ReaderCase { "aboveUnicode", ":STR\r\n\"\xF4\x90\x80\x80\xF8\x88\x80\x80\x80\"\r\n", FLG_STR, { R R R R R R R R R } },
        ReaderCase { "leadBytesOnly", ":STR\r\n\"\xFF\xFE\xC3\xE3\xF0\"\r\n", FLG_STR, { R R R R R } },
        ReaderCase { "invalidAtLineCut", ":STR\r\n\"" + std::string (2045, 'x') + "\xE3\x81\x82\"\r\n", FLG_STR,
                     { std::string (2045, 'x') + R } }),
    qvl::test::caseName);
#undef R

// The limit counts entries: with 2 the third is dropped, and with 0 not even the first is stored.
TEST_F (TxtLoaderTest, MaximumLimitsTheEntriesStored)
{
    EXPECT_EQ (read (":STR\r\n\"a\"\r\n\"b\"\r\n\"c\"\r\n", FLG_STR, 2).size(), 2u);
    EXPECT_TRUE (read (":STR\r\n\"a\"\r\n", FLG_STR, 0).empty());
}
