#pragma once
// The CRC-32 of the first bytes of a file, read in pieces side by side: the
// display package can be hundreds of MiB, and its check stands between the
// start of the program and its first screen.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace qvl::package
{
// The CRC-32 (common_crc32) of the first count bytes of file. Up to
// maxThreads threads each read and sum a piece of their own, from one open
// file; the pieces' values are then joined. Small files take one thread.
// False when the file cannot be opened or holds fewer than count bytes.
bool crc32OfFile (const juce::File& file, uint64_t count, uint32_t& crc, int maxThreads);
// The same of a file opened already (read with positioned reads only).
bool crc32OfFile (int fd, uint64_t count, uint32_t& crc, int maxThreads);

// How many threads the package check uses: one per core, at most four.
int packageCheckThreads() noexcept;
} // namespace qvl::package
