#pragma once
// What the fuzz targets share: a scratch file of the process's own for the
// readers that take a file, and a check that stops the run with a message
// when an expectation about a parser's result does not hold.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace qvl::fuzz
{
// Stops the run: libFuzzer records the input as a crash.
[[noreturn]] inline void fail (const char* what, const char* file, int line)
{
    std::fprintf (stderr, "fuzz expectation failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define QVL_FUZZ_EXPECT(condition) \
    do { if (! (condition)) ::qvl::fuzz::fail (#condition, __FILE__, __LINE__); } while (false)

// One file per process under $TMPDIR (or /tmp), rewritten for every input
// and removed when the process ends normally.
class ScratchFile
{
public:
    static ScratchFile& get();

    // Replaces the file's contents with bytes; false when it cannot be written.
    bool write (std::span<const uint8_t> bytes);
    const juce::File& file() const { return m_file; }

    ~ScratchFile();

private:
    ScratchFile();
    int m_fd = -1;
    juce::File m_file;
};
} // namespace qvl::fuzz
