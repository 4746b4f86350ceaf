/*
 * Hands formatted messages to one process-wide sink that callers can swap; with no sink set,
 * messages are dropped.
 */
#include "Linux/HidUtil/HidDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qvl::hid
{
namespace
{
std::mutex sinkLock;
DiagnosticSink& currentSink()
{
    static DiagnosticSink sink;
    return sink;
}
} // namespace

DiagnosticSink setDiagnosticSink (DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    std::swap (currentSink(), sink);
    return sink;
}

void diagnostic (const char* format, ...)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    if (! currentSink())
        return;

    char text[512];
    va_list args;
    va_start (args, format);
    std::vsnprintf (text, sizeof (text), format, args);
    va_end (args);
    // The sink runs with the lock held, so it must not call diagnostic or setDiagnosticSink
    // itself.
    currentSink() (text);
}
} // namespace qvl::hid
