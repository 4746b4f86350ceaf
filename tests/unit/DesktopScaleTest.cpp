// The scale the desktop asks for, from GDK_SCALE, Xft.dpi and the toolkit's
// own finding.

#include "Linux/Session/DesktopScale.h"

#include <gtest/gtest.h>

namespace
{
using qvl::platform::desktopScale;
using qvl::platform::xftDpi;

TEST (XftDpi, ReadFromTheResourceText)
{
    const struct
    {
        const char* resources;
        double dpi;
    } cases[] = {
        { "", 0 },
        { "Xft.dpi:\t192\n", 192 },
        { "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144 },
        { "Xft.dpi: 120.5", 120.5 },
        { "Xft.dpi:\t96\nXft.dpi:\t192\n", 192 },   // the last entry counts
        { "Xft.dpi:\tlarge\n", 0 },
        { "Xft.dpi:\t-96\n", 0 },
        { "Xft.dpi:\t192 dpi\n", 0 },
        { "*dpi:\t192\nXft.dpix:\t192\n", 0 },     // other names
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (xftDpi (c.resources), c.dpi) << c.resources;
}

TEST (DesktopScale, GdkScaleFirstThenTheLargerOfDpiAndToolkit)
{
    const struct
    {
        const char* gdkScale;
        double dpi, toolkit, scale;
    } cases[] = {
        { nullptr, 0, 1, 1 },
        { nullptr, 96, 1, 1 },
        { nullptr, 120, 1, 1.25 },
        { nullptr, 144, 1, 1.5 },
        { nullptr, 150, 1, 1.5 },   // to the nearest quarter
        { nullptr, 192, 1, 2 },
        { nullptr, 72, 1, 1 },      // never below 1
        { nullptr, 960, 1, 4 },     // at most 4
        { nullptr, 96, 2, 2 },      // XSETTINGS or the screen, seen by the toolkit
        { nullptr, 192, 2, 2 },     // both say it: not twice
        { "2", 0, 1, 2 },
        { "1", 192, 2, 1 },         // GDK_SCALE overrides, as in GTK
        { "1.5", 144, 1, 1.5 },     // not a whole number: not taken
        { "0", 0, 1, 1 },
        { "", 192, 1, 2 },
        { "x", 0, 1, 1 },
        { "4", 0, 1, 4 },           // the largest scale is taken
        // Above it GDK_SCALE is not taken: what the desktop says otherwise
        // stands, itself at most 4.
        { "5", 0, 1, 1 },
        { "8", 0, 1, 1 },
        { "8", 192, 1, 2 },
        { "8", 0, 2, 2 },
        { "8", 960, 1, 4 },
        { "99999999999999999999", 0, 1, 1 },
        { nullptr, 0, 8, 4 },       // the toolkit's own finding is bounded too
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (desktopScale (c.gdkScale, c.dpi, c.toolkit), c.scale)
            << "GDK_SCALE " << (c.gdkScale ? c.gdkScale : "unset") << ", Xft.dpi " << c.dpi << ", toolkit " << c.toolkit;
}
} // namespace
