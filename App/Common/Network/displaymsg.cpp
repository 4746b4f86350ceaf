/*
 * Sorts a raw display message into progress, error or other by searching its text for keywords.
 * classify_display_message bounds the bytes, takes the number's offset from the keyword found and
 * leaves the parsing to percentAt, whose -1 becomes bad_progress.
 */
#include "Common/Network/displaymsg.h"

#include <cstring>
#include <string_view>

namespace
{
bool isBlank (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit (char c)
{
    return c >= '0' && c <= '9';
}

// The percentage at `at` of the text, or -1 when there is none from 0 to 100.
int percentAt (std::string_view text, size_t at)
{
    while (at < text.size() && isBlank (text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at >= text.size() || ! isDigit (text[at]))
        return -1;
    long value = 0;
    for (; at < text.size() && isDigit (text[at]); ++at)
    {
        // The value is at most 100 before this step, so it peaks at 1009 and cannot overflow.
        // Leading zeros pass: "007" gives 7.
        value = value * 10 + (text[at] - '0');
        if (value > 100)
            return -1; // also ends the digits of an endless number early
    }
    if (negative && value != 0)
        return -1;
    return static_cast<int> (value);
}
} // namespace

display_message classify_display_message (const char* bytes, size_t length, int* percent)
{
    if (bytes == nullptr)
        return display_message::other;
    // strnlen stops at `length`, so the bytes need no terminator.
    const std::string_view text (bytes, strnlen (bytes, length));

    size_t numberAt = 0;
    if (text.find ("prgress ") != std::string_view::npos)
        numberAt = 8;
    else if (text.find ("progress ") != std::string_view::npos)
        numberAt = 9;
    if (numberAt != 0)
    {
        const int value = percentAt (text, numberAt);
        // `percent` keeps its old value here.
        if (value < 0)
            return display_message::bad_progress;
        if (percent != nullptr)
            *percent = value;
        return display_message::progress;
    }
    return text.find ("error ") != std::string_view::npos ? display_message::error : display_message::other;
}
