#pragma once
// A package is opened only when it is a regular file: a named pipe would keep
// the open (and every read) waiting for a writer that never comes, and a
// device or a socket holds no package. The open itself never waits.

#include "Base/UniqueFd.h"

#include <juce_core/juce_core.h>

#include <string>

namespace qvl::package
{
// The file opened for reading, or none with the reason in words ("the file
// is missing", "it is a named pipe (FIFO), not a file", ...).
UniqueFd openRegularFile (const juce::File& file, std::string& why);

// What kind of file a stat mode names, for a reason: "a folder", "a named
// pipe (FIFO)", "a device", "a socket", or "not a regular file".
std::string fileKindWords (unsigned int mode);
} // namespace qvl::package
