#pragma once
// The texts of the screen shown while a controller is attached that this
// user may not open. They live in a table of their own (access.txt): three
// entries per language, in locale order, in the format of the other tables.

#include <juce_core/juce_core.h>

#include "Base/Table.h"

class TxtLoader;

enum AccessTextId_t : unsigned int
{
    ACCESS_DENIED = 0, // bold heading; %s: the product name
    ACCESS_RULE,       // the rule that grants access, its path on a line of its own
    ACCESS_REPLUG,     // what to do once the rule is there; %s: the product name
    ACCESS_MAX
};

// The rule the updater's package installs; named in every language's text.
inline constexpr const char* accessRulePath = "/usr/lib/udev/rules.d/70-qvl-controller.rules";

// One text of a language, read through the loader of the other tables
// (whose current language stays as it is); empty for numbers outside the
// table.
juce::String getAccessText (TxtLoader& loader, unsigned int locale, unsigned int textId);

// Every text of the screen in a language, one after the other: what that
// language's fonts must cover beyond its main table.
juce::String getAccessTexts (TxtLoader& loader, unsigned int locale);
