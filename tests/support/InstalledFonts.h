#pragma once
// The text loader and the program's font layer installed as the default
// look-and-feel, as the program runs; each test gets the fallback font
// name and the locale back as they were.

#include "Linux/Fonts/FontLookAndFeel.h"
#include "Linux/Loader/Loader.h"

#include <gtest/gtest.h>

namespace qvl::test
{
class InstalledFonts : public testing::Test
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    static TxtLoader& loader() { return *TxtLoader::getInstance(); }

private:
    juce::String m_savedFallback;
    unsigned int m_savedLocale = 0;
};
} // namespace qvl::test
