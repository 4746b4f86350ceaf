#pragma once
// The toolkit's own single step of the Linux message loop, for the message
// pumps of the tests and benchmarks. JUCE 8 moved it into juce::detail; the
// using-declaration keeps juce::dispatchNextMessageOnSystemQueue on both.

#include <juce_core/juce_core.h>

namespace juce
{
#if JUCE_MAJOR_VERSION >= 8
namespace detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace detail
using detail::dispatchNextMessageOnSystemQueue;
#else
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
#endif
} // namespace juce
