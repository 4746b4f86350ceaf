#include "InstalledFonts.h"

#include "Common/AccessTexts.h"

namespace qvl::test
{
void InstalledFonts::SetUpTestSuite()
{
    TxtLoader::createInstance();
    platform::installFonts (getAccessTexts);
}

void InstalledFonts::TearDownTestSuite()
{
    platform::uninstallFonts();
    TxtLoader::releaseInstance();
}

void InstalledFonts::SetUp()
{
    m_savedFallback = qvl::platform::getFallbackFontName();
    m_savedLocale = loader().getLocale();
}

void InstalledFonts::TearDown()
{
    qvl::platform::setFallbackFontName (m_savedFallback);
    loader().setLocale (m_savedLocale);
}
} // namespace qvl::test
