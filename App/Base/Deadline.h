#pragma once
// The time left until a deadline, for the bounded waits of every unit.

#include <chrono>

namespace qvl
{
using Clock = std::chrono::steady_clock;

// Whole milliseconds from now until `deadline`; 0 once it has passed.
inline int msLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return left > 0 ? static_cast<int> (left) : 0;
}
} // namespace qvl
