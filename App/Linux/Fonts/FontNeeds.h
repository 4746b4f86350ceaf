#pragma once
// What the program needs of each font family of the language table: the
// languages that use it and every character those languages show.

#include "Linux/Fonts/FontResolver.h"
#include "Linux/Loader/Loader.h"

#include <functional>
#include <vector>

namespace qvl::platform
{
// The fontconfig language tag of a locale number ("zh-cn" for Simplified
// Chinese, ...); empty for numbers outside the table.
juce::String fontconfigLanguage (unsigned int locale);

// What a language shows beyond its main table (the texts of the screens with
// tables of their own), which its family must cover too. The updater knows
// those tables; this layer is handed them.
using MoreTexts = std::function<juce::String (TxtLoader& loader, unsigned int locale)>;

// One request per distinct font name of the table, in locale order. Its
// characters are all texts of the languages that use the family (the main
// table's and the more texts), their language names (the language list
// shows each in its own script) and the printable ASCII range, which covers
// what the screen inserts into the texts (product and button names, version
// and error numbers).
// Reads the tables through the loader without changing its current locale.
std::vector<FontRequest> collectFontNeeds (TxtLoader& loader, const MoreTexts& moreTexts);
} // namespace qvl::platform
