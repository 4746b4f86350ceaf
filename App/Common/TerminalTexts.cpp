#include "Common/TerminalTexts.h"

#include "Binary.h"
#include "Common/LocaleTexts.h"

juce::String getTerminalText (TxtLoader& loader, unsigned int locale, unsigned int textId)
{
    // The table is compiled in and never changes: read once.
    static const qvl::LocaleTexts<TERM_MAX> table (loader, &terminal_txt_pointer, &terminal_txt_length);
    return table.get (locale, textId);
}
