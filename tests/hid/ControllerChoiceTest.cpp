// The choice among the controllers of a bench: which one a name names, and
// that several are never narrowed down to the first.

#include "Linux/HidUtil/ControllerChoice.h"

#include <gtest/gtest.h>

using qvl::hid::ControllerChoice;
using qvl::hid::ControllerIdentity;

namespace
{
ControllerIdentity controller (const char* node, const char* usbPath, const char* serial)
{
    ControllerIdentity c;
    c.node = node;
    c.usbPath = usbPath;
    c.serial = serial;
    return c;
}
} // namespace

TEST (ControllerChoiceTest, ANameNamesANodeAUsbPathOrASerial)
{
    const auto c = controller ("/dev/hidraw3", "1-2.3", "QK-0042");
    const auto bare = controller ("bus:2", "", "");
    struct Case
    {
        const ControllerIdentity& controller;
        const char* wanted;
        bool names;
    };
    // The node matches in full or without its "/dev/" part; a USB path or serial has to match
    // whole and in the same case, so "1-2" does not name the controller at "1-2.3". The bare
    // controller has an empty path and an empty serial, and its "" row makes sure that an empty
    // name does not match those empty fields.
    const Case cases[] = {
        { c, "/dev/hidraw3", true },  { c, "hidraw3", true },   { c, "1-2.3", true },  { c, "QK-0042", true },
        { c, "1-2", false },          { c, "qk-0042", false },  { c, "hidraw", false }, { c, "/dev/hidraw33", false },
        { c, "", false },             { bare, "bus:2", true },  { bare, "", false },    { bare, "2", false },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.wanted);
        EXPECT_EQ (qvl::hid::namesController (k.controller, k.wanted), k.names);
    }
}

TEST (ControllerChoiceTest, OneIsChosenOnlyWhenItIsSingledOut)
{
    using Kind = ControllerChoice::Kind;
    const std::vector<ControllerIdentity> none;
    const std::vector<ControllerIdentity> one { controller ("/dev/hidraw0", "1-1", "A") };
    const std::vector<ControllerIdentity> three { controller ("/dev/hidraw0", "1-1", "A"),
                                                  controller ("/dev/hidraw1", "1-2", "B"),
                                                  controller ("/dev/hidraw2", "1-3", "B") };
    struct Case
    {
        const std::vector<ControllerIdentity>& present;
        const char* wanted;
        Kind kind;
        // The index has a meaning for Kind::one; the other kinds are expected to leave it at 0.
        // The candidates are those that fit the name, or those present when no name is given.
        size_t index, candidates;
    };
    // A name that is given must fit even when there is no choice to make: the single controller at
    // "1-1" is not taken for "1-2". Among the three, "1-2" fits the second one, hence index 1 with
    // one candidate.
    const Case cases[] = {
        { none, "", Kind::none, 0, 0 },
        { one, "", Kind::one, 0, 1 },
        { three, "", Kind::several, 0, 3 },   // never the first of several
        { three, "1-2", Kind::one, 1, 1 },
        { three, "/dev/hidraw2", Kind::one, 2, 1 },
        { three, "A", Kind::one, 0, 1 },
        { three, "B", Kind::several, 0, 2 },  // a serial two of them share
        { three, "C", Kind::none, 0, 0 },
        { one, "1-2", Kind::none, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.present.size()) + " present, wanted \"" + c.wanted + "\"");
        const auto choice = qvl::hid::chooseController (c.present, c.wanted);
        EXPECT_EQ (choice.kind, c.kind);
        EXPECT_EQ (choice.index, c.index);
        EXPECT_EQ (choice.candidates, c.candidates);
    }
}
