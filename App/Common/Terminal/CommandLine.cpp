/*
 * Turns the words after the program's name into a Parsed result, and writes the usage, version and
 * usage-error texts. Parsing runs in two passes: scanWords splits the words into options and
 * operands against optionTable without knowing the command, then parseCommandLine looks up the
 * first operand in commandTable and checks the options against the ones that command accepts.
 * Scanning goes on past an error, so a later --help or --version still wins over it. Otherwise the
 * first problem met ends up in parsed.error, and parsed.options may then be only half filled.
 */
#include "Common/Terminal/CommandLine.h"

#include "Base/BuildConfig.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdlib>

namespace qvl::cli
{
namespace
{
// A new option needs an entry here and in optionTable, a place in the list of each command that
// accepts it, and a case in the switch of parseCommandLine; the usage texts are kept by hand as
// well.
enum class Option
{
    help,
    version,
    json,
    yes,
    language,
    wait,
    verbose,
    quiet,
    device
};

enum class Value
{
    none,      // --opt only
    required,  // --opt=V or --opt V
    optional   // --opt or --opt=V (GNU: an optional value is never the next word)
};

struct OptionInfo
{
    Option option;
    const char* longName;
    char shortName; // 0: none
    Value value;
};

// Given::info points into this table, which lives as long as the program. Each entry with a short
// name has Value::none, which is what lets scanWords read a group such as -yj as plain letters,
// without looking for a value in it.
constexpr OptionInfo optionTable[] = {
    { Option::help, "help", 'h', Value::none },
    { Option::version, "version", 'V', Value::none },
    { Option::json, "json", 'j', Value::none },
    { Option::yes, "yes", 'y', Value::none },
    { Option::language, "language", 0, Value::required },
    { Option::wait, "wait", 0, Value::optional },
    { Option::verbose, "verbose", 'v', Value::none },
    { Option::quiet, "quiet", 'q', Value::none },
    { Option::device, "device", 0, Value::required },
};

// Only a word that may stand as the first operand has an entry, so window and version have none:
// the operand 'version' is an unknown command, while --version works.
struct CommandInfo
{
    Command command;
    const char* name;
    std::vector<Option> options; // besides --help and --version
};

const std::vector<CommandInfo>& commandTable()
{
    // Built on the first call and kept until the program ends, so the pointers commandNamed hands
    // out stay good.
    static const std::vector<CommandInfo> table = {
        { Command::check, "check", { Option::json, Option::language, Option::verbose, Option::quiet } },
        { Command::devices, "devices", { Option::json, Option::language, Option::verbose, Option::quiet } },
        { Command::update, "update",
          { Option::yes, Option::json, Option::language, Option::wait, Option::device, Option::verbose, Option::quiet } },
        { Command::help, "help", {} },
    };
    return table;
}

// Takes whole names only, unlike findLong: 'upd' gives null, though --lang is taken for
// --language.
const CommandInfo* commandNamed (const std::string& name)
{
    for (const auto& c : commandTable())
        if (name == c.name)
            return &c;
    return nullptr;
}

// An option written out in full, as messages name it.
std::string spelled (const OptionInfo& info)
{
    return std::string ("--") + info.longName;
}

// One option as the line gave it.
struct Given
{
    const OptionInfo* info;
    std::optional<std::string> value;
    std::string as; // as written, for messages ("-y", "--lang")
};

// The words, taken apart: options and operands, or the first thing that is
// wrong. --help and --version are noted wherever they stand.
struct Scan
{
    std::vector<Given> options;
    std::vector<std::string> operands;
    std::string error;
    std::optional<Command> wins; // the first --help or --version
};

// A long option by its name or an unambiguous beginning of it, as
// getopt_long takes them.
const OptionInfo* findLong (const std::string& name, std::string& error)
{
    std::vector<const OptionInfo*> matches;
    for (const auto& info : optionTable)
    {
        if (name == info.longName)
            return &info;
        // Every name begins with the empty string, so without the first test '--=x' would match
        // the whole table and be called ambiguous instead of unrecognized. rfind with position 0
        // looks at the beginning only.
        if (! name.empty() && std::string (info.longName).rfind (name, 0) == 0)
            matches.push_back (&info);
    }
    // --lang fits language alone and is accepted; --ver fits version and verbose, so the error
    // lists both.
    if (matches.size() == 1)
        return matches.front();
    if (matches.empty())
        error = "unrecognized option '--" + name + "'";
    else
    {
        error = "option '--" + name + "' is ambiguous; possibilities:";
        for (const auto* m : matches)
            error += " '" + spelled (*m) + "'";
    }
    return nullptr;
}

// The first of the two stands: '--version --help' shows the version. scanWords calls this only
// once the option has passed its value check, so --help=x is an error and no request for help.
void noteWinner (Scan& scan, const OptionInfo& info)
{
    if (! scan.wins && (info.option == Option::help || info.option == Option::version))
        scan.wins = info.option == Option::help ? Command::help : Command::version;
}

// Keeps the first error, since the scan goes on and may meet more; the user is told of the
// earliest one on the line.
void fail (Scan& scan, std::string error)
{
    if (scan.error.empty())
        scan.error = std::move (error);
}

// Reads the words once from left to right. A faulty word is noted through fail and skipped rather
// than ending the loop, because a --help or --version further on must still be found: '--bogus
// --help' shows the usage.
Scan scanWords (const std::vector<std::string>& args)
{
    Scan scan;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& word = args[i];
        // A lone '-' and an empty word are operands, and after '--' so is everything else, even
        // --json.
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-')
        {
            scan.operands.push_back (word);
            continue;
        }
        if (word == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (word.rfind ("--", 0) == 0)
        {
            const auto equals = word.find ('=');
            // '--wait=30' has its '=' at index 6, so the four characters from index 2 are the
            // name, 'wait'. Without '=' the count is npos and substr takes the rest.
            const auto name = word.substr (2, equals == std::string::npos ? std::string::npos : equals - 2);
            std::string error;
            const auto* info = findLong (name, error);
            if (info == nullptr)
            {
                fail (scan, error);
                continue;
            }
            Given given { info, std::nullopt, spelled (*info) };
            if (equals != std::string::npos)
            {
                if (info->value == Value::none)
                {
                    fail (scan, "option '" + spelled (*info) + "' doesn't allow an argument");
                    continue;
                }
                given.value = word.substr (equals + 1);
            }
            else if (info->value == Value::required)
            {
                if (i + 1 >= args.size())
                {
                    fail (scan, "option '" + spelled (*info) + "' requires an argument");
                    continue;
                }
                // The next word is the value whatever it looks like: '--language --json' sets the
                // language to '--json'. Advancing i keeps the loop from reading that word again as
                // an option or operand.
                given.value = args[++i];
            }
            noteWinner (scan, *info);
            scan.options.push_back (given);
            continue;
        }
        // A group of short options: -yj.
        for (size_t k = 1; k < word.size(); ++k)
        {
            const char c = word[k];
            const auto* info = std::find_if (std::begin (optionTable), std::end (optionTable),
                                             [c] (const OptionInfo& o) { return o.shortName == c; });
            if (info == std::end (optionTable))
            {
                // Later letters of the group are still read, so '-xh' shows the help in spite of
                // the unknown x.
                fail (scan, std::string ("invalid option -- '") + c + "'");
                continue;
            }
            noteWinner (scan, *info);
            scan.options.push_back ({ info, std::nullopt, std::string ("-") + c });
        }
    }
    return scan;
}

bool parseSeconds (const std::string& text, int& seconds)
{
    // Six characters are enough for the limit, 86400, and keep strtol far from overflow. '086400'
    // passes, '0086400' is refused for its length and '86401' by the comparison below. A refusal
    // leaves seconds as it was.
    if (text.empty() || text.size() > 6 || ! std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long value = std::strtol (text.c_str(), nullptr, 10);
    if (value > maxWaitSeconds)
        return false;
    seconds = (int) value;
    return true;
}

// Kept by hand beside commandTable: a command added there must be named here too.
std::string commandList()
{
    return "check, devices, update or help";
}
} // namespace

// The checks run in a fixed order: --help or --version, then scan errors, then the command word,
// then its operands, then its options. A failing check returns at once, so at most one message is
// given.
Parsed parseCommandLine (const std::vector<std::string>& args)
{
    Parsed parsed;
    auto& options = parsed.options;
    if (args.empty())
        return parsed;

    auto scan = scanWords (args);

    // The command: the first operand. --help after it asks for its usage.
    const CommandInfo* command = nullptr;
    // An unknown word is only remembered here, as --help or --version beside it still wins and a
    // scan error is reported before it.
    std::string unknownCommand;
    if (! scan.operands.empty())
    {
        command = commandNamed (scan.operands.front());
        if (command == nullptr)
            unknownCommand = scan.operands.front();
    }

    // 'update --help' takes update as the topic, and so does 'help update --help'. A topic that is
    // unknown here is no error: helpTopic stays window, for the whole usage.
    if (scan.wins)
    {
        options.command = *scan.wins;
        if (options.command == Command::help && command != nullptr && command->command != Command::help)
            options.helpTopic = command->command;
        else if (options.command == Command::help && command != nullptr && scan.operands.size() > 1)
            if (const auto* topic = commandNamed (scan.operands[1]))
                options.helpTopic = topic->command;
        return parsed;
    }

    if (! scan.error.empty())
    {
        parsed.error = scan.error;
        return parsed;
    }
    // An empty first operand leaves unknownCommand empty as well, so it is not reported here; it
    // falls to the tests for a missing command below.
    if (! unknownCommand.empty())
    {
        parsed.error = "unknown command '" + unknownCommand + "' (the commands are " + commandList() + ")";
        return parsed;
    }
    // Reached by '--' alone, for example, which yields neither operand nor option.
    if (command == nullptr && scan.options.empty())
    {
        parsed.error = "no command given (the commands are " + commandList() + ")";
        return parsed;
    }
    if (command == nullptr)
    {
        parsed.error = "option '" + scan.options.front().as + "' needs a command (" + commandList() + ")";
        return parsed;
    }
    options.command = command->command;

    if (command->command == Command::help)
    {
        if (! scan.options.empty())
        {
            parsed.error = "option '" + scan.options.front().as + "' does not belong to the command 'help'";
            return parsed;
        }
        if (scan.operands.size() > 2)
        {
            parsed.error = "unexpected argument '" + scan.operands[2] + "'";
            return parsed;
        }
        if (scan.operands.size() == 2)
        {
            const auto* topic = commandNamed (scan.operands[1]);
            if (topic == nullptr)
            {
                parsed.error = "unknown command '" + scan.operands[1] + "' (the commands are " + commandList() + ")";
                return parsed;
            }
            // 'help help' asks for the whole usage, which window stands for.
            options.helpTopic = topic->command == Command::help ? Command::window : topic->command;
        }
        return parsed;
    }

    if (scan.operands.size() > 1)
    {
        parsed.error = "unexpected argument '" + scan.operands[1] + "'";
        // "--wait 30": the value of an optional argument is never the next word.
        const bool afterWait = std::any_of (scan.options.begin(), scan.options.end(),
                                            [] (const Given& g) { return g.info->option == Option::wait && ! g.value; });
        if (afterWait)
            parsed.error += " (a time to wait is given as --wait=SECONDS)";
        return parsed;
    }

    // Options are applied in the order given, so the last of a repeated one wins: '--language=fr
    // --language=de' leaves de.
    for (const auto& given : scan.options)
    {
        const auto& allowed = command->options;
        if (std::find (allowed.begin(), allowed.end(), given.info->option) == allowed.end())
        {
            parsed.error = "option '" + given.as + "' does not belong to the command '" + command->name + "'";
            return parsed;
        }
        switch (given.info->option)
        {
            case Option::json: options.json = true; break;
            case Option::yes: options.yes = true; break;
            case Option::language:
                // value can be read without a test because scanWords either gives an option with
                // Value::required a value or records an error, and an error has returned by now.
                // Only an empty value is left to refuse.
                if (given.value->empty())
                {
                    parsed.error = "option '--language' needs a language, such as --language=fr";
                    return parsed;
                }
                options.language = *given.value;
                break;
            case Option::wait:
                options.wait = true;
                // Clears the seconds of an earlier --wait, so '--wait=5 --wait' waits without
                // limit.
                options.waitSeconds.reset();
                if (given.value)
                {
                    int seconds = 0;
                    // '--wait=' has a value that is empty, which parseSeconds refuses; only plain
                    // --wait means no limit.
                    if (! parseSeconds (*given.value, seconds))
                    {
                        parsed.error = "invalid time to wait '" + *given.value + "' (whole seconds, at most "
                                       + std::to_string (maxWaitSeconds) + ")";
                        return parsed;
                    }
                    options.waitSeconds = seconds;
                }
                break;
            case Option::verbose: options.verbose = true; break;
            case Option::quiet: options.quiet = true; break;
            case Option::device:
                if (given.value->empty())
                {
                    parsed.error = "option '--device' needs a controller: its device node, USB path or serial number";
                    return parsed;
                }
                options.device = *given.value;
                break;
            case Option::help:
            case Option::version: break;
        }
    }
    if (options.verbose && options.quiet)
        parsed.error = "options '--verbose' and '--quiet' exclude each other";
    return parsed;
}

// Builds the texts of all commands on each call and returns the one asked for. Only the program's
// name and the --wait limit come from constants, so a change to the options or exit codes must be
// repeated here by hand.
std::string usageText (Command topic)
{
    const std::string name = programName;
    // Shared by check and devices. update has its own list, as --quiet means something else there:
    // no progress and only the last screen.
    const std::string common =
        "      --json             one JSON object per line on standard output\n"
        "      --language=L       the language of the texts (fr, de_DE, zh_TW, ja, ...);\n"
        "                         without it LANGUAGE, LC_ALL, LC_MESSAGES and LANG decide\n"
        "  -v, --verbose          every diagnostic line on standard error as it comes\n"
        "  -q, --quiet            as without -v: diagnostic lines only when it fails\n";
    const std::string check = "Usage: " + name + " check [--json] [--language=L] [-v|-q]\n"
                              "Checks the two update packages beside the program, as the updater does at start.\n"
                              "Exit code 0 when both pass, 11 when one fails.\n\n"
                              + common;
    const std::string devices = "Usage: " + name + " devices [--json] [--language=L] [-v|-q]\n"
                                "Lists the controllers connected, with their device node, USB path, serial\n"
                                "number, firmware version, whether this user may open them and the network\n"
                                "interface of their display link. Exit code 0.\n\n"
                                + common;
    const std::string update =
        "Usage: " + name + " update [--yes] [--json] [--language=L] [--wait[=SECONDS]] [--device=X] [-v|-q]\n"
        "Updates the controller and its display, as the window does, and asks first.\n"
        "With several controllers connected it updates none unless --device names one\n"
        "(exit code 17).\n\n"
        "  -y, --yes              start without asking (needed when standard input is no terminal)\n"
        "  -j, --json             one JSON object per line on standard output\n"
        "      --language=L       the language of the texts (fr, de_DE, zh_TW, ja, ...);\n"
        "                         without it LANGUAGE, LC_ALL, LC_MESSAGES and LANG decide\n"
        "      --wait[=SECONDS]   wait for the controller to be connected (without SECONDS:\n"
        "                         until it is, or until Ctrl-C; at most "
        + std::to_string (maxWaitSeconds) + ")\n"
        "      --device=X         the controller to update, by its device node, USB path or\n"
        "                         serial number, as 'devices' lists them\n"
        "  -v, --verbose          every diagnostic line on standard error as it comes\n"
        "  -q, --quiet            no progress and no screen but the last one\n\n"
        "Diagnostic lines go to standard error only when the run fails (then the lines\n"
        "that explain it), or with --verbose.\n";
    switch (topic)
    {
        case Command::check: return check;
        case Command::devices: return devices;
        case Command::update: return update;
        case Command::window:
        case Command::help:
        case Command::version: break;
    }
    return "Usage: " + name + " [COMMAND] [OPTION]...\n"
           "Renews the firmware of the QVL-KWT controller and of its display.\n"
           "Without a command the updater opens its window.\n\n"
           "Commands:\n"
           "  check                  check the two update packages\n"
           "  devices                list the controllers connected\n"
           "  update                 update the controller and its display\n"
           "  help [COMMAND]         show this help, or the command's\n\n"
           "Options:\n"
           "  -h, --help             show this help and exit\n"
           "  -V, --version          show the version and exit\n"
           "  -y, --yes              update: start without asking\n"
           "  -j, --json             one JSON object per line on standard output\n"
           "      --language=L       the language of the texts (fr, de_DE, zh_TW, ja, ...)\n"
           "      --wait[=SECONDS]   update: wait for the controller to be connected\n"
           "      --device=X         update: the controller to update (node, USB path or serial)\n"
           "  -v, --verbose          every diagnostic line on standard error as it comes\n"
           "  -q, --quiet            update: no progress and no screen but the last one\n\n"
           "Diagnostic lines go to standard error only when a command fails (then the\n"
           "lines that explain it), or with --verbose; the window writes them all.\n\n"
           "Exit codes:\n"
           "  0        success\n"
           "  1-10     the update ended with that error number\n"
           "  2        usage error\n"
           "  11       an update package failed its check\n"
           "  12       no controller was found\n"
           "  13       a controller is connected that this user may not open\n"
           "  14       another updater of this user is already running\n"
           "  15       the update was not confirmed\n"
           "  16       the update ended with an error of the display unit\n"
           "  17       several controllers are connected: choose one with --device\n"
           "  128+N    ended by signal N (130: Ctrl-C)\n\n"
           "See " + name + "(1) for the JSON lines and more.\n";
}

std::string versionText()
{
    return std::string (programName) + " " + qvl::config::applicationVersion + "\n"
           + juce::SystemStats::getJUCEVersion().toStdString() + "\n";
}

// error comes without prefix or line end; both are added here, with a second line naming the
// command to type.
std::string usageErrorText (const std::string& error)
{
    // The prefix of every diagnostic line, of both front ends.
    return std::string (qvl::config::applicationName) + ": " + error + "\nTry '" + programName + " --help' for more information.\n";
}
} // namespace qvl::cli
