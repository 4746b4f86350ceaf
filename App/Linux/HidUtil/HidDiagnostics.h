#pragma once
// Where the HID services send the reasons for what they could not do (a
// device that cannot be opened, a bus that cannot be reached): the
// program's one diagnostic sink.

#include "Common/Diagnostics.h"

namespace qvl::hid
{
using qvl::DiagnosticSink;
using qvl::diagnostic;
using qvl::setDiagnosticSink;
} // namespace qvl::hid
