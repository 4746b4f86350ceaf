/*
 * Lets tests read back what a look has drawn, both as recorded calls and as pixels. The renderer's
 * overrides store each glyph or line with the fill colour and fallback font name in force at that
 * moment, then pass the call to the base class, so the image is painted as usual. The free
 * functions prepare and compare such images.
 */
#include "StyleTestSupport.h"

#include <cstdlib>

namespace qvl::test
{
// The glyph's origin goes through t and then the context's own transform, which gives image
// coordinates.
void RecordingRenderer::record (int glyphNumber, const juce::AffineTransform& t)
{
    const auto origin = juce::Point<float>().transformedBy (stack->transform.getTransformWith (t));
    glyphs.push_back ({ glyphNumber, origin, getFont(), stack->fillType.colour, qvl::platform::getFallbackFontName() });
}

#if JUCE_MAJOR_VERSION >= 8
void RecordingRenderer::drawGlyphs (juce::Span<const uint16_t> glyphNumbers, juce::Span<const juce::Point<float>> positions,
                                    const juce::AffineTransform& t)
{
    // Each position becomes a translation applied before t, so record() gets one full transform
    // per glyph.
    for (size_t i = 0; i < glyphNumbers.size(); ++i)
        record (glyphNumbers[i], juce::AffineTransform::translation (positions[i]).followedBy (t));
    juce::LowLevelGraphicsSoftwareRenderer::drawGlyphs (glyphNumbers, positions, t);
}
#else
void RecordingRenderer::drawGlyph (int glyphNumber, const juce::AffineTransform& t)
{
    record (glyphNumber, t);
    juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, t);
}
#endif

void RecordingRenderer::drawLine (const juce::Line<float>& line)
{
    // The line is stored as the caller gave it, without the context's transform, unlike glyph
    // positions.
    lines.push_back ({ line, stack->fillType.colour, qvl::platform::getFallbackFontName() });
    juce::LowLevelGraphicsSoftwareRenderer::drawLine (line);
}

juce::Image filledImage (int width, int height, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, width, height, false);
    image.clear (image.getBounds(), colour);
    return image;
}

// An image without pixels counts as uniform.
bool allPixelsAre (const juce::Image& image, juce::Colour colour)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y) != colour)
                return false;
    return true;
}

int colourDistance (juce::Colour a, juce::Colour b)
{
    const int d[] = { std::abs ((int) a.getRed() - (int) b.getRed()),
                      std::abs ((int) a.getGreen() - (int) b.getGreen()),
                      std::abs ((int) a.getBlue() - (int) b.getBlue()),
                      std::abs ((int) a.getAlpha() - (int) b.getAlpha()) };
    return juce::jmax (d[0], d[1], d[2], d[3]);
}

// The variable must be set before the base creates the text loader.
void StyleTest::SetUpTestSuite()
{
    ::setenv ("LANGUAGE", "en", 1);
    InstalledFonts::SetUpTestSuite();
}
} // namespace qvl::test
