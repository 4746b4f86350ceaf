#pragma once
// Shared set-up of the font tests: the text loader and the program's font
// layer installed as the default look-and-feel, as the program runs.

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

// "U+65E5 U+672C" for messages.
std::string codePoints (const juce::String& text);
} // namespace qvl::test
