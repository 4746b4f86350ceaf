// Choosing installed faces for the language table's macOS family names.

#include "FontTestSupport.h"

#include "Linux/Fonts/FontNeeds.h"
#include "Linux/Fonts/GlyphCheck.h"

#include <fontconfig/fontconfig.h>

namespace qvl::test
{
namespace
{
bool toolkitLists (const platform::ResolvedFace& face)
{
    return juce::Font::findAllTypefaceStyles (face.family).contains (face.style, true);
}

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

TEST (FontResolver, ScansOnlyWhatTheToolkitScans)
{
    struct Case
    {
        const char* path;
        bool scannable;
    };
    const Case cases[] = {
        { "/f/a.ttf", true }, { "/f/a.TTF", true }, { "/f/a.otf", true }, { "/f/a.pfb", true }, { "/f/a.pcf", true },
        { "/f/NotoSansCJK-Regular.ttc", false }, { "/f/a.otc", false }, { "/f/a.woff2", false }, { "/f/a.pcf.gz", false },
    };
    for (const auto& item : cases)
        EXPECT_EQ (platform::isScannableByToolkit (item.path), item.scannable) << item.path;
}

TEST (FontResolver, UnknownFamilyResolvesToAnInstalledScannableFace)
{
    platform::FontResolver resolver;
    const auto face = resolver.resolve ({ "No Such Family QVL", { "en" }, "Update 1.05" });
    ASSERT_TRUE (face.isValid());
    EXPECT_TRUE (face.coversAll());
    EXPECT_TRUE (platform::isScannableByToolkit (face.file)) << face.file;
    EXPECT_TRUE (toolkitLists (face)) << face.family << " / " << face.style;

    // The second answer comes from the cache and is the same face.
    EXPECT_EQ (resolver.resolve ({ "No Such Family QVL", { "en" }, "Update 1.05" }).file, face.file);
}

// A fontconfig configuration over one folder holding the Han face twice: as a
// collection-named file the toolkit cannot scan, or as a .ttf, beside a Latin
// face. Only the .ttf copy may be chosen.
class CollectionFixture : public testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (m_folder.createDirectory());
        const juce::File han ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf");
        const juce::File latin ("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf");
        ASSERT_TRUE (han.existsAsFile() && latin.existsAsFile());
        ASSERT_TRUE (han.copyFileTo (m_folder.getChildFile (juce::String ("Han") + GetParam())));
        ASSERT_TRUE (latin.copyFileTo (m_folder.getChildFile ("Latin.ttf")));

        // Only this folder, with its cache inside it.
        const auto folder = m_folder.getFullPathName();
        const auto xml = "<?xml version=\"1.0\"?><fontconfig><dir>" + folder + "</dir><cachedir>" + folder
                         + "/cache</cachedir></fontconfig>";
        m_config = FcConfigCreate();
        ASSERT_NE (m_config, nullptr);
        ASSERT_TRUE (FcConfigParseAndLoadFromMemory (m_config, (const FcChar8*) xml.toRawUTF8(), FcTrue));
        ASSERT_TRUE (FcConfigBuildFonts (m_config));
        // fontconfig sees both files, the collection-named one too.
        auto* fonts = FcConfigGetFonts (m_config, FcSetSystem);
        ASSERT_NE (fonts, nullptr);
        ASSERT_EQ (fonts->nfont, 2);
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

TEST_P (CollectionFixture, CollectionsAreNeverChosen)
{
    platform::FontResolver resolver (m_config);
    const auto face = resolver.resolve ({ "Droid Sans Fallback", { "ja" }, juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e") });
    ASSERT_TRUE (face.isValid());
    EXPECT_FALSE (face.file.endsWithIgnoreCase (".ttc")) << face.file;
    EXPECT_TRUE (face.file.startsWith (m_folder.getFullPathName())) << face.file;

    const bool collection = juce::String (GetParam()) == ".ttc";
    // As a collection the only face with Han is out of reach: the Latin face
    // is the best the toolkit can load, and it is known not to cover the text.
    EXPECT_EQ (face.coversAll(), ! collection) << face.file;
    EXPECT_EQ (face.family, collection ? "Liberation Sans" : "Droid Sans Fallback");
}

INSTANTIATE_TEST_SUITE_P (HanFileNamed, CollectionFixture, testing::Values (".ttc", ".ttf"),
                          [] (const testing::TestParamInfo<const char*>& param) { return std::string (param.param + 1); });

using FontFacesTest = InstalledFonts;

// Every family of the table resolves to a face that has every character of its
// languages beyond printable ASCII, which the Latin faces behind it supply
// (the Han face has no Latin letters).
TEST_F (FontFacesTest, EveryTableFamilyGetsACoveringScannableFace)
{
    const auto needs = platform::collectFontNeeds (loader());
    ASSERT_EQ (needs.size(), 6u); // Arial, Helvetica Neue, Heiti SC, Heiti TC, AppleGothic, Hiragino

    auto faces = platform::installedFontFaces();
    ASSERT_NE (faces, nullptr);
    for (const auto& need : needs)
        for (bool bold : { false, true })
        {
            const auto face = faces->resolve (need.family, bold, false);
            EXPECT_EQ (codePoints (missingBeyondAscii (face, need.characters)), "")
                << need.family << " bold " << bold << " -> " << face.file;
            EXPECT_TRUE (platform::isScannableByToolkit (face.file)) << face.file;
            EXPECT_TRUE (toolkitLists (face)) << face.family << " / " << face.style;
        }
}

TEST_F (FontFacesTest, TheJapaneseFaceCoversKana)
{
    const auto hiragana = range (0x3041, 0x3093);
    const auto katakana = range (0x30A1, 0x30F6);

    const auto face = platform::installedFontFaces()->resolve (loader().getFont (LOCALE_JAPANESE), false, false);
    ASSERT_TRUE (face.isValid());
    EXPECT_EQ (face.coverage.countMissing (hiragana + katakana), 0) << face.family;

    auto typeface = juce::Font (loader().getFont (LOCALE_JAPANESE), 13.0f, juce::Font::plain).getTypefacePtr();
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
            auto typeface = juce::Font (name, 13.0f, style).getTypefacePtr();
            auto* composite = dynamic_cast<platform::CompositeTypeface*> (typeface.get());
            ASSERT_NE (composite, nullptr);

            auto* primary = composite->getMember (0);
            const auto family = primary->getName();
            EXPECT_TRUE (family == "Liberation Sans" || family == "DejaVu Sans") << family;
            EXPECT_EQ (primary->getStyle().contains ("Bold"), style == juce::Font::bold) << primary->getStyle();
            EXPECT_FLOAT_EQ (typeface->getAscent(), primary->getAscent());
            EXPECT_FLOAT_EQ (typeface->getDescent(), primary->getDescent());

            for (auto c : juce::String ("Update Ver. 1.05"))
                EXPECT_EQ (composite->memberForCharacter (c), 0) << (char) c;
        }
}

// While the pop-up draws a language name it sets that language's font as the
// fallback: characters the menu font lacks come from that language's face.
TEST_F (FontFacesTest, TheFallbackNamePicksTheLanguagesFace)
{
    auto faces = platform::installedFontFaces();
    auto typeface = juce::LookAndFeel::getDefaultLookAndFeel().getPopupMenuFont().getTypefacePtr();
    auto* composite = dynamic_cast<platform::CompositeTypeface*> (typeface.get());
    ASSERT_NE (composite, nullptr);

    for (unsigned int locale : { LOCALE_RUSSIAN, LOCALE_SIMPLIFIED_CHINESE, LOCALE_KOREAN, LOCALE_JAPANESE })
    {
        const auto family = loader().getFont (locale);
        const auto expected = faces->resolve (family, false, false);
        juce::Font::setFallbackFontName (family);

        const auto name = loader().getLang (locale);
        for (auto p = name.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            const int member = composite->memberForCharacter (c);
            if (member == 0) // the menu's own face has it
                continue;
            EXPECT_EQ (composite->getMember (member)->getName(), expected.family)
                << family << " " << codePoints (juce::String::charToString (c));
        }
    }
}
} // namespace qvl::test
