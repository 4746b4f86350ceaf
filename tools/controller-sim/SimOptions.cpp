/*
 * Turns command-line arguments and control-channel lines into checked values for the simulator.
 * Small text parsers feed two entry points: parseOptions fills one Options, and
 * parseControlCommand turns one line into a ControlCommand. Both pass fault settings to
 * applyFaultOption, so a fault has the same name, ranges and error texts in either place. A parser
 * reports failure with an empty optional or false; the two entry points and applyFaultOption also
 * put a message in error. A fault command is tried on a scratch Faults while it is parsed and
 * reaches the real ones later, through applyFault.
 */
#include "SimOptions.h"

#include "Base/BuildConfig.h"

#include <cstdlib>
#include <sstream>

namespace qvl::sim
{
namespace
{
// The whole text must be one number within low and high, both included. Base 16 takes the digits
// with or without 0x, so "14" and "0x14" both give 20. A minus sign gets through strtol, but the
// callers' lower bounds of 0 or 1 then refuse the value.
std::optional<long> parseNumber (const std::string& text, int base, long low, long high)
{
    // On an empty text strtol returns 0 with end at the terminator, which would pass the checks
    // below as a valid 0.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtol sets errno when the value overflows a long but does not clear it on success, so an
    // old error would make a good number fail.
    errno = 0;
    const long value = std::strtol (text.c_str(), &end, base);
    // *end is the first character strtol did not use: "12x" stops at the x and is refused, and so
    // is "abc", where nothing was used.
    if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high)
        return std::nullopt;
    return value;
}

// The upper bound of 0xFFFF keeps the cast below from cutting off digits: "FFFF" passes and
// "10000" is refused.
std::optional<uint16_t> parseHex16 (const std::string& text)
{
    auto value = parseNumber (text, 16, 0, 0xFFFF);
    if (! value)
        return std::nullopt;
    return static_cast<uint16_t> (*value);
}

// Splits at the first colon and leaves later ones in second, so "A:B:C" gives "A" and "B:C" and
// can be split again. Without a colon both outputs stay as they were.
bool splitPair (const std::string& text, std::string& first, std::string& second)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos)
        return false;
    first = text.substr (0, colon);
    second = text.substr (colon + 1);
    return true;
}

// Lists the options that stand alone. A name missing here, even an unknown one, takes the next
// argument as its value, so a new flag without a value must be added or it swallows the option
// after it.
bool takesArgument (const std::string& name)
{
    return name != "refuse-start" && name != "no-controller" && name != "access-denied" && name != "exit-when-done"
           && name != "help";
}
} // namespace

// Returns a string literal, which lives as long as the program and is not the caller's to free.
// Nothing ties the text to the parsers below, so a changed name, range or default has to be
// changed here by hand.
const char* helpText()
{
    return "usage: qvl-controller-sim [options]\n"
           "\n"
           "Owns a simulated HID bus and plays the controller during a firmware\n"
           "update: it answers every report, checks each one and records the data\n"
           "of every section it receives. It exits with 0 when every report was\n"
           "sound, 1 when any was not (each is reported on stderr), 2 on a usage\n"
           "or start-up error. It stops on SIGTERM, SIGINT, the quit command, the\n"
           "time limit or, with --exit-when-done, after the final poll.\n"
           "\n"
           "Bus and devices:\n"
           "  --bus PATH          listen at PATH (default: $QVL_SIM_HID_BUS)\n"
           "  --version HEX       the controller's release number, BCD (default 0x0100)\n"
           "  --no-controller     start without the controller (attach it later)\n"
           "  --access-denied     the controller present at start is one the updater's\n"
           "                      user may not open (announced access=denied)\n"
           "  --device V:P:R[:denied]  one more device present from the start: vendor,\n"
           "                      product and release in hex; may be repeated\n"
           "  --controller [serial=S,][path=P,][net=IF,][version=HEX,][denied]\n"
           "                      a bench: one controller present from the start, with\n"
           "                      its USB serial, its place on the USB tree (1-2.3) and\n"
           "                      its display link's interface, each optional; may be\n"
           "                      repeated, and replaces the one controller. Each has\n"
           "                      its own protocol state, its own record (DIR/device-ID)\n"
           "                      and its own line in the summary\n"
           "  --record DIR        write section-NN.bin for each section received\n"
           "                      completely (NN = 01 to 11), section-NN.partial\n"
           "                      for one cut short\n"
           "  --control PATH      read commands from the FIFO at PATH (created)\n"
           "  --exit-when-done    exit after answering the final poll\n"
           "  --timeout SECONDS   exit after this long (default: no limit)\n"
           "\n"
           "Faults (report N counts the controller's output reports from 1):\n"
           "  --refuse-start      answer the start report with 0xF4\n"
           "  --answer N:CODE     answer report N with CODE (hex)\n"
           "  --silent N          do not answer report N\n"
           "  --delay MS          send every answer after MS milliseconds\n"
           "  --delay-at N:MS     send the answer to report N after MS milliseconds\n"
           "  --detach-at N       unplug the controller on report N, unanswered\n"
           "  --busy P1,P2,...    answer the first polls busy (0xF7) with these\n"
           "                      percentages, then done (0xFC, 100)\n"
           "\n"
           "Control commands, one per line on the FIFO:\n"
           "  attach [denied]     plug the controller in (again); denied: one the\n"
           "                      updater's user may not open\n"
           "  attach V:P:R[:denied]  plug in another device\n"
           "  attach serial=S,...  plug in one more controller of the bench\n"
           "                      (the fields of --controller)\n"
           "  detach [ID]         unplug device ID (default: the controller)\n"
           "  refuse-start on|off, answer N:CODE, silent N, delay MS,\n"
           "  delay-at N:MS, detach-at N, busy P1,P2,...   as the options above\n"
           "  quit                end the simulator\n";
}

// Peels off one field at a time. "1234:14:0100:denied" gives vendor "1234" and rest
// "14:0100:denied", then product "14" and version "0100:denied", and the last split separates the
// flag from the release.
std::optional<DeviceSpec> parseDeviceSpec (const std::string& text)
{
    std::string vendor, rest, product, version;
    if (! splitPair (text, vendor, rest) || ! splitPair (rest, product, version))
        return std::nullopt;
    bool denied = false;
    // A third colon is optional, but what follows it must be exactly "denied". A further colon
    // stays in flag, so "denied:x" is refused too.
    if (std::string release, flag; splitPair (version, release, flag))
    {
        if (flag != "denied")
            return std::nullopt;
        denied = true;
        version = release;
    }
    auto v = parseHex16 (vendor), p = parseHex16 (product), r = parseHex16 (version);
    if (! v || ! p || ! r)
        return std::nullopt;
    return DeviceSpec { *v, *p, *r, denied };
}

// Reads the comma-separated parts in turn, a later part overriding an earlier one of the same
// name. An empty text never enters the loop and yields a controller with no identity, while an
// empty part between two commas has no '=' and fails the whole text.
std::optional<ControllerOption> parseControllerOption (const std::string& text)
{
    ControllerOption option;
    std::stringstream in (text);
    std::string part;
    while (std::getline (in, part, ','))
    {
        if (part == "denied")
        {
            option.accessDenied = true;
            continue;
        }
        // The first '=' ends the name, so a value may hold more of them: "serial=a=b" gives the
        // serial "a=b".
        const auto eq = part.find ('=');
        if (eq == std::string::npos)
            return std::nullopt;
        const auto name = part.substr (0, eq);
        const auto value = part.substr (eq + 1);
        if (value.empty())
            return std::nullopt;
        // Keeps out spaces, control characters and bytes above 0x7e. parseControlCommand reads its
        // argument up to the next white space, so a value with a space could not be given there.
        for (char c : value)
            if (static_cast<unsigned char> (c) <= 0x20 || static_cast<unsigned char> (c) > 0x7e)
                return std::nullopt;
        // A net value longer than 15 characters matches no branch and ends in the last else, which
        // refuses it just like an unknown name.
        if (name == "serial") option.identity.serial = value;
        else if (name == "path") option.identity.path = value;
        else if (name == "net" && value.size() <= 15) option.identity.net = value;
        else if (name == "version")
        {
            option.version = parseHex16 (value);
            if (! option.version)
                return std::nullopt;
        }
        else
            return std::nullopt;
    }
    return option;
}

// Changes faults only after the argument has been checked in full, so a failed call leaves them as
// they were. Report numbers start at 1, and the limit of 1 << 30 keeps them within an int.
bool applyFaultOption (const std::string& name, const std::string& argument, Faults& faults, std::string& error)
{
    std::string first, second;
    if (name == "refuse-start")
    {
        // Anything but "off" switches the fault on, including the empty argument of a plain
        // --refuse-start. "--refuse-start=off" or the control command "refuse-start off" clears
        // it.
        faults.refuseStart = argument != "off";
        return true;
    }
    if (name == "answer" && splitPair (argument, first, second))
    {
        // The report number is decimal and the code hexadecimal: "3:F9" sets 0xF9 for report 3,
        // and "3:100" is refused because the code must fit in a byte.
        auto n = parseNumber (first, 10, 1, 1 << 30);
        auto c = parseNumber (second, 16, 0, 0xFF);
        if (n && c)
        {
            faults.answerCode[static_cast<int> (*n)] = static_cast<uint8_t> (*c);
            return true;
        }
    }
    else if (name == "silent")
    {
        if (auto n = parseNumber (argument, 10, 1, 1 << 30))
        {
            faults.silentAt.insert (static_cast<int> (*n));
            return true;
        }
    }
    else if (name == "delay")
    {
        // Delays are in milliseconds, up to 3600000, which is one hour.
        if (auto ms = parseNumber (argument, 10, 0, 3600000))
        {
            faults.delayAllMs = static_cast<int> (*ms);
            return true;
        }
    }
    else if (name == "delay-at" && splitPair (argument, first, second))
    {
        auto n = parseNumber (first, 10, 1, 1 << 30);
        auto ms = parseNumber (second, 10, 0, 3600000);
        if (n && ms)
        {
            faults.delayAt[static_cast<int> (*n)] = static_cast<int> (*ms);
            return true;
        }
    }
    else if (name == "detach-at")
    {
        if (auto n = parseNumber (argument, 10, 1, 1 << 30))
        {
            faults.detachAt = static_cast<int> (*n);
            return true;
        }
    }
    else if (name == "busy")
    {
        // Collected in a local list first, so a bad item leaves the earlier list in place. A good
        // one replaces it as a whole, and an empty argument leaves no busy answers.
        std::vector<int> percents;
        std::stringstream in (argument);
        std::string item;
        while (std::getline (in, item, ','))
        {
            // The bound is 255 and not 100, so percentages above 100 can be sent as well.
            auto p = parseNumber (item, 10, 0, 255);
            if (! p)
            {
                error = "bad percentage in --busy " + argument;
                return false;
            }
            percents.push_back (static_cast<int> (*p));
        }
        faults.busyPercents = percents;
        return true;
    }
    else
    {
        error = "unknown option --" + name;
        return false;
    }
    // The branches above that found a value missing or out of range fall through to this shared
    // message, as "silent 0" does because reports count from 1.
    error = "bad argument for --" + name + ": " + argument;
    return false;
}

// Works through the arguments from left to right and stops at the first bad one. A repeated option
// with a single value overrides the earlier one, while --device and --controller add to their
// lists.
std::optional<Options> parseOptions (int argc, char** argv, std::string& error)
{
    Options options;
    options.vendorId = qvl::config::controllerVendorId;
    // Read before the arguments, so that --bus overrides the environment.
    if (const char* bus = std::getenv ("QVL_SIM_HID_BUS"))
        options.busPath = bus;

    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg.rfind ("--", 0) != 0)
        {
            error = "unexpected argument " + arg;
            return std::nullopt;
        }
        std::string name = arg.substr (2), value;
        // Accepts "--name=value" as well as "--name value". Only the first '=' splits, so
        // "--controller=serial=A" keeps "serial=A" as the value. This form also hands a value to
        // options that otherwise take none.
        if (const auto eq = name.find ('='); eq != std::string::npos)
        {
            value = name.substr (eq + 1);
            name = name.substr (0, eq);
        }
        else if (takesArgument (name))
        {
            if (i + 1 >= argc)
            {
                error = "--" + name + " needs an argument";
                return std::nullopt;
            }
            // Moves i past the value, so the loop does not read it as an option. It is taken as it
            // stands, even when it begins with dashes.
            value = argv[++i];
        }

        if (name == "help") options.showHelp = true;
        else if (name == "bus") options.busPath = value;
        else if (name == "version")
        {
            auto v = parseHex16 (value);
            if (! v)
            {
                error = "bad --version " + value;
                return std::nullopt;
            }
            options.version = *v;
        }
        else if (name == "no-controller") options.controllerPresent = false;
        else if (name == "access-denied") options.controllerDenied = true;
        else if (name == "device")
        {
            auto wanted = parseDeviceSpec (value);
            if (! wanted)
            {
                error = "bad --device " + value + " (want VID:PID:VER in hex)";
                return std::nullopt;
            }
            options.devices.push_back (*wanted);
        }
        else if (name == "controller")
        {
            auto wanted = parseControllerOption (value);
            if (! wanted)
            {
                error = "bad --controller " + value + " (want serial=S,path=P,net=IF,version=HEX,denied)";
                return std::nullopt;
            }
            options.controllers.push_back (*wanted);
        }
        else if (name == "record") options.recordDir = value;
        else if (name == "control") options.controlPath = value;
        else if (name == "exit-when-done") options.exitWhenDone = true;
        else if (name == "timeout")
        {
            // At most 86400 seconds, one day. Simulator::run treats 0 as no limit.
            auto s = parseNumber (value, 10, 0, 86400);
            if (! s)
            {
                error = "bad --timeout " + value;
                return std::nullopt;
            }
            options.timeoutSeconds = static_cast<int> (*s);
        }
        else if (! applyFaultOption (name, value, options.faults, error))
            return std::nullopt;
    }

    // Checked after the loop because --bus may stand anywhere. Help needs no bus, but a bad option
    // next to --help is still an error.
    if (! options.showHelp && options.busPath.empty())
    {
        error = "no bus path: give --bus or set QVL_SIM_HID_BUS";
        return std::nullopt;
    }
    return options;
}

// An empty result has two meanings: with error still empty the line was blank, otherwise it was
// bad. The caller must therefore pass an empty error.
std::optional<ControlCommand> parseControlCommand (const std::string& rawLine, std::string& error)
{
    std::string line = rawLine;
    // Drops a carriage return and trailing spaces, so a line ending in "\r\n" works once the
    // caller has cut it at the newline.
    while (! line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty())
        return std::nullopt;

    std::stringstream in (line);
    std::string word, argument;
    in >> word;
    in >> argument;

    ControlCommand command;
    if (word == "attach")
    {
        command.kind = ControlCommand::Kind::attach;
        // The shape of the argument selects the kind of attach: the bare word "denied" is the
        // usual controller, an '=' marks a bench controller, other text is a V:P:R device, and no
        // argument is the usual controller again.
        if (argument == "denied")
            command.accessDenied = true;
        else if (argument.find ('=') != std::string::npos)
        {
            command.controller = parseControllerOption (argument);
            if (! command.controller)
            {
                error = "bad controller " + argument;
                return std::nullopt;
            }
        }
        else if (! argument.empty())
        {
            command.device = parseDeviceSpec (argument);
            if (! command.device)
            {
                error = "bad device " + argument;
                return std::nullopt;
            }
        }
        return command;
    }
    if (word == "detach")
    {
        command.kind = ControlCommand::Kind::detach;
        if (! argument.empty())
        {
            char* end = nullptr;
            command.number = static_cast<int> (std::strtol (argument.c_str(), &end, 10));
            // 0 is refused because a number of 0 in the command means that no id was given.
            if (end == nullptr || *end != '\0' || command.number <= 0)
            {
                error = "bad device id " + argument;
                return std::nullopt;
            }
        }
        return command;
    }
    if (word == "quit")
    {
        command.kind = ControlCommand::Kind::quit;
        return command;
    }

    // Fault commands: "answer 3:F9" or "answer 3 F9".
    std::string more;
    // Joins a second word with a colon to get the command-line form: "answer 3 F9" becomes the
    // argument "3:F9".
    if (in >> more)
        argument += ":" + more;
    command.kind = ControlCommand::Kind::fault;
    command.fault = word;
    command.argument = argument;
    // A trial run on a throwaway Faults, so a bad command is reported here and not after it has
    // been applied to some controllers.
    Faults probe;
    if (! applyFaultOption (word, argument, probe, error))
        return std::nullopt;
    return command;
}

// Drops the error text, since parseControlCommand has already run the same name and argument
// through applyFaultOption.
bool applyFault (const ControlCommand& command, Faults& faults)
{
    std::string error;
    return applyFaultOption (command.fault, command.argument, faults, error);
}
} // namespace qvl::sim
