#include "Common/Package/PackageLocation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace qvl::package
{
namespace
{
juce::File fromProcSelfExe()
{
    char path[PATH_MAX + 1];
    const auto n = ::readlink ("/proc/self/exe", path, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX)
        return {};
    path[n] = '\0';
    if (path[0] != '/')
        return {};
    return juce::File (juce::String::fromUTF8 (path, static_cast<int> (n)));
}

// The loader records the main program under the name it was started with,
// which may be relative: resolve it while the working directory is unchanged.
juce::File fromLoader()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&fromLoader), &info) == 0 || info.dli_fname == nullptr
        || info.dli_fname[0] == '\0')
        return {};
    char* resolved = ::realpath (info.dli_fname, nullptr);
    if (resolved == nullptr)
        return {};
    juce::File file (juce::String::fromUTF8 (resolved));
    std::free (resolved);
    return file;
}
} // namespace

juce::File executableFile()
{
    auto file = fromProcSelfExe();
    if (file == juce::File())
        file = fromLoader();
    return file;
}

juce::File executableDirectory()
{
    const auto file = executableFile();
    return file == juce::File() ? juce::File() : file.getParentDirectory();
}

namespace
{
juce::File& testDirectory()
{
    static juce::File directory;
    return directory;
}
} // namespace

void setPackageDirectoryForTests (const juce::File& directory)
{
    testDirectory() = directory;
}

juce::File packageFile (const juce::String& name)
{
    const auto directory = testDirectory() != juce::File() ? testDirectory() : executableDirectory();
    if (name.isEmpty() || directory == juce::File())
        return {};
    return directory.getChildFile (name);
}
} // namespace qvl::package
