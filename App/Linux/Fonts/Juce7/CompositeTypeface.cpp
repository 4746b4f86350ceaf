/*
 * Splits text into runs of characters that the same member draws, lets that member measure or lay
 * out its run, and joins the results. The glyph numbers handed out carry the member's index above
 * the code point, so a later request for an outline or edge table finds its way back to the right
 * face without the text. Vertical metrics and hinting come from the primary face alone, which
 * keeps one baseline and height for mixed scripts.
 */
#include "Linux/Fonts/Juce7/CompositeTypeface.h"

namespace qvl::platform
{
namespace
{
constexpr int codePointMask = (1 << CompositeTypeface::codePointBits) - 1;
// 31 - 21 leaves 10 bits below the sign bit, so 1024 members fit and no glyph number turns
// negative.
constexpr int maxMembers = 1 << (31 - CompositeTypeface::codePointBits);
} // namespace

CompositeTypeface::CompositeTypeface (const juce::String& typefaceName, const juce::String& typefaceStyle,
                                      std::vector<Member> members, std::map<juce::String, int> preferredByName)
    : juce::Typeface (typefaceName, typefaceStyle), m_members (std::move (members)), m_preferredByName (std::move (preferredByName))
{
    jassert (! m_members.empty() && m_members.front().face != nullptr);
    // Members past the limit are dropped because their index would not fit in a glyph number.
    if ((int) m_members.size() > maxMembers)
        m_members.resize ((size_t) maxMembers);
}

float CompositeTypeface::getAscent() const { return m_members.front().face->getAscent(); }
float CompositeTypeface::getDescent() const { return m_members.front().face->getDescent(); }
float CompositeTypeface::getHeightToPointsFactor() const { return m_members.front().face->getHeightToPointsFactor(); }
bool CompositeTypeface::isHinted() const { return m_members.front().face->isHinted(); }

juce::Typeface* CompositeTypeface::getMember (int index) const
{
    return juce::isPositiveAndBelow (index, (int) m_members.size()) ? m_members[(size_t) index].face.get() : nullptr;
}

// Looks the fallback name up anew at each call, since the toolkit can change it at any time; -1
// means no preference.
int CompositeTypeface::preferredMember() const
{
    const auto& fallbackName = juce::Font::getFallbackFontName();
    if (fallbackName.isEmpty())
        return -1;
    const auto found = m_preferredByName.find (fallbackName);
    return found != m_preferredByName.end() ? found->second : -1;
}

int CompositeTypeface::memberFor (juce::juce_wchar c, int preferred) const
{
    if (m_members.front().coverage.contains (c))
        return 0;
    // The range check also turns away the -1 of preferredMember and any index that no longer
    // exists after the constructor's cut.
    if (juce::isPositiveAndBelow (preferred, (int) m_members.size()) && m_members[(size_t) preferred].coverage.contains (c))
        return preferred;
    for (size_t i = 1; i < m_members.size(); ++i)
        if (m_members[i].coverage.contains (c))
            return (int) i;
    // Nobody has it (line breaks, too): the primary does what the toolkit does.
    return 0;
}

int CompositeTypeface::memberForCharacter (juce::juce_wchar c) const
{
    return memberFor (c, preferredMember());
}

// The preferred member is read once, so a whole text is split by the same choice. Each run is as
// long as possible: if the primary has only Latin, "ab" followed by two Han characters gives two
// runs.
template <typename Fn>
void CompositeTypeface::forEachRun (const juce::String& text, Fn&& fn) const
{
    const int preferred = preferredMember();
    auto p = text.getCharPointer();
    while (! p.isEmpty())
    {
        const auto start = p;
        const int member = memberFor (*p, preferred);
        // The first test repeats the choice just made, so p moves on at least one character and
        // the outer loop ends.
        while (! p.isEmpty() && memberFor (*p, preferred) == member)
            ++p;
        fn (member, juce::String (start, p));
    }
}

float CompositeTypeface::getStringWidth (const juce::String& text)
{
    float width = 0.0f;
    // Each face sees only its own run, so no kerning applies between characters on either side of
    // a run boundary.
    forEachRun (text, [&] (int member, const juce::String& run)
                { width += m_members[(size_t) member].face->getStringWidth (run); });
    return width;
}

void CompositeTypeface::getGlyphPositions (const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets)
{
    // There is one more offset than glyphs: the leading 0, then the end of each glyph.
    xOffsets.add (0.0f);
    float x = 0.0f;

    forEachRun (text, [&] (int member, const juce::String& run)
    {
        juce::Array<int> runGlyphs;
        juce::Array<float> runOffsets;
        m_members[(size_t) member].face->getGlyphPositions (run, runGlyphs, runOffsets);

        for (int i = 0; i < runGlyphs.size(); ++i)
        {
            auto glyph = runGlyphs.getUnchecked (i);
            if (member != 0)
            {
                // Members are FreeType faces, whose glyph numbers are code points.
                jassert (glyph >= 0 && glyph <= codePointMask);
                // Member 2 drawing 'A' (65) gives (2 << 21) | 65 = 4194369. Primary glyphs keep
                // their number as it is.
                glyph = (member << codePointBits) | (glyph & codePointMask);
            }
            glyphs.add (glyph);
            // A run's offsets start at 0, so they are shifted by the width so far: runs of {0,
            // 0.5, 1.1} and {0, 1} join as {0, 0.5, 1.1, 2.1}.
            xOffsets.add (x + runOffsets[i + 1]);
        }
        x += runOffsets.isEmpty() ? 0.0f : runOffsets.getLast();
    });
}

juce::Typeface* CompositeTypeface::memberForGlyph (int glyphNumber, int& memberGlyph) const
{
    // Undoes the packing of getGlyphPositions: 4194369 >> 21 is member 2, and the mask gives back
    // 65. Negative numbers and unknown members go to the primary unchanged.
    const int member = glyphNumber >= 0 ? glyphNumber >> codePointBits : 0;
    if (member == 0 || member >= (int) m_members.size())
    {
        memberGlyph = glyphNumber;
        return m_members.front().face.get();
    }
    memberGlyph = glyphNumber & codePointMask;
    return m_members[(size_t) member].face.get();
}

bool CompositeTypeface::getOutlineForGlyph (int glyphNumber, juce::Path& path)
{
    int memberGlyph = 0;
    return memberForGlyph (glyphNumber, memberGlyph)->getOutlineForGlyph (memberGlyph, path);
}

juce::EdgeTable* CompositeTypeface::getEdgeTableForGlyph (int glyphNumber, const juce::AffineTransform& transform,
                                                          float fontHeight)
{
    int memberGlyph = 0;
    return memberForGlyph (glyphNumber, memberGlyph)->getEdgeTableForGlyph (memberGlyph, transform, fontHeight);
}
} // namespace qvl::platform
