/*
 * Goes through the locales once, merging each one's language tag and texts into its font family's
 * request, which starts out with printable ASCII.
 */
#include "Linux/Fonts/FontNeeds.h"

namespace qvl::platform
{
juce::String fontconfigLanguage (unsigned int locale)
{
    // Indexed by locale number, so the order must follow the locale constants; a larger LOCALE_MAX
    // would leave null pointers at the end.
    static constexpr const char* tags[LOCALE_MAX] = { "en", "fr", "de", "es", "it", "nl",
                                                      "ru", "pt", "zh-cn", "zh-tw", "ko", "ja" };
    return locale < LOCALE_MAX ? juce::String (tags[locale]) : juce::String();
}

std::vector<FontRequest> collectFontNeeds (TxtLoader& loader, const MoreTexts& moreTexts)
{
    juce::String printableAscii;
    for (juce::juce_wchar c = 0x20; c < 0x7f; ++c)
        printableAscii += juce::String::charToString (c);

    std::vector<FontRequest> needs;
    for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
    {
        const auto family = loader.getFont (locale);
        if (family.isEmpty())
            continue;

        auto need = std::find_if (needs.begin(), needs.end(), [&] (const FontRequest& r) { return r.family == family; });
        if (need == needs.end())
        {
            needs.push_back ({ family, {}, printableAscii });
            // push_back may move the vector's storage, which invalidates the iterator found above.
            need = needs.end() - 1;
        }

        need->languages.addIfNotAlreadyThere (fontconfigLanguage (locale));

        juce::String texts[TXT_MAX];
        loader.Load (locale, FLG_STR, texts, TXT_MAX);
        juce::String characters = need->characters + loader.getLang (locale);
        for (const auto& text : texts)
            characters += text;
        // Calling an empty std::function would throw.
        if (moreTexts)
            characters += moreTexts (loader, locale);
        // Repeats collapse here: the 95 ASCII characters plus "été" come to 96, since t is already
        // in.
        need->characters = charactersToCover (characters);
    }
    return needs;
}
} // namespace qvl::platform
