#pragma once
// A compiled-in table of texts of its own (access.txt, hold.txt,
// terminal.txt): a fixed number of entries per language, in locale order,
// in the format of the other tables, read once through the loader (whose
// current language stays as it is).

#include <juce_core/juce_core.h>

#include "Base/Table.h"
#include "Linux/Loader/Loader.h"

namespace qvl
{
template <unsigned int PerLocale>
class LocaleTexts
{
public:
    LocaleTexts (TxtLoader& loader, const char** pointer, const int* length)
    {
        loader.Load (pointer, length, FLG_STR, m_texts, (int) entryCount);
    }

    // Empty for numbers outside the table.
    juce::String get (unsigned int locale, unsigned int textId) const
    {
        if (locale >= LOCALE_MAX || textId >= PerLocale)
            return {};
        return m_texts[locale * PerLocale + textId];
    }

private:
    static constexpr unsigned int entryCount = (unsigned int) LOCALE_MAX * PerLocale;
    juce::String m_texts[entryCount];
};
} // namespace qvl
