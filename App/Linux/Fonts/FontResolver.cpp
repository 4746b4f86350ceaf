#include "Linux/Fonts/FontResolver.h"

#include "Linux/Fonts/FreeTypeLibrary.h"

#include <fontconfig/fontconfig.h>

#include <set>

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
    std::unique_ptr<FcPattern, PatternDeleter> pattern (FcPatternCreate());
    if (pattern == nullptr)
        return {};

    // The table's own family first (a machine may have it), then the faces
    // that stand in for it here.
    // A generic name goes last: fontconfig puts its own choice for it first.
    const bool generic = request.family == "sans-serif" || request.family == "serif" || request.family == "monospace";
    juce::StringArray families;
    if (request.family.isNotEmpty() && ! generic)
        families.add (request.family);
    families.addArray (substituteFamilies (request.family));
    if (generic)
        families.add (request.family);
    for (auto& family : families)
        FcPatternAddString (pattern.get(), FC_FAMILY, (const FcChar8*) family.toRawUTF8());
    for (auto& language : request.languages)
        FcPatternAddString (pattern.get(), FC_LANG, (const FcChar8*) language.toRawUTF8());
    FcPatternAddBool (pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddInteger (pattern.get(), FC_WEIGHT, request.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger (pattern.get(), FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);

    if (FcConfigSubstitute (m_config, pattern.get(), FcMatchPattern) == FcFalse)
        return {};
    FcDefaultSubstitute (pattern.get());

    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetDeleter> fonts (FcFontSort (m_config, pattern.get(), FcFalse, nullptr, &result));
    if (fonts == nullptr)
        return {};

    FreeTypeLibrary freeType;
    if (freeType.library == nullptr)
        return {};

    // Printable ASCII is in every Latin face the layer falls back on, so a
    // face that lacks only that still serves its language (the Han face
    // lacks the Latin letters); what a face must not lack is the rest.
    const auto characters = charactersToCover (request.characters);
    juce::String ownCharacters;
    for (auto p = characters.getCharPointer(); ! p.isEmpty();)
        if (const auto c = p.getAndAdvance(); c > 0x7e)
            ownCharacters += juce::String::charToString (c);

    struct Candidate
    {
        FcPattern* font;
        juce::String path, family, style;
        int index = 0, weight = FC_WEIGHT_REGULAR;
        bool type1 = false;
        FcCharSet* charset = nullptr;
    };
    const auto read = [] (FcPattern* font, Candidate& c) -> bool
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
        FcChar8* format = nullptr;
        c.type1 = FcPatternGetString (font, FC_FONTFORMAT, 0, &format) == FcResultMatch && format != nullptr
                  && juce::String ((const char*) format) == "Type 1";
        FcChar8* family = nullptr;
        FcChar8* style = nullptr;
        if (FcPatternGetString (font, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr)
            c.family = juce::String::fromUTF8 ((const char*) family);
        if (FcPatternGetString (font, FC_STYLE, 0, &style) == FcResultMatch && style != nullptr)
            c.style = juce::String::fromUTF8 ((const char*) style);
        c.font = font;
        c.path = juce::String::fromUTF8 ((const char*) file);
        return true;
    };

    ResolvedFace best;
    std::pair<int, int> bestMissing { std::numeric_limits<int>::max(), std::numeric_limits<int>::max() };

    for (int i = 0; i < fonts->nfont; ++i)
    {
        Candidate candidate;
        if (! read (fonts->fonts[i], candidate))
            continue;

        const std::pair<int, int> missing { countMissing (candidate.charset, ownCharacters),
                                            countMissing (candidate.charset, characters) };
        if (missing >= bestMissing)
            continue;

        // The same face as an old Type 1 file and as OpenType: take the
        // OpenType one, which carries its kerning.
        if (candidate.type1)
            for (int j = i + 1; j < fonts->nfont; ++j)
            {
                Candidate other;
                if (read (fonts->fonts[j], other) && ! other.type1 && other.family == candidate.family
                    && other.style == candidate.style)
                {
                    candidate = other;
                    break;
                }
            }

        FreeTypeNames names;
        if (! readFreeTypeNames (freeType.library, candidate.path.toRawUTF8(), candidate.index, names))
            continue;

        best.family = names.family;
        best.style = names.style;
        best.file = candidate.path;
        best.index = candidate.index;
        best.coverage = CharCoverage (candidate.charset);
        best.missing = missing.second;
        // No bold of its own: drawn heavier instead.
        best.emboldened = request.bold && candidate.weight < FC_WEIGHT_DEMIBOLD;
        bestMissing = missing;

        if (missing.second == 0)
            break;
    }

    return best;
}
} // namespace qvl::platform
