#pragma once
// Tells whether a typeface, or a font with its fallback, draws a real glyph
// for a character rather than the .notdef box of the face that draws it.

#include <juce_graphics/juce_graphics.h>

namespace qvl::platform
{
// True when the character has no outline of its own: spaces and line breaks.
bool isBlankCharacter (juce::juce_wchar c);

// True when the typeface (alone) draws the character with a glyph of its
// own. Blank characters count as drawn.
bool drawsGlyph (juce::Typeface& typeface, juce::juce_wchar c);
// The same for a font, as the toolkit draws it: with the face its fallback
// gives for the character.
bool drawsGlyph (const juce::Font& font, juce::juce_wchar c);

// The characters of the text that are not drawn, each once.
juce::String missingGlyphs (juce::Typeface& typeface, const juce::String& text);
juce::String missingGlyphs (const juce::Font& font, const juce::String& text);
} // namespace qvl::platform
