#include "Linux/Session/KeyRepeat.h"

// The toolkit's X connection is asked for through its X window system, which
// its header declares with the X headers only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/XKBlib.h>

namespace qvl::platform
{
bool reportHeldKeysAsHeld()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    Bool supported = False;
    XkbSetDetectableAutoRepeat (display, True, &supported);
    return supported == True;
}
} // namespace qvl::platform
