#pragma once
// Finds, through fontconfig, an installed face that the toolkit can load for a
// family name of the language table. The table names macOS families that do
// not exist here; the toolkit matches names exactly and only scans .ttf, .otf,
// .pfb and .pcf files, so the answer is the FreeType family and style names of
// a file it scans, chosen so that it covers the characters asked for.

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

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
    CharCoverage coverage;

    bool isValid() const { return file.isNotEmpty(); }
    bool coversAll() const { return isValid() && missing == 0; }
};

// True for the files the toolkit's own scanner loads (never .ttc collections).
bool isScannableByToolkit (const juce::String& path);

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

    // The first installed match of the family (and language, style) that covers
    // every requested character and that the toolkit can load; when no match
    // covers them all, the one that lacks the fewest beyond printable ASCII
    // (then the fewest in all). Invalid only when no usable face is installed
    // at all. Results are cached.
    ResolvedFace resolve (const FontRequest& request);

private:
    ResolvedFace search (const FontRequest& request);
    bool toolkitKnows (const juce::String& family, const juce::String& style, const juce::String& file);

    FcConfig* m_ownedConfig = nullptr;
    FcConfig* m_config;
    std::mutex m_lock;
    std::map<juce::String, ResolvedFace> m_cache;
    std::set<juce::String> m_scannedFolders;

    JUCE_DECLARE_NON_COPYABLE (FontResolver)
};
} // namespace qvl::platform
