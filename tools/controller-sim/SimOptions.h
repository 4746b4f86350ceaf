#pragma once
// The controller simulator's command line and control-channel commands.

#include "ControllerProtocol.h"
#include "SimBus.h"

#include <optional>
#include <string>
#include <vector>

namespace qvl::sim
{
inline constexpr uint16_t controllerProductId = 20;

struct DeviceSpec
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    bool accessDenied = false;
};

// One controller of a bench: what tells it from the others, its release
// number (the --version of the simulator unless given) and whether the
// updater's user may open it.
struct ControllerOption
{
    BusIdentity identity;
    std::optional<uint16_t> version;
    bool accessDenied = false;
};

struct Options
{
    bool showHelp = false;
    std::string busPath;
    uint16_t vendorId = 0;
    uint16_t version = 0x0100;
    bool controllerPresent = true;
    bool controllerDenied = false; // the controller present at start may not be opened
    std::vector<DeviceSpec> devices;
    // --controller: the bench of controllers present at start, in place of
    // the one controller; each has its own protocol state and record.
    std::vector<ControllerOption> controllers;
    std::string recordDir;
    std::string controlPath;
    Faults faults;
    bool exitWhenDone = false;
    int timeoutSeconds = 0;
};

// The vendor ID is the build's; busPath defaults to $QVL_SIM_HID_BUS.
std::optional<Options> parseOptions (int argc, char** argv, std::string& error);
const char* helpText();

// "VID:PID:VER", hexadecimal with or without 0x, optionally followed by
// ":denied" for a device the updater's user may not open.
std::optional<DeviceSpec> parseDeviceSpec (const std::string& text);

// "serial=A,path=1-2,net=veth-a,version=0x0102,denied", every part
// optional, in any order; an empty text is a controller with no identity.
// Values are printable ASCII without spaces or commas.
std::optional<ControllerOption> parseControllerOption (const std::string& text);

struct ControlCommand
{
    enum class Kind { attach, detach, fault, quit };
    Kind kind = Kind::quit;
    std::optional<DeviceSpec> device; // attach: another device instead of the controller
    std::optional<ControllerOption> controller; // attach: one more controller of the bench
    bool accessDenied = false;        // attach: the user may not open the device
    int number = 0;                   // detach: device id (0: the controller)
    std::string fault;                // fault: the option name without dashes
    std::string argument;             // fault: its argument
};

// One line of the control channel. Nothing (and no error) for an empty line.
std::optional<ControlCommand> parseControlCommand (const std::string& line, std::string& error);
// Applies a fault command; false when its argument is bad.
bool applyFault (const ControlCommand& command, Faults& faults);
// The same faults as on the command line: name without dashes plus argument.
bool applyFaultOption (const std::string& name, const std::string& argument, Faults& faults, std::string& error);
} // namespace qvl::sim
