// Every screen of every language, laid out as the program lays it out, with
// the font layer installed: each text keeps at least 0.9 of its width, loses
// no line, and its ink stays inside the window and off the widgets, the
// warning image and the other texts. The button captions keep their width
// too. Each screen is saved as a picture, with one contact sheet per language.

#include "core/CoreTestSupport.h"

#include "Common/AlineButton.h"
#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Loader/Loader.h"

#include <cstdlib>
#include <map>

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
constexpr float minimumScale = 0.9f;
// A pixel counts as ink from this coverage on: the faint edge of
// antialiasing may touch a neighbour.
constexpr juce::uint8 inkAlpha = 0x40;
// Ink is looked for this far outside the window too.
constexpr int margin = 24;

struct Screen
{
    const char* name;
    Status status;
    int errorNo;
    int deviceType;
    bool accessDenied = false; // the attached controller may not be opened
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
    glyphs.addFittedText (t.font, t.text, t.box.getX(), t.box.getY(), t.box.getWidth(), t.box.getHeight(),
                          juce::Justification::topLeft, t.maxLines, t.minimumScale);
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
};

// Lines are runs of glyphs on one baseline; each is measured against the
// same characters set on one line at full width.
Fit measure (juce::GlyphArrangement& glyphs, const juce::Font& font)
{
    Fit fit;
    const int n = glyphs.getNumGlyphs();
    for (int start = 0; start < n;)
    {
        int end = start + 1;
        while (end < n && glyphs.getGlyph (end).getBaselineY() == glyphs.getGlyph (start).getBaselineY())
            ++end;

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
        start = end;
    }
    return fit;
}

// Which pixels of the window (and of a margin around it) the glyphs ink.
class Ink
{
public:
    Ink (const juce::GlyphArrangement& glyphs, int width, int height)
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
                m_inked[(size_t) (y * m_width + x)] = *pixels.getPixelPointer (x, y) >= inkAlpha;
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
        qvl::platform::installFonts();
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

    juce::Image paint()
    {
        juce::Image image (juce::Image::RGB, m_updater->getWidth(), m_updater->getHeight(), true);
        juce::Graphics g (image);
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

    void checkScreen (const juce::String& where)
    {
        SCOPED_TRACE (where.toStdString());
        const int W = m_updater->getWidth(), H = m_updater->getHeight();
        const auto& texts = m_updater->getScreenTexts();
        ASSERT_FALSE (texts.empty());

        std::vector<Ink> inks;
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const auto& t = texts[i];
            SCOPED_TRACE ("text " + std::to_string (i) + ": " + t.text.toStdString());
            auto glyphs = layOut (t);
            const auto fit = measure (glyphs, t.font);
            EXPECT_GE (fit.scale, minimumScale) << fit.layout;
            EXPECT_EQ (fit.drawn, visibleCharacters (t.text)) << "a line was dropped or shortened" << fit.layout;

            inks.emplace_back (glyphs, W, H);
            EXPECT_EQ (inks.back().countOutside ({ 0, 0, W, H }), 0) << "ink outside the window";
            for (const auto& [name, area] : obstacles())
                EXPECT_EQ (inks.back().countIn (area), 0) << "ink on " << name << " " << area.toString();
        }
        for (size_t i = 0; i < inks.size(); ++i)
            for (size_t j = i + 1; j < inks.size(); ++j)
                EXPECT_EQ (inks[i].overlap (inks[j]), 0) << "texts " << i << " and " << j << " overlap";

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
                const auto fit = measure (glyphs, font);
                EXPECT_GE (fit.scale, minimumScale) << fit.layout;
                EXPECT_EQ (fit.drawn, visibleCharacters (button->getButtonText())) << fit.layout;
            }
    }
};
} // namespace

TEST_F (ScreenFit, EveryScreenOfEveryLanguageFits)
{
    const auto screens = allScreens();
    std::map<unsigned int, std::vector<std::pair<juce::String, juce::Image>>> shots;
    const auto folder = artifactsFolder();

    // One updater per kind of start: sound or damaged package, a controller
    // this user may open or not.
    for (const auto& [deviceType, accessDenied] : { std::pair (1, false), std::pair (1, true), std::pair (0, false) })
    {
        makeUpdater (deviceType, accessDenied);
        if (HasFatalFailure())
            return;
        for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
            for (const auto& screen : screens)
            {
                if (screen.deviceType != deviceType || screen.accessDenied != accessDenied)
                    continue;
                TxtLoader::getInstance()->setLocale (locale);
                MainComponentTestAccess::showState (*m_updater, screen.status, screen.errorNo);
                const auto name = screenName (screen);
                checkScreen ("locale " + juce::String (locale) + " (" + TxtLoader::getInstance()->getLang (locale)
                             + "), screen " + name);

                const auto image = paint();
                auto& list = shots[locale];
                const auto file = folder.getChildFile (juce::String (locale).paddedLeft ('0', 2))
                                      .getChildFile (juce::String ((int) list.size() + 1).paddedLeft ('0', 2) + "-" + name + ".png");
                EXPECT_TRUE (savePng (image, file)) << file.getFullPathName();
                list.push_back ({ name, image });
            }
    }

    for (const auto& [locale, list] : shots)
    {
        const auto title = juce::String (locale) + " " + TxtLoader::getInstance()->getLang (locale);
        EXPECT_TRUE (savePng (contactSheet (list, title),
                              folder.getChildFile ("contact-" + juce::String (locale).paddedLeft ('0', 2) + ".png")));
    }
}
