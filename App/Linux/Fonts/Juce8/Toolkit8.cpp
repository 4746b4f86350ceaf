// JUCE 8: the toolkit shapes the text, opens the faces and falls back per
// font on a list of families. The layer hands it the face it resolved for a
// font's name, and the list: the fallback name, then the families of the
// language table, each again resolved by the layer.

#include "Linux/Fonts/Toolkit.h"

#include "Base/UniqueFd.h"
#include "Linux/Fonts/FaceSize.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Fonts/FreeTypeLibrary.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
    int faces = 1; // in the file
    int unitsPerEm = 0;
    LineMetrics metrics; // as the face is to be drawn
};

// What FreeType reads of the face: the names the toolkit's font list keys it
// by, and its metrics sized by lineHeight. False for what is no face, or one
// without outlines.
bool readFace (FT_Library library, const juce::String& file, int index, float lineHeight, FaceNames& names)
{
    FT_Face face = nullptr;
    if (library == nullptr || index < 0 || FT_New_Face (library, file.toRawUTF8(), index, &face) != 0)
        return false;
    const bool ok = face->family_name != nullptr && (face->face_flags & FT_FACE_FLAG_SCALABLE) != 0
                    && face->ascender - face->descender > 0;
    if (ok)
    {
        names.family = juce::String::fromUTF8 (face->family_name);
        names.style = juce::String::fromUTF8 (face->style_name != nullptr ? face->style_name : "");
        names.faces = (int) face->num_faces;
        names.unitsPerEm = (int) face->units_per_EM;
        names.metrics = drawnLineMetrics (face, lineHeight);
    }
    FT_Done_Face (face);
    return ok && names.family.isNotEmpty();
}

bool readFace (const juce::String& file, int index, float lineHeight, FaceNames& names)
{
    FreeTypeLibrary freeType;
    return readFace (freeType.library, file, index, lineHeight, names);
}

// The toolkit opens a face from memory only as the first of the data, and
// it draws a bold heavier only for a face of its font list asked by name;
// its list looks at .ttf and .otf files only. A collection, and a face to be
// emboldened, is therefore shown to it as a copy with the metrics the layer
// draws it with: a file in memory that the system frees with the process,
// however it ends, behind a link in a folder of this process that goes when
// it ends. That folder is the only one the list reads (prepareToolkit).
class FaceCopies
{
public:
    ~FaceCopies()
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
            const auto folder = base.getNonexistentChildFile ("qvl-fonts-" + juce::String ((int) ::getpid()), {}, false);
            if (folder.createDirectory())
                m_folder = folder;
        }
        return m_folder;
    }

    // Once per file and line height, whatever the links to it: every face
    // of it sized by the line height, in the toolkit's list. False when no
    // copy could be made.
    bool show (const juce::String& path, float lineHeight)
    {
        char* real = ::realpath (path.toRawUTF8(), nullptr);
        if (real == nullptr)
            return false;
        const auto key = juce::String::fromUTF8 (real) + "\x1f" + juce::String (lineHeight);
        const auto file = juce::String::fromUTF8 (real);
        std::free (real);
        if (m_shown.count (key) != 0)
            return m_shown[key];
        bool& shown = m_shown[key];
        if (folder() == juce::File())
            return false;

        juce::MemoryBlock data;
        if (! juce::File (file).loadFileAsData (data) || ! sizeEveryFace (file, lineHeight, data))
            return false;
        auto copy = copyInMemory (data);
        if (! copy)
            return false;
        const int fd = copy.get();
        m_copies.push_back (std::move (copy));
        // One folder per copy: a scan of a folder lists all it holds again.
        const auto own = m_folder.getChildFile (juce::String ((int) m_shown.size()));
        if (! own.createDirectory()
            || ! juce::File ("/proc/self/fd/" + juce::String (fd)).createSymbolicLink (own.getChildFile ("face.otf"), false))
            return false;
        juce::Typeface::scanFolderForFonts (own);
        shown = true;
        return true;
    }

private:
    // A file in memory holding the data; none when it cannot be made.
    static UniqueFd copyInMemory (const juce::MemoryBlock& data)
    {
        UniqueFd fd (::memfd_create ("qvl-font", MFD_CLOEXEC));
        if (! fd)
            return {};
        const auto* p = static_cast<const char*> (data.getData());
        for (size_t left = data.getSize(); left > 0;)
        {
            const auto written = ::write (fd.get(), p, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return {};
            p += written;
            left -= (size_t) written;
        }
        return fd;
    }

    static bool sizeEveryFace (const juce::String& file, float lineHeight, juce::MemoryBlock& data)
    {
        FreeTypeLibrary freeType;
        FaceNames names;
        for (int index = 0; index < names.faces; ++index)
            if (! readFace (freeType.library, file, index, lineHeight, names) || ! writeLineMetrics (data, index, names.metrics))
                return false;
        return true;
    }

    juce::File m_folder;
    std::map<juce::String, bool> m_shown;
    std::vector<UniqueFd> m_copies; // open while the list may read them
};

FaceCopies& faceCopies()
{
    static FaceCopies copies;
    return copies;
}

// Whether a typeface of the toolkit's list is drawn with the metrics the
// face was to be given: the em per height tells two copies of one face
// apart, whose ascent, kept in proportion, differs too little.
bool sameMetrics (juce::Typeface& typeface, const FaceNames& names)
{
    const auto metrics = typeface.getMetrics (juce::TypefaceMetricsKind::legacy);
    const auto emPerHeight = (float) names.unitsPerEm / (float) names.metrics.height();
    return std::abs (metrics.heightToPoints - emPerHeight) < 1.0e-3f * emPerHeight;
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

juce::Typeface::Ptr openFace (const juce::String& file, int index, bool emboldened, float lineHeight)
{
    FaceNames names;
    if (! readFace (file, index, lineHeight, names))
        return nullptr;

    // A single face and no bold to make: from the file's bytes, sized, with
    // no name to look up (the toolkit's list may hold a Type 1 twin of the
    // same name, which it cannot shape).
    const auto fromMemory = [&]() -> juce::Typeface::Ptr
    {
        juce::MemoryBlock data;
        if (! juce::File (file).loadFileAsData (data) || ! makeFirstFace (data, index)
            || ! writeLineMetrics (data, 0, names.metrics))
            return nullptr;
        return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
    };
    if (names.faces == 1 && ! emboldened)
        return fromMemory();

    // By name from the toolkit's list: a face of a collection (one copy of
    // the file serves all its faces), or a bold asked of a family without
    // one, which the toolkit then draws heavier.
    if (! faceCopies().show (file, lineHeight))
        return nullptr;
    const auto style = emboldened ? juce::String ("Bold") : names.style;
    auto typeface = juce::Typeface::createSystemTypefaceFor (
        juce::Font (juce::FontOptions (names.family, style, 12.0f).withMetricsKind (juce::TypefaceMetricsKind::legacy)));
    // The list gives some other face when it has none of that name, and the
    // first of two copies of one face sized for two families.
    if (typeface == nullptr || typeface->getName() != names.family || (! emboldened && typeface->getStyle() != names.style))
        return nullptr;
    if (! sameMetrics (*typeface, names))
        return emboldened ? typeface : fromMemory();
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
    // copies: the list is told to read that folder alone.
    const auto folder = faceCopies().folder();
    if (folder != juce::File())
        ::setenv ("JUCE_FONT_PATH", folder.getFullPathName().toRawUTF8(), 1);
}

juce::Typeface::Ptr assembleTypeface (FontFaces& faces, const ResolvedFace& primary, bool, bool)
{
    return faces.memberFace (primary);
}
} // namespace detail
} // namespace qvl::platform
