#pragma once
// What the font layer does differently on the two toolkit versions it is
// built with. JUCE 7 draws every piece of text with one typeface and no
// fallback of its own: the layer opens the faces itself and joins them into
// one typeface per font (Juce7/). JUCE 8 shapes text with HarfBuzz and falls
// back per font on a list of families: the layer hands it its faces and that
// list (Juce8/). The build compiles one of the two folders.

#include "Linux/Fonts/FontResolver.h"

#include <juce_graphics/juce_graphics.h>

namespace qvl::platform
{
class FontFaces;

// The family whose face is asked first for characters a font's own face
// lacks: the screen sets the language's font, the pop-up each item's.
void setFallbackFontName (const juce::String& name);
juce::String getFallbackFontName();

// A font of the family, height and juce::Font style flags, with the fallback
// of the layer: the fallback name above, then the families of the language
// table. Fonts made otherwise fall back as the toolkit does.
juce::Font makeFont (const juce::String& name, float height, int styleFlags);

// An installed face, by file and face index (a face of a collection too), as
// a toolkit typeface; null when the face cannot be opened or has no outlines.
// emboldened: drawn heavier, for a bold the face has none of. lineHeight:
// the ascent plus descent in ems the face is sized by (drawnLineMetrics);
// 0 keeps its own.
juce::Typeface::Ptr openFace (const juce::String& file, int index, bool emboldened = false, float lineHeight = 0.0f);

// The face of the typeface made for the font that gives its metrics, and the
// face that draws a character of it.
juce::Typeface::Ptr primaryFace (const juce::Font& font);
juce::Typeface::Ptr faceDrawing (const juce::Font& font, juce::juce_wchar c);

namespace detail
{
// The typeface of a font whose own face is primary: on JUCE 7 a composite of
// it and the faces of every need, on JUCE 8 the face itself. Called with the
// faces' lock held.
juce::Typeface::Ptr assembleTypeface (FontFaces& faces, const ResolvedFace& primary, bool bold, bool italic);

// Whether typefaces may be made on a thread other than the message thread
// (JUCE 8's font list belongs to the message thread).
bool typefacesOnAnyThread();

// Once, when the layer is installed, before the first font is drawn.
void prepareToolkit();
} // namespace detail
} // namespace qvl::platform
