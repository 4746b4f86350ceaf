#pragma once
// Where the HID services send the reasons for what they could not do (a
// device that cannot be opened, a bus that cannot be reached). The program
// installs no sink, so nothing is printed; tests install one to look.

#include <functional>
#include <string>

namespace qvl::hid
{
using DiagnosticSink = std::function<void (const std::string& message)>;

// Replaces the process-wide sink; an empty function silences it. Returns the
// previous sink.
DiagnosticSink setDiagnosticSink (DiagnosticSink sink);

// printf-style message to the sink.
void diagnostic (const char* format, ...) __attribute__ ((format (printf, 1, 2)));
} // namespace qvl::hid
