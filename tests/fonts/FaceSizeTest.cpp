// Stand-in faces sized by the line height of the face they stand in for:
// the metrics written into a face's data, and the em a typeface opened that
// way draws on either toolkit.

#include "FontTestSupport.h"

#include "Linux/Fonts/FaceSize.h"
#include "Linux/Fonts/FreeTypeLibrary.h"
#include "Linux/Fonts/Toolkit.h"

#include <gtest/gtest.h>

namespace qvl::test
{
namespace
{
const juce::File notoCjkRegular ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");

// Fills only the three fields given and leaves the rest zero. No library opened this face, so it
// suits code that reads just these fields and must not go to FT_Done_Face.
FT_FaceRec faceWith (FT_Short ascender, FT_Short descender, FT_UShort unitsPerEm)
{
    FT_FaceRec face {};
    face.ascender = ascender;
    face.descender = descender;
    face.units_per_EM = unitsPerEm;
    return face;
}

// The face's own metrics, as FreeType reads them from memory.
bool readMetrics (const juce::MemoryBlock& data, int index, platform::LineMetrics& metrics, juce::String& family)
{
    // Declared before the face, so the library outlives it.
    platform::FreeTypeLibrary freeType;
    FT_Face face = nullptr;
    // FreeType does not copy the memory; the data must stay in place until FT_Done_Face.
    if (FT_New_Memory_Face (freeType.library, (const FT_Byte*) data.getData(), (FT_Long) data.getSize(), index, &face) != 0)
        return false;
    metrics = { (long) face->ascender, (long) face->descender };
    // Copied into a juce::String, because the name belongs to the face and goes with it below.
    family = juce::String::fromUTF8 (face->family_name);
    FT_Done_Face (face);
    return true;
}

// The height of the letter's outline at the font height, in pixels.
float outlineHeight (const juce::Typeface::Ptr& typeface, float height, juce::juce_wchar letter)
{
    // Measures the bounds of the drawn outline, not the font's nominal height, which would not
    // show a change of the em.
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (juce::Font (typeface).withHeight (height), juce::String::charToString (letter), 0, 0);
    juce::Path path;
    glyphs.getGlyph (0).createPath (path);
    return path.getBounds().getHeight();
}
} // namespace

TEST (FontFaceSize, LineMetricsAddUpToTheLineHeightInTheFacesOwnProportion)
{
    struct Case
    {
        const char* what;
        FT_FaceRec face;
        float lineHeight;
        long ascender, descender;
    };
    // Ascender and descender are scaled by line height * units per em / (ascender - descender).
    // The first case spans 1160 + 288 = 1448 units and should span 1000: 1160 * 1000 / 1448 gives
    // 801, and 288 gives 199. In the second, 1000 units become 1165: 849 + 316. The third already
    // has the height asked for, and the last has no span to divide by.
    const Case cases[] = {
        { "Han stand-in at one em", faceWith (1160, -288, 1000), 1.0f, 801, -199 },
        { "Helvetica stand-in", faceWith (729, -271, 1000), 1.165f, 849, -316 },
        { "Arial's twin stays", faceWith (1854, -434, 2048), 2288.0f / 2048.0f, 1854, -434 },
        { "no line height: its own", faceWith (1069, -293, 1000), 0.0f, 1069, -293 },
        { "a face without metrics stays", faceWith (0, 0, 1000), 1.0f, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto face = c.face;
        const auto metrics = platform::drawnLineMetrics (&face, c.lineHeight);
        EXPECT_EQ (metrics.ascender, c.ascender);
        EXPECT_EQ (metrics.descender, c.descender);
    }
}

TEST (FontFaceSize, MetricsWrittenIntoAFaceAreWhatFreeTypeReads)
{
    const auto file = liberationSansRegular();
    if (! file.existsAsFile())
        GTEST_SKIP() << "Liberation Sans is not installed";
    juce::MemoryBlock data;
    ASSERT_TRUE (file.loadFileAsData (data));

    // The descender is negative, below the baseline, so this line is 1900 + 486 = 2386 units high.
    ASSERT_TRUE (platform::writeLineMetrics (data, 0, { 1900, -486 }));
    platform::LineMetrics read;
    juce::String family;
    ASSERT_TRUE (readMetrics (data, 0, read, family));
    EXPECT_EQ (read.ascender, 1900);
    EXPECT_EQ (read.descender, -486);

    // What cannot be written leaves the data as it was.
    const auto before = data;
    EXPECT_FALSE (platform::writeLineMetrics (data, 1, { 1000, -200 })) << "no second face";
    // The metrics are signed 16-bit values, which end at 32767.
    EXPECT_FALSE (platform::writeLineMetrics (data, 0, { 40000, -200 })) << "beyond 16 bits";
    // -200 - (-100) is -100, so the ascender would lie below the descender.
    EXPECT_FALSE (platform::writeLineMetrics (data, 0, { -200, -100 })) << "no height";
    EXPECT_TRUE (data == before);

    juce::MemoryBlock notAFont (64, true);
    EXPECT_FALSE (platform::writeLineMetrics (notAFont, 0, { 800, -200 }));
    EXPECT_FALSE (platform::makeFirstFace (notAFont, 1));
    // The length is given because the zero bytes would end a plain C string early.
    juce::MemoryBlock shortCollection ("ttcf\0\1\0\0\0\0\0\5", 12);
    EXPECT_FALSE (platform::makeFirstFace (shortCollection, 3)) << "offsets beyond the data";
}

TEST (FontFaceSize, AFaceOfACollectionBecomesItsFirstWithItsMetrics)
{
    if (! notoCjkRegular.existsAsFile())
        GTEST_SKIP() << "Noto Sans CJK is not installed";
    juce::MemoryBlock data;
    ASSERT_TRUE (notoCjkRegular.loadFileAsData (data));

    platform::LineMetrics own;
    juce::String wanted;
    // The family name is read at index 2 before the change; finding it at index 0 afterwards shows
    // that the right face was moved, not just any.
    ASSERT_TRUE (readMetrics (data, 2, own, wanted));
    ASSERT_TRUE (platform::makeFirstFace (data, 2));
    // Index 0 now, since the wanted face has become the first.
    ASSERT_TRUE (platform::writeLineMetrics (data, 0, { 801, -199 }));

    platform::LineMetrics read;
    juce::String family;
    ASSERT_TRUE (readMetrics (data, 0, read, family));
    EXPECT_EQ (family, wanted);
    EXPECT_EQ (read.ascender, 801);
    EXPECT_EQ (read.descender, -199);
    // An index past the collection's faces is refused.
    EXPECT_FALSE (platform::makeFirstFace (data, 99));
}

// On either toolkit a face opened for a line height draws at height h the
// em h / line height, with the lines as far apart as before.
TEST (FontFaceSize, OpenFaceDrawsTheEmOfTheLineHeightAskedFor)
{
    struct Case
    {
        juce::File file;
        int index;
        float lineHeight;
    };
    const Case cases[] = {
        { liberationSansRegular(), 0, 1.165f },
        { notoCjkRegular, 2, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName().toStdString());
        // Goes on to the next case instead of skipping, so one missing font does not drop the
        // check of the other.
        if (! c.file.existsAsFile())
            continue;
        juce::MemoryBlock data;
        ASSERT_TRUE (c.file.loadFileAsData (data));
        platform::LineMetrics own;
        juce::String family;
        ASSERT_TRUE (readMetrics (data, c.index, own, family));
        platform::FreeTypeLibrary freeType;
        FT_Face face = nullptr;
        ASSERT_EQ (FT_New_Memory_Face (freeType.library, (const FT_Byte*) data.getData(), (FT_Long) data.getSize(), c.index, &face), 0);
        // Kept as a copy, since the face is closed on the next line.
        const float unitsPerEm = (float) face->units_per_EM;
        FT_Done_Face (face);

        const auto natural = platform::openFace (c.file.getFullPathName(), c.index);
        const auto sized = platform::openFace (c.file.getFullPathName(), c.index, false, c.lineHeight);
        ASSERT_NE (natural, nullptr);
        ASSERT_NE (sized, nullptr);
        // The face's own line height in ems. At equal font height the sized face should draw
        // larger by own / asked: with 1448 units on an em of 1000 and 1.0 asked for, that is 1.448
        // times. Comparing two outlines of one letter cancels the letter's own shape.
        const float ownLineHeight = (float) (own.ascender - own.descender) / unitsPerEm;
        // Each face is measured with a letter of the script it is there for.
        const auto letter = c.index == 0 ? (juce::juce_wchar) 'H' : (juce::juce_wchar) 0x56fd; // 国
        EXPECT_NEAR (outlineHeight (sized, 100.0f, letter) / outlineHeight (natural, 100.0f, letter),
                     ownLineHeight / c.lineHeight, 0.01f);
        // Only the em changes; the font still reports the height it was given, which keeps the
        // line spacing.
        EXPECT_NEAR (juce::Font (sized).withHeight (100.0f).getHeight(), 100.0f, 1.0e-3f);
    }
}
} // namespace qvl::test
