#pragma once
// What the screen shows after each rebuild: the state, its texts and
// widgets. The simulator build prints it for the window; the terminal front
// end follows the updater through it.

#include "Common/ScreenChoice.h"

#include <juce_core/juce_core.h>

namespace qvl
{
struct ScreenReport
{
    int status, error, device, locale;
    juce::String title;
    juce::StringArray texts;
    juce::String ok, cancel;   // captions of the visible buttons
    bool okVisible, cancelVisible, combo, bars, image;
    // False while a controller is attached that this user may not open.
    bool access;
    // The screen holds after a detach or attach during the update, until
    // the update thread has ended.
    bool holding;
    // The attached controller's version and the package's (-1: none known).
    int currentVersion, updateVersion;
    // More than one controller is connected and none is singled out: how
    // many (the screen asks to leave only one connected); 0 otherwise.
    int several;
    // The screen shown, as chooseScreen decided it from the above.
    Screen screen;
};
} // namespace qvl
