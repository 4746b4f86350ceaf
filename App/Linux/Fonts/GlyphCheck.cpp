#include "Linux/Fonts/GlyphCheck.h"

#include "Linux/Fonts/CompositeTypeface.h"

#include <set>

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

bool isBlankCharacter (juce::juce_wchar c)
{
    if (c <= 0x20 || (c >= 0x7f && c <= 0xa0))
        return true;
    switch (c)
    {
        case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200b;
    }
}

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

juce::String missingGlyphs (juce::Typeface& typeface, const juce::String& text)
{
    std::set<juce::juce_wchar> checked;
    juce::String missing;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (checked.insert (c).second && ! drawsGlyph (typeface, c))
            missing += juce::String::charToString (c);
    }
    return missing;
}
} // namespace qvl::platform
