#pragma once
// Finds, through fontconfig, an installed face for a family name of the
// language table. The table names macOS families that do not exist here: each
// has its stand-ins of the same widths, or the same script with a real bold.
// The answer is a file and a face index (collections included), chosen so
// that it covers the characters asked for.

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <memory>
#include <mutex>

typedef struct _FcConfig FcConfig;
typedef struct _FcCharSet FcCharSet;

namespace qvl::platform
{
// The characters of a face, as fontconfig lists them.
class CharCoverage
{
public:
    CharCoverage() = default;
    // Keeps a copy of the set of its own (null covers nothing): sets read
    // from fontconfig's caches live only as long as their configuration.
    explicit CharCoverage (const FcCharSet* set);

    bool contains (juce::juce_wchar c) const;
    // How many characters of the text the face lacks.
    int countMissing (const juce::String& text) const;

private:
    std::shared_ptr<FcCharSet> m_set;
};

struct FontRequest
{
    juce::String family;         // as the language table names it; need not exist
    juce::StringArray languages; // fontconfig language tags: "en", "zh-cn", ...
    juce::String characters;     // every character the face must draw
    bool bold = false;
    bool italic = false;
};

struct ResolvedFace
{
    juce::String family; // FreeType family_name of the file, as the toolkit reads it
    juce::String style;  // FreeType style_name
    juce::String file;
    int index = 0;
    int missing = 0; // requested characters the face lacks
    bool emboldened = false; // bold was asked for and the face has none: draw it heavier
    float lineHeight = 0.0f; // ascent plus descent it is drawn with, in ems (designLineHeight); 0: its own
    CharCoverage coverage;

    bool isValid() const { return file.isNotEmpty(); }
    bool coversAll() const { return isValid() && missing == 0; }
};

// The installed families that stand in for a family of the language table
// (or "sans-serif"), best first; empty for other names.
juce::StringArray substituteFamilies (const juce::String& family);

// The characters of a text that a face has to draw: each once, in code point
// order, without line breaks and other control characters.
juce::String charactersToCover (const juce::String& text);

class FontResolver
{
public:
    // config: the fontconfig configuration to search, not owned; null loads the
    // system's configuration for this resolver alone (the process-wide one
    // is never freed before exit).
    explicit FontResolver (FcConfig* config = nullptr);
    ~FontResolver();

    // The first installed match of the family or its stand-ins (and language,
    // style) that covers every requested character; when no match
    // covers them all, the one that lacks the fewest beyond printable ASCII
    // (then the fewest in all). Invalid only when no usable face is installed
    // at all. Results are cached.
    ResolvedFace resolve (const FontRequest& request);

private:
    ResolvedFace search (const FontRequest& request);

    FcConfig* m_ownedConfig = nullptr;
    FcConfig* m_config;
    std::mutex m_lock;
    std::map<juce::String, ResolvedFace> m_cache;

    JUCE_DECLARE_NON_COPYABLE (FontResolver)
};
} // namespace qvl::platform
