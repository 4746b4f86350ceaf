// JUCE 8: the toolkit shapes the text, opens the faces and falls back per
// font on a list of families. The layer hands it the face it resolved for a
// font's name, and the list: the fallback name, then the families of the
// language table, each again resolved by the layer.

#include "Linux/Fonts/Toolkit.h"

#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Fonts/FreeTypeLibrary.h"

#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace qvl::platform
{
namespace
{
struct FallbackName
{
    std::mutex lock;
    juce::String name;
};

FallbackName& fallbackName()
{
    static FallbackName state;
    return state;
}

// The families a font falls back on, best first, without its own.
std::vector<juce::String> fallbackFamilies (const juce::String& own)
{
    std::vector<juce::String> families;
    const auto add = [&] (const juce::String& family)
    {
        if (family.isNotEmpty() && family != own && std::find (families.begin(), families.end(), family) == families.end())
            families.push_back (family);
    };
    add (getFallbackFontName());
    if (const auto faces = installedFontFaces())
        for (const auto& need : faces->getNeeds())
            add (need.family);
    add (juce::Font::getDefaultSansSerifFontName());
    return families;
}

struct FaceNames
{
    juce::String family, style;
    bool collection = false;
};

// What FreeType reads of the face: the names the toolkit's font list keys it
// by. False for what is no face, or one without outlines.
bool readFace (const juce::String& file, int index, FaceNames& names)
{
    FreeTypeLibrary freeType;
    FT_Face face = nullptr;
    if (freeType.library == nullptr || index < 0 || FT_New_Face (freeType.library, file.toRawUTF8(), index, &face) != 0)
        return false;
    const bool ok = face->family_name != nullptr && (face->face_flags & FT_FACE_FLAG_SCALABLE) != 0
                    && face->ascender - face->descender > 0;
    if (ok)
    {
        names.family = juce::String::fromUTF8 (face->family_name);
        names.style = juce::String::fromUTF8 (face->style_name != nullptr ? face->style_name : "");
        names.collection = face->num_faces > 1;
    }
    FT_Done_Face (face);
    return ok && names.family.isNotEmpty();
}

// The toolkit lists the faces of the font files it finds by their names,
// every face of a file, but it looks at .ttf and .otf files only: a
// collection (.ttc, .otc) is shown to it through a link of that name, in a
// folder of this process that goes when it ends. That folder is the only
// one the list reads (prepareToolkit).
class CollectionLinks
{
public:
    ~CollectionLinks()
    {
        if (m_folder.isDirectory())
            m_folder.deleteRecursively();
    }

    // The folder, made on first use; empty when it cannot be made.
    juce::File folder()
    {
        if (m_folder == juce::File())
        {
            const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});
            const auto base = runtime.isNotEmpty() && juce::File (runtime).isDirectory()
                                  ? juce::File (runtime)
                                  : juce::File::getSpecialLocation (juce::File::tempDirectory);
            const auto folder = base.getNonexistentChildFile ("qvl-font-links-" + juce::String ((int) ::getpid()), {}, false);
            if (folder.createDirectory())
                m_folder = folder;
        }
        return m_folder;
    }

    // Once per file, whatever the links to it: the list would hold its faces
    // twice, and a name finds only the first. False when no link could be
    // made.
    bool show (const juce::String& path)
    {
        char* real = ::realpath (path.toRawUTF8(), nullptr);
        if (real == nullptr)
            return false;
        const auto file = juce::String::fromUTF8 (real);
        std::free (real);
        if (m_shown.count (file) != 0)
            return m_shown[file];
        bool& shown = m_shown[file];
        if (folder() == juce::File())
            return false;
        // One folder per file: a scan of a folder lists all it holds again.
        const auto own = m_folder.getChildFile (juce::String ((int) m_shown.size()));
        if (! own.createDirectory())
            return false;
        if (! juce::File (file).createSymbolicLink (own.getChildFile ("face.otf"), false))
            return false;
        juce::Typeface::scanFolderForFonts (own);
        shown = true;
        return true;
    }

private:
    juce::File m_folder;
    std::map<juce::String, bool> m_shown;
};

CollectionLinks& collectionLinks()
{
    static CollectionLinks links;
    return links;
}
} // namespace

void setFallbackFontName (const juce::String& name)
{
    auto& state = fallbackName();
    const std::lock_guard<std::mutex> guard (state.lock);
    state.name = name;
}

juce::String getFallbackFontName()
{
    auto& state = fallbackName();
    const std::lock_guard<std::mutex> guard (state.lock);
    return state.name;
}

// The toolkit joins letters into ligatures (fi, fl) unless a font has a
// tracking of its own. A thousandth of the height and a little more, far below
// a pixel over a line, keeps the letters apart as JUCE 7 draws them.
constexpr float noLigaturesTracking = 0.0011f;

juce::Font makeFont (const juce::String& name, float height, int styleFlags)
{
    // Legacy metrics: the height is ascender plus descender, as on JUCE 7.
    return juce::Font (juce::FontOptions (name, height, styleFlags)
                           .withMetricsKind (juce::TypefaceMetricsKind::legacy)
                           .withKerningFactor (noLigaturesTracking)
                           .withFallbacks (fallbackFamilies (name)));
}

juce::Typeface::Ptr openFace (const juce::String& file, int index, bool emboldened)
{
    FaceNames names;
    if (! readFace (file, index, names))
        return nullptr;

    // A single face and no bold to make: straight from the file's bytes,
    // with no name to look up (the toolkit's list may hold a Type 1 twin of
    // the same name, which it cannot shape).
    if (! names.collection && ! emboldened)
    {
        juce::MemoryBlock data;
        if (! juce::File (file).loadFileAsData (data))
            return nullptr;
        return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
    }

    // By name from the toolkit's list: a face of a collection, or a bold
    // asked of a family without one, which the toolkit then draws heavier.
    if (names.collection && ! collectionLinks().show (file))
        return nullptr;
    const auto style = emboldened ? juce::String ("Bold") : names.style;
    auto typeface = juce::Typeface::createSystemTypefaceFor (
        juce::Font (juce::FontOptions (names.family, style, 12.0f).withMetricsKind (juce::TypefaceMetricsKind::legacy)));
    // The list gives some other face when it has none of that name.
    if (typeface == nullptr || typeface->getName() != names.family || (! emboldened && typeface->getStyle() != names.style))
        return nullptr;
    return typeface;
}

juce::Typeface::Ptr primaryFace (const juce::Font& font)
{
    return font.getTypefacePtr();
}

juce::Typeface::Ptr faceDrawing (const juce::Font& font, juce::juce_wchar c)
{
    return font.findSuitableFontForText (juce::String::charToString (c)).getTypefacePtr();
}

namespace detail
{
bool typefacesOnAnyThread()
{
    return false;
}

void prepareToolkit()
{
    // The toolkit's font list, made on its first use, reads every font file
    // of the system's font folders (a desktop has thousands), which the
    // first screen would wait for. The layer asks it only for the faces it
    // links: the list is told to read that folder alone.
    const auto folder = collectionLinks().folder();
    if (folder != juce::File())
        ::setenv ("JUCE_FONT_PATH", folder.getFullPathName().toRawUTF8(), 1);
}

juce::Typeface::Ptr assembleTypeface (FontFaces& faces, const ResolvedFace& primary, bool, bool)
{
    return faces.memberFace (primary);
}
} // namespace detail
} // namespace qvl::platform
