// The image readers on any bytes: the picture decoder of the image loader
// (a PNG check, the toolkit's decoders, the bitmap reader), and the bitmap
// reader alone.

#include "FuzzSupport.h"

#include "Linux/Loader/Bitmap.h"
#include "Linux/Loader/ImageDecode.h"

#include <juce_graphics/juce_graphics.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const char*> (data);
    const int length = static_cast<int> (size);

    const auto image = qvl::decodeImage (bytes, length);
    if (image.isValid())
        QVL_FUZZ_EXPECT (image.getWidth() > 0 && image.getHeight() > 0);

    // The bitmap reader alone, on every input.
    const auto bitmap = qvl::decodeBitmap (bytes, length);
    if (bitmap.isValid())
    {
        QVL_FUZZ_EXPECT (bitmap.getWidth() > 0 && bitmap.getHeight() > 0);
        QVL_FUZZ_EXPECT (static_cast<int64_t> (bitmap.getWidth()) * bitmap.getHeight() * 3 <= length);
        // Every pixel was written: reading one at the far corner is sound.
        (void) bitmap.getPixelAt (bitmap.getWidth() - 1, bitmap.getHeight() - 1);
    }
    return 0;
}
