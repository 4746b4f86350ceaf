// Choosing installed faces for the language table's macOS family names.

#include "FontTestSupport.h"

#include "Common/AccessTexts.h"
#include "Linux/Fonts/Toolkit.h"
#include "Linux/Fonts/FontNeeds.h"
#include "Linux/Fonts/GlyphCheck.h"

#include <fontconfig/fontconfig.h>

#include <map>

namespace qvl::test
{
namespace
{
juce::String missingBeyondAscii (const platform::ResolvedFace& face, const juce::String& text)
{
    juce::String missing;
    for (auto c : text)
        if (c > 0x7e && ! face.coverage.contains (c))
            missing += juce::String::charToString (c);
    return missing;
}

juce::String range (juce::juce_wchar first, juce::juce_wchar last)
{
    juce::String text;
    for (auto c = first; c <= last; ++c)
        text += juce::String::charToString (c);
    return text;
}
} // namespace

TEST (FontResolver, UnknownFamilyResolvesToAnInstalledFace)
{
    platform::FontResolver resolver;
    const auto face = resolver.resolve ({ "No Such Family QVL", { "en" }, "Update 1.05" });
    ASSERT_TRUE (face.isValid());
    EXPECT_TRUE (face.coversAll());
    EXPECT_NE (platform::openFace (face.file, face.index), nullptr) << face.file;

    // The second answer comes from the cache and is the same face.
    EXPECT_EQ (resolver.resolve ({ "No Such Family QVL", { "en" }, "Update 1.05" }).file, face.file);
}

// A fontconfig configuration over one folder: a collection of Han faces (one
// per language, each at its own index) beside a Latin face. Each language
// gets its own face of the collection.
class CollectionFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (m_folder.createDirectory());
        const juce::File han ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
        const auto latin = liberationSansRegular();
        ASSERT_TRUE (han.existsAsFile() && latin.existsAsFile());
        // Links keep the folder small; fontconfig reads through them.
        ASSERT_TRUE (han.createSymbolicLink (m_folder.getChildFile ("Han.ttc"), true));
        ASSERT_TRUE (latin.createSymbolicLink (m_folder.getChildFile ("Latin.ttf"), true));

        const auto folder = m_folder.getFullPathName();
        const auto xml = "<?xml version=\"1.0\"?><fontconfig><dir>" + folder + "</dir><cachedir>" + folder
                         + "/cache</cachedir></fontconfig>";
        m_config = FcConfigCreate();
        ASSERT_NE (m_config, nullptr);
        ASSERT_TRUE (FcConfigParseAndLoadFromMemory (m_config, (const FcChar8*) xml.toRawUTF8(), FcTrue));
        ASSERT_TRUE (FcConfigBuildFonts (m_config));
    }

    void TearDown() override
    {
        if (m_config != nullptr)
            FcConfigDestroy (m_config);
        m_folder.deleteRecursively();
    }

    juce::File m_folder { juce::File::createTempFile ("qvl-fonts") };
    FcConfig* m_config = nullptr;
};

TEST_F (CollectionFixture, EachLanguageGetsItsFaceOfTheCollection)
{
    struct Case
    {
        const char* family;
        const char* language;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        { "Hiragino Maru Gothic Pro W4", "ja", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "Noto Sans CJK JP" },
        { "Heiti SC", "zh-cn", "\xe7\xae\x80\xe4\xbd\x93", "Noto Sans CJK SC" },
        { "Heiti TC", "zh-tw", "\xe7\xb9\x81\xe9\xab\x94", "Noto Sans CJK TC" },
        { "AppleGothic Regular", "ko", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "Noto Sans CJK KR" },
    };
    platform::FontResolver resolver (m_config);
    for (const auto& item : cases)
    {
        SCOPED_TRACE (item.family);
        const auto face = resolver.resolve ({ item.family, { item.language }, juce::CharPointer_UTF8 (item.text) });
        ASSERT_TRUE (face.coversAll()) << face.file;
        EXPECT_TRUE (face.file.endsWith ("Han.ttc")) << face.file;
        EXPECT_EQ (face.family, item.expected);

        // The face at that index is what gets drawn.
        auto typeface = platform::openFace (face.file, face.index);
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), item.expected);
        EXPECT_EQ (codePoints (platform::missingGlyphs (*typeface, juce::CharPointer_UTF8 (item.text))), "");
    }
}

TEST (OpenFace, RefusesWhatIsNoFace)
{
    const juce::File notAFont = juce::File::createTempFile ("qvl-not-a-font.ttf");
    ASSERT_TRUE (notAFont.replaceWithText ("not a font"));
    EXPECT_EQ (platform::openFace (notAFont.getFullPathName(), 0), nullptr);
    notAFont.deleteFile();
    EXPECT_EQ (platform::openFace ("/no/such/file.ttf", 0), nullptr);
    // A face index beyond the collection.
    EXPECT_EQ (platform::openFace ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 99), nullptr);
    EXPECT_EQ (platform::openFace ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", -1), nullptr);
}

using FontFacesTest = InstalledFonts;

// Every family of the table resolves to a face that has every character of its
// languages beyond printable ASCII, which the Latin faces behind it supply
// (the Han face has no Latin letters). With the installed set each language
// has the face made for it, with a bold of its own.
TEST_F (FontFacesTest, EveryTableFamilyGetsACoveringFaceOfItsOwn)
{
    const auto needs = platform::collectFontNeeds (loader(), getAccessTexts);
    ASSERT_EQ (needs.size(), 6u); // Arial, Helvetica Neue, Heiti SC, Heiti TC, AppleGothic, Hiragino

    const std::map<juce::String, juce::String> expected {
        { "Arial", "Liberation Sans" },          { "Helvetica Neue", "Nimbus Sans" },
        { "Heiti SC", "Noto Sans CJK SC" },      { "Heiti TC", "Noto Sans CJK TC" },
        { "AppleGothic Regular", "Noto Sans CJK KR" }, { "Hiragino Maru Gothic Pro W4", "Noto Sans CJK JP" },
    };
    // Where the test runs under a reduced font set, only coverage counts.
    const bool installedSet = juce::SystemStats::getEnvironmentVariable ("FONTCONFIG_FILE", {}).isEmpty();

    auto faces = platform::installedFontFaces();
    ASSERT_NE (faces, nullptr);
    for (const auto& need : needs)
        for (bool bold : { false, true })
        {
            const auto face = faces->resolve (need.family, bold, false);
            EXPECT_EQ (codePoints (missingBeyondAscii (face, need.characters)), "")
                << need.family << " bold " << bold << " -> " << face.file;
            EXPECT_NE (platform::openFace (face.file, face.index), nullptr) << face.file;
            if (! installedSet)
                continue;
            EXPECT_EQ (face.family, expected.at (need.family)) << need.family;
            EXPECT_EQ (face.style.contains ("Bold"), bold) << need.family << " -> " << face.style;
            EXPECT_FALSE (face.emboldened) << need.family;
        }
}

TEST_F (FontFacesTest, TheJapaneseFaceCoversKana)
{
    const auto hiragana = range (0x3041, 0x3093);
    const auto katakana = range (0x30A1, 0x30F6);

    const auto face = platform::installedFontFaces()->resolve (loader().getFont (LOCALE_JAPANESE), false, false);
    ASSERT_TRUE (face.isValid());
    EXPECT_EQ (face.coverage.countMissing (hiragana + katakana), 0) << face.family;

    const auto font = platform::makeFont (loader().getFont (LOCALE_JAPANESE), 13.0f, juce::Font::plain);
    const auto typeface = font.getTypefacePtr();
    ASSERT_NE (typeface, nullptr);
    EXPECT_EQ (codePoints (platform::missingGlyphs (*typeface, hiragana + katakana)), "");
}

// Latin text keeps a Latin face in front, so the toolkit places it with that
// face's ascent and descent, as it would without the layer.
TEST_F (FontFacesTest, LatinTextKeepsALatinPrimaryFace)
{
    const juce::String names[] = { "Arial", "Helvetica Neue", juce::Font::getDefaultSansSerifFontName(), "No Such Family QVL" };
    for (const auto& name : names)
        for (int style : { juce::Font::plain, juce::Font::bold })
        {
            SCOPED_TRACE (name.toStdString() + " style " + std::to_string (style));
            const auto font = platform::makeFont (name, 13.0f, style);
            const auto primary = platform::primaryFace (font);
            ASSERT_NE (primary, nullptr);
            const auto family = primary->getName();
            EXPECT_TRUE (family == "Liberation Sans" || family == "Nimbus Sans" || family == "Noto Sans"
                         || family == "DejaVu Sans") << family;
            EXPECT_EQ (primary->getStyle().contains ("Bold"), style == juce::Font::bold) << primary->getStyle();
            EXPECT_FLOAT_EQ (font.getAscent(), juce::Font (primary).withHeight (13.0f).getAscent());

            for (auto c : juce::String ("Update Ver. 1.05"))
            {
                const auto face = platform::faceDrawing (font, c);
                ASSERT_NE (face, nullptr);
                EXPECT_EQ (face, primary) << (char) c << ": " << face->getName() << " " << face->getStyle();
            }
        }
}

// While the pop-up draws a language name it sets that language's font as the
// fallback: characters the menu font lacks come from that language's face.
TEST_F (FontFacesTest, TheFallbackNamePicksTheLanguagesFace)
{
    auto faces = platform::installedFontFaces();

    for (unsigned int locale : { LOCALE_RUSSIAN, LOCALE_SIMPLIFIED_CHINESE, LOCALE_KOREAN, LOCALE_JAPANESE })
    {
        const auto family = loader().getFont (locale);
        const auto expected = faces->resolve (family, false, false);
        platform::setFallbackFontName (family);
        const auto menuFont = juce::LookAndFeel::getDefaultLookAndFeel().getPopupMenuFont();
        const auto menuFace = platform::primaryFace (menuFont);

        const auto name = loader().getLang (locale);
        for (auto p = name.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            const auto face = platform::faceDrawing (menuFont, c);
            ASSERT_NE (face, nullptr);
            if (face == menuFace) // the menu's own face has it
                continue;
            EXPECT_EQ (face->getName(), expected.family)
                << family << " " << codePoints (juce::String::charToString (c));
        }
    }
}
} // namespace qvl::test
