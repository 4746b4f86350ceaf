#include "Linux/Session/HeldKeys.h"

// The toolkit's X connection is asked for through its X window system, which
// its header declares with the X headers only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <vector>

namespace qvl::platform
{
namespace
{
::Display* toolkitDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

// The keys that give the toolkit's key code.
std::vector<KeySym> keySymsOf (int keyCode)
{
    if (keyCode == juce::KeyPress::returnKey)
        return { XK_Return, XK_KP_Enter };
    if (keyCode == juce::KeyPress::spaceKey)
        return { XK_space };
    if (keyCode == juce::KeyPress::escapeKey)
        return { XK_Escape };
    if (keyCode == juce::KeyPress::tabKey)
        return { XK_Tab, XK_ISO_Left_Tab };
    if (keyCode == juce::KeyPress::upKey)
        return { XK_Up, XK_KP_Up };
    if (keyCode == juce::KeyPress::downKey)
        return { XK_Down, XK_KP_Down };
    return {};
}

// The toolkit's code for a key symbol, as its key states take it: the
// symbols of the function-key page by their low byte and the toolkit's
// extended-key bit (the one its Up key carries), any other as itself.
int toolkitCodeOf (KeySym sym)
{
    constexpr KeySym functionPage = 0xff00;
    if ((sym & functionPage) != functionPage)
        return (int) sym;
    return (int) (sym & 0xff) | (juce::KeyPress::upKey & ~0xff);
}
} // namespace

bool reportHeldKeysAsHeld()
{
    auto* display = toolkitDisplay();
    if (display == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    Bool supported = False;
    XkbSetDetectableAutoRepeat (display, True, &supported);
    return supported == True;
}

bool isKeyDownNow (int keyCode)
{
    const auto syms = keySymsOf (keyCode);
    auto* display = toolkitDisplay();
    if (display == nullptr || syms.empty())
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    char keys[32] = {};
    XQueryKeymap (display, keys);
    for (const auto sym : syms)
        if (const KeyCode code = XKeysymToKeycode (display, sym); code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0)
            return true;
    return false;
}

bool isKeyDownByEvents (int keyCode)
{
    if (toolkitDisplay() == nullptr)
        return false;
    for (const auto sym : keySymsOf (keyCode))
        if (juce::KeyPress::isKeyCurrentlyDown (toolkitCodeOf (sym)))
            return true;
    return false;
}
} // namespace qvl::platform
