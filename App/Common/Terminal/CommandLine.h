#pragma once
// The program's command line, GNU style: no argument at all is the window;
// otherwise a command (check, devices, update, help) with long options
// (--opt=value or --opt value), short ones that may be grouped (-yj), and
// "--" ending the options. --help and --version win wherever they stand.
// Pure: it reads nothing but the words it is given.

#include <optional>
#include <string>
#include <vector>

namespace qvl::cli
{
// The name the program is installed under, in every message of the command line.
inline constexpr const char* programName = "qvl-kwt-updater";

enum class Command
{
    window,   // no argument: the window, as always
    help,     // --help, -h or "help [COMMAND]"
    version,  // --version or -V
    check,
    devices,
    update
};

struct Options
{
    Command command = Command::window;
    // help: the command whose usage is asked for; window for the whole usage.
    Command helpTopic = Command::window;
    bool json = false;
    bool yes = false;
    // As LANGUAGE would hold it; matched against the twelve languages later.
    std::optional<std::string> language;
    // --wait: wait for the controller; the seconds, or none for no limit.
    bool wait = false;
    std::optional<int> waitSeconds;
    // -v: every diagnostic line on standard error as it comes (by default
    // they are kept, and written only when the run fails); -q: the update
    // shows its last screen only, no progress and no screens before it.
    bool verbose = false;
    bool quiet = false;
    // update --device=X: the controller to update, by its device node, its
    // USB path or its serial number; none: the only one connected.
    std::optional<std::string> device;
};

struct Parsed
{
    Options options;
    // Empty when the line is sound; else what is wrong, for the usage error.
    std::string error;
    bool ok() const { return error.empty(); }
};

// args: the words after the program's name.
Parsed parseCommandLine (const std::vector<std::string>& args);

// The usage (all of it for Command::window, else that command's), for
// standard output.
std::string usageText (Command topic);

// "qvl-kwt-updater <version>" and the toolkit's version line.
std::string versionText();

// The two lines of a usage error, for standard error.
std::string usageErrorText (const std::string& error);

// The longest --wait accepted, in seconds (a day).
inline constexpr int maxWaitSeconds = 24 * 60 * 60;
} // namespace qvl::cli
