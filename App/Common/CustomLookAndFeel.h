#pragma once
// The window's own drawing of the language pop-up list, the progress bars and
// the push-button faces. Everything else (combo box body, pop-up background,
// fonts) is left to the base look, which on Linux resolves the language
// table's font names to installed faces.

#include "Linux/Fonts/FontLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qvl::style
{
// The base of the three looks.
using BaseLookAndFeel = qvl::platform::FontLookAndFeel;

// Adds a closed rectangle to path whose corners are visited clockwise from
// the top-left; a corner whose flag is set is an arc of radius cs, the others
// are square. The flags come in the order top-left, top-right, bottom-left,
// bottom-right.
void createRoundedPath (juce::Path& path, float x, float y, float w, float h, float cs,
                        bool curveTopLeft, bool curveTopRight, bool curveBottomLeft, bool curveBottomRight);
} // namespace qvl::style

// Pop-up items of the language combo box: each language name is drawn with
// that language's font as the toolkit's fallback, so its script shows.
class LangLookAndFeel : public qvl::style::BaseLookAndFeel
{
public:
    LangLookAndFeel() = default;
    ~LangLookAndFeel() override = default;

    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;

private:
    // The highlight's fill, and the colour its text is drawn in.
    void fillBackgroundAndSetTextColour (juce::Graphics& g, int width, int height, bool isHighlighted,
                                         const juce::Colour* textColour);
    // The menu's font, no higher than the item allows.
    juce::Font itemFont (int height);
    // The icon, or else the tick of a ticked item, inside the left border.
    void drawIconOrTick (juce::Graphics& g, const juce::Drawable* icon, bool isTicked, const juce::Font& font,
                         int leftBorder, int height, float opacity);
    void drawSubMenuArrow (juce::Graphics& g, int width, int height);

    JUCE_DECLARE_NON_COPYABLE (LangLookAndFeel)
};

// Both progress bars: a grey gradient bar on the bar's own background colour.
class ProgressLookAndFeel : public qvl::style::BaseLookAndFeel
{
public:
    ProgressLookAndFeel() = default;
    ~ProgressLookAndFeel() override = default;

    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                          double progress, const juce::String& textToShow) override;

private:
    JUCE_DECLARE_NON_COPYABLE (ProgressLookAndFeel)
};

// Push-button faces: a rounded lozenge with a vertical three-stop gradient,
// white and grey at rest, blue while pressed.
class BtnLookAndFeel : public qvl::style::BaseLookAndFeel
{
public:
    BtnLookAndFeel() = default;
    ~BtnLookAndFeel() override = default;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool isMouseOverButton, bool isButtonDown) override;

    // A negative cornerSize rounds the ends fully; a face no wider or higher
    // than its outline is not drawn.
    static void drawBackground (juce::Graphics& g, float x, float y, float width, float height,
                                const juce::Colour& colour, float outlineThickness, float cornerSize,
                                bool flatOnLeft, bool flatOnRight, bool flatOnTop, bool flatOnBottom,
                                bool isButtonDown);

    // The mark of the button that has the keyboard focus: the face's own
    // rounded outline, drawn again just inside it in the pressed face's blue.
    static void drawFocusRing (juce::Graphics& g, float width, float height);
    static constexpr juce::uint32 focusRingColour = 0xFF529CE7;

private:
    JUCE_DECLARE_NON_COPYABLE (BtnLookAndFeel)
};
