#pragma once
// The texts of the screen held while the display is still being updated
// after the controller was disconnected (or connected again) during the
// update. They live in a table of their own (hold.txt): two entries per
// language, in locale order, in the format of the other tables.

#include <juce_core/juce_core.h>

#include "Base/Table.h"

class TxtLoader;

enum HoldTextId_t : unsigned int
{
    HOLD_INTERRUPTED = 0, // bold heading; %s: the product name
    HOLD_PLEASE_WAIT,     // what goes on and what to do; %s: the product name
    HOLD_MAX
};

// One text of a language, read through the loader of the other tables
// (whose current language stays as it is); empty for numbers outside the
// table.
juce::String getHoldText (TxtLoader& loader, unsigned int locale, unsigned int textId);
