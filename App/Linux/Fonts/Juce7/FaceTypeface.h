#pragma once
// One installed face as a toolkit typeface, opened by file and face index as
// fontconfig lists it: a face inside a collection (.ttc, .otc) too, which the
// toolkit's own font list never offers. Glyphs are read from FreeType on
// first use, as outlines with no hinting, in the toolkit's own units (the
// font height is ascender minus descender, as drawnLineMetrics gives them),
// so text set with it measures as the toolkit's typefaces do.

#include <juce_graphics/juce_graphics.h>

namespace qvl::platform
{
class FaceTypeface final : public juce::CustomTypeface
{
public:
    // Null when FreeType cannot open the face or it has no scalable outlines.
    // emboldened: the face has no bold of its own; its outlines are drawn
    // heavier, as a stand-in for a bold that is asked for. lineHeight: the
    // ascent plus descent in ems the face is sized by; 0 keeps its own.
    static juce::Typeface::Ptr open (const juce::String& file, int index, bool emboldened = false,
                                     float lineHeight = 0.0f);
    ~FaceTypeface() override;

    const juce::String& getFile() const { return m_file; }
    int getIndex() const { return m_index; }
    bool isEmboldened() const { return m_emboldened; }

protected:
    bool loadGlyphIfPossible (juce::juce_wchar character) override;

private:
    struct Face;
    FaceTypeface (std::unique_ptr<Face> face, const juce::String& file, int index, bool emboldened, long ascender,
                  long unitsPerHeight);

    std::unique_ptr<Face> m_face;
    const juce::String m_file;
    const int m_index;
    const bool m_emboldened;
    const float m_unitsPerHeight; // font units per toolkit height

    JUCE_DECLARE_NON_COPYABLE (FaceTypeface)
};
} // namespace qvl::platform
