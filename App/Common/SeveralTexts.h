#pragma once
// The texts of the screen shown while more than one controller of this
// model is connected and none is singled out. They live in a table of their
// own (several.txt): two entries per language, in locale order, in the
// format of the other tables.

#include <juce_core/juce_core.h>

#include "Base/Table.h"

class TxtLoader;

enum SeveralTextId_t : unsigned int
{
    SEVERAL_CONNECTED = 0, // bold heading; %d: how many are connected
    SEVERAL_LEAVE_ONE,     // what to do; %s: the product name
    SEVERAL_MAX
};

// One text of a language, read through the loader of the other tables
// (whose current language stays as it is); empty for numbers outside the
// table.
juce::String getSeveralText (TxtLoader& loader, unsigned int locale, unsigned int textId);
