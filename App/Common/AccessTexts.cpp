#include "Common/AccessTexts.h"

#include "Binary.h"
#include "Common/LocaleTexts.h"

juce::String getAccessText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    // The table is compiled in and never changes: read once.
    static const qvl::LocaleTexts<ACCESS_MAX> table (loader, &access_txt_pointer, &access_txt_length);
    return table.get (locale, textId);
}

juce::String getAccessTexts (TxtLoader& loader, unsigned int locale)
{
    juce::String texts;
    for (unsigned int id = 0; id < ACCESS_MAX; ++id)
        texts += getAccessText (loader, locale, id);
    return texts;
}
