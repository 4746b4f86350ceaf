/*
 * Paints menu items, a progress bar and rounded push buttons. The draw methods keep no state of
 * their own between calls; the one shared thing changed is the toolkit's fallback font name, which
 * drawPopupMenuItem sets for a single item and puts back at its end. Button faces and the focus
 * ring take their outline from the same path routine. Sizes too small for a gradient, a transform
 * or a stroke are caught before they reach the toolkit.
 */
#include "Common/CustomLookAndFeel.h"

#include "Linux/Loader/Loader.h"

#include <cmath>

namespace qvl::style
{
// Adds one closed outline, clockwise from the top of the left edge. cs is the corner radius, and a
// corner whose flag is off is square. The radius should be at most half the shorter side, or
// neighbouring arcs overlap.
void createRoundedPath (juce::Path& path, float x, float y, float w, float h, float cs,
                        bool curveTopLeft, bool curveTopRight, bool curveBottomLeft, bool curveBottomRight)
{
    constexpr float pi = juce::MathConstants<float>::pi;
    // addArc takes the box around the full circle, hence the diameter.
    const float cs2 = 2.0f * cs;

    if (curveTopLeft)
    {
        path.startNewSubPath (x, y + cs);
        // The toolkit measures angles clockwise from the top: 1.5 pi is the left, 2 pi the top
        // again. Each arc goes on from the current point, so the four corners join into one line.
        path.addArc (x, y, cs2, cs2, 1.5f * pi, 2.0f * pi);
    }
    else
    {
        path.startNewSubPath (x, y);
    }

    if (curveTopRight)
    {
        path.lineTo (x + w - cs, y);
        path.addArc (x + w - cs2, y, cs2, cs2, 0.0f, 0.5f * pi);
    }
    else
    {
        path.lineTo (x + w, y);
    }

    if (curveBottomRight)
    {
        path.lineTo (x + w, y + h - cs);
        path.addArc (x + w - cs2, y + h - cs2, cs2, cs2, 0.5f * pi, pi);
    }
    else
    {
        path.lineTo (x + w, y + h);
    }

    if (curveBottomLeft)
    {
        path.lineTo (x + cs, y + h);
        path.addArc (x, y + h - cs2, cs2, cs2, pi, 1.5f * pi);
    }
    else
    {
        path.lineTo (x, y + h);
    }

    path.closeSubPath();
}
} // namespace qvl::style

namespace
{
// Puts the toolkit's fallback font name back when the item is done, so no
// other drawing sees the language's font as fallback.
class FallbackFontRestorer
{
public:
    FallbackFontRestorer() : m_saved (qvl::platform::getFallbackFontName()) {}
    ~FallbackFontRestorer() { qvl::platform::setFallbackFontName (m_saved); }

private:
    const juce::String m_saved;

    JUCE_DECLARE_NON_COPYABLE (FallbackFontRestorer)
};

// The font of the language whose name the item shows; empty for any other text.
juce::String fontForLanguageName (const juce::String& text)
{
    if (text.isEmpty())
        return {};
    auto* loader = TxtLoader::getInstance();
    // Without a loader the item is still drawn, just with the fallback font that was already set.
    if (loader == nullptr)
        return {};
    // The first locale whose name fits, upper or lower case alike, decides the font.
    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
        if (text.equalsIgnoreCase (loader->getLang (locale)))
            return loader->getFont (locale);
    return {};
}

// A sunken line across the item, inset from both ends.
void drawSeparator (juce::Graphics& g, int width, int height)
{
    // A dark line with a light one a pixel below it: an item 10 high has them at 5 and 6.
    const float halfH = (float) height * 0.5f;
    g.setColour (juce::Colour (0x33000000));
    g.drawLine (5.5f, halfH, (float) width - 5.5f, halfH);
    g.setColour (juce::Colour (0x66FFFFFF));
    g.drawLine (5.5f, halfH + 1.0f, (float) width - 5.5f, halfH + 1.0f);
}

// Glyphs the menu font lacks come from the language's own font. An empty
// name would leave the toolkit without any fallback, so it is not set.
void useLanguageFontAsFallback (const juce::String& text)
{
    const auto languageFont = fontForLanguageName (text);
    if (languageFont.isNotEmpty())
        qvl::platform::setFallbackFontName (languageFont);
}

// The shortcut, smaller and a little narrower than the item's font, at the
// right end.
void drawShortcut (juce::Graphics& g, const juce::String& shortcutKeyText, int leftBorder, int width, int height)
{
    // A copy, so the changes below do not touch the font in use until setFont. A 16 high item font
    // gives a shortcut 12 high.
    auto shortcutFont = g.getCurrentFont();
    shortcutFont.setHeight (shortcutFont.getHeight() * 0.75f);
    shortcutFont.setHorizontalScale (0.95f);
    g.setFont (shortcutFont);
    // The box starts at leftBorder and ends 8 pixels before the item's right edge.
    g.drawText (shortcutKeyText, leftBorder, 0, width - (leftBorder + 8), height, juce::Justification::centredRight,
                true);
}
} // namespace

void LangLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                         bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                         bool hasSubMenu, const juce::String& text,
                                         const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                         const juce::Colour* textColour)
{
    // Gives back the origin, colour and font on every way out, including the early return for a
    // separator.
    const juce::Graphics::ScopedSaveState savedState (g);
    // Everything below is measured from the item's own top-left corner.
    g.setOrigin (area.getPosition());

    const int width = area.getWidth();
    const int height = area.getHeight();

    if (isSeparator)
    {
        drawSeparator (g, width, height);
        return;
    }

    fillBackgroundAndSetTextColour (g, width, height, isHighlighted, textColour);

    // setOpacity acts on the colour in use, so it has to follow the call that sets the text
    // colour. An icon brings its own colours and is handed the opacity separately.
    const float opacity = isActive ? 1.0f : 0.3f;
    if (! isActive)
        g.setOpacity (opacity);

    // The language's font stays the fallback until the item is done: its
    // name and its shortcut are drawn with it.
    const FallbackFontRestorer restorer;
    // Must come after the restorer is made, or the language's font would be saved as the name to
    // put back.
    useLanguageFontAsFallback (text);

    const auto font = itemFont (height);
    g.setFont (font);

    // The column for the icon or tick, a quarter wider than the item is high: 25 for a height of
    // 20. The text starts where it ends.
    const int leftBorder = (height * 5) / 4;
    const int rightBorder = 4;

    drawIconOrTick (g, icon, isTicked, font, leftBorder, height, opacity);
    g.drawFittedText (text, leftBorder, 0, width - (leftBorder + rightBorder), height,
                      juce::Justification::centredLeft, 1, 0.7f);
    if (shortcutKeyText.isNotEmpty())
        drawShortcut (g, shortcutKeyText, leftBorder, width, height);
    if (hasSubMenu)
        drawSubMenuArrow (g, width, height);
}

void LangLookAndFeel::fillBackgroundAndSetTextColour (juce::Graphics& g, int width, int height, bool isHighlighted,
                                                      const juce::Colour* textColour)
{
    // A highlighted item uses the highlight's text colour even if the caller passed one, so the
    // text stays matched to the dark fill.
    if (isHighlighted)
    {
        g.setColour (juce::Colour (0xFF000040));
        g.fillRect (1, 1, width - 2, height - 2);
        g.setColour (findColour (juce::PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (textColour != nullptr ? *textColour : findColour (juce::PopupMenu::textColourId));
    }
}

juce::Font LangLookAndFeel::itemFont (int height)
{
    auto font = getPopupMenuFont();
    // Only ever shrinks the font: an item 26 high allows 20, and a smaller menu font stays as it
    // is.
    const float maxFontHeight = (float) height / 1.3f;
    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);
    return font;
}

void LangLookAndFeel::drawIconOrTick (juce::Graphics& g, const juce::Drawable* icon, bool isTicked,
                                      const juce::Font& font, int leftBorder, int height, float opacity)
{
    // An icon takes the place of the tick. It is made smaller to fit the column but not enlarged.
    if (icon != nullptr)
    {
        icon->drawWithin (g, juce::Rectangle<float> (2.0f, 1.0f, (float) (leftBorder - 4), (float) (height - 2)),
                          juce::RectanglePlacement (juce::RectanglePlacement::centred
                                                    | juce::RectanglePlacement::onlyReduceInSize),
                          opacity);
    }
    else if (isTicked)
    {
        const auto tick = getTickShape (1.0f);
        const float ascent = font.getAscent();
        // Centres a box as high as the font's ascent: height 20 and ascent 12 put its top at 4.
        // The tick keeps its proportions inside it.
        const float ty = (float) height * 0.5f - ascent * 0.5f;
        // A box of no size would give the tick an unusable transform.
        if (leftBorder - 4 > 0 && ascent > 0.0f && ! tick.isEmpty())
            g.fillPath (tick, tick.getTransformToScaleToFit (2.0f, ty, (float) (leftBorder - 4), ascent, true,
                                                             juce::Justification::centred));
    }
}

void LangLookAndFeel::drawSubMenuArrow (juce::Graphics& g, int width, int height)
{
    const float halfH = (float) height * 0.5f;
    // Measured from the menu font itself, not from the one itemFont may have shrunk. An ascent of
    // 15 gives an arrow 9 high and 5.4 wide.
    const float arrowH = 0.6f * getPopupMenuFont().getAscent();
    const float x = (float) width - (float) height * 0.6f;
    juce::Path arrow;
    arrow.addTriangle (x, halfH - arrowH * 0.5f, x, halfH + arrowH * 0.5f, x + arrowH * 0.6f, halfH);
    g.fillPath (arrow);
}

void ProgressLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                           double progress, const juce::String& textToShow)
{
    g.setColour (bar.findColour (juce::ProgressBar::backgroundColourId, false));
    g.fillRect (0, 0, width, height);

    const juce::Colour top (0xFFA7A7A7);
    const juce::Colour middle (0xFF646464);
    const juce::Colour bottom (0xFF6C6C6C);
    const float gradientEnd = (float) height - 4.0f;
    // The shading starts at 2, so a bar 6 high would end it where it starts. Both numbers are
    // whole, which makes the exact comparison reliable.
    if (gradientEnd != 2.0f)
    {
        juce::ColourGradient gradient (top, 2.0f, 2.0f, bottom, 2.0f, gradientEnd, false);
        gradient.addColour (0.5, middle);
        g.setGradientFill (gradient);
    }
    else
    {
        // Both ends of the gradient at one point: no direction to shade in.
        g.setColour (top);
    }

    // Leaves a border of 2 pixels on either side. The lower bound of 0 keeps the range for jlimit
    // valid in a bar narrower than 4.
    const double maxWidth = juce::jmax (0.0, (double) width - 4.0);
    // An unknown progress (NaN) shows as none rather than as anything.
    const double value = std::isfinite (progress) ? progress : 0.0;
    // In a bar 104 wide, 0.25 fills 25 of 100 pixels. Values above 1 fill all of it, and negative
    // ones nothing.
    const double filled = juce::jlimit (0.0, maxWidth, value * maxWidth);
    const float fillHeight = (float) height - 4.0f;
    if (filled > 0.0 && fillHeight > 0.0f)
        g.fillRect (juce::Rectangle<float> (2.0f, 2.0f, (float) filled, fillHeight));

    if (textToShow.isNotEmpty())
    {
        g.setColour (juce::Colour (0xFFFFFFFF));
        g.setFont (juce::Font ((float) height * 0.8f, juce::Font::plain));
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void BtnLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                           const juce::Colour& backgroundColour, bool /*isMouseOverButton*/,
                                           bool isButtonDown)
{
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    // Half a pixel in on a free edge puts the one-pixel outline fully inside the button. A joined
    // edge goes almost to the border, so that neighbours meet.
    const float indentL = left ? 0.1f : 0.5f;
    const float indentR = right ? 0.1f : 0.5f;
    const float indentT = top ? 0.1f : 0.5f;
    const float indentB = bottom ? 0.1f : 0.5f;

    // The corner size of -1 asks drawBackground for fully round ends.
    drawBackground (g, indentL, indentT, (float) button.getWidth() - indentL - indentR,
                    (float) button.getHeight() - indentT - indentB, backgroundColour, 1.0f, -1.0f, left, right, top,
                    bottom, isButtonDown);
}

void BtnLookAndFeel::drawBackground (juce::Graphics& g, float x, float y, float width, float height,
                                     const juce::Colour& colour, float outlineThickness, float cornerSize,
                                     bool flatOnLeft, bool flatOnRight, bool flatOnTop, bool flatOnBottom,
                                     bool isButtonDown)
{
    // A face of no size has nothing to shade (and a gradient of one point
    // has no direction), whatever outline it was given.
    if (width <= outlineThickness || height <= outlineThickness || width <= 0.0f || height <= 0.0f)
        return;

    // A negative size means half the shorter side: a face of 79 by 19 gets a radius of 9.5.
    const float cs = cornerSize >= 0.0f ? cornerSize : juce::jmin (width * 0.5f, height * 0.5f);

    juce::Path outline;
    // A corner is round only if both edges that meet there are free.
    qvl::style::createRoundedPath (outline, x, y, width, height, cs,
                                   ! (flatOnLeft || flatOnTop), ! (flatOnRight || flatOnTop),
                                   ! (flatOnLeft || flatOnBottom), ! (flatOnRight || flatOnBottom));

    // A pressed face has fixed colours; otherwise the button's colour shades the middle. The
    // outline below follows that colour in both states.
    const juce::Colour topColour = isButtonDown ? juce::Colour (0xFFB9C8F0) : juce::Colour (0xFFFFFFFF);
    const juce::Colour middleColour = isButtonDown ? juce::Colour (0xFF529CE7) : colour.darker (0.2f);
    const juce::Colour bottomColour = isButtonDown ? juce::Colour (0xFF8CDEFD) : juce::Colour (0xFFFFFFFF);

    juce::ColourGradient gradient (topColour, 0.0f, y, bottomColour, 0.0f, y + height, false);
    gradient.addColour (0.5, middleColour);
    g.setGradientFill (gradient);
    g.fillPath (outline);

    // Stroked after the fill, which would otherwise cover the inner half of the line.
    g.setColour (colour.darker (0.7f));
    g.strokePath (outline, juce::PathStrokeType (outlineThickness, juce::PathStrokeType::mitered,
                                                 juce::PathStrokeType::butt));
}

void BtnLookAndFeel::drawFocusRing (juce::Graphics& g, float width, float height)
{
    // The stroke is centred on its path, so the ring covers 0.5 to 2.5 pixels from the edge and is
    // not clipped by the button's bounds.
    constexpr float inset = 1.5f, thickness = 2.0f;
    const float w = width - 2.0f * inset, h = height - 2.0f * inset;
    // A button 5 pixels wide or high, or less, gets no ring: 5 - 3 leaves no more than the line's
    // own thickness.
    if (w <= thickness || h <= thickness)
        return;
    juce::Path ring;
    qvl::style::createRoundedPath (ring, inset, inset, w, h, juce::jmin (w * 0.5f, h * 0.5f), true, true, true, true);
    g.setColour (juce::Colour (focusRingColour));
    g.strokePath (ring, juce::PathStrokeType (thickness));
}
