#include "FontTestSupport.h"

namespace qvl::test
{
void InstalledFonts::SetUpTestSuite()
{
    TxtLoader::createInstance();
    platform::installFonts();
}

void InstalledFonts::TearDownTestSuite()
{
    platform::uninstallFonts();
    TxtLoader::releaseInstance();
}

void InstalledFonts::SetUp()
{
    m_savedFallback = juce::Font::getFallbackFontName();
    m_savedLocale = loader().getLocale();
}

void InstalledFonts::TearDown()
{
    juce::Font::setFallbackFontName (m_savedFallback);
    loader().setLocale (m_savedLocale);
}

std::string codePoints (const juce::String& text)
{
    juce::String out;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        out << "U+" << juce::String::toHexString ((int) p.getAndAdvance()).toUpperCase().paddedLeft ('0', 4) << " ";
    return out.trimEnd().toStdString();
}
} // namespace qvl::test
