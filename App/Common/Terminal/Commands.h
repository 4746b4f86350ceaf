#pragma once
// The terminal's commands that need no message loop: the check of the two
// packages and the list of the controllers present. Each prints through
// the output and gives the exit code.

#include "Common/Terminal/TerminalOutput.h"
#include "Linux/HidUtil/HidServices.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace qvl::terminal
{
// One package as the updater's start-up check judges it.
struct PackageFinding
{
    bool controller = false;   // else the display package
    juce::File file;
    int result = 0, version = -1;
    long long size = -1;       // the file's size in bytes, -1 when there is none
    bool passed = false;
    std::string cause;         // when not passed
};

// Both packages, the controller's first, checked as the updater checks them.
std::vector<PackageFinding> checkPackages();

int runCheck (TerminalOutput& out, unsigned int locale);

// A controller present, as the HID services see it.
struct ControllerFinding
{
    std::string node;
    int version = 0;           // decimal form, 102 for 1.02
    bool access = false;       // this user may open it
    std::string usbPath;       // the kernel's name on the USB tree ("1-2.3"); empty: unknown
    std::string serial;        // empty: it has none
    std::string netInterface;  // the display link's interface; empty: unknown
};

// "/dev/hidraw3 (USB 1-2.3, serial QK-0042, link usb0)": the words that
// tell one controller of a bench from the others, as --device takes them.
std::string controllerName (const std::string& node, const std::string& usbPath, const std::string& serial,
                            const std::string& netInterface);

// The controllers (the build's vendor and product ID) among the devices of
// the services. Each is opened to learn whether this user may, and closed
// again; nothing is written to it.
std::vector<ControllerFinding> findControllers (qvl::hid::HidServices& services);

int runDevices (TerminalOutput& out, unsigned int locale);
} // namespace qvl::terminal
