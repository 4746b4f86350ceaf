#pragma once
// The message loop, run by a test or a benchmark a bounded while at a time.

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

// The toolkit's own single step of the Linux message loop (its modal loops
// are switched off in this build). JUCE 8 moved it into juce::detail; the
// using-declaration keeps juce::dispatchNextMessageOnSystemQueue on both.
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

namespace qvl::test
{
// Runs the message loop in short slices until the condition holds or the
// time is up; returns the condition's last value.
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

// Runs the message loop for a while, to let anything pending arrive.
inline void pumpFor (int ms)
{
    pumpUntil ([] { return false; }, ms);
}
} // namespace qvl::test
