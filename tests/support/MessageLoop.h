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
// How many times longer a wait for an event may take in this build: the
// sanitizers make every step several times slower, and a bound that fits
// the normal build on two busy processors would run out there. Only the
// bounds on events grow; a wait in which nothing may happen keeps its time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int eventWaitScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int eventWaitScale = 4;
#else
inline constexpr int eventWaitScale = 1;
#endif
#else
inline constexpr int eventWaitScale = 1;
#endif

// Runs the message loop in short slices until the condition holds or
// exactly timeoutMs are up; returns the condition's last value.
inline bool pumpUntilWithin (const std::function<bool()>& condition, int timeoutMs)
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

// Runs the message loop until the condition holds, waiting for it at most
// timeoutMs in the normal build (eventWaitScale times that with a
// sanitizer); returns the condition's last value.
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    return pumpUntilWithin (condition, timeoutMs * eventWaitScale);
}

// Runs the message loop for a while, to let anything pending arrive.
inline void pumpFor (int ms)
{
    pumpUntilWithin ([] { return false; }, ms);
}
} // namespace qvl::test
