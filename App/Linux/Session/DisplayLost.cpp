/*
 * Puts a callback in front of the X library's I/O error handler and then passes the error on to
 * the handler found at installation.
 */
#include "Linux/Session/DisplayLost.h"

#include <X11/Xlib.h>

#include <utility>

namespace qvl::platform
{
namespace
{
XIOErrorHandler previousHandler = nullptr;
std::function<void()> lostCallback;

int onIoError (Display* display)
{
    if (lostCallback)
        lostCallback();
    return previousHandler != nullptr ? previousHandler (display) : 0;
}
} // namespace

void onDisplayLost (std::function<void()> onLost)
{
    lostCallback = std::move (onLost);
    const auto previous = XSetIOErrorHandler (onIoError);
    // On a repeated call the handler found is onIoError itself; storing it would make it call
    // itself without end.
    if (previous != onIoError)
        previousHandler = previous;
}
} // namespace qvl::platform
