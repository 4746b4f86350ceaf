#pragma once
// The Linux font layer seen from the rest of the program. The toolkit turns
// every juce::Font into a typeface through the default look-and-feel's
// getTypefaceForFont; FontLookAndFeel answers there with installed faces for
// the macOS names of the language table and the toolkit's placeholder names,
// so the screen keeps writing juce::Font (TxtLoader::getFont(), ...) as is.
// installFonts() makes one the default look-and-feel.

#include "Linux/Fonts/FontNeeds.h"
#include "Linux/Fonts/FontResolver.h"
#include "Linux/Fonts/Toolkit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qvl::platform
{
// The installed faces behind font names, resolved on first use and kept.
class FontFaces
{
public:
    // needs: the families of the language table (collectFontNeeds); every
    // typeface handed out falls back on their faces, in this order.
    explicit FontFaces (std::vector<FontRequest> needs, FcConfig* config = nullptr);

    // The typeface of the face resolved for the font's name and style, with
    // the faces of all needs behind it (detail::assembleTypeface); null only
    // when no usable face is installed.
    juce::Typeface::Ptr typefaceFor (const juce::Font& font);

    // What a font name stands for: its family of the table with that family's
    // languages and characters, the toolkit's placeholder names as the
    // generic Latin families, any other name as itself.
    FontRequest requestFor (const juce::String& name, bool bold, bool italic) const;
    ResolvedFace resolve (const juce::String& name, bool bold, bool italic);

    const std::vector<FontRequest>& getNeeds() const { return m_needs; }
    FontResolver& getResolver() { return m_resolver; }

    // The face opened once per file, face index, emboldening and line height (openFace);
    // for assembleTypeface, with the lock held.
    juce::Typeface::Ptr memberFace (const ResolvedFace& face);

    // Finds (and, where the toolkit allows it on any thread, opens) the faces
    // of the family's first screen ahead: for a thread of its own.
    void warmUp (const juce::String& family);

private:

    const std::vector<FontRequest> m_needs;
    FontResolver m_resolver;
    std::mutex m_lock;
    std::map<juce::String, juce::Typeface::Ptr> m_memberFaces; // by file, face index, emboldening, line height
    std::map<juce::String, juce::Typeface::Ptr> m_typefaces;   // by font name and style

    JUCE_DECLARE_NON_COPYABLE (FontFaces)
};

// A clean base for the program's own looks: it only changes how fonts become
// typefaces. Without faces given it uses those of installFonts().
class FontLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FontLookAndFeel();
    explicit FontLookAndFeel (std::shared_ptr<FontFaces> faces);
    ~FontLookAndFeel() override;

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;
    // The toolkit's sizes, with the layer's fallback (makeFont).
    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;

    FontFaces& getFontFaces();

private:
    std::mutex m_lock;
    std::shared_ptr<FontFaces> m_faces;

    JUCE_DECLARE_NON_COPYABLE (FontLookAndFeel)
};

// Once at start, on the message thread: reads the language table through
// TxtLoader::getInstance(), with the more texts each language shows (see
// collectFontNeeds), and makes a FontLookAndFeel the default look-and-feel.
// A second call does nothing.
void installFonts (const MoreTexts& moreTexts);
// At shutdown (after the windows are gone): restores the toolkit's own
// default look-and-feel and drops the cached typefaces.
void uninstallFonts();
// The faces of installFonts(); null while not installed.
std::shared_ptr<FontFaces> installedFontFaces();
} // namespace qvl::platform
