#pragma once
// The texts only the terminal front end prints: the confirmation and its
// answers, the bar labels, the wait, how an ended run left the controller,
// and the words of the device and package lists. They live in a table of
// their own (terminal.txt): fourteen entries per language, in locale order,
// in the format of the other tables.

#include <juce_core/juce_core.h>

#include "Base/Table.h"

class TxtLoader;

enum TerminalTextId_t : unsigned int
{
    TERM_CONFIRM = 0,     // the question, ending in one space (no line break)
    TERM_YES_ANSWERS,     // the answers taken as yes, lower case, comma-separated
    TERM_CONTROLLER,      // the controller's bar label
    TERM_DISPLAY,         // the display's bar label
    TERM_WAITING,         // waiting for the controller; %s: the product name
    TERM_CUT_SHORT,       // the update ended half-way; %s: the product name
    TERM_NOTHING_WRITTEN, // the update ended before a write; %s: the product name
    TERM_MAY_OPEN,        // this user may open the controller
    TERM_NO_ACCESS,       // this user may not open it
    TERM_PASSED,          // a package passed its check
    TERM_FAILED,          // a package failed its check
    TERM_NONE_CONNECTED,  // no controller present; %s: the product name
    TERM_WAIT_ENDED,      // the wait for the controller ran out; %s: the product name
    TERM_PACKAGE_MISSING, // an update package is missing; %s: its file name
    TERM_MAX
};

// One text of a language, read through the loader of the other tables
// (whose current language stays as it is); empty for numbers outside the
// table.
juce::String getTerminalText (TxtLoader& loader, unsigned int locale, unsigned int textId);
