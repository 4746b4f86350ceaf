#include "Linux/Fonts/FontResolver.h"

#include "Linux/Fonts/FaceSize.h"
#include "Linux/Fonts/FreeTypeLibrary.h"

#include <fontconfig/fontconfig.h>

#include <limits>
#include <set>
#include <utility>

namespace qvl::platform
{
namespace
{
bool isControl (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

struct FreeTypeNames
{
    juce::String family, style;
};

// The face's own FreeType family_name and style_name (fontconfig's family can
// be a localised name). False when FreeType cannot open the face or it has
// no scalable outlines.
bool readFreeTypeNames (FT_Library library, const char* file, int index, FreeTypeNames& names)
{
    FT_Face face = nullptr;
    if (FT_New_Face (library, file, index, &face) != 0)
        return false;

    bool ok = face->family_name != nullptr && (face->face_flags & FT_FACE_FLAG_SCALABLE) != 0;
    if (ok)
    {
        names.family = juce::String::fromUTF8 (face->family_name);
        names.style = juce::String::fromUTF8 (face->style_name != nullptr ? face->style_name : "");
        ok = names.family.isNotEmpty();
    }
    FT_Done_Face (face);
    return ok;
}

struct PatternDeleter
{
    void operator() (FcPattern* p) const { FcPatternDestroy (p); }
};
struct FontSetDeleter
{
    void operator() (FcFontSet* s) const { FcFontSetDestroy (s); }
};

int countMissing (const FcCharSet* set, const juce::String& characters)
{
    int missing = 0;
    for (auto p = characters.getCharPointer(); ! p.isEmpty();)
        if (FcCharSetHasChar (set, (FcChar32) p.getAndAdvance()) == FcFalse)
            ++missing;
    return missing;
}

using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSetPtr = std::unique_ptr<FcFontSet, FontSetDeleter>;

// The families to ask fontconfig for, best first: the table's own family
// (a machine may have it), then the faces that stand in for it here. A
// generic name goes last: fontconfig puts its own choice for it first.
juce::StringArray familiesToAsk (const juce::String& family)
{
    const bool generic = family == "sans-serif" || family == "serif" || family == "monospace";
    juce::StringArray families;
    if (family.isNotEmpty() && ! generic)
        families.add (family);
    families.addArray (substituteFamilies (family));
    if (generic)
        families.add (family);
    return families;
}

PatternPtr makePattern (const FontRequest& request)
{
    PatternPtr pattern (FcPatternCreate());
    if (pattern == nullptr)
        return {};

    for (auto& family : familiesToAsk (request.family))
        FcPatternAddString (pattern.get(), FC_FAMILY, (const FcChar8*) family.toRawUTF8());
    for (auto& language : request.languages)
        FcPatternAddString (pattern.get(), FC_LANG, (const FcChar8*) language.toRawUTF8());
    FcPatternAddBool (pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddInteger (pattern.get(), FC_WEIGHT, request.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger (pattern.get(), FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    return pattern;
}

// Every installed face, in fontconfig's order of closeness to the request.
FontSetPtr sortedFonts (FcConfig* config, const FontRequest& request)
{
    const auto pattern = makePattern (request);
    if (pattern == nullptr)
        return {};
    if (FcConfigSubstitute (config, pattern.get(), FcMatchPattern) == FcFalse)
        return {};
    FcDefaultSubstitute (pattern.get());

    FcResult result = FcResultNoMatch;
    return FontSetPtr (FcFontSort (config, pattern.get(), FcFalse, nullptr, &result));
}

// Printable ASCII is in every Latin face the layer falls back on, so a
// face that lacks only that still serves its language (the Han face
// lacks the Latin letters); what a face must not lack is the rest.
juce::String beyondPrintableAscii (const juce::String& characters)
{
    juce::String own;
    for (auto p = characters.getCharPointer(); ! p.isEmpty();)
        if (const auto c = p.getAndAdvance(); c > 0x7e)
            own += juce::String::charToString (c);
    return own;
}

// What fontconfig says of one face of the sorted set.
struct Candidate
{
    juce::String path, family, style;
    int index = 0, weight = FC_WEIGHT_REGULAR;
    bool type1 = false;
    FcCharSet* charset = nullptr; // owned by the font set
};

juce::String patternString (FcPattern* font, const char* object)
{
    FcChar8* value = nullptr;
    if (FcPatternGetString (font, object, 0, &value) != FcResultMatch || value == nullptr)
        return {};
    return juce::String::fromUTF8 ((const char*) value);
}

// False for a face without a file, outlines or character set.
bool readCandidate (FcPattern* font, Candidate& c)
{
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse;
    if (FcPatternGetString (font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
        return false;
    if (FcPatternGetBool (font, FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable == FcFalse)
        return false;
    if (FcPatternGetCharSet (font, FC_CHARSET, 0, &c.charset) != FcResultMatch || c.charset == nullptr)
        return false;
    FcPatternGetInteger (font, FC_INDEX, 0, &c.index);
    FcPatternGetInteger (font, FC_WEIGHT, 0, &c.weight);
    c.type1 = patternString (font, FC_FONTFORMAT) == "Type 1";
    c.family = patternString (font, FC_FAMILY);
    c.style = patternString (font, FC_STYLE);
    c.path = juce::String::fromUTF8 ((const char*) file);
    return true;
}

// The same face as an old Type 1 file and as OpenType: the OpenType one
// further down the set, which carries its kerning, stands in for it.
Candidate preferOpenType (const FcFontSet& fonts, int position, const Candidate& candidate)
{
    if (candidate.type1)
        for (int j = position + 1; j < fonts.nfont; ++j)
        {
            Candidate other;
            if (readCandidate (fonts.fonts[j], other) && ! other.type1 && other.family == candidate.family
                && other.style == candidate.style)
                return other;
        }
    return candidate;
}

// How many characters a face lacks: those beyond printable ASCII first, then
// all of them. Smaller is better.
using Shortfall = std::pair<int, int>;

Shortfall shortfallOf (const FcCharSet* charset, const juce::String& own, const juce::String& characters)
{
    return { countMissing (charset, own), countMissing (charset, characters) };
}

// The answer for a chosen face; false when FreeType cannot use its file.
bool describeFace (FT_Library library, const Candidate& candidate, const FontRequest& request, int missing,
                   ResolvedFace& face)
{
    FreeTypeNames names;
    if (! readFreeTypeNames (library, candidate.path.toRawUTF8(), candidate.index, names))
        return false;

    face.family = names.family;
    face.style = names.style;
    face.file = candidate.path;
    face.index = candidate.index;
    face.coverage = CharCoverage (candidate.charset);
    face.missing = missing;
    // No bold of its own: drawn heavier instead.
    face.emboldened = request.bold && candidate.weight < FC_WEIGHT_DEMIBOLD;
    // As large as the table's own face would draw.
    face.lineHeight = designLineHeight (request.family);
    return true;
}

// Walks the sorted set: the first usable face that covers every character,
// else the one that lacks the fewest (the earlier of equals).
ResolvedFace pickFace (const FcFontSet& fonts, FT_Library library, const FontRequest& request)
{
    const auto characters = charactersToCover (request.characters);
    const auto own = beyondPrintableAscii (characters);

    ResolvedFace best;
    Shortfall bestShortfall { std::numeric_limits<int>::max(), std::numeric_limits<int>::max() };

    for (int i = 0; i < fonts.nfont; ++i)
    {
        Candidate candidate;
        if (! readCandidate (fonts.fonts[i], candidate))
            continue;

        const auto shortfall = shortfallOf (candidate.charset, own, characters);
        if (shortfall >= bestShortfall)
            continue;

        if (! describeFace (library, preferOpenType (fonts, i, candidate), request, shortfall.second, best))
            continue;
        bestShortfall = shortfall;

        if (shortfall.second == 0)
            break;
    }
    return best;
}

juce::String cacheKey (const FontRequest& r)
{
    return r.family + "\x1f" + r.languages.joinIntoString (",") + "\x1f" + (r.bold ? "b" : "") + (r.italic ? "i" : "")
           + "\x1f" + charactersToCover (r.characters);
}
} // namespace

//==============================================================================
CharCoverage::CharCoverage (const FcCharSet* set)
{
    if (set == nullptr)
        return;
    auto* copy = FcCharSetCreate();
    if (copy == nullptr)
        return;
    m_set.reset (copy, [] (FcCharSet* s) { FcCharSetDestroy (s); });
    FcCharSetMerge (copy, set, nullptr);
}

bool CharCoverage::contains (juce::juce_wchar c) const
{
    return m_set != nullptr && FcCharSetHasChar (m_set.get(), (FcChar32) c) != FcFalse;
}

int CharCoverage::countMissing (const juce::String& text) const
{
    int missing = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (! isControl (c) && ! contains (c))
            ++missing;
    }
    return missing;
}

//==============================================================================
juce::StringArray substituteFamilies (const juce::String& family)
{
    // Helvetica's widths are Arial's: Nimbus Sans draws Helvetica, Liberation
    // Sans and Arimo are Arial's metric twins. Noto Sans, a little wider,
    // comes before what a desktop would give at random (DejaVu Sans is about
    // a seventh wider).
    static const juce::StringArray helveticaWidths { "Nimbus Sans", "Liberation Sans", "Arimo", "TeX Gyre Heros", "Noto Sans" };
    static const juce::StringArray arialWidths { "Liberation Sans", "Arimo", "Nimbus Sans", "TeX Gyre Heros", "Noto Sans" };
    // Han, kana and Hangul with a real bold, in each language's own forms.
    struct Cjk
    {
        const char* family;
        juce::StringArray substitutes;
    };
    static const Cjk cjk[] = {
        { "Heiti SC", { "Noto Sans CJK SC", "Source Han Sans SC", "Source Han Sans CN" } },
        { "Heiti TC", { "Noto Sans CJK TC", "Source Han Sans TC", "Source Han Sans TW" } },
        { "AppleGothic Regular", { "Noto Sans CJK KR", "Source Han Sans KR", "Source Han Sans K", "NanumGothic" } },
        { "AppleGothic", { "Noto Sans CJK KR", "Source Han Sans KR", "Source Han Sans K", "NanumGothic" } },
        { "Hiragino Maru Gothic Pro W4", { "Noto Sans CJK JP", "Source Han Sans JP", "Source Han Sans", "IPAexGothic" } },
    };

    if (family.equalsIgnoreCase ("Helvetica Neue") || family.equalsIgnoreCase ("Helvetica"))
        return helveticaWidths;
    if (family.equalsIgnoreCase ("Arial") || family.equalsIgnoreCase ("sans-serif"))
        return arialWidths;
    for (const auto& entry : cjk)
        if (family.equalsIgnoreCase (entry.family))
            return entry.substitutes;
    return {};
}

juce::String charactersToCover (const juce::String& text)
{
    std::set<juce::juce_wchar> unique;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (! isControl (c))
            unique.insert (c);
    }

    juce::String result;
    result.preallocateBytes (unique.size() * 4);
    for (auto c : unique)
        result += juce::String::charToString (c);
    return result;
}

//==============================================================================
FontResolver::FontResolver (FcConfig* config)
    : m_ownedConfig (config == nullptr ? FcInitLoadConfigAndFonts() : nullptr),
      m_config (config != nullptr ? config : m_ownedConfig)
{
}

FontResolver::~FontResolver()
{
    if (m_ownedConfig != nullptr)
        FcConfigDestroy (m_ownedConfig);
}

ResolvedFace FontResolver::resolve (const FontRequest& request)
{
    const std::lock_guard<std::mutex> guard (m_lock);

    const auto key = cacheKey (request);
    if (auto found = m_cache.find (key); found != m_cache.end())
        return found->second;

    auto face = search (request);
    m_cache.emplace (key, face);
    return face;
}

ResolvedFace FontResolver::search (const FontRequest& request)
{
    const auto fonts = sortedFonts (m_config, request);
    if (fonts == nullptr)
        return {};

    FreeTypeLibrary freeType;
    if (freeType.library == nullptr)
        return {};

    return pickFace (*fonts, freeType.library, request);
}
} // namespace qvl::platform
