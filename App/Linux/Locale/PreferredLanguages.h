#pragma once
// The user's preferred languages on Linux, most preferred first, in the
// canonical identifier form the locale choice matches against: language code
// first, then script, then region ("fr_CA", "zh-Hans_CN", "ja").

#include <string>
#include <vector>

namespace qvl::platform
{
// Values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order; null when
// the variable is unset.
struct LocaleEnvironment
{
    const char* language = nullptr;
    const char* lcAll = nullptr;
    const char* lcMessages = nullptr;
    const char* lang = nullptr;
};

LocaleEnvironment readLocaleEnvironment();

// One POSIX locale name ("zh_TW.UTF-8@euro") in canonical form ("zh-Hant_TW");
// empty for "", "C", "POSIX" and names that are not locale names.
std::string canonicalLocaleIdentifier (const std::string& posixName);

// Every usable entry of the environment, canonical, in order of preference.
std::vector<std::string> preferredLanguages (const LocaleEnvironment& env);
} // namespace qvl::platform
