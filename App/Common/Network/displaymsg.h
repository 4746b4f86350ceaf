#pragma once
// What a message of the display unit on the progress port says. A pure
// function of the bytes, so that any input can be tried on it.

#include <cstddef>

enum class display_message
{
    progress,     // a progress report with a percentage from 0 to 100
    bad_progress, // a progress report whose number is missing or out of range
    error,        // an error report
    other         // neither: ignored
};

// The message is the text up to its first zero byte or `length` bytes. A
// progress report holds "prgress " or "progress " (the blank included); its
// number stands at the keyword's length from the start of the message (right
// after the keyword when the message begins with it): optional blanks, an
// optional sign and decimal digits, then anything but a digit. Otherwise a
// message holding "error " is an error report. `percent` is set for a
// progress report only.
display_message classify_display_message (const char* bytes, size_t length, int* percent);
