#include "Linux/Fonts/FontLookAndFeel.h"

#include "Common/TypeScale.h"

#include <system_error>
#include <thread>

namespace qvl::platform
{
namespace
{
juce::String printableAscii()
{
    juce::String text;
    for (juce::juce_wchar c = 0x20; c < 0x7f; ++c)
        text += juce::String::charToString (c);
    return text;
}

struct Installed
{
    // A program can end without its shutdown: the X library calls exit()
    // when the server goes away. The warm-up must then be joined here, or
    // its thread object ends the program with an abort.
    ~Installed()
    {
        if (warmUp.joinable())
            warmUp.join();
    }

    std::shared_ptr<FontFaces> faces;
    std::unique_ptr<FontLookAndFeel> look;
    std::thread warmUp;
};

Installed& installed()
{
    static Installed state;
    return state;
}
} // namespace

//==============================================================================
FontFaces::FontFaces (std::vector<FontRequest> needs, FcConfig* config)
    : m_needs (std::move (needs)), m_resolver (config)
{
}

FontRequest FontFaces::requestFor (const juce::String& name, bool bold, bool italic) const
{
    FontRequest request;
    // The placeholders stand for the generic families, with Latin metrics.
    if (name.isEmpty() || name == juce::Font::getDefaultSansSerifFontName())
        request = { "sans-serif", { "en" }, printableAscii() };
    else if (name == juce::Font::getDefaultSerifFontName())
        request = { "serif", { "en" }, printableAscii() };
    else if (name == juce::Font::getDefaultMonospacedFontName())
        request = { "monospace", { "en" }, printableAscii() };
    else
    {
        request = { name, {}, {} };
        for (const auto& need : m_needs)
            if (need.family.equalsIgnoreCase (name))
                request = need;
    }
    request.bold = bold;
    request.italic = italic;
    return request;
}

ResolvedFace FontFaces::resolve (const juce::String& name, bool bold, bool italic)
{
    return m_resolver.resolve (requestFor (name, bold, italic));
}

juce::Typeface::Ptr FontFaces::memberFace (const ResolvedFace& face)
{
    const auto key = face.file + "\x1f" + juce::String (face.index) + (face.emboldened ? "\x1f" "b" : "") + "\x1f"
                     + juce::String (face.lineHeight);
    auto& typeface = m_memberFaces[key];
    if (typeface == nullptr)
        typeface = openFace (face.file, face.index, face.emboldened, face.lineHeight);
    return typeface;
}

void FontFaces::warmUp (const juce::String& family)
{
    if (detail::typefacesOnAnyThread())
    {
        // Fonts made from a name and a style: they leave the toolkit's
        // typeface cache, which belongs to the message thread, alone.
        for (const char* style : { "Bold", "Regular" })
            typefaceFor (juce::Font (family, style, 13.0f));
        typefaceFor (juce::Font (juce::Font::getDefaultSansSerifFontName(), "Regular", 13.0f));
        return;
    }
    // Only the search: the faces are opened on the message thread when drawn.
    for (bool bold : { true, false })
    {
        resolve (family, bold, false);
        for (const auto& need : m_needs)
        {
            auto request = need;
            request.bold = bold;
            m_resolver.resolve (request);
        }
    }
    resolve (juce::Font::getDefaultSansSerifFontName(), false, false);
}

juce::Typeface::Ptr FontFaces::typefaceFor (const juce::Font& font)
{
    const auto name = font.getTypefaceName();
    const auto style = font.getTypefaceStyle();
    const bool bold = font.isBold();
    const bool italic = font.isItalic();

    const std::lock_guard<std::mutex> guard (m_lock);

    const auto key = name + "\x1f" + style;
    if (auto found = m_typefaces.find (key); found != m_typefaces.end())
        return found->second;

    const auto primary = resolve (name, bold, italic);
    if (! primary.isValid())
        return nullptr;

    auto typeface = detail::assembleTypeface (*this, primary, bold, italic);
    if (typeface == nullptr)
        return nullptr;
    m_typefaces[key] = typeface;
    return typeface;
}

//==============================================================================
// The toolkit's light scheme: the window is light grey, and the language
// list draws black names on a light pop-up with a dark highlight.
FontLookAndFeel::FontLookAndFeel() : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getLightColourScheme()) {}

FontLookAndFeel::FontLookAndFeel (std::shared_ptr<FontFaces> faces)
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getLightColourScheme()), m_faces (std::move (faces))
{
}

FontLookAndFeel::~FontLookAndFeel() = default;

FontFaces& FontLookAndFeel::getFontFaces()
{
    const std::lock_guard<std::mutex> guard (m_lock);
    if (m_faces == nullptr)
        m_faces = installedFontFaces();
    if (m_faces == nullptr)
        m_faces = std::make_shared<FontFaces> (std::vector<FontRequest>());
    return *m_faces;
}

juce::Typeface::Ptr FontLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    if (auto typeface = getFontFaces().typefaceFor (font))
        return typeface;
    // No usable face installed at all: what the toolkit would do.
    return juce::LookAndFeel_V4::getTypefaceForFont (font);
}

juce::Font FontLookAndFeel::getPopupMenuFont()
{
    return makeFont (juce::Font::getDefaultSansSerifFontName(), qvl::type::popupMenuHeight, juce::Font::plain);
}

juce::Font FontLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return makeFont (juce::Font::getDefaultSansSerifFontName(), juce::jmin (qvl::type::comboBoxHeight, (float) box.getHeight() * 0.85f),
                     juce::Font::plain);
}

//==============================================================================
void installFonts (const MoreTexts& moreTexts)
{
    auto& state = installed();
    if (state.look != nullptr)
        return;

    detail::prepareToolkit();
    state.faces = std::make_shared<FontFaces> (collectFontNeeds (*TxtLoader::getInstance(), moreTexts));
    state.look = std::make_unique<FontLookAndFeel> (state.faces);
    juce::LookAndFeel::setDefaultLookAndFeel (state.look.get());
    // Typefaces made before are cached under their names: drop them.
    juce::Typeface::clearTypefaceCache();

    // Finding and opening the first screen's faces takes as long as the
    // package checks that the message thread does meanwhile; done aside, the
    // first screen waits for the longer of the two, not for both. A font
    // asked for while it runs waits on the faces' lock.
    const auto family = TxtLoader::getInstance()->getFont();
    try
    {
        state.warmUp = std::thread ([faces = state.faces, family] { faces->warmUp (family); });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the faces are found when first drawn.
    }
}

void uninstallFonts()
{
    auto& state = installed();
    if (state.warmUp.joinable())
        state.warmUp.join();
    if (state.look == nullptr)
        return;

    if (&juce::LookAndFeel::getDefaultLookAndFeel() == state.look.get())
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    juce::Typeface::clearTypefaceCache();
    state.look.reset();
    state.faces.reset();
}

std::shared_ptr<FontFaces> installedFontFaces()
{
    return installed().faces;
}
} // namespace qvl::platform
