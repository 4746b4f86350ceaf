// JUCE 8: a face tells which glyph it maps a character to; a font draws a
// character with the face its fallback finds for it.

#include "Linux/Fonts/GlyphCheck.h"

namespace qvl::platform
{
bool drawsGlyph (juce::Typeface& typeface, juce::juce_wchar c)
{
    if (isBlankCharacter (c))
        return true;
    const auto glyph = typeface.getNominalGlyphForCodepoint (c);
    return glyph.has_value() && *glyph != 0;
}

bool drawsGlyph (const juce::Font& font, juce::juce_wchar c)
{
    if (isBlankCharacter (c))
        return true;
    auto typeface = font.findSuitableFontForText (juce::String::charToString (c)).getTypefacePtr();
    return typeface != nullptr && drawsGlyph (*typeface, c);
}
} // namespace qvl::platform
