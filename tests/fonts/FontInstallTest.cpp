// Installing the font layer as the toolkit's default look-and-feel, and taking
// it away again.

#include "FontTestSupport.h"

namespace qvl::test
{
namespace
{
bool drawnByTheLayer (const juce::Font& font)
{
    return dynamic_cast<platform::CompositeTypeface*> (font.getTypefacePtr().get()) != nullptr;
}
} // namespace

TEST (FontInstall, InstallsOnceAndUninstallGivesTheToolkitItsFontsBack)
{
    TxtLoader::createInstance();
    const juce::Font arial ("Arial", 13.0f, juce::Font::plain);
    EXPECT_FALSE (drawnByTheLayer (arial));

    platform::installFonts();
    auto* installed = &juce::LookAndFeel::getDefaultLookAndFeel();
    EXPECT_NE (dynamic_cast<platform::FontLookAndFeel*> (installed), nullptr);
    // The toolkit's typefaces cached by name are dropped: a new font of a name
    // looked up before gets the layer's typeface.
    EXPECT_TRUE (drawnByTheLayer (juce::Font ("Arial", 13.0f, juce::Font::plain)));

    platform::installFonts();
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), installed);

    platform::uninstallFonts();
    EXPECT_EQ (platform::installedFontFaces(), nullptr);
    EXPECT_EQ (dynamic_cast<platform::FontLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    EXPECT_FALSE (drawnByTheLayer (juce::Font ("Arial", 13.0f, juce::Font::plain)));
    TxtLoader::releaseInstance();
}

using FontLookAndFeelBase = InstalledFonts;

// The program's own looks derive from FontLookAndFeel: they share the faces of
// the installed one instead of resolving again.
TEST_F (FontLookAndFeelBase, ALookMadeLaterSharesTheInstalledFaces)
{
    platform::FontLookAndFeel look;
    EXPECT_EQ (&look.getFontFaces(), platform::installedFontFaces().get());

    const juce::Font heiti ("Heiti SC", 13.0f, juce::Font::bold);
    EXPECT_EQ (look.getTypefaceForFont (heiti), heiti.getTypefacePtr());
}
} // namespace qvl::test
