#pragma once
// Shared pieces of the font tests.

#include "support/InstalledFonts.h"

#include <string>

namespace qvl::test
{
// "U+65E5 U+672C" for messages.
std::string codePoints (const juce::String& text);

// Liberation Sans Regular: in liberation2/ on Debian 12, in liberation/ on
// Debian 13 (where fonts-liberation2 only pulls in fonts-liberation).
juce::File liberationSansRegular();
} // namespace qvl::test
