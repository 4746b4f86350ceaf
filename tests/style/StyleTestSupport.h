#pragma once
// Shared pieces of the look tests: a software renderer that also remembers
// what was drawn with which font, fill and fallback font name, and the
// program's fonts installed as they are when the window runs.

#include "support/InstalledFonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace qvl::test
{
struct DrawnGlyph
{
    int glyph;
    juce::Point<float> position; // baseline start, in image coordinates
    juce::Font font;
    juce::Colour fill;
    juce::String fallbackName; // the toolkit's fallback font name at the time
};

struct DrawnLine
{
    juce::Line<float> line;
    juce::Colour colour;
    juce::String fallbackName;
};

class RecordingRenderer : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    explicit RecordingRenderer (const juce::Image& target) : juce::LowLevelGraphicsSoftwareRenderer (target) {}

    // JUCE 8 hands the renderer a run of glyphs, JUCE 7 one at a time.
#if JUCE_MAJOR_VERSION >= 8
    void drawGlyphs (juce::Span<const uint16_t> glyphNumbers, juce::Span<const juce::Point<float>> positions,
                     const juce::AffineTransform& t) override;
#else
    void drawGlyph (int glyphNumber, const juce::AffineTransform& t) override;
#endif
    void drawLine (const juce::Line<float>& line) override;

    std::vector<DrawnGlyph> glyphs;
    std::vector<DrawnLine> lines;

private:
    void record (int glyphNumber, const juce::AffineTransform& t);
};

// An image of the given size filled with one colour, to tell drawn pixels
// from untouched ones.
juce::Image filledImage (int width, int height, juce::Colour colour);
// True when every pixel still has the given colour.
bool allPixelsAre (const juce::Image& image, juce::Colour colour);
// Largest difference of the red, green, blue and alpha bytes.
int colourDistance (juce::Colour a, juce::Colour b);

// The program's fonts installed as in the running program, with the text
// loader in English.
class StyleTest : public InstalledFonts
{
public:
    static void SetUpTestSuite();
};
} // namespace qvl::test
