/*
 * Works out one window scale from GDK_SCALE, the Xft.dpi resource and the toolkit's own scale. The
 * resource text is fetched from the X server and parsed separately from the calculation, so both
 * parsing and choice work on plain values without a display.
 */
#include "Linux/Session/DesktopScale.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qvl::platform
{
namespace
{
constexpr double referenceDpi = 96.0;
constexpr double largestScale = 4.0;

std::string trimmed (const std::string& s)
{
    const auto begin = s.find_first_not_of (" \t");
    if (begin == std::string::npos)
        return {};
    const auto end = s.find_last_not_of (" \t\r");
    return s.substr (begin, end - begin + 1);
}

// A whole number of 1 or more, or 0.
int wholeScale (const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol (text, &end, 10);
    // The whole text must be a number from 1 to 4. Anything else, such as "1.5" or "5", counts as
    // unset and leaves the choice to the DPI.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > (long) largestScale)
        return 0;
    return (int) value;
}
} // namespace

double xftDpi (const std::string& resources)
{
    std::istringstream lines (resources);
    std::string line;
    double found = 0.0;
    while (std::getline (lines, line))
    {
        const auto colon = line.find (':');
        if (colon == std::string::npos || trimmed (line.substr (0, colon)) != "Xft.dpi")
            continue;
        const auto value = trimmed (line.substr (colon + 1));
        char* end = nullptr;
        const double dpi = std::strtod (value.c_str(), &end);
        // The last entry of a name counts, as in the resource database.
        found = (end != value.c_str() && *end == '\0' && dpi > 0.0 && std::isfinite (dpi)) ? dpi : 0.0;
    }
    return found;
}

double desktopScale (const char* gdkScale, double dpi, double toolkitScale)
{
    if (const int whole = wholeScale (gdkScale); whole > 0)
        return whole;
    // For 110 dpi, 110 / 96 * 4 is about 4.58, which rounds to 5 and gives 1.25. For 72 dpi the
    // result is 0.75, which the clamp below raises to 1.
    const double fromDpi = dpi > 0.0 ? std::round (dpi / referenceDpi * 4.0) / 4.0 : 1.0;
    const double toolkit = std::isfinite (toolkitScale) ? toolkitScale : 1.0;
    return std::clamp (std::max (fromDpi, toolkit), 1.0, largestScale);
}

std::string readXResources()
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};
    const char* text = XResourceManagerString (display);
    // The text belongs to the display connection, so it is copied before the connection is closed.
    std::string resources = text != nullptr ? text : "";
    XCloseDisplay (display);
    return resources;
}
} // namespace qvl::platform
