#include "Common/SeveralTexts.h"

#include "Binary.h"
#include "Common/LocaleTexts.h"

juce::String getSeveralText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    // The table is compiled in and never changes: read once.
    static const qvl::LocaleTexts<SEVERAL_MAX> table (loader, &several_txt_pointer, &several_txt_length);
    return table.get (locale, textId);
}
