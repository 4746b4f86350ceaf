// JUCE 7: the layer opens its faces itself (FaceTypeface) and joins them into
// one typeface per font (CompositeTypeface); the toolkit's fallback font name
// picks the member asked first.

#include "Linux/Fonts/Toolkit.h"

#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Fonts/Juce7/CompositeTypeface.h"
#include "Linux/Fonts/Juce7/FaceTypeface.h"

namespace qvl::platform
{
void setFallbackFontName (const juce::String& name)
{
    juce::Font::setFallbackFontName (name);
}

juce::String getFallbackFontName()
{
    return juce::Font::getFallbackFontName();
}

juce::Font makeFont (const juce::String& name, float height, int styleFlags)
{
    // The composite falls back at drawing time, with the fallback name then.
    return juce::Font (name, height, styleFlags);
}

juce::Typeface::Ptr openFace (const juce::String& file, int index, bool emboldened, float lineHeight)
{
    return FaceTypeface::open (file, index, emboldened, lineHeight);
}

juce::Typeface::Ptr primaryFace (const juce::Font& font)
{
    auto typeface = font.getTypefacePtr();
    if (auto* composite = dynamic_cast<CompositeTypeface*> (typeface.get()))
        return composite->getMember (0);
    return typeface;
}

juce::Typeface::Ptr faceDrawing (const juce::Font& font, juce::juce_wchar c)
{
    auto typeface = font.getTypefacePtr();
    if (auto* composite = dynamic_cast<CompositeTypeface*> (typeface.get()))
        return composite->getMember (composite->memberForCharacter (c));
    return typeface;
}

namespace detail
{
bool typefacesOnAnyThread()
{
    // The faces are the layer's own, each behind its lock.
    return true;
}

void prepareToolkit()
{
    // The toolkit's own font list is never asked.
}

juce::Typeface::Ptr assembleTypeface (FontFaces& faces, const ResolvedFace& primary, bool bold, bool italic)
{
    std::vector<CompositeTypeface::Member> members;
    juce::StringArray memberKeys;
    const auto addMember = [&] (const ResolvedFace& face) -> int
    {
        const auto memberKey = face.file + "\x1f" + juce::String (face.index);
        if (const int index = memberKeys.indexOf (memberKey); index >= 0)
            return index;
        auto typeface = faces.memberFace (face);
        if (typeface == nullptr)
            return -1;
        memberKeys.add (memberKey);
        members.push_back ({ typeface, face.coverage });
        return (int) members.size() - 1;
    };

    if (addMember (primary) != 0)
        return nullptr;
    std::map<juce::String, int> preferredByName;
    for (const auto& need : faces.getNeeds())
    {
        auto request = need;
        request.bold = bold;
        request.italic = italic;
        if (const auto face = faces.getResolver().resolve (request); face.isValid())
            if (const int member = addMember (face); member >= 0)
                preferredByName[need.family] = member;
    }
    if (const auto generic = faces.resolve (juce::Font::getDefaultSansSerifFontName(), bold, italic); generic.isValid())
        addMember (generic);

    return new CompositeTypeface (primary.family, primary.style, std::move (members), std::move (preferredByName));
}
} // namespace detail
} // namespace qvl::platform
