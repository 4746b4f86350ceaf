#pragma once
// Shared pieces of the font tests.

#include "../support/InstalledFonts.h"

#include <string>

namespace qvl::test
{
// "U+65E5 U+672C" for messages.
std::string codePoints (const juce::String& text);
} // namespace qvl::test
