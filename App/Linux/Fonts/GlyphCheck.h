#pragma once
// Tells whether a typeface draws a real glyph for a character. On Linux the
// toolkit draws a character a face lacks with the face's .notdef glyph (a box)
// and its glyph numbers are code points, so a gap shows only in the outline.

#include <juce_graphics/juce_graphics.h>

namespace qvl::platform
{
// True when the character has no outline of its own: spaces and line breaks.
bool isBlankCharacter (juce::juce_wchar c);

// True when the typeface draws the character with a glyph of its own: an
// outline that is not empty and is not the .notdef outline of the face that
// draws it. Blank characters count as drawn.
bool drawsGlyph (juce::Typeface& typeface, juce::juce_wchar c);

// The characters of the text that the typeface does not draw, each once.
juce::String missingGlyphs (juce::Typeface& typeface, const juce::String& text);
} // namespace qvl::platform
