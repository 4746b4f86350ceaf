#pragma once
// The scale the desktop asks windows to be drawn at. The toolkit follows the
// window scaling factor of XSETTINGS (as GNOME and Xfce set it) and the
// screen's DPI; desktops that say it through the X resources' Xft.dpi (KDE
// Plasma and many window managers) or GDK_SCALE are followed here.

#include <string>

namespace qvl::platform
{
// Xft.dpi of an X resource database text (RESOURCE_MANAGER, as xrdb sets
// it): greater than 0, or 0 when absent or no number.
double xftDpi (const std::string& resources);

// The scale from what the desktop says. GDK_SCALE, a whole number from 1 to
// 4 as GTK takes it (a larger one is not taken), comes first; otherwise the larger of the toolkit's
// own scale and Xft.dpi / 96, rounded to the nearest quarter as the
// desktops' scale settings step (120 dpi gives 1.25, 144 gives 1.5); never
// below 1 and at most 4.
double desktopScale (const char* gdkScale, double xftDpi, double toolkitScale);

// RESOURCE_MANAGER of the X server that DISPLAY names; empty when there is
// none or no server answers.
std::string readXResources();
} // namespace qvl::platform
