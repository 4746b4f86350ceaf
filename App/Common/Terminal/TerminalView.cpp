/*
 * Turns what the updater's window shows into text for a terminal or a log. Cell widths are the
 * base: barLine measures its labels with displayWidth, shares the columns left between two bars,
 * and falls back to percentages cut by fitToWidth when the bars would be too short. Percentages
 * are clamped to 0 to 100 wherever they are formatted, so callers may pass values outside that
 * range. Nothing is kept between calls except in PlainProgress, which remembers the tens it last
 * reported.
 */
#include "Common/Terminal/TerminalView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qvl::terminal
{
namespace
{
using Range = std::pair<juce::juce_wchar, juce::juce_wchar>;

// East Asian Wide and Fullwidth (Unicode's EastAsianWidth W and F), in the
// blocks a label of the text tables can hold.
constexpr Range wideRanges[] = {
    { 0x1100, 0x115F },   { 0x231A, 0x231B },   { 0x2329, 0x232A },   { 0x2E80, 0x303E },
    { 0x3041, 0x33FF },   { 0x3400, 0x4DBF },   { 0x4E00, 0x9FFF },   { 0xA000, 0xA4CF },
    { 0xA960, 0xA97F },   { 0xAC00, 0xD7A3 },   { 0xF900, 0xFAFF },   { 0xFE10, 0xFE19 },
    { 0xFE30, 0xFE6F },   { 0xFF00, 0xFF60 },   { 0xFFE0, 0xFFE6 },   { 0x1F300, 0x1F64F },
    { 0x1F900, 0x1F9FF }, { 0x20000, 0x2FFFD }, { 0x30000, 0x3FFFD },
};

// Combining marks and zero-width characters.
constexpr Range zeroRanges[] = {
    { 0x0300, 0x036F }, { 0x0483, 0x0489 }, { 0x0591, 0x05BD }, { 0x0610, 0x061A }, { 0x064B, 0x065F },
    { 0x200B, 0x200F }, { 0x202A, 0x202E }, { 0x2060, 0x2064 }, { 0x20D0, 0x20FF }, { 0x302A, 0x302F },
    { 0x3099, 0x309A }, { 0xFE00, 0xFE0F }, { 0xFE20, 0xFE2F }, { 0xFEFF, 0xFEFF },
};

bool inRanges (juce::juce_wchar c, const Range* begin, const Range* end)
{
    return std::any_of (begin, end, [c] (const Range& r) { return c >= r.first && c <= r.second; });
}

int cellsOf (juce::juce_wchar c)
{
    // Zero width is tested first because the tables overlap: U+3099 lies inside the wide range
    // 0x3041 to 0x33FF and would count as two cells the other way round.
    if (inRanges (c, std::begin (zeroRanges), std::end (zeroRanges)))
        return 0;
    return inRanges (c, std::begin (wideRanges), std::end (wideRanges)) ? 2 : 1;
}

// Five cells for every value, from "  0 %" to "100 %": barLine counts on that in its fixed width,
// and the line keeps its length as the numbers grow.
std::string percentText (int percent)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%3d %%", std::clamp (percent, 0, 100));
    return text;
}

// One bar of `width` cells, filled in proportion.
std::string bar (int percent, int width)
{
    // Whole division rounds down: 45 % of 20 cells fills 9, and with at most 40 cells 99 % still
    // leaves one empty. The clamp keeps both repeat counts below from going negative.
    const int filled = std::clamp (percent, 0, 100) * width / 100;
    return "[" + std::string ((size_t) filled, '#') + std::string ((size_t) (width - filled), ' ') + "]";
}

constexpr int defaultColumns = 80;
constexpr int minimumBar = 5;
constexpr int maximumBar = 40;
} // namespace

ScreenState screenStateOf (const qvl::ScreenReport& r)
{
    return r.screen;
}

const char* stateName (ScreenState state)
{
    switch (state)
    {
        case ScreenState::language: return "language";
        case ScreenState::notFound: return "not-found";
        case ScreenState::noAccess: return "no-access";
        case ScreenState::several: return "several";
        case ScreenState::ready: return "ready";
        case ScreenState::updating: return "updating";
        case ScreenState::hold: return "hold";
        case ScreenState::complete: return "complete";
        case ScreenState::error: return "error";
        case ScreenState::fileError: return "file-error";
    }
    return "error";
}

juce::StringArray withoutText (const juce::StringArray& texts, const juce::String& text)
{
    juce::StringArray kept;
    // Closing line breaks are trimmed for the comparison only: the texts kept retain their own,
    // and every match is dropped, not just the first.
    const auto unwanted = text.trimCharactersAtEnd ("\r\n");
    for (const auto& t : texts)
        if (t.trimCharactersAtEnd ("\r\n") != unwanted)
            kept.add (t);
    return kept;
}

std::string screenLines (const juce::StringArray& texts)
{
    std::string lines;
    for (const auto& text : texts)
    {
        const auto trimmed = text.trimCharactersAtEnd ("\r\n");
        if (trimmed.isEmpty())
            continue;
        // Separators go between texts only, so the result has no closing line end;
        // TerminalOutput::text adds that.
        if (! lines.empty())
            lines += "\n";
        lines += trimmed.toStdString();
    }
    return lines;
}

juce::String withProduct (const juce::String& format, const juce::String& product)
{
    juce::String out;
    bool filled = false;
    for (int i = 0; i < format.length(); ++i)
    {
        const auto c = format[i];
        // Tested before %s, so that "%%s" gives a literal "%s". At the last character format[i +
        // 1] reads the terminating null, so a lone closing % is copied as it is.
        if (c == '%' && format[i + 1] == '%')
        {
            out += "%";
            ++i;
        }
        else if (c == '%' && format[i + 1] == 's' && ! filled)
        {
            out += product;
            filled = true;
            ++i;
        }
        else
        {
            out += juce::String::charToString (c);
        }
    }
    return out;
}

juce::String withVersion (const juce::String& format, int version)
{
    return format.replace ("%d.%02d", juce::String (versionString (version)));
}

std::string versionString (int version)
{
    char text[32];
    // The remainder has the sign of the version, hence the abs: -102 gives "-1.02", not "-1.-2".
    std::snprintf (text, sizeof (text), "%d.%02d", version / 100, std::abs (version % 100));
    return text;
}

int displayWidth (const juce::String& text)
{
    int cells = 0;
    for (auto c : text)
        cells += cellsOf (c);
    return cells;
}

juce::String fitToWidth (const juce::String& text, int cells)
{
    juce::String out;
    int used = 0;
    for (auto c : text)
    {
        const int w = cellsOf (c);
        // Stops at the first character that does not fit, even if a narrower one follows: two-cell
        // characters in 5 cells give two of them, 4 cells used.
        if (used + w > cells)
            break;
        used += w;
        out += juce::String::charToString (c);
    }
    return out;
}

int wholePercent (double value)
{
    if (! std::isfinite (value))
        return 0;
    // The small addition makes up for binary fractions: 0.29 * 100 comes out just below 29 and
    // would be floored to 28. It is too small to lift 0.999 past 99.
    return std::clamp ((int) std::floor (value * 100.0 + 1e-9), 0, 100);
}

std::string barLine (const BarLabels& labels, int controllerPercent, int displayPercent, int columns)
{
    const int usable = (columns > 0 ? columns : defaultColumns) - 1;
    const auto c = labels.controller.toStdString(), d = labels.display.toStdString();
    const auto cp = percentText (controllerPercent), dp = percentText (displayPercent);
    // "L [" bar "] " pct "   " "L [" bar "] " pct
    const int fixed = displayWidth (labels.controller) + displayWidth (labels.display) + 2 * (2 + 2 + 5) + 3;
    // With labels of 10 and 7 cells on 80 columns, usable is 79 and fixed is 17 + 18 + 3 = 38, so
    // each bar gets 41 / 2 = 20 cells.
    const int width = std::min ((usable - fixed) / 2, maximumBar);
    if (width >= minimumBar)
        return c + " " + bar (controllerPercent, width) + " " + cp + "   " + d + " " + bar (displayPercent, width) + " " + dp;

    const auto bare = juce::String::fromUTF8 ((c + " " + cp + "   " + d + " " + dp).c_str());
    return fitToWidth (bare, std::max (usable, 0)).trimEnd().toStdString();
}

std::string plainProgressLine (const BarLabels& labels, int controllerPercent, int displayPercent)
{
    return labels.controller.toStdString() + " " + std::to_string (std::clamp (controllerPercent, 0, 100)) + " %, "
           + labels.display.toStdString() + " " + std::to_string (std::clamp (displayPercent, 0, 100)) + " %";
}

bool PlainProgress::due (int controllerPercent, int displayPercent)
{
    // Only the tens are compared, and they start at -1 so that the first call is due. After 38 and
    // 12, the pair 39 and 19 gives false, then 40 and 19 true.
    const int c = std::clamp (controllerPercent, 0, 100) / 10, d = std::clamp (displayPercent, 0, 100) / 10;
    if (c == m_controllerTens && d == m_displayTens)
        return false;
    m_controllerTens = c;
    m_displayTens = d;
    return true;
}
} // namespace qvl::terminal
