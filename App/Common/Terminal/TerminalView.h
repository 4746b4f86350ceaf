#pragma once
// What the terminal front end shows, as pure functions: the state of a
// screen report, its texts as lines, the line of the two progress bars for a
// terminal of a given width, and the plain progress lines for a pipe or a
// log file.

#include "Common/ScreenReport.h"

#include <juce_core/juce_core.h>

#include <string>

namespace qvl::terminal
{
// The updater's screens, as the window decided them.
using ScreenState = qvl::Screen;

// The screen the report shows.
ScreenState screenStateOf (const qvl::ScreenReport& report);

// "language", "not-found", "no-access", "several", "ready", "updating", "hold",
// "complete", "error", "file-error".
const char* stateName (ScreenState state);

// The screen's texts as lines: each without the blank lines the layout puts
// after a heading, one after the other.
// The screen's texts without the one given (compared without closing line
// breaks): a terminal that waits for the controller does not tell the user
// to restart the program.
juce::StringArray withoutText (const juce::StringArray& texts, const juce::String& text);

std::string screenLines (const juce::StringArray& texts);

// A text of the tables with its one %s filled in with the product's name
// ("%%" is a percent sign). Filled in here rather than by printf, so that a
// text with any other % sequence is shown as it is.
juce::String withProduct (const juce::String& format, const juce::String& product);

// A text with "%d.%02d" filled in with the version: 102 shows as 1.02.
juce::String withVersion (const juce::String& format, int version);

// A version as the screen shows it, "1.02".
std::string versionString (int version);

// Cells a text takes on a terminal: two for East Asian wide and full-width
// characters, none for combining marks and zero-width characters, one for
// the rest.
int displayWidth (const juce::String& text);

// The text cut to at most `cells` cells, at a whole character.
juce::String fitToWidth (const juce::String& text, int cells);

// A progress value from 0 to 1 as a whole percent, 0 to 100 (100 only when
// it is all done).
int wholePercent (double value);

struct BarLabels
{
    juce::String controller, display;
};

// Both bars on one line, for a terminal `columns` wide (0 or less: 80):
//   Controller [#########           ]  45 %   Display [###                 ]  15 %
// It never reaches the last column, so the terminal does not wrap it and a
// carriage return brings the cursor back to its start. A terminal too narrow
// for bars gets the percentages alone, cut to fit.
std::string barLine (const BarLabels& labels, int controllerPercent, int displayPercent, int columns);

// "Controller 40 %, Display 10 %"
std::string plainProgressLine (const BarLabels& labels, int controllerPercent, int displayPercent);

// When a plain line is due: the first time, and whenever either value has
// passed a multiple of 10 % since the last line.
class PlainProgress
{
public:
    bool due (int controllerPercent, int displayPercent);

private:
    int m_controllerTens = -1;
    int m_displayTens = -1;
};
} // namespace qvl::terminal
