#include "Linux/Fonts/FontResolver.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <set>

namespace qvl::platform
{
namespace
{
bool isControl (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

bool isAscii (const char* text)
{
    for (auto* p = text; *p != 0; ++p)
        if ((unsigned char) *p > 127)
            return false;
    return true;
}

struct FreeTypeNames
{
    juce::String family, style;
};

// The names the toolkit's scanner gives the face: FreeType's family_name and
// style_name, read as it reads them. Faces whose names are not plain ASCII are
// skipped, since the toolkit would not read those names back unchanged.
bool readFreeTypeNames (FT_Library library, const char* file, int index, FreeTypeNames& names)
{
    FT_Face face = nullptr;
    if (FT_New_Face (library, file, index, &face) != 0)
        return false;

    bool ok = face->family_name != nullptr && face->style_name != nullptr
              && (face->face_flags & FT_FACE_FLAG_SCALABLE) != 0
              && isAscii (face->family_name) && isAscii (face->style_name);
    if (ok)
    {
        names.family = juce::String (face->family_name);
        names.style = juce::String (face->style_name);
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
struct FreeTypeLibrary
{
    FreeTypeLibrary()
    {
        if (FT_Init_FreeType (&library) != 0)
            library = nullptr;
    }
    ~FreeTypeLibrary()
    {
        if (library != nullptr)
            FT_Done_FreeType (library);
    }
    FT_Library library = nullptr;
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
bool isScannableByToolkit (const juce::String& path)
{
    // The toolkit's scanner takes these extensions, in any letter case.
    return juce::File::createFileWithoutCheckingPath (path).hasFileExtension ("ttf;otf;pfb;pcf");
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

    if (request.family.isNotEmpty())
        FcPatternAddString (pattern.get(), FC_FAMILY, (const FcChar8*) request.family.toRawUTF8());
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

    ResolvedFace best;
    std::pair<int, int> bestMissing { std::numeric_limits<int>::max(), std::numeric_limits<int>::max() };

    for (int i = 0; i < fonts->nfont; ++i)
    {
        auto* font = fonts->fonts[i];

        FcChar8* file = nullptr;
        FcBool scalable = FcFalse;
        FcCharSet* charset = nullptr;
        int index = 0;
        if (FcPatternGetString (font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
            continue;
        if (FcPatternGetBool (font, FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable == FcFalse)
            continue;
        if (FcPatternGetCharSet (font, FC_CHARSET, 0, &charset) != FcResultMatch || charset == nullptr)
            continue;
        FcPatternGetInteger (font, FC_INDEX, 0, &index);

        const auto path = juce::String::fromUTF8 ((const char*) file);
        if (! isScannableByToolkit (path))
            continue;

        const std::pair<int, int> missing { countMissing (charset, ownCharacters), countMissing (charset, characters) };
        if (missing >= bestMissing)
            continue;

        FreeTypeNames names;
        if (! readFreeTypeNames (freeType.library, (const char*) file, index, names))
            continue;
        if (! toolkitKnows (names.family, names.style, path))
            continue;

        best.family = names.family;
        best.style = names.style;
        best.file = path;
        best.index = index;
        best.coverage = CharCoverage (charset);
        best.missing = missing.second;
        bestMissing = missing;

        if (missing.second == 0)
            break;
    }

    return best;
}

bool FontResolver::toolkitKnows (const juce::String& family, const juce::String& style, const juce::String& file)
{
    if (juce::Font::findAllTypefaceStyles (family).contains (style, true))
        return true;

    // A folder fontconfig searches but the toolkit's own list of folders
    // lacks: let the toolkit scan it once.
    const auto folder = juce::File (file).getParentDirectory();
    if (! m_scannedFolders.insert (folder.getFullPathName()).second)
        return false;
    juce::Typeface::scanFolderForFonts (folder);
    return juce::Font::findAllTypefaceStyles (family).contains (style, true);
}
} // namespace qvl::platform
