/*
 * Turns the locale variables of the environment into an ordered list of canonical identifiers. The
 * values are gathered as raw names, LANGUAGE split at its colons and put first, and each name is
 * then parsed into language, script and region. Names that do not parse are dropped, so the result
 * can be empty and the caller needs its own fallback.
 */
#include "Linux/Locale/PreferredLanguages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qvl::platform
{
namespace
{
bool allOf (const std::string& s, int (*pred) (int))
{
    // The character classifiers are undefined for negative values, hence the unsigned char. An
    // empty string fails.
    return ! s.empty() && std::all_of (s.begin(), s.end(), [pred] (unsigned char c) { return pred (c) != 0; });
}

std::string lower (std::string s)
{
    for (auto& c : s)
        c = (char) std::tolower ((unsigned char) c);
    return s;
}

std::string upper (std::string s)
{
    for (auto& c : s)
        c = (char) std::toupper ((unsigned char) c);
    return s;
}

std::vector<std::string> splitParts (const std::string& s)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : s)
    {
        if (c == '_' || c == '-')
        {
            parts.push_back (part);
            part.clear();
        }
        else
        {
            part += c;
        }
    }
    // Empty parts are kept, so "fr_" gives "fr" and "", and the empty part later makes the whole
    // name invalid.
    parts.push_back (part);
    return parts;
}

// Chinese written without a script takes it from the region, as the
// platform's own canonical form does.
std::string chineseScriptForRegion (const std::string& region)
{
    if (region == "CN" || region == "SG")
        return "Hans";
    if (region == "TW" || region == "HK" || region == "MO")
        return "Hant";
    return {};
}
} // namespace

LocaleEnvironment readLocaleEnvironment()
{
    return { std::getenv ("LANGUAGE"), std::getenv ("LC_ALL"), std::getenv ("LC_MESSAGES"), std::getenv ("LANG") };
}

std::string canonicalLocaleIdentifier (const std::string& posixName)
{
    // Encoding and modifier are cut off first; without either, find_first_of gives npos and the
    // whole name stays.
    auto name = posixName.substr (0, posixName.find_first_of (".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};

    const auto parts = splitParts (name);
    const auto language = lower (parts[0]);
    if (language.size() < 2 || language.size() > 3 || ! allOf (language, isalpha))
        return {};

    std::string script, region;
    for (size_t i = 1; i < parts.size(); ++i)
    {
        const auto& p = parts[i];
        // A script counts only before the region, and a second script or region falls through to
        // the rejection below.
        if (p.size() == 4 && allOf (p, isalpha) && script.empty() && region.empty())
            script = upper (p.substr (0, 1)) + lower (p.substr (1));
        else if (((p.size() == 2 && allOf (p, isalpha)) || (p.size() == 3 && allOf (p, isdigit))) && region.empty())
            region = upper (p);
        else
            return {};
    }

    // The region is already in upper case here, as the lookup requires: "zh_tw" becomes
    // "zh-Hant_TW", while a plain "zh" stays without a script.
    if (language == "zh" && script.empty())
        script = chineseScriptForRegion (region);

    auto id = language;
    if (! script.empty())
        id += "-" + script;
    if (! region.empty())
        id += "_" + region;
    return id;
}

std::vector<std::string> preferredLanguages (const LocaleEnvironment& env)
{
    std::vector<std::string> names;
    if (env.language != nullptr)
    {
        const std::string list = env.language;
        // For "de:fr" the rounds take 0 to 2 and 3 to 5, then start is 6 and the loop ends. Empty
        // elements are passed on and dropped by the canonical form.
        for (size_t start = 0; start <= list.size();)
        {
            const auto end = std::min (list.find (':', start), list.size());
            names.push_back (list.substr (start, end - start));
            start = end + 1;
        }
    }
    // Duplicates are kept, which is harmless to a search for the first match.
    for (const char* single : { env.lcAll, env.lcMessages, env.lang })
        if (single != nullptr)
            names.emplace_back (single);

    std::vector<std::string> result;
    for (const auto& n : names)
        if (auto id = canonicalLocaleIdentifier (n); ! id.empty())
            result.push_back (std::move (id));
    return result;
}
} // namespace qvl::platform
