#pragma once
// A typeface made of several installed faces. The toolkit draws each piece of
// text with one typeface and, on Linux, fills a missing glyph with the face's
// .notdef box; this one hands every character to the first face that has it,
// so one font shows Latin, Cyrillic, Han, Hangul and kana side by side.

#include "Linux/Fonts/FontResolver.h"

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <vector>

namespace qvl::platform
{
class CompositeTypeface final : public juce::Typeface
{
public:
    struct Member
    {
        juce::Typeface::Ptr face;
        CharCoverage coverage;
    };

    // members[0] is the primary face: it gives the metrics and draws every
    // character it has and every character no member has. preferredByName
    // maps font names to members: while the toolkit's fallback font name is
    // one of them, that member is asked first for characters the primary
    // lacks.
    CompositeTypeface (const juce::String& typefaceName, const juce::String& typefaceStyle, std::vector<Member> members,
                       std::map<juce::String, int> preferredByName);

    float getAscent() const override;
    float getDescent() const override;
    float getHeightToPointsFactor() const override;
    float getStringWidth (const juce::String& text) override;
    void getGlyphPositions (const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override;
    bool getOutlineForGlyph (int glyphNumber, juce::Path& path) override;
    juce::EdgeTable* getEdgeTableForGlyph (int glyphNumber, const juce::AffineTransform& transform,
                                           float fontHeight) override;
    bool isHinted() const override;

    int getNumMembers() const { return (int) m_members.size(); }
    juce::Typeface* getMember (int index) const;
    // The member that draws the given glyph number, and its own number for it.
    juce::Typeface* memberForGlyph (int glyphNumber, int& memberGlyph) const;
    // The member that draws the character, with the current fallback font name.
    int memberForCharacter (juce::juce_wchar c) const;

    // Glyph numbers carry the member in their high bits (code points need 21),
    // so the renderer's glyph cache, keyed by font and glyph number, never
    // mixes up two members' drawings of one character.
    static constexpr int codePointBits = 21;

private:
    int preferredMember() const;
    int memberFor (juce::juce_wchar c, int preferred) const;
    template <typename Fn>
    void forEachRun (const juce::String& text, Fn&& fn) const;

    std::vector<Member> m_members;
    std::map<juce::String, int> m_preferredByName;

    JUCE_DECLARE_NON_COPYABLE (CompositeTypeface)
};
} // namespace qvl::platform
