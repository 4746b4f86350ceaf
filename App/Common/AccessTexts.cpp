#include "Common/AccessTexts.h"

#include "Binary.h"
#include "Linux/Loader/Loader.h"

namespace
{
constexpr unsigned int entryCount = (unsigned int) LOCALE_MAX * (unsigned int) ACCESS_MAX;

struct AccessTable
{
    juce::String texts[entryCount];

    explicit AccessTable (TxtLoader& loader)
    {
        loader.Load (&access_txt_pointer, &access_txt_length, FLG_STR, texts, (int) entryCount);
    }
};
} // namespace

juce::String getAccessText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    if (locale >= LOCALE_MAX || textId >= ACCESS_MAX)
        return {};
    // The table is compiled in and never changes: read once.
    static const AccessTable table (loader);
    return table.texts[locale * (unsigned int) ACCESS_MAX + textId];
}
