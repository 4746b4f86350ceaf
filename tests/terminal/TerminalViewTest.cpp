// What the terminal shows: the bar line for any width and label, the plain
// progress lines, the screens' states and texts, and the filled-in texts.

#include "Common/Terminal/TerminalView.h"

#include <gtest/gtest.h>

#include <string>

using namespace qvl::terminal;

namespace
{
// Fixes the text the terminal shows, from the bar line down to single filled-in strings. The bar
// line tests give labels, two percentages and a column count, and check both the exact text and
// its width in cells, which differs from the number of bytes or characters for Japanese labels.
// The later tests cover rounding, when a plain progress line is due, and how screen texts are
// joined, filled in or left out. These labels serve the tests that expect English text.
const BarLabels english { "Controller", "Display" };

// Decodes the bytes as UTF-8, so that widths are counted on characters and not on single bytes.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// The loop takes unsigned char because the bytes of UTF-8 text from 0x80 up would be negative
// where char is signed, and so count as below 0x20.
bool hasControlCharacters (const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

TEST (BarLine, EightyColumnsShowsTwoBarsOfTwenty)
{
    // Of the 80 columns 79 may be used. The labels take 10 + 7 and the brackets, percentages and
    // gaps 21, so each bar gets (79 - 17 - 21) / 2 = 20 cells. 45 % of 20 fills 9 and 15 % fills
    // 3.
    EXPECT_EQ (barLine (english, 45, 15, 80),
               "Controller [#########           ]  45 %   Display [###                 ]  15 %");
}

struct Width
{
    int columns, controller, display;
    std::string line;
};

class BarLineWidth : public ::testing::TestWithParam<Width>
{
};

TEST_P (BarLineWidth, FitsBeforeTheLastColumn)
{
    const auto& c = GetParam();
    const auto line = barLine (english, c.controller, c.display, c.columns);
    EXPECT_EQ (line, c.line);
    // Strictly less, so the last column stays free. A column count of 0 is measured against the 80
    // that barLine takes in its place.
    EXPECT_LT (displayWidth (utf8 (line.c_str())), c.columns > 0 ? c.columns : 80);
    EXPECT_FALSE (hasControlCharacters (line));
}

// At 100 columns a bar has (99 - 38) / 2 = 30 cells, and 25 % of it fills 7, rounded down from
// 7.5. At 49 columns 5 cells are left for each bar; at 48 it would be 4, so the bars go. At 21
// columns the text is cut to 20 cells, and at 20 the blanks left at the cut end are dropped too.
INSTANTIATE_TEST_SUITE_P (
    Widths, BarLineWidth,
    ::testing::Values (
        Width { 80, 0, 0, "Controller [                    ]   0 %   Display [                    ]   0 %" },
        Width { 80, 100, 100, "Controller [####################] 100 %   Display [####################] 100 %" },
        // Out of range values are shown at their bounds.
        Width { 80, 140, -5, "Controller [####################] 100 %   Display [                    ]   0 %" },
        // An unknown width is taken as 80.
        Width { 0, 50, 50, "Controller [##########          ]  50 %   Display [##########          ]  50 %" },
        // Wider: longer bars, up to 40 cells.
        Width { 100, 50, 25, "Controller [###############               ]  50 %   Display [#######                       ]  25 %" },
        Width { 120, 50, 25, "Controller [####################                    ]  50 %   Display [##########                              ]  25 %" },
        Width { 300, 50, 0, "Controller [####################                    ]  50 %   Display [                                        ]   0 %" },
        // The narrowest with bars: five cells each.
        Width { 49, 40, 60, "Controller [##   ]  40 %   Display [###  ]  60 %" },
        // Narrower: the percentages alone, then cut.
        Width { 48, 40, 60, "Controller  40 %   Display  60 %" },
        Width { 21, 40, 60, "Controller  40 %   D" },
        Width { 20, 40, 60, "Controller  40 %" },
        Width { 1, 40, 60, "" }));

TEST (BarLine, DoubleWidthLabelsCountTwoCellsEach)
{
    const BarLabels japanese { utf8 ("\xe3\x82\xb3\xe3\x83\xb3\xe3\x83\x88\xe3\x83\xad\xe3\x83\xbc\xe3\x83\xa9\xe3\x83\xbc"), // コントローラー
                               utf8 ("\xe8\xa1\xa8\xe7\xa4\xba") };                                                         // 表示
    EXPECT_EQ (displayWidth (japanese.controller), 14);
    EXPECT_EQ (displayWidth (japanese.display), 4);
    // 80 and 60 columns have room for bars, 45 only for the percentages, and 30 and 12 cut the
    // line within its text.
    for (int columns : { 80, 60, 45, 30, 12 })
    {
        const auto line = utf8 (barLine (japanese, 30, 70, columns).c_str());
        EXPECT_LT (displayWidth (line), columns) << columns;
    }
    // 80 columns: (79 - 14 - 4 - 21) / 2 = 20 cells a bar.
    EXPECT_NE (barLine (japanese, 0, 0, 80).find ("[" + std::string (20, ' ') + "]"), std::string::npos);
}

TEST (BarLine, CutsAWideLabelAtAWholeCharacter)
{
    const auto wide = utf8 ("\xe8\xa1\xa8\xe7\xa4\xba\xe8\xa1\xa8\xe7\xa4\xba"); // 4 characters, 8 cells
    // Two characters fill 4 cells and a third would need 6, so one of the 5 cells stays unused.
    // With a width of 1 not even the first fits.
    EXPECT_EQ (fitToWidth (wide, 5), utf8 ("\xe8\xa1\xa8\xe7\xa4\xba"));
    EXPECT_EQ (fitToWidth (wide, 1), juce::String());
    EXPECT_EQ (displayWidth (utf8 ("e\xcc\x81")), 1); // e and a combining acute accent
}

TEST (WholePercent, IsTheWholePercentDone)
{
    EXPECT_EQ (wholePercent (0.0), 0);
    EXPECT_EQ (wholePercent (0.455), 45);
    // Rounds down, so 100 shows only when the work is done.
    EXPECT_EQ (wholePercent (0.999), 99);
    EXPECT_EQ (wholePercent (1.0), 100);
    EXPECT_EQ (wholePercent (0.29), 29); // 0.29 * 100 is 28.999... in binary
    EXPECT_EQ (wholePercent (1.5), 100);
    EXPECT_EQ (wholePercent (-0.2), 0);
    // NaN fails every ordered comparison, so a plain clamp may let it through, and turning it into
    // an int is undefined; it has to come out as 0.
    EXPECT_EQ (wholePercent (std::nan ("")), 0);
}

TEST (PlainProgress, ALineEachTimeEitherValuePassesATen)
{
    // One object runs through all the steps, since each answer depends on the values before it;
    // the order of the rows matters. The first call is due even at 0 and 0. Going from 19 to 35
    // passes two tens and still gives one line, and a repeated 100 gives none.
    PlainProgress plain;
    struct Step
    {
        int controller, display;
        bool due;
    };
    const Step steps[] = { { 0, 0, true },   { 5, 0, false },   { 9, 9, false },  { 10, 9, true },
                           { 19, 9, false }, { 35, 10, true },  { 35, 10, false }, { 100, 10, true },
                           { 100, 99, true }, { 100, 100, true }, { 100, 100, false } };
    for (const auto& s : steps)
        EXPECT_EQ (plain.due (s.controller, s.display), s.due) << s.controller << " " << s.display;
    EXPECT_EQ (plainProgressLine (english, 40, 10), "Controller 40 %, Display 10 %");
    EXPECT_FALSE (hasControlCharacters (plainProgressLine (english, 100, 0)));
}

TEST (ScreenStates, AreTheScreensTheReportCarries)
{
    qvl::ScreenReport r {};
    r.screen = qvl::Screen::noAccess;
    EXPECT_STREQ (stateName (screenStateOf (r)), "no-access");
    r.screen = qvl::Screen::fileError;
    EXPECT_STREQ (stateName (screenStateOf (r)), "file-error");
}

TEST (ScreenLines, DropTheLayoutsBlankLinesAndKeepTheTextsOwnBreaks)
{
    // The break inside a text stays, while entries that are empty or hold only line breaks leave
    // no line behind.
    EXPECT_EQ (screenLines ({ "Updating your QVL-KWT firmware.\n\n", "Please wait." }),
               "Updating your QVL-KWT firmware.\nPlease wait.");
    EXPECT_EQ (screenLines ({ "Current: 1.02\nUpdate: 1.05", "", "\r\n" }), "Current: 1.02\nUpdate: 1.05");
}

TEST (FilledInTexts, TakeTheProductAndTheVersionWithoutPrintf)
{
    EXPECT_EQ (withProduct ("No %s is connected.", "QVL-KWT"), "No QVL-KWT is connected.");
    // %% becomes a single percent sign and only the first %s is filled in. Other percent
    // sequences, even a lone one at the end, are copied as they stand, so a faulty translation
    // cannot read or write through missing arguments.
    EXPECT_EQ (withProduct ("100%% %s, then %s", "X"), "100% X, then %s");
    EXPECT_EQ (withProduct ("%d %n %", "X"), "%d %n %");
    // The version is one number: 102 / 100 gives 1 and 102 % 100 gives 2, padded to 02.
    EXPECT_EQ (withVersion ("Current Version: Ver. %d.%02d", 102), "Current Version: Ver. 1.02");
    EXPECT_EQ (withVersion ("Ver. %d.%02d", 1005), "Ver. 10.05");
    EXPECT_EQ (versionString (7), "0.07");
}
} // namespace

// A waiting terminal leaves out the step to restart the program, whatever
// line break closes it; the other steps stay, in their order.
TEST (TerminalView, WithoutTextLeavesOutThatStepOnly)
{
    const juce::StringArray texts { "Not recognized.", "1. Connect.\n", "3. Restart this program.\n", "2. Start." };
    EXPECT_EQ (qvl::terminal::withoutText (texts, "3. Restart this program."),
               (juce::StringArray { "Not recognized.", "1. Connect.\n", "2. Start." }));
    // Without a match the list comes back as it was.
    EXPECT_EQ (qvl::terminal::withoutText (texts, "4. Something else."), texts);
}
