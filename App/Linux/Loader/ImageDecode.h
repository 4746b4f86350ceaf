#pragma once
// Decodes one compiled-in picture: a PNG, or an uncompressed bitmap.

#include <juce_graphics/juce_graphics.h>

namespace qvl
{
// An invalid image when the data is no picture or a damaged one.
juce::Image decodeImage (const char* data, int length);

// True when data is a whole, sound PNG: libpng reads every chunk and every
// row of it without an error. The toolkit's PNG reader must only see such
// data, as it cannot recover from libpng's errors (it returns from the error
// handler, and libpng then jumps into a frame that is gone).
bool isSoundPng (const char* data, int length);
} // namespace qvl
