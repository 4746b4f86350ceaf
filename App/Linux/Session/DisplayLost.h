#pragma once
// The X server going away under the program (the session ends, the display
// is closed): the X library ends the process from its I/O error handler,
// without the program's shutdown. This lets the program say so first.

#include <functional>

namespace qvl::platform
{
// From here on, a lost connection to the X server calls onLost before the
// handler that was installed before (the toolkit's), after which the X
// library ends the process. Call it on the message thread once the toolkit
// has opened its display.
void onDisplayLost (std::function<void()> onLost);
} // namespace qvl::platform
