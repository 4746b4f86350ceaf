// Every screen of every language, laid out as the program lays it out, with
// the font layer installed, for a screen of scale 1 and one of scale 2: each
// text keeps at least 0.9 of its width, loses no line, has no empty line
// and no line with a single word of a sentence of several, is drawn at the
// design's em for its language and height (Han, kana and Hangul at no less
// than 12 px below scale 2, with two blank pixel rows between its lines),
// and its ink stays inside the window, a pixel clear of the widgets and the
// warning image and 3 pixels above the buttons' row, with a blank pixel row
// between any two of its lines and those of the other texts. The widgets
// keep clear of each other and of the image. The button captions keep their
// width and size too. Each screen is saved as a picture, with one contact
// sheet per language and scale; the em and the blank rows each language's
// texts are drawn with are printed.

#include "core/CoreTestSupport.h"

#include "Common/AccessTexts.h"
#include "Common/AlineButton.h"
#include "Common/TextLayout.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Fonts/FreeTypeLibrary.h"
#include "Linux/Loader/Loader.h"

#include FT_OUTLINE_H

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
constexpr float minimumScale = 0.9f;
// A pixel counts as ink from this coverage on: the faint edge of
// antialiasing may touch a neighbour.
constexpr juce::uint8 inkAlpha = 0x40;
// Where two lines may touch, their strokes still must not meet: no pixel is
// covered at least this much by both.
constexpr juce::uint8 strokeAlpha = 0x80;
// Ink is looked for this far outside the window too.
constexpr int margin = 24;
// How far a text's em may be from the design's: less than the 4 % between
// the Latin and the Cyrillic face.
constexpr float emTolerance = 0.015f;
// Below this screen scale, Han, kana and Hangul text keeps a legibility
// floor: this em at least, and this many blank pixel rows between its lines.
constexpr double floorScale = 2.0;
constexpr float floorEm = 12.0f;
constexpr int floorBlankRows = 2;
// Text ink ends this far above the buttons' row; widgets keep this far apart.
constexpr int buttonClearance = 3;
constexpr int widgetGap = 10;

// The design's em, in pixels, of a language's text at a toolkit height: the
// Latin languages' face (Arial) draws 11.64 px at 13, Russian's (Helvetica
// Neue) 11.16 px at 13, the Han, kana and Hangul faces one pixel of em per
// unit of height.
float designEm (unsigned int locale, float height)
{
    if (locale >= LOCALE_SIMPLIFIED_CHINESE)
        return height;
    return height / 13.0f * (locale == LOCALE_RUSSIAN ? 11.16f : 11.64f);
}

bool hasFloor (unsigned int locale, double scale)
{
    return locale >= LOCALE_SIMPLIFIED_CHINESE && scale < floorScale;
}

struct Screen
{
    const char* name;
    Status status;
    int errorNo;
    int deviceType;
    bool accessDenied = false; // the attached controller may not be opened
    bool holding = false; // after a run, while the update thread still ends
};

// One row per screen the program can show. A new screen is one more row.
std::vector<Screen> allScreens()
{
    std::vector<Screen> screens {
        { "select-language", MainComponent::STATUS_SELECT_LANGUAGE, 0, 1 },
        { "not-found", MainComponent::STATUS_NOT_FOUND, 0, 1 },
        { "ready", MainComponent::STATUS_READY, 0, 1 },
        { "updating", MainComponent::STATUS_UPDATING, 0, 1 },
        { "complete", MainComponent::STATUS_COMPLETE, 0, 1 },
        { "no-access", MainComponent::STATUS_NOT_FOUND, 0, 1, true },
        { "held-not-found", MainComponent::STATUS_NOT_FOUND, 0, 1, false, true },
        { "held-ready", MainComponent::STATUS_READY, 0, 1, false, true },
    };
    for (int errorNo = 1; errorNo <= 10; ++errorNo)
        screens.push_back ({ nullptr, MainComponent::STATUS_ERROR, errorNo, 1 });
    // A damaged package: the update-file error in every state after the
    // language choice, which itself reads the same.
    for (auto status : { MainComponent::STATUS_SELECT_LANGUAGE, MainComponent::STATUS_NOT_FOUND, MainComponent::STATUS_READY,
                         MainComponent::STATUS_UPDATING, MainComponent::STATUS_COMPLETE, MainComponent::STATUS_ERROR })
        screens.push_back ({ nullptr, status, status == MainComponent::STATUS_ERROR ? 4 : 0, 0 });
    return screens;
}

juce::String screenName (const Screen& s)
{
    static const char* names[] = { "select-language", "not-found", "ready", "updating", "complete", "error" };
    juce::String name = s.name != nullptr ? juce::String (s.name) : juce::String (names[s.status]);
    if (s.status == MainComponent::STATUS_ERROR && s.deviceType == 1)
        name << "-" << juce::String (s.errorNo).paddedLeft ('0', 2);
    if (s.deviceType == 0)
        name = "file-error-" + name;
    return name;
}

// The text laid out alone, as the screen laid it out.
juce::GlyphArrangement layOut (const MainComponent::ScreenText& t)
{
    juce::GlyphArrangement glyphs;
    qvl::text::addScreenText (glyphs, t.font, t.text, t.box, t.maxLines, t.minimumScale, t.leading);
    return glyphs;
}

juce::String visibleCharacters (const juce::String& text)
{
    juce::String out;
    for (auto c : text)
        if (! juce::CharacterFunctions::isWhitespace (c))
            out += juce::String::charToString (c);
    return out;
}

struct Fit
{
    float scale = 1.0f; // the narrowest line's width against its natural width
    juce::String drawn; // what the glyphs show, without whitespace
    juce::String layout; // each line with its scale, for messages
    juce::String strandedMarks; // marks that a break left at the start of a line
    juce::String emptyLines; // lines without ink between two with ink
    juce::String lonelyWords; // lines with a single word of a sentence of several
    juce::String brokenNames; // lines that end in part of the product's name
};

bool isSpaceless (juce::juce_wchar c)
{
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// A line holding one word of a text's sentence of more (the sentences split
// at the text's forced breaks); Han and kana lines have no words to count.
bool holdsALonelyWord (const juce::String& line, const juce::String& text)
{
    const auto trimmed = line.trim();
    if (trimmed.isEmpty() || trimmed.containsAnyOf (" \t"))
        return false;
    for (auto c : trimmed)
        if (isSpaceless (c))
            return false;
    juce::StringArray sentences;
    sentences.addLines (text);
    for (const auto& sentence : sentences)
        if (sentence.trim() == trimmed)
            return false;
    return true;
}

// Marks that close what stands before them: a line that starts with one has
// been broken between a word and its own punctuation.
bool closesTheWordBefore (juce::juce_wchar c)
{
    static const juce::String marks (juce::CharPointer_UTF32 (L".,:;!?)]}\u3002\u3001\uff0c\uff0e\uff1a\uff1b\uff01\uff1f\uff09\u300d\u300f\u3011"));
    return marks.containsChar (c);
}

// Lines are runs of glyphs on one baseline: [first, end) of each.
std::vector<std::pair<int, int>> linesOf (juce::GlyphArrangement& glyphs)
{
    std::vector<std::pair<int, int>> lines;
    const int n = glyphs.getNumGlyphs();
    for (int start = 0; start < n;)
    {
        int end = start + 1;
        while (end < n && glyphs.getGlyph (end).getBaselineY() == glyphs.getGlyph (start).getBaselineY())
            ++end;
        lines.push_back ({ start, end });
        start = end;
    }
    return lines;
}

// Each line is measured against the same characters set on one line at full
// width.
Fit measure (juce::GlyphArrangement& glyphs, const juce::Font& font, const juce::String& text)
{
    Fit fit;
    juce::String pendingEmpty;
    bool inked = false;
    for (const auto& [start, end] : linesOf (glyphs))
    {
        juce::String characters;
        for (int i = start; i < end; ++i)
            characters += juce::String::charToString (glyphs.getGlyph (i).getCharacter());
        if (characters.trim().isEmpty())
        {
            if (inked)
                pendingEmpty << "\n  (empty line)";
        }
        else
        {
            fit.emptyLines << pendingEmpty;
            pendingEmpty.clear();
            inked = true;
            if (holdsALonelyWord (characters, text))
                fit.lonelyWords << "\n  " << characters.trim();
            if (characters.trim().endsWith ("QVL-"))
                fit.brokenNames << "\n  " << characters.trim();
        }

        juce::String line;
        for (int i = start; i < end; ++i)
            line += juce::String::charToString (glyphs.getGlyph (i).getCharacter());
        // Whitespace at the ends takes no part in the squeeze.
        int first = start, last = end - 1;
        while (first < last && glyphs.getGlyph (first).isWhitespace())
            ++first;
        while (last > first && glyphs.getGlyph (last).isWhitespace())
            --last;
        if (! glyphs.getGlyph (first).isWhitespace())
        {
            juce::GlyphArrangement natural;
            natural.addLineOfText (font, line.substring (first - start, last - start + 1), 0, 0);
            const float naturalWidth = natural.getGlyph (natural.getNumGlyphs() - 1).getRight() - natural.getGlyph (0).getLeft();
            const float width = glyphs.getGlyph (last).getRight() - glyphs.getGlyph (first).getLeft();
            if (naturalWidth > 0)
            {
                fit.scale = std::min (fit.scale, width / naturalWidth);
                fit.layout << "\n  [" << juce::String (width / naturalWidth, 2) << "] " << line;
            }
        }
        fit.drawn += visibleCharacters (line);
        if (start > 0 && ! glyphs.getGlyph (first).isWhitespace() && closesTheWordBefore (glyphs.getGlyph (first).getCharacter()))
            fit.strandedMarks += line;
    }
    return fit;
}

// The em a text is drawn at, in pixels: over the glyphs that the font's own
// face draws, the median of each outline's height on the screen against the
// same glyph's height in the face's file. None when no glyph can be
// measured (or the face is drawn heavier, which makes its outlines taller).
std::optional<float> drawnEm (juce::GlyphArrangement& glyphs, const qvl::platform::ResolvedFace& face)
{
    if (! face.isValid() || face.emboldened)
        return std::nullopt;
    qvl::platform::FreeTypeLibrary freeType;
    FT_Face ft = nullptr;
    if (freeType.library == nullptr || FT_New_Face (freeType.library, face.file.toRawUTF8(), face.index, &ft) != 0)
        return std::nullopt;

    std::vector<float> ems;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    {
        const auto& glyph = glyphs.getGlyph (i);
        const auto c = glyph.getCharacter();
        if (glyph.isWhitespace() || ! face.coverage.contains (c)
            || FT_Load_Char (ft, (FT_ULong) c, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0
            || ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            continue;
        FT_BBox box {};
        FT_Outline_Get_CBox (&ft->glyph->outline, &box);
        const float unitsHigh = (float) (box.yMax - box.yMin) / (float) ft->units_per_EM;
        // Dots and dashes are too small to measure by.
        if (unitsHigh < 0.3f)
            continue;
        juce::Path path;
        glyph.createPath (path);
        if (! path.isEmpty())
            ems.push_back (path.getBounds().getHeight() / unitsHigh);
    }
    FT_Done_Face (ft);
    if (ems.empty())
        return std::nullopt;
    std::nth_element (ems.begin(), ems.begin() + (long) ems.size() / 2, ems.end());
    return ems[ems.size() / 2];
}

// Which pixels of the window (and of a margin around it) the glyphs ink.
class Ink
{
public:
    Ink (const juce::GlyphArrangement& glyphs, int width, int height, juce::uint8 threshold = inkAlpha)
        : m_width (width + 2 * margin), m_height (height + 2 * margin), m_inked ((size_t) (m_width * m_height))
    {
        juce::Image image (juce::Image::SingleChannel, m_width, m_height, true);
        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::translation ((float) margin, (float) margin));
            g.setColour (juce::Colours::black);
            glyphs.draw (g);
        }
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                m_inked[(size_t) (y * m_width + x)] = *pixels.getPixelPointer (x, y) >= threshold;
    }

    // The inked pixels inside the area, in window coordinates.
    int countIn (juce::Rectangle<int> area) const
    {
        area = area.translated (margin, margin).getIntersection ({ 0, 0, m_width, m_height });
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += m_inked[(size_t) (y * m_width + x)] ? 1 : 0;
        return count;
    }

    int countOutside (juce::Rectangle<int> window) const
    {
        return countIn ({ -margin, -margin, m_width, m_height }) - countIn (window);
    }

    // The inked pixels' bounds, in window coordinates; empty when none.
    juce::Rectangle<int> bounds() const
    {
        int left = m_width, right = -1, top = m_height, bottom = -1;
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                if (m_inked[(size_t) (y * m_width + x)])
                {
                    left = std::min (left, x);
                    right = std::max (right, x);
                    top = std::min (top, y);
                    bottom = std::max (bottom, y);
                }
        if (right < 0)
            return {};
        return juce::Rectangle<int>::leftTopRightBottom (left, top, right + 1, bottom + 1).translated (-margin, -margin);
    }

    int overlap (const Ink& other) const
    {
        int count = 0;
        for (size_t i = 0; i < m_inked.size(); ++i)
            count += (m_inked[i] && other.m_inked[i]) ? 1 : 0;
        return count;
    }

private:
    int m_width, m_height;
    std::vector<bool> m_inked;
};

juce::File artifactsFolder()
{
    auto folder = juce::SystemStats::getEnvironmentVariable ("QVL_ARTIFACTS_DIR", {});
    if (folder.isEmpty())
        folder = juce::String (QVL_BIN_DIR) + "/../test-artifacts";
    const auto set = juce::SystemStats::getEnvironmentVariable ("QVL_FONT_SET", "installed");
    return juce::File (folder).getChildFile ("screens").getChildFile (set);
}

bool savePng (const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}

// The screens of one language side by side, each named under it.
juce::Image contactSheet (const std::vector<std::pair<juce::String, juce::Image>>& shots, const juce::String& title)
{
    constexpr int columns = 3, gap = 12, label = 16, heading = 24;
    const int w = shots.front().second.getWidth(), h = shots.front().second.getHeight();
    const int rows = ((int) shots.size() + columns - 1) / columns;
    juce::Image sheet (juce::Image::RGB, gap + columns * (w + gap), heading + rows * (h + label + gap) + gap, true);
    juce::Graphics g (sheet);
    g.fillAll (juce::Colours::white);
    g.setColour (juce::Colours::black);
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText (title, gap, 4, sheet.getWidth() - 2 * gap, heading - 4, juce::Justification::centredLeft);
    g.setFont (juce::Font (12.0f));
    for (size_t i = 0; i < shots.size(); ++i)
    {
        const int x = gap + (int) (i % columns) * (w + gap);
        const int y = heading + (int) (i / columns) * (h + label + gap);
        g.drawImageAt (shots[i].second, x, y);
        g.setColour (juce::Colours::grey);
        g.drawRect (x - 1, y - 1, w + 2, h + 2);
        g.setColour (juce::Colours::black);
        g.drawText (shots[i].first, x, y + h + 1, w, label, juce::Justification::centredLeft);
    }
    return sheet;
}

class ScreenFit : public CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (IsSkipped())
            return;
        qvl::platform::installFonts (getAccessTexts);
    }

    void TearDown() override
    {
        CoreTest::TearDown();
        qvl::platform::uninstallFonts();
    }

    void makeUpdater (int deviceType, bool accessDenied)
    {
        destroyUpdater();
        if (m_sim.running())
            m_sim.stop();
        writePackages (smallLayout());
        if (deviceType == 0)
        {
            ASSERT_TRUE (writeFile (controllerPackagePath(), { 1, 2, 3 })); // damaged
        }
        ASSERT_TRUE (startSimulator ({ accessDenied ? "--access-denied" : "--no-controller" }));
        createUpdater();
        ASSERT_EQ (m_updater->getDeviceType(), deviceType);
        ASSERT_TRUE (waitFor ([&] { return m_updater->isAccessDenied() == accessDenied; }));
        // The widest version numbers the screen shows.
        MainComponentTestAccess::setVersions (*m_updater, 9999, 9999);
    }

    juce::Image paint (double scale)
    {
        juce::Image image (juce::Image::RGB, juce::roundToInt (m_updater->getWidth() * scale),
                           juce::roundToInt (m_updater->getHeight() * scale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) scale));
        m_updater->paintEntireComponent (g, true);
        return image;
    }

    // What a text's ink must keep off: the visible widgets and the picture.
    std::vector<std::pair<juce::String, juce::Rectangle<int>>> obstacles()
    {
        std::vector<std::pair<juce::String, juce::Rectangle<int>>> out;
        for (auto* c : m_updater->getChildren())
            if (c->isVisible())
                out.push_back ({ c->getName().isNotEmpty() ? c->getName() : juce::String (typeid (*c).name()), c->getBounds() });
        if (m_updater->isDrawingWarningImage())
            out.push_back ({ "warning image", { 20, 15, 64, 64 } });
        return out;
    }

    // The em of a text against the design's for its language and height,
    // and the floor; the measure is kept for the summary.
    void checkEm (juce::GlyphArrangement& glyphs, const juce::Font& font, unsigned int locale)
    {
        const auto face = qvl::platform::installedFontFaces()->resolve (font.getTypefaceName(), font.isBold(), font.isItalic());
        const auto em = drawnEm (glyphs, face);
        if (! em.has_value())
            return;
        const float wanted = designEm (locale, font.getHeight());
        EXPECT_NEAR (*em / wanted, 1.0f, emTolerance)
            << "em " << *em << " px at height " << font.getHeight() << " (" << face.family << "), " << wanted << " wanted";
        if (hasFloor (locale, m_scale))
        {
            EXPECT_GE (*em, floorEm * (1.0f - emTolerance)) << "below the legibility floor at height " << font.getHeight();
        }
        auto& range = summary (locale, font.getHeight()).em;
        range.first = std::min (range.first, *em);
        range.second = std::max (range.second, *em);
    }

    struct Measured
    {
        std::pair<float, float> em { 1e9f, 0.0f };
        int blankRows = 1 << 20; // the fewest between two lines of one text
    };

    Measured& summary (unsigned int locale, float height) { return m_measured[{ m_scale, locale, height }]; }

    void checkScreen (const juce::String& where, unsigned int locale)
    {
        SCOPED_TRACE (where.toStdString());
        const int W = m_updater->getWidth(), H = m_updater->getHeight();
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_FALSE (texts.empty());

        struct LineInk
        {
            size_t text;
            float height; // the font's
            bool solid; // set solid: its face's line height is one em
            std::shared_ptr<Ink> strokes; // its well covered pixels
            juce::Rectangle<int> bounds;
        };
        std::vector<LineInk> lines;
        std::vector<Ink> inks;
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const auto& t = texts[i];
            SCOPED_TRACE ("text " + std::to_string (i) + ": " + t.text.toStdString());
            auto glyphs = layOut (t);
            const auto fit = measure (glyphs, t.font, t.text);
            EXPECT_GE (fit.scale, minimumScale) << fit.layout;
            EXPECT_EQ (fit.drawn, visibleCharacters (t.text)) << "a line was dropped or shortened" << fit.layout;
            EXPECT_EQ (fit.strandedMarks, juce::String()) << "a line starts with the punctuation of the one before" << fit.layout;
            EXPECT_EQ (fit.emptyLines, juce::String()) << "an empty line inside the text" << fit.layout;
            EXPECT_EQ (fit.lonelyWords, juce::String()) << "a line with a single word of a sentence" << fit.layout;
            EXPECT_EQ (fit.brokenNames, juce::String()) << "the product's name broken at its hyphen" << fit.layout;
            checkEm (glyphs, t.font, locale);

            inks.emplace_back (glyphs, W, H);
            EXPECT_EQ (inks.back().countOutside ({ 0, 0, W, H }), 0) << "ink outside the window";
            if (const int top = buttonRowTop(); top < H)
            {
                EXPECT_EQ (inks.back().countIn ({ 0, top - buttonClearance, W, H }), 0)
                    << "ink less than " << buttonClearance << " px above the buttons' row (" << top << ")";
            }
            // A pixel clear all round.
            for (const auto& [name, area] : obstacles())
                EXPECT_EQ (inks.back().countIn (area.expanded (1)), 0) << "ink on or next to " << name << " " << area.toString();

            for (const auto& [first, end] : linesOf (glyphs))
            {
                juce::GlyphArrangement line;
                for (int g = first; g < end; ++g)
                    line.addGlyph (glyphs.getGlyph (g));
                if (const auto bounds = Ink (line, W, H).bounds(); ! bounds.isEmpty())
                    lines.push_back ({ i, t.font.getHeight(), locale >= LOCALE_SIMPLIFIED_CHINESE,
                                       std::make_shared<Ink> (line, W, H, strokeAlpha), bounds });
            }
        }
        for (size_t i = 0; i < inks.size(); ++i)
            for (size_t j = i + 1; j < inks.size(); ++j)
                EXPECT_EQ (inks[i].overlap (inks[j]), 0) << "texts " << i << " and " << j << " overlap";

        // Lines one above the other, of one text or two, with a blank pixel
        // row between their ink. The Han, kana and Hangul faces of the table
        // are set solid, one em from line to line, which their stand-ins'
        // ink nearly fills: two lines of one text there may touch at the
        // edge of the antialiasing, but their strokes must not meet.
        for (size_t a = 0; a < lines.size(); ++a)
            for (size_t b = a + 1; b < lines.size(); ++b)
            {
                const auto& upper = lines[a].bounds.getY() <= lines[b].bounds.getY() ? lines[a] : lines[b];
                const auto& lower = &upper == &lines[a] ? lines[b] : lines[a];
                if (upper.bounds.getRight() <= lower.bounds.getX() || lower.bounds.getRight() <= upper.bounds.getX())
                    continue;
                if (upper.text == lower.text)
                {
                    auto& fewest = summary (locale, upper.height).blankRows;
                    fewest = std::min (fewest, lower.bounds.getY() - upper.bounds.getBottom());
                    if (hasFloor (locale, m_scale))
                    {
                        EXPECT_GE (lower.bounds.getY() - upper.bounds.getBottom(), floorBlankRows)
                            << "fewer than " << floorBlankRows << " blank rows between two lines of text " << upper.text
                            << " (ink " << upper.bounds.toString() << " and " << lower.bounds.toString() << ")";
                    }
                }
                if (upper.text == lower.text && upper.solid)
                {
                    EXPECT_EQ (upper.strokes->overlap (*lower.strokes), 0)
                        << "the strokes of two lines of text " << upper.text << " meet (ink " << upper.bounds.toString() << " and "
                        << lower.bounds.toString() << ")";
                    continue;
                }
                EXPECT_GE (lower.bounds.getY() - upper.bounds.getBottom(), 1)
                    << "no blank row between a line of text " << upper.text << " (ink " << upper.bounds.toString()
                    << ") and one of text " << lower.text << " (ink " << lower.bounds.toString() << ")";
            }

        // The widgets and the image, clear of each other.
        const auto others = obstacles();
        for (size_t a = 0; a < others.size(); ++a)
            for (size_t b = a + 1; b < others.size(); ++b)
                EXPECT_FALSE (others[a].second.expanded (widgetGap - 1).intersects (others[b].second))
                    << others[a].first << " " << others[a].second.toString() << " less than " << widgetGap << " px from "
                    << others[b].first << " " << others[b].second.toString();

        // The captions, as the buttons draw them.
        for (auto* child : m_updater->getChildren())
            if (auto* button = dynamic_cast<AlineButton*> (child); button != nullptr && button->isVisible())
            {
                SCOPED_TRACE ("caption " + button->getButtonText().toStdString());
                const auto font = qvl::platform::makeFont (TxtLoader::getInstance()->getFont(),
                                                           juce::jmin (13.0f, 0.8f * (float) button->getHeight()),
                                                           juce::Font::bold);
                juce::GlyphArrangement glyphs;
                glyphs.addFittedText (font, button->getButtonText(), 4, 4, (float) button->getWidth() - 8,
                                      (float) button->getHeight() - 8, juce::Justification::centred, 1, 0.7f);
                const auto fit = measure (glyphs, font, button->getButtonText());
                EXPECT_GE (fit.scale, minimumScale) << fit.layout;
                EXPECT_EQ (fit.drawn, visibleCharacters (button->getButtonText())) << fit.layout;
                checkEm (glyphs, font, locale);
            }
    }

    // The top of the visible buttons' row; the window's height when none shows.
    int buttonRowTop()
    {
        int top = m_updater->getHeight();
        for (auto* child : m_updater->getChildren())
            if (dynamic_cast<AlineButton*> (child) != nullptr && child->isVisible())
                top = std::min (top, child->getY());
        return top;
    }

    // The screen scale laid out for.
    double m_scale = 1.0;
    // The ems (smallest and largest) and the blank rows measured, by scale,
    // locale and font height.
    std::map<std::tuple<double, unsigned int, float>, Measured> m_measured;
};
} // namespace

TEST_F (ScreenFit, EveryScreenOfEveryLanguageFits)
{
    const auto screens = allScreens();

    for (const double scale : { 1.0, 2.0 })
    {
        m_scale = scale;
        // The design's pictures at scale 1 where they always were; those of
        // a screen of twice the density, drawn at its size, beside them.
        const auto folder = scale == 1.0 ? artifactsFolder() : artifactsFolder().getChildFile ("scale-2");
        std::map<unsigned int, std::vector<std::pair<juce::String, juce::Image>>> shots;

        // One updater per kind of start: sound or damaged package, a
        // controller this user may open or not; the held screens last, so
        // that the pictures of the others keep their numbers.
        const struct
        {
            int deviceType;
            bool accessDenied, holding;
        } starts[] = { { 1, false, false }, { 1, true, false }, { 0, false, false }, { 1, false, true } };
        for (const auto& [deviceType, accessDenied, holding] : starts)
        {
            makeUpdater (deviceType, accessDenied);
            if (HasFatalFailure())
                return;
            MainComponentTestAccess::setScreenScale (*m_updater, scale);
            for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
                for (const auto& screen : screens)
                {
                    if (screen.deviceType != deviceType || screen.accessDenied != accessDenied || screen.holding != holding)
                        continue;
                    TxtLoader::getInstance()->setLocale (locale);
                    MainComponentTestAccess::holdScreen (*m_updater, screen.holding);
                    MainComponentTestAccess::showState (*m_updater, screen.status, screen.errorNo);
                    ASSERT_EQ (m_updater->isHoldingForUpdate(), screen.holding);
                    const auto name = screenName (screen);
                    checkScreen ("scale " + juce::String (scale) + ", locale " + juce::String (locale) + " ("
                                     + TxtLoader::getInstance()->getLang (locale) + "), screen " + name,
                                 locale);

                    const auto image = paint (scale);
                    MainComponentTestAccess::holdScreen (*m_updater, false);
                    auto& list = shots[locale];
                    const auto file = folder.getChildFile (juce::String (locale).paddedLeft ('0', 2))
                                          .getChildFile (juce::String ((int) list.size() + 1).paddedLeft ('0', 2) + "-" + name + ".png");
                    EXPECT_TRUE (savePng (image, file)) << file.getFullPathName();
                    list.push_back ({ name, image });
                }
        }

        for (const auto& [locale, list] : shots)
        {
            const auto title = juce::String (locale) + " " + TxtLoader::getInstance()->getLang (locale) + ", scale " + juce::String (scale);
            EXPECT_TRUE (savePng (contactSheet (list, title),
                                  folder.getChildFile ("contact-" + juce::String (locale).paddedLeft ('0', 2) + ".png")));
        }
    }

    // The sizes drawn, for the record: "scale 1 locale 8 (...) height 12: em
    // 12.00-12.00 px, 3 blank rows between lines".
    for (const auto& [key, measured] : m_measured)
    {
        const auto& [scale, locale, height] = key;
        std::cout << "scale " << scale << " locale " << locale << " (" << TxtLoader::getInstance()->getLang (locale) << ") height "
                  << height << ": em ";
        if (measured.em.second > 0.0f)
            std::cout << juce::String (measured.em.first, 2) << "-" << juce::String (measured.em.second, 2) << " px";
        else
            std::cout << "not measured (bold)";
        if (measured.blankRows < (1 << 20))
            std::cout << ", " << measured.blankRows << " blank rows between lines";
        std::cout << "\n";
    }
}
