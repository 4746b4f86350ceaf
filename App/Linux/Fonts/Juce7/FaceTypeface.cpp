/*
 * Turns one face of a font file into a toolkit typeface whose glyphs are paths measured as shares
 * of the font height. open checks the face and settles how many font units make up that height;
 * loadGlyphIfPossible then converts a single character, with its advance and kerning, and stores
 * it in the typeface. All faces open at the same time share one FreeType library, whose mutex
 * guards opening, glyph loading and closing. That mutex is not recursive, so a Face must not be
 * destroyed by a thread that holds it.
 */
#include "Linux/Fonts/Juce7/FaceTypeface.h"

#include "Linux/Fonts/FaceSize.h"
#include "Linux/Fonts/FreeTypeLibrary.h"

#include FT_OUTLINE_H

#include <mutex>

namespace qvl::platform
{
namespace
{
// Kerning pairs are kept for the alphabetic scripts only (up to the end of
// Cyrillic): the other scripts are not kerned by a face's old kern table, and
// asking every pair of a Han face would take long.
constexpr FT_ULong lastKernedCharacter = 0x052F;

// How much heavier an emboldened outline is, as a share of the font height.
constexpr float emboldenShare = 0.035f;

struct Library : FreeTypeLibrary
{
    std::mutex lock; // FreeType's library and faces are not shared between threads unguarded
};

// The weak pointer lets the library close with its last face and start again for a later one. A
// failed start is not stored, so the next call tries again.
std::shared_ptr<Library> sharedLibrary()
{
    static std::mutex lock;
    static std::weak_ptr<Library> shared;
    const std::lock_guard<std::mutex> guard (lock);
    auto library = shared.lock();
    if (library == nullptr)
    {
        library = std::make_shared<Library>();
        if (library->library == nullptr)
            return nullptr;
        shared = library;
    }
    return library;
}
} // namespace

struct FaceTypeface::Face
{
    std::shared_ptr<Library> library;
    FT_Face face = nullptr;

    // The body runs before the members are destroyed, so the library and its lock are still there
    // when the face is closed.
    ~Face()
    {
        if (face != nullptr)
        {
            const std::lock_guard<std::mutex> guard (library->lock);
            FT_Done_Face (face);
        }
    }
};

juce::Typeface::Ptr FaceTypeface::open (const juce::String& file, int index, bool emboldened, float lineHeight)
{
    auto face = std::make_unique<Face>();
    face->library = sharedLibrary();
    // A negative index would make FreeType only probe the file instead of opening a face.
    if (face->library == nullptr || index < 0)
        return nullptr;
    {
        // The lock covers this block only: the later early returns destroy face, and ~Face takes
        // the same lock.
        const std::lock_guard<std::mutex> guard (face->library->lock);
        if (FT_New_Face (face->library->library, file.toRawUTF8(), (FT_Long) index, &face->face) != 0)
        {
            // Null tells ~Face that there is nothing to close.
            face->face = nullptr;
            return nullptr;
        }
    }
    auto* f = face->face;
    // The descender is normally negative, so 800 and -200 give a height of 1000; a height of zero
    // or less cannot serve as a scale.
    if ((f->face_flags & FT_FACE_FLAG_SCALABLE) == 0 || f->ascender - f->descender <= 0)
        return nullptr;
    // Without a Unicode map the first one is used, and characters are then looked up by their code
    // in that map.
    if (FT_Select_Charmap (f, FT_ENCODING_UNICODE) != 0 && f->num_charmaps > 0)
        FT_Set_Charmap (f, f->charmaps[0]);
    // The height becomes the divisor of every coordinate and advance, hence the check that it is
    // positive.
    const auto metrics = drawnLineMetrics (f, lineHeight);
    if (metrics.height() <= 0)
        return nullptr;
    return new FaceTypeface (std::move (face), file, index, emboldened, metrics.ascender, metrics.height());
}

FaceTypeface::FaceTypeface (std::unique_ptr<Face> face, const juce::String& file, int index, bool emboldened,
                            long ascender, long unitsPerHeight)
    : m_face (std::move (face)), m_file (file), m_index (index), m_emboldened (emboldened),
      m_unitsPerHeight ((float) unitsPerHeight)
{
    auto* f = m_face->face;
    // The ascent is a share of the height, as the glyph paths are: 800 of 1000 units gives 0.8.
    setCharacteristics (juce::String::fromUTF8 (f->family_name != nullptr ? f->family_name : ""),
                        juce::String::fromUTF8 (f->style_name != nullptr ? f->style_name : ""),
                        (float) ascender / m_unitsPerHeight, L' ');
}

FaceTypeface::~FaceTypeface() = default;

namespace
{
// FreeType's outline (font units, y up) as a path in units of the font
// height (y down).
struct PathSink
{
    juce::Path& path;
    float scale;
    bool open = false;

    // With a scale of 1/1000, the point (500, 700) becomes (0.5, -0.7).
    juce::Point<float> at (const FT_Vector* v) const { return { scale * (float) v->x, -scale * (float) v->y }; }
    static PathSink& of (void* user) { return *static_cast<PathSink*> (user); }
};

bool outlineToPath (FT_Outline& outline, float scale, juce::Path& path)
{
    FT_Outline_Funcs funcs {};
    funcs.move_to = [] (const FT_Vector* to, void* user) -> int
    {
        auto& sink = PathSink::of (user);
        // FreeType announces the start of a contour but not its end, so each new one closes the
        // one before; the last is closed after the decomposition.
        if (sink.open)
            sink.path.closeSubPath();
        sink.path.startNewSubPath (sink.at (to));
        sink.open = true;
        return 0;
    };
    funcs.line_to = [] (const FT_Vector* to, void* user) -> int
    {
        auto& sink = PathSink::of (user);
        sink.path.lineTo (sink.at (to));
        return 0;
    };
    funcs.conic_to = [] (const FT_Vector* control, const FT_Vector* to, void* user) -> int
    {
        auto& sink = PathSink::of (user);
        sink.path.quadraticTo (sink.at (control), sink.at (to));
        return 0;
    };
    funcs.cubic_to = [] (const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) -> int
    {
        auto& sink = PathSink::of (user);
        sink.path.cubicTo (sink.at (c1), sink.at (c2), sink.at (to));
        return 0;
    };

    PathSink sink { path, scale };
    // On failure the path may be partly filled; the caller then discards it.
    if (FT_Outline_Decompose (&outline, &funcs, &sink) != 0)
        return false;
    if (sink.open)
        path.closeSubPath();
    return true;
}
} // namespace

bool FaceTypeface::loadGlyphIfPossible (juce::juce_wchar character)
{
    // Held to the end, because a face has a single glyph slot that the next load overwrites.
    const std::lock_guard<std::mutex> guard (m_face->library->lock);
    auto* face = m_face->face;

    // A character the face lacks gets glyph 0, the face's .notdef, as with
    // the toolkit's own typefaces.
    const auto glyphIndex = FT_Get_Char_Index (face, (FT_ULong) character);
    // NO_SCALE keeps outline and advance in font units, so no size has to be set and dividing by
    // the height is the only scaling.
    if (FT_Load_Glyph (face, glyphIndex, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM | FT_LOAD_NO_HINTING) != 0
        || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;

    const float unitsPerHeight = m_unitsPerHeight;
    const float scale = 1.0f / unitsPerHeight;
    float advance = (float) face->glyph->metrics.horiAdvance;

    // Blank glyphs have no points and keep their advance. Otherwise it grows with the outline so
    // that letters do not crowd: at 1000 units the strength is 35, and an advance of 600 becomes
    // 635, stored as 0.635.
    if (m_emboldened && face->glyph->outline.n_points > 0)
    {
        const auto strength = (FT_Pos) (unitsPerHeight * emboldenShare);
        if (FT_Outline_Embolden (&face->glyph->outline, strength) == 0)
            advance += (float) strength;
    }

    juce::Path shape;
    if (! outlineToPath (face->glyph->outline, scale, shape))
        return false;
    // The glyph has to be stored before the kerning below, since addKerningPair attaches each pair
    // to an existing glyph.
    addGlyph (character, shape, advance * scale);

    if ((face->face_flags & FT_FACE_FLAG_KERNING) != 0 && (FT_ULong) character <= lastKernedCharacter)
    {
        FT_UInt rightIndex = 0;
        // FreeType lists characters in ascending order and reports index 0 at the end, so the loop
        // can stop at the first one past the limit.
        for (auto right = FT_Get_First_Char (face, &rightIndex); rightIndex != 0 && right <= lastKernedCharacter;
             right = FT_Get_Next_Char (face, right, &rightIndex))
        {
            // Only pairs that move are stored, in the same unit as the advance: -80 of 1000
            // becomes -0.08.
            FT_Vector kerning {};
            if (FT_Get_Kerning (face, glyphIndex, rightIndex, FT_KERNING_UNSCALED, &kerning) == 0 && kerning.x != 0)
                addKerningPair (character, (juce::juce_wchar) right, (float) kerning.x * scale);
        }
    }
    return true;
}
} // namespace qvl::platform
