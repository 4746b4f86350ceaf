// The command line: GNU conventions, --help and --version winning wherever
// they stand, and one usage error line for each way a line can be wrong.

#include "Common/Terminal/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using qvl::cli::Command;
using qvl::cli::parseCommandLine;

namespace
{
struct Good
{
    std::vector<std::string> args;
    Command command;
    bool json = false, yes = false;
    std::optional<std::string> language = std::nullopt;
    bool wait = false;
    std::optional<int> waitSeconds = std::nullopt;
    Command helpTopic = Command::window;
    bool verbose = false, quiet = false;
    std::optional<std::string> device = std::nullopt;
};

std::string joined (const std::vector<std::string>& args)
{
    std::string s;
    // The space goes in only once s holds something, so { "update", "-yj" } gives "update -yj" and
    // an empty line gives an empty string.
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

class SoundLine : public ::testing::TestWithParam<Good>
{
};

TEST_P (SoundLine, GivesItsCommandAndOptions)
{
    const auto& c = GetParam();
    const auto parsed = parseCommandLine (c.args);
    ASSERT_TRUE (parsed.ok()) << joined (c.args) << ": " << parsed.error;
    const auto& o = parsed.options;
    EXPECT_EQ (o.command, c.command) << joined (c.args);
    EXPECT_EQ (o.json, c.json) << joined (c.args);
    EXPECT_EQ (o.yes, c.yes) << joined (c.args);
    EXPECT_EQ (o.language, c.language) << joined (c.args);
    EXPECT_EQ (o.wait, c.wait) << joined (c.args);
    EXPECT_EQ (o.waitSeconds, c.waitSeconds) << joined (c.args);
    EXPECT_EQ (o.helpTopic, c.helpTopic) << joined (c.args);
    EXPECT_EQ (o.verbose, c.verbose) << joined (c.args);
    EXPECT_EQ (o.quiet, c.quiet) << joined (c.args);
    EXPECT_EQ (o.device, c.device) << joined (c.args);
}

INSTANTIATE_TEST_SUITE_P (
    Lines, SoundLine,
    ::testing::Values (
        Good { {}, Command::window },
        Good { { "check" }, Command::check },
        Good { { "devices", "--json" }, Command::devices, true },
        Good { { "update", "--yes", "--json" }, Command::update, true, true },
        Good { { "update", "-yj" }, Command::update, true, true },
        Good { { "update", "-y", "-j" }, Command::update, true, true },
        Good { { "--json", "update" }, Command::update, true },
        Good { { "update", "--language=fr" }, Command::update, false, false, "fr" },
        Good { { "update", "--language", "zh_TW" }, Command::update, false, false, "zh_TW" },
        Good { { "check", "--lang=de" }, Command::check, false, false, "de" },
        Good { { "update", "--wait" }, Command::update, false, false, std::nullopt, true },
        Good { { "update", "--device=1-2.3" }, Command::update, false, false, std::nullopt, false, std::nullopt,
               Command::window, false, false, "1-2.3" },
        Good { { "update", "--device", "/dev/hidraw3", "-y" }, Command::update, false, true, std::nullopt, false,
               std::nullopt, Command::window, false, false, "/dev/hidraw3" },
        Good { { "update", "--dev=A", "--device=QK 42" }, Command::update, false, false, std::nullopt, false,
               std::nullopt, Command::window, false, false, "QK 42" },
        Good { { "update", "--wait=30" }, Command::update, false, false, std::nullopt, true, 30 },
        Good { { "update", "--wait=0" }, Command::update, false, false, std::nullopt, true, 0 },
        Good { { "update", "--wait=86400" }, Command::update, false, false, std::nullopt, true, qvl::cli::maxWaitSeconds },
        Good { { "update", "-v" }, Command::update, false, false, std::nullopt, false, std::nullopt, Command::window, true },
        Good { { "check", "--verbose" }, Command::check, false, false, std::nullopt, false, std::nullopt, Command::window, true },
        Good { { "update", "-yq" }, Command::update, false, true, std::nullopt, false, std::nullopt, Command::window, false, true },
        Good { { "devices", "--quiet" }, Command::devices, false, false, std::nullopt, false, std::nullopt, Command::window, false, true },
        Good { { "update", "--wait=30", "--wait" }, Command::update, false, false, std::nullopt, true },
        Good { { "update", "--ye", "--js" }, Command::update, true, true },
        Good { { "update", "--" }, Command::update },
        // --help and --version anywhere, before everything else.
        Good { { "--help" }, Command::help },
        Good { { "-h" }, Command::help },
        Good { { "--version" }, Command::version },
        Good { { "-V" }, Command::version },
        Good { { "--he" }, Command::help },
        Good { { "update", "--help" }, Command::help, false, false, std::nullopt, false, std::nullopt, Command::update },
        Good { { "update", "-yh" }, Command::help, false, false, std::nullopt, false, std::nullopt, Command::update },
        Good { { "check", "--bogus", "--version" }, Command::version },
        Good { { "frobnicate", "--help" }, Command::help },
        Good { { "--wait=x", "--help" }, Command::help },
        Good { { "update", "--version", "--help" }, Command::version },
        Good { { "help" }, Command::help },
        Good { { "help", "update" }, Command::help, false, false, std::nullopt, false, std::nullopt, Command::update },
        Good { { "help", "devices" }, Command::help, false, false, std::nullopt, false, std::nullopt, Command::devices },
        Good { { "help", "help" }, Command::help },
        Good { { "help", "--help" }, Command::help }));

// One refused line and the complete message it must give, without the program's name, which
// usageErrorText puts in front.
struct Bad
{
    std::vector<std::string> args;
    std::string error;
};

class WrongLine : public ::testing::TestWithParam<Bad>
{
};

// The message is compared whole, so a change to the parser's wording, or to the list of commands
// it quotes, has to be made in these rows too.
TEST_P (WrongLine, IsAUsageErrorThatSaysWhat)
{
    const auto& c = GetParam();
    const auto parsed = parseCommandLine (c.args);
    EXPECT_EQ (parsed.error, c.error) << joined (c.args);
}

INSTANTIATE_TEST_SUITE_P (
    Lines, WrongLine,
    ::testing::Values (
        Bad { { "--bogus" }, "unrecognized option '--bogus'" },
        Bad { { "update", "-x" }, "invalid option -- 'x'" },
        Bad { { "update", "-yx" }, "invalid option -- 'x'" },
        Bad { { "frobnicate" }, "unknown command 'frobnicate' (the commands are check, devices, update or help)" },
        Bad { { "--json" }, "option '--json' needs a command (check, devices, update or help)" },
        Bad { { "-y" }, "option '-y' needs a command (check, devices, update or help)" },
        Bad { { "--" }, "no command given (the commands are check, devices, update or help)" },
        Bad { { "update", "--language" }, "option '--language' requires an argument" },
        Bad { { "update", "--language=" }, "option '--language' needs a language, such as --language=fr" },
        Bad { { "update", "--json=yes" }, "option '--json' doesn't allow an argument" },
        Bad { { "update", "--wait=soon" }, "invalid time to wait 'soon' (whole seconds, at most 86400)" },
        Bad { { "update", "--wait=-1" }, "invalid time to wait '-1' (whole seconds, at most 86400)" },
        Bad { { "update", "--wait=86401" }, "invalid time to wait '86401' (whole seconds, at most 86400)" },
        Bad { { "update", "--wait", "30" }, "unexpected argument '30' (a time to wait is given as --wait=SECONDS)" },
        Bad { { "update", "now" }, "unexpected argument 'now'" },
        Bad { { "update", "--", "--help" }, "unexpected argument '--help'" },
        Bad { { "check", "--yes" }, "option '--yes' does not belong to the command 'check'" },
        Bad { { "devices", "--wait" }, "option '--wait' does not belong to the command 'devices'" },
        Bad { { "check", "-y" }, "option '-y' does not belong to the command 'check'" },
        Bad { { "help", "--json" }, "option '--json' does not belong to the command 'help'" },
        Bad { { "help", "frobnicate" }, "unknown command 'frobnicate' (the commands are check, devices, update or help)" },
        Bad { { "help", "update", "check" }, "unexpected argument 'check'" },
        Bad { { "update", "--yess" }, "unrecognized option '--yess'" },
        Bad { { "update", "-v", "--quiet" }, "options '--verbose' and '--quiet' exclude each other" },
        Bad { { "help", "-v" }, "option '-v' does not belong to the command 'help'" },
        Bad { { "update", "--device=" }, "option '--device' needs a controller: its device node, USB path or serial number" },
        Bad { { "update", "--device" }, "option '--device' requires an argument" },
        Bad { { "devices", "--device=1-2" }, "option '--device' does not belong to the command 'devices'" }));

TEST (CommandLine, UsageErrorIsTwoLinesOnTheProgramsName)
{
    // The name every diagnostic line of both front ends starts with; the
    // second line names the command to type.
    EXPECT_EQ (qvl::cli::usageErrorText ("unrecognized option '--bogus'"),
               "QVLUpdateProgram: unrecognized option '--bogus'\n"
               "Try 'qvl-kwt-updater --help' for more information.\n");
}

TEST (CommandLine, EachCommandsUsageNamesItsOwnOptions)
{
    const auto update = qvl::cli::usageText (Command::update);
    for (const char* option : { "--yes", "--json", "--language", "--wait", "--verbose", "--quiet" })
        EXPECT_NE (update.find (option), std::string::npos) << option;
    EXPECT_EQ (qvl::cli::usageText (Command::check).find ("--yes"), std::string::npos);
    const auto all = qvl::cli::usageText (Command::window);
    for (const char* word : { "check", "devices", "update", "--help", "--version", "128+N" })
        EXPECT_NE (all.find (word), std::string::npos) << word;
}

TEST (CommandLine, VersionNamesTheProgramAndTheToolkit)
{
    const auto text = qvl::cli::versionText();
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix; the trailing space makes sure that the name ends there.
    EXPECT_EQ (text.rfind ("qvl-kwt-updater ", 0), 0u) << text;
    // The newline in the searched text requires the toolkit's version to begin a line of its own.
    EXPECT_NE (text.find ("\nJUCE v"), std::string::npos) << text;
}
} // namespace
