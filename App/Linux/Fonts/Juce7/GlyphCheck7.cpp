// JUCE 7: a character a face lacks is drawn with the face's .notdef glyph and
// glyph numbers are code points, so a gap shows only in the outline; a
// composite is asked through the member that draws the character.

#include "Linux/Fonts/GlyphCheck.h"

#include "Linux/Fonts/Juce7/CompositeTypeface.h"

namespace qvl::platform
{
namespace
{
// A code point no font has (the last private-use one of plane 16): what the
// face draws for it is its .notdef glyph.
constexpr juce::juce_wchar surelyMissing = 0x10FFFD;

bool firstGlyph (juce::Typeface& typeface, juce::juce_wchar c, int& glyph)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);
    if (glyphs.size() != 1)
        return false;
    glyph = glyphs.getUnchecked (0);
    return true;
}
} // namespace

bool drawsGlyph (juce::Typeface& typeface, juce::juce_wchar c)
{
    if (isBlankCharacter (c))
        return true;

    int glyph = 0;
    if (! firstGlyph (typeface, c, glyph))
        return false;

    // Ask the face that really draws it, with its own glyph number.
    juce::Typeface* face = &typeface;
    if (auto* composite = dynamic_cast<CompositeTypeface*> (&typeface))
        face = composite->memberForGlyph (glyph, glyph);

    juce::Path outline;
    if (! face->getOutlineForGlyph (glyph, outline) || outline.isEmpty())
        return false;

    int notdefGlyph = 0;
    juce::Path notdef;
    if (firstGlyph (*face, surelyMissing, notdefGlyph))
        face->getOutlineForGlyph (notdefGlyph, notdef);
    return ! (outline == notdef);
}

bool drawsGlyph (const juce::Font& font, juce::juce_wchar c)
{
    // The composite falls back by itself.
    auto typeface = font.getTypefacePtr();
    return typeface != nullptr && drawsGlyph (*typeface, c);
}
} // namespace qvl::platform
