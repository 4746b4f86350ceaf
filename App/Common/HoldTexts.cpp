#include "Common/HoldTexts.h"

#include "Binary.h"
#include "Common/LocaleTexts.h"

juce::String getHoldText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    // The table is compiled in and never changes: read once.
    static const qvl::LocaleTexts<HOLD_MAX> table (loader, &hold_txt_pointer, &hold_txt_length);
    return table.get (locale, textId);
}
