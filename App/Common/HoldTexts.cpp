#include "Common/HoldTexts.h"

#include "Binary.h"
#include "Linux/Loader/Loader.h"

namespace
{
constexpr unsigned int entryCount = (unsigned int) LOCALE_MAX * (unsigned int) HOLD_MAX;

struct HoldTable
{
    juce::String texts[entryCount];

    explicit HoldTable (TxtLoader& loader)
    {
        loader.Load (&hold_txt_pointer, &hold_txt_length, FLG_STR, texts, (int) entryCount);
    }
};
} // namespace

juce::String getHoldText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    if (locale >= LOCALE_MAX || textId >= HOLD_MAX)
        return {};
    // The table is compiled in and never changes: read once.
    static const HoldTable table (loader);
    return table.texts[locale * (unsigned int) HOLD_MAX + textId];
}
