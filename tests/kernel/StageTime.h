#pragma once
// The kernel stage's bounds on events, fitted to how fast its guest runs.
// The guest's init times the test program's own first start (a listing of
// its tests: the program read over 9p, the sanitizer's set-up, the static
// initializers, all under software emulation at the machine's present load)
// and hands its ratio to that of the normal build on an idle machine to
// the programs as QVL_STAGE_TIME_FACTOR (from 1 to the stage's maximum; see
// run-stage). Each bound below is one that fits the normal build on an idle
// machine with room, times that factor: a slow guest gets the time it needs
// and a fast one still fails soon on a fault.

#include <cstdlib>

namespace qvl::kerneltest
{
inline double stageTimeFactor()
{
    static const double factor = [] {
        const char* text = std::getenv ("QVL_STAGE_TIME_FACTOR");
        const double value = text != nullptr ? std::strtod (text, nullptr) : 1.0;
        return value >= 1.0 && value <= 100.0 ? value : 1.0;
    }();
    return factor;
}

// A bound of ms milliseconds on the idle normal build, as this guest runs.
inline int stageMs (int ms)
{
    return (int) (ms * stageTimeFactor() + 0.5);
}
} // namespace qvl::kerneltest
