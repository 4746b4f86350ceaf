/*
 * Collects the characters a typeface or font fails to draw, in order of first appearance; one
 * template serves both, the drawer's type selecting the drawsGlyph overload.
 */
#include "Linux/Fonts/GlyphCheck.h"

#include <set>

namespace qvl::platform
{
namespace
{
template <typename Drawer>
juce::String missingOf (Drawer& drawer, const juce::String& text)
{
    std::set<juce::juce_wchar> checked;
    juce::String missing;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // insert reports false for a repeat, so drawsGlyph runs once per distinct character.
        if (checked.insert (c).second && ! drawsGlyph (drawer, c))
            missing += juce::String::charToString (c);
    }
    return missing;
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
            // This range holds the fixed-width spaces and ends with the zero-width space 0x200b;
            // 0x200c is not blank.
            return c >= 0x2000 && c <= 0x200b;
    }
}

juce::String missingGlyphs (juce::Typeface& typeface, const juce::String& text)
{
    return missingOf (typeface, text);
}

juce::String missingGlyphs (const juce::Font& font, const juce::String& text)
{
    return missingOf (font, text);
}
} // namespace qvl::platform
