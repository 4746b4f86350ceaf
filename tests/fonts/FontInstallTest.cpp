// Installing the font layer as the toolkit's default look-and-feel, and taking
// it away again.

#include "FontTestSupport.h"

#include "Common/AccessTexts.h"

namespace qvl::test
{
TEST (FontInstall, InstallsOnceAndUninstallGivesTheToolkitItsFontsBack)
{
    TxtLoader::createInstance();
    const auto before = platform::makeFont ("Arial", 13.0f, juce::Font::plain).getTypefacePtr();

    platform::installFonts (getAccessTexts);
    auto* installed = &juce::LookAndFeel::getDefaultLookAndFeel();
    EXPECT_NE (dynamic_cast<platform::FontLookAndFeel*> (installed), nullptr);
    // The toolkit's typefaces cached by name are dropped: a new font of a name
    // looked up before gets the layer's typeface.
    const auto arial = platform::makeFont ("Arial", 13.0f, juce::Font::plain);
    const auto layers = platform::installedFontFaces()->typefaceFor (arial);
    ASSERT_NE (layers, nullptr);
    EXPECT_EQ (arial.getTypefacePtr(), layers);
    EXPECT_NE (before, layers);

    platform::installFonts (getAccessTexts);
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), installed);

    platform::uninstallFonts();
    EXPECT_EQ (platform::installedFontFaces(), nullptr);
    EXPECT_EQ (dynamic_cast<platform::FontLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    EXPECT_NE (platform::makeFont ("Arial", 13.0f, juce::Font::plain).getTypefacePtr(), layers);
    TxtLoader::releaseInstance();
}

using FontLookAndFeelBase = InstalledFonts;

// The program's own looks derive from FontLookAndFeel: they share the faces of
// the installed one instead of resolving again.
TEST_F (FontLookAndFeelBase, ALookMadeLaterSharesTheInstalledFaces)
{
    platform::FontLookAndFeel look;
    EXPECT_EQ (&look.getFontFaces(), platform::installedFontFaces().get());

    const auto heiti = platform::makeFont ("Heiti SC", 13.0f, juce::Font::bold);
    EXPECT_EQ (look.getTypefaceForFont (heiti), heiti.getTypefacePtr());
}
} // namespace qvl::test
