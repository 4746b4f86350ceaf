// qvl-pack: checks update packages exactly as the updater does, and makes
// packages for tests and demonstrations.

#include "PackageBuilder.h"

#include "Common/Package/Crc.h"
#include "Common/Package/PackageCheck.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using namespace qvl::package;

// The defaults in brackets repeat the initial values in the option structs and recipes, so change
// both together.
constexpr const char* usageText = R"(usage:
  qvl-pack check-controller FILE
  qvl-pack check-display FILE
  qvl-pack build-controller -o FILE [options]
  qvl-pack build-display -o FILE [options]
  qvl-pack --help

check-controller prints one line of JSON:
  {"result":R,"version":V,"sections":[{"code":C,"write":W,"size":S,"crc":K},...]}
  R is the file length - 454 for a sound package, 0 for an unsound one and
  -1 when the file cannot be opened; V is the header's version (-1 before
  the header is read). The sections are listed as far as the check got; the
  CRC (computed over the data) is null for a section whose data the check
  did not reach.
check-display prints {"result":R,"version":V}: R is the file length for a
  sound package, else 0 (also when the file cannot be opened); V is -1 until
  the model name has matched.
Both exit with 0 when R > 0, else 1; a usage error exits with 2.

build-controller options:
  -o FILE                   the package to write (required)
  --version DDD             the three version digits of the header (102)
  --size N                  data size of every section not given by --section (1024)
  --write FLAGS             eleven write flags, Y or N each, section 0 first (all Y)
  --section I=CODE,FLAG,DATA
                            section I (0 to 10): CODE up to four characters
                            (hexadecimal digits; others count as 0), FLAG Y or N,
                            DATA a size in bytes of generated data or @PATH for
                            the contents of a file; repeatable
  --seed N                  seed of the generated data (1)
  --trailing N              N extra bytes after the last section (0)
  --bad-crc I               store a wrong CRC for section I (a damaged package)
  Sections not given have the code 1000 + I (hexadecimal).

build-display options:
  -o FILE                   the package to write (required)
  --version TEXT            the version text, up to five characters (1.02)
  --size N                  size of a generated image (4096)
  --image PATH              the image from a file instead
  --seed N                  seed of the generated image (1)
  --bad-crc                 store a wrong CRC (a damaged package)
)";

// Always returns 2, the exit code of a usage error, so a caller can show the fault and return in
// one statement.
int usage (const char* message = nullptr)
{
    if (message != nullptr)
        std::fprintf (stderr, "qvl-pack: %s\n", message);
    std::fputs (usageText, stderr);
    return 2;
}

// juce::File wants an absolute path, so a relative one is resolved against the working directory;
// getChildFile takes an absolute path as it is.
juce::File fileArgument (const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path));
}

// Accepts decimal digits and nothing else. "12k" stops before the end and is refused, as are a
// sign, a leading space and a number too big for 64 bits.
std::optional<uint64_t> parseNumber (std::string_view text)
{
    uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

// An empty file gives an empty vector, which callers can tell from the nothing returned when the
// file cannot be opened.
std::optional<std::vector<uint8_t>> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return std::nullopt;
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::vector<uint8_t> data ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return data;
}

bool writeFile (const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (data.data()), static_cast<std::streamsize> (data.size()));
    // Closing flushes what is still buffered and sets the fail state if that goes wrong, so it has
    // to come before the test. A failed open or write leaves the stream failed too, so one test
    // covers all three.
    out.close();
    return static_cast<bool> (out);
}

// Exactly one upper-case letter passes, which is why applySectionOption may take flag[0]
// afterwards.
bool validFlag (std::string_view flag)
{
    return flag == "Y" || flag == "N";
}

int checkController (const char* path)
{
    const auto check = checkControllerPackage (fileArgument (path), reinterpret_cast<const uint8_t*> (productName));
    std::printf ("{\"result\":%d,\"version\":%d,\"sections\":[", check.result, check.version);
    // Only the first sectionsReached entries are printed; with none reached the array stays empty
    // and the line is still valid JSON.
    for (int i = 0; i < check.sectionsReached; ++i)
    {
        const auto& s = check.sections[static_cast<size_t> (i)];
        std::printf ("%s{\"code\":%u,\"write\":%u,\"size\":%u,\"crc\":", i > 0 ? "," : "",
                     static_cast<unsigned> (s.code), static_cast<unsigned> (s.write), static_cast<unsigned> (s.size));
        // A CRC of 0 can be genuine, so a missing one is printed as null rather than as a number.
        if (s.crcComputed)
            std::printf ("%u}", static_cast<unsigned> (s.crc));
        else
            std::printf ("null}");
    }
    std::printf ("]}\n");
    // Both 0 (unsound) and -1 (not opened) become exit code 1; only the printed result tells them
    // apart.
    return check.result > 0 ? 0 : 1;
}

int checkDisplay (const char* path)
{
    const auto check = checkDisplayPackage (fileArgument (path));
    std::printf ("{\"result\":%d,\"version\":%d}\n", check.result, check.version);
    return check.result > 0 ? 0 : 1;
}

// Hands out the arguments after the command, one option and its value at a time.
struct Arguments
{
    int count;
    char** values;
    // Index 0 is the program and 1 the command, so the options start at 2.
    int next = 2;

    bool done() const { return next >= count; }
    // Call only while done() is false, as there is no bounds check here. The view points into
    // argv, which lasts as long as the program.
    std::string_view option() { return values[next++]; }
    // Takes the next argument whatever it looks like: in "-o --seed" the file name becomes
    // "--seed".
    std::optional<std::string> value()
    {
        if (next >= count)
            return std::nullopt;
        return std::string (values[next++]);
    }
};

constexpr const char* lacksValue = "an option lacks its value";

// The value of a numeric option when it is a number no larger than max.
std::optional<uint64_t> numberUpTo (std::string_view text, uint64_t max)
{
    // The comparison is made in 64 bits, before a caller narrows the number. A seed of 4294967296
    // is therefore refused instead of wrapping to 0.
    const auto n = parseNumber (text);
    if (! n || *n > max)
        return std::nullopt;
    return n;
}

// What both build commands take: the package to write and the seed of the
// generated data.
struct OutputOptions
{
    // Empty stands for "not given"; readOptions relies on this when it asks for -o.
    std::string out;
    uint32_t seed = 1;
};

// -o and --seed; an error message, or nullptr once applied.
const char* applyOutputOption (OutputOptions& options, std::string_view option, const std::string& value)
{
    if (option == "-o")
    {
        options.out = value;
        return nullptr;
    }
    if (option == "--seed")
    {
        const auto n = numberUpTo (value, 0xFFFFFFFF);
        if (! n)
            return "--seed takes a number";
        options.seed = static_cast<uint32_t> (*n);
        return nullptr;
    }
    // Both build commands pass on the options they don't know, so unknown ones end here. Their
    // value has been taken by then, so an unknown option at the very end is reported as lacking
    // its value instead.
    return "unknown option";
}

// Applies the options of a build command one by one with apply (which takes
// the option's value from the arguments itself), then asks for -o. False once
// the usage has been shown for the first fault.
template <typename Options>
bool readOptions (Arguments args, Options& options, const char* (*apply) (Options&, std::string_view, Arguments&),
                  const char* missingOutput)
{
    // args is this function's own copy, and apply moves it past any value it takes. Each round
    // uses up at least one argument, so the loop ends.
    while (! args.done())
    {
        const auto option = args.option();
        if (const auto* error = apply (options, option, args))
        {
            usage (error);
            return false;
        }
    }
    // Tested only after the loop, so -o may stand anywhere among the options.
    if (options.output.out.empty())
    {
        usage (missingOutput);
        return false;
    }
    return true;
}

// Writes a package built by a build command: 0, or 1 after saying why not.
int writePackage (const std::string& out, const std::vector<uint8_t>& package)
{
    if (! writeFile (out, package))
    {
        std::fprintf (stderr, "qvl-pack: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

// The contents of a file named by an option: nothing, after saying so, when
// it cannot be read.
std::optional<std::vector<uint8_t>> readInput (const std::string& path)
{
    auto contents = readFile (path);
    if (! contents)
        std::fprintf (stderr, "qvl-pack: cannot read %s\n", path.c_str());
    return contents;
}

//==============================================================================
// build-controller: the options as given. The version and the trailing bytes
// go into the recipe as they come (the trailing bytes use the seed given
// before them); the sections are made once every option is known.
struct ControllerOptions
{
    OutputOptions output;
    ControllerRecipe recipe;
    // Read only in makeSection, so --size also counts for sections when it comes last.
    uint64_t defaultSize = 1024;
    // One letter per section, written by both --write and --section; the later one wins. A --write
    // after "--section 3=0001,N,16" sets section 3 anew.
    std::string writeFlags = std::string (sectionCount, 'Y');
    // The DATA text as typed, a size or @PATH. It is read in makeSection, so a bad size or an
    // unreadable file is told only after all options have been taken.
    std::optional<std::string> sectionData[sectionCount];
    std::optional<std::string> codes[sectionCount];
    // Holds a single section; a second --bad-crc replaces the first.
    std::optional<int> badCrc;
};

// --section I=CODE,FLAG,DATA
const char* applySectionOption (ControllerOptions& options, const std::string& value)
{
    // Only the first '=' and the first two commas after it separate the parts. In "3=00AB,N,@a,b"
    // they are at 1, 6 and 8, which leaves "@a,b" as DATA, so a path may contain commas.
    const auto eq = value.find ('=');
    const auto c1 = value.find (',', eq == std::string::npos ? 0 : eq);
    const auto c2 = c1 == std::string::npos ? std::string::npos : value.find (',', c1 + 1);
    const auto index = eq == std::string::npos ? std::nullopt : parseNumber (std::string_view (value).substr (0, eq));
    // c2 is also npos when the first comma is lacking, so past this test all three positions are
    // valid for the substr calls below.
    if (! index || *index >= sectionCount || c2 == std::string::npos)
        return "--section takes I=CODE,FLAG,DATA with I from 0 to 10";
    const auto i = static_cast<size_t> (*index);
    const auto code = value.substr (eq + 1, c1 - eq - 1);
    const auto flag = value.substr (c1 + 1, c2 - c1 - 1);
    // Checked before anything is stored, so a refused option changes no section. An empty CODE
    // passes and leaves the code bytes of the header zero.
    if (code.size() > 4 || ! validFlag (flag))
        return "--section: CODE has up to four characters, FLAG is Y or N";
    options.codes[i] = code;
    options.writeFlags[i] = flag[0];
    options.sectionData[i] = value.substr (c2 + 1);
    return nullptr;
}

// Every option here has a value, so it is taken before the option is looked at. The result is an
// error message, or nullptr once applied.
const char* applyControllerOption (ControllerOptions& options, std::string_view option, Arguments& args)
{
    const auto value = args.value();
    if (! value)
        return lacksValue;
    if (option == "--version")
    {
        if (value->size() != 3)
            return "--version takes three digits";
        options.recipe.versionDigits = *value;
    }
    else if (option == "--size")
    {
        // The limit keeps the size of generated data within the 32-bit size field that
        // buildControllerPackage writes.
        const auto n = numberUpTo (*value, 0x7FFFFFFF);
        if (! n)
            return "--size takes a number of bytes";
        options.defaultSize = *n;
    }
    else if (option == "--write")
    {
        if (value->size() != sectionCount || value->find_first_not_of ("YN") != std::string::npos)
            return "--write takes eleven flags, Y or N each";
        options.writeFlags = *value;
    }
    else if (option == "--section")
        return applySectionOption (options, *value);
    else if (option == "--trailing")
    {
        const auto n = numberUpTo (*value, 0x7FFFFFFF);
        if (! n)
            return "--trailing takes a number of bytes";
        // The sections use seed + 0 to seed + 10; adding 100 keeps the trailing bytes from
        // repeating the data of one of them.
        options.recipe.trailing = generatedData (static_cast<size_t> (*n), options.output.seed + 100);
    }
    else if (option == "--bad-crc")
    {
        const auto n = numberUpTo (*value, sectionCount - 1);
        if (! n)
            return "--bad-crc takes a section from 0 to 10";
        options.badCrc = static_cast<int> (*n);
    }
    else
        return applyOutputOption (options.output, option, *value);
    return nullptr;
}

// Section i of the recipe from the options: 0, or the exit code after the
// fault has been told (2 for a bad size, 1 for a file that cannot be read).
int makeSection (const ControllerOptions& options, size_t i, SectionRecipe& section)
{
    // Four digits and the terminator fit with room to spare: section 10 gives "100A".
    char defaultCode[8];
    std::snprintf (defaultCode, sizeof (defaultCode), "%04X", static_cast<unsigned> (0x1000 + i));
    section.code = options.codes[i].value_or (defaultCode);
    section.writeFlag = static_cast<uint8_t> (options.writeFlags[i]);
    // The default size is turned into text so that it takes the same path as a size given with
    // --section.
    const auto data = options.sectionData[i].value_or (std::to_string (options.defaultSize));
    if (! data.empty() && data[0] == '@')
    {
        auto contents = readInput (data.substr (1));
        if (! contents)
            return 1;
        section.data = std::move (*contents);
    }
    else
    {
        const auto n = numberUpTo (data, 0x7FFFFFFF);
        if (! n)
            return usage ("--section: DATA is a size in bytes or @PATH");
        // Adding the index gives each section its own data: with seed 1, section 3 is generated
        // from 4.
        section.data = generatedData (static_cast<size_t> (*n), options.output.seed + static_cast<uint32_t> (i));
    }
    // Has to follow the filling of data, since the wrong CRC is made from the right one. XOR with
    // a nonzero constant can't give the same value back: 0x1234 becomes 0x486E.
    if (options.badCrc && *options.badCrc == static_cast<int> (i))
        section.storedCrc = static_cast<uint16_t> (calcCRC (section.data.data(), section.data.size()) ^ 0x5A5A);
    return 0;
}

// Every section of the recipe, section 0 first; stops at the first fault.
int makeSections (ControllerOptions& options)
{
    // Indexes the sections that ControllerRecipe creates up front, 11 of them; nothing here
    // resizes the vector, so sectionCount must not exceed that number.
    for (size_t i = 0; i < sectionCount; ++i)
        if (const int failed = makeSection (options, i, options.recipe.sections[i]))
            return failed;
    return 0;
}

// Takes all options, then makes all sections, and only then opens the output. A fault in the first
// two steps leaves an existing file at that path untouched.
int buildController (Arguments args)
{
    ControllerOptions options;
    if (! readOptions (args, options, applyControllerOption, "build-controller needs -o FILE"))
        return 2;
    if (const int failed = makeSections (options))
        return failed;
    return writePackage (options.output.out, buildControllerPackage (options.recipe));
}

//==============================================================================
// build-display: the options as given.
struct DisplayOptions
{
    OutputOptions output;
    DisplayRecipe recipe;
    // Has no effect once --image is given, whichever of the two comes first.
    uint64_t size = 4096;
    std::optional<std::string> imagePath;
    // Only a flag, because the CRC to falsify depends on an image that is not there until
    // buildDisplay has loaded or generated it.
    bool badCrc = false;
};

const char* applyDisplayOption (DisplayOptions& options, std::string_view option, Arguments& args)
{
    // The one option without a value, so it is handled before args.value(). Otherwise "--bad-crc
    // -o x" would swallow the -o.
    if (option == "--bad-crc")
    {
        options.badCrc = true;
        return nullptr;
    }
    const auto value = args.value();
    if (! value)
        return lacksValue;
    if (option == "--version")
    {
        if (value->size() > displayVersionSize)
            return "--version takes up to five characters";
        options.recipe.version = *value;
    }
    else if (option == "--size")
    {
        // Leaves room for the trailer, so that the whole package stays within 0x7FFFFFFF bytes.
        const auto n = numberUpTo (*value, 0x7FFFFFFF - displayTrailerSize);
        if (! n)
            return "--size takes a number of bytes";
        options.size = *n;
    }
    else if (option == "--image")
        options.imagePath = *value;
    else
        return applyOutputOption (options.output, option, *value);
    return nullptr;
}

int buildDisplay (Arguments args)
{
    DisplayOptions options;
    if (! readOptions (args, options, applyDisplayOption, "build-display needs -o FILE"))
        return 2;

    auto& recipe = options.recipe;
    // A file takes the place of the generated image, and the seed is then unused.
    if (options.imagePath)
    {
        auto contents = readInput (*options.imagePath);
        if (! contents)
            return 1;
        recipe.image = std::move (*contents);
    }
    else
        recipe.image = generatedData (static_cast<size_t> (options.size), options.output.seed);
    // Needs the final image. This is the CRC buildDisplayPackage would compute itself, with bits
    // flipped in each of its four bytes, so it never matches.
    if (options.badCrc)
        recipe.storedCrc = common_crc32 (recipe.image.data(), recipe.image.size()) ^ 0xA5A5A5A5u;
    return writePackage (options.output.out, buildDisplayPackage (recipe));
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string_view command = argv[1];
    // Help that was asked for goes to stdout with exit code 0, while usage() writes the same text
    // to stderr and returns 2.
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::fputs (usageText, stdout);
        return 0;
    }
    if (command == "check-controller" || command == "check-display")
    {
        // Program, command and file make three; a further argument is refused rather than ignored.
        if (argc != 3)
            return usage ("give one package file");
        return command == "check-controller" ? checkController (argv[2]) : checkDisplay (argv[2]);
    }
    // The whole argv is handed over, as Arguments skips the program and the command itself.
    if (command == "build-controller")
        return buildController (Arguments { argc, argv });
    if (command == "build-display")
        return buildDisplay (Arguments { argc, argv });
    return usage ("unknown command");
}
