#pragma once
// The uncompressed Windows bitmap reader behind the image loader, for images
// the toolkit's own decoders do not take.

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

bool IsLittleEndian();
uint16_t LittleEndian16 (uint16_t value);
uint32_t LittleEndian32 (uint32_t value);
void ByteShift (uint8_t* bytes, int count);

namespace qvl
{
// Decodes a bottom-up 24- or 32-bit BMP; an invalid image when the data is no
// such bitmap or is shorter than its header says.
juce::Image decodeBitmap (const char* data, int length);
} // namespace qvl
