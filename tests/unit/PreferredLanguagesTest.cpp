// The preferred languages from the environment and the starting locale
// chosen from them.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Linux/Loader/Loader.h"
#include "Linux/Locale/PreferredLanguages.h"
#include "support/Cases.h"

using qvl::platform::canonicalLocaleIdentifier;

// An empty result stands for a value that names no usable language: C and POSIX with or without an
// encoding, a single letter, or a name with too many parts.
TEST (CanonicalLocale, Forms)
{
    // The expected forms drop the encoding and the modifier and set the usual letter case. Chinese
    // with only a territory gains a script, CN and SG giving Hans, TW, HK and MO giving Hant:
    // zh_SG.UTF-8 becomes zh-Hans_SG. Plain zh stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        { "fr_CA", "fr_CA" },
        { "fr_CA.UTF-8", "fr_CA" },
        { "de_DE@euro", "de_DE" },
        { "ja_JP.eucJP@mod", "ja_JP" },
        { "pt_BR", "pt_BR" },
        { "EN_us", "en_US" },
        { "ja", "ja" },
        { "zh_CN", "zh-Hans_CN" },
        { "zh_SG.UTF-8", "zh-Hans_SG" },
        { "zh_TW", "zh-Hant_TW" },
        { "zh_HK", "zh-Hant_HK" },
        { "zh_MO", "zh-Hant_MO" },
        { "zh_Hans", "zh-Hans" },
        { "zh_Hant_TW", "zh-Hant_TW" },
        { "zh-Hans-CN", "zh-Hans_CN" },
        { "zh", "zh" },
        { "es_419", "es_419" },
        { "C", "" },
        { "POSIX", "" },
        { "C.UTF-8", "" },
        { "", "" },
        { "x", "" },
        { "en_US_extra_junk", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (canonicalLocaleIdentifier (in), out) << in;
}

TEST (PreferredLanguages, OrderAndSkippedEntries)
{
    // The first value splits at its colons into fr_CA, an empty entry, C and ja; the empty one and
    // C drop out. The second value, C, adds nothing, so four entries remain in the order given.
    const auto list = qvl::platform::preferredLanguages ({ "fr_CA::C:ja", "C", "de_DE.UTF-8", "pt_BR" });
    const std::vector<std::string> expected = { "fr_CA", "ja", "de_DE", "pt_BR" };
    EXPECT_EQ (list, expected);
    EXPECT_TRUE (qvl::platform::preferredLanguages ({}).empty());
}

namespace
{
// A null pointer leaves that variable unset, which is not the same as setting it to an empty
// string.
struct LocaleCase
{
    const char* language;
    const char* lang;
    // The loader's number for the locale; 0 is expected when no preferred language is matched, as
    // for sv alone.
    unsigned int expected;
};

class ChkLocale : public testing::TestWithParam<LocaleCase>
{
protected:
    void SetUp() override
    {
        // Values from the machine or from the case before would otherwise mix with those of this
        // case, since setenv lasts for the whole process.
        for (const char* v : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" })
            ::unsetenv (v);
    }
    // The loader is shared by the process, so it is dropped here; the next case must not meet one
    // made under this environment.
    void TearDown() override { TxtLoader::releaseInstance(); }
};
} // namespace

TEST_P (ChkLocale, StartingLocaleFollowsThePreferredLanguages)
{
    const auto& c = GetParam();
    if (c.language != nullptr)
        ::setenv ("LANGUAGE", c.language, 1);
    if (c.lang != nullptr)
        ::setenv ("LANG", c.lang, 1);
    EXPECT_EQ (TxtLoader::getInstance()->chkLocale(), c.expected);
    // A fresh loader starts in the same language.
    TxtLoader::releaseInstance();
    EXPECT_EQ (TxtLoader::getInstance()->getLocale(), c.expected);
}

// In sv:ja the unmatched sv is passed over for ja (11), and with sv in LANGUAGE the choice falls
// to LANG, ru (6). Bare zh selects neither 8 nor 9, so zh:ko gives 10.
INSTANTIATE_TEST_SUITE_P (Cases,
                          ChkLocale,
                          testing::Values (LocaleCase { "fr_CA:ja", nullptr, 1 },
                                           LocaleCase { "sv:ja", nullptr, 11 },
                                           LocaleCase { "zh_CN", nullptr, 8 },
                                           LocaleCase { "zh_TW", nullptr, 9 },
                                           LocaleCase { "sv", nullptr, 0 },
                                           LocaleCase { nullptr, nullptr, 0 },
                                           LocaleCase { "zh:ko", nullptr, 10 },
                                           LocaleCase { nullptr, "pt_BR.UTF-8", 7 },
                                           LocaleCase { "sv", "ru_RU.UTF-8", 6 },
                                           LocaleCase { "C", "C.UTF-8", 0 }),
                          [] (const auto& param) {
                              // Null is replaced before the string is built, as a std::string made
                              // from a null pointer is undefined.
                              return qvl::test::caseNameOf (std::string (param.param.language ? param.param.language : "unset")
                                                            + "_" + (param.param.lang ? param.param.lang : "unset"));
                          });
