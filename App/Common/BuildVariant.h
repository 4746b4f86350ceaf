#pragma once
// What differs between the program and its simulator build. Each build links
// one implementation (App/Variant): the program's has no settings at all.

#include "Common/ScreenReport.h"

#include <juce_core/juce_core.h>

namespace qvl::variant
{
// A pause or time limit of the update, in milliseconds, as this build runs
// it: unchanged in the program; in the simulator build multiplied by
// QVL_SIM_TIME_SCALE (greater than 0, at most 1).
int scaledMs (int milliseconds);

// A limit the controller must answer within, in milliseconds, as this build
// runs it: unchanged in the program; in the simulator build scaled by
// QVL_SIM_ANSWER_SCALE where that is set (a controller behind a slow guest's
// own USB stack answers later than the other limits shrink), else as scaledMs.
int answerLimitMs (int milliseconds);

// Called first in main: false when this build must not run here. The
// simulator build refuses a network namespace with a default route, as its
// display-unit traffic must stay on the test's own links.
bool startAllowed();

using ScreenReport = qvl::ScreenReport;

// Each time the screen is rebuilt. The simulator build prints it as one
// line of JSON on standard output; the program does nothing.
void reportScreen (const ScreenReport& report);
} // namespace qvl::variant
