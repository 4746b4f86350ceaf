#pragma once
// How large a stand-in face is drawn. The toolkit sizes text by its height,
// the face's ascent plus descent. The language table's faces and their
// stand-ins differ there (a Han face of the table has about one em, its
// stand-in nearly one and a half), so at one height a stand-in would draw
// its letters smaller or larger than the face it replaces. Each stand-in is
// therefore given the line height of the table's face: at a given height its
// em is what that face's em would be, and the lines keep their spacing.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <juce_core/juce_core.h>

namespace qvl::platform
{
// The ascent plus descent, in ems, of the face the table's family names (or
// of Arial, which the toolkit's sans-serif placeholder stands for here); 0
// for a family the layer does not know: its stand-in keeps its own.
float designLineHeight (const juce::String& family);

// A face's ascender and descender (font units, the descender negative) as
// they are drawn: scaled together so that they add up to lineHeight ems, in
// the face's own proportion. lineHeight 0 keeps the face's own.
struct LineMetrics
{
    long ascender = 0, descender = 0;

    long height() const { return ascender - descender; }
};
LineMetrics drawnLineMetrics (FT_Face face, float lineHeight);

// Writes the metrics into face `index` of an OpenType or TrueType file (or
// collection) held in memory, where a toolkit that opens the file reads
// them: the horizontal header and, where the face has one, the OS/2 table's
// typographic ascender and descender. False, with the data unchanged, when
// the data is no such file, has no such face or the values do not fit.
bool writeLineMetrics (juce::MemoryBlock& fontFile, int index, LineMetrics metrics);

// Makes face `index` of a collection held in memory its first face, which
// is what a toolkit opens from memory. A single face (index 0) stays as it
// is. False for what is no font file or no such face.
bool makeFirstFace (juce::MemoryBlock& fontFile, int index);
} // namespace qvl::platform
