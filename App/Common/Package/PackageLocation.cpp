#include "Common/Package/PackageLocation.h"

#include "Base/UniqueFd.h"
#include "Base/Utf8.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qvl::package
{
namespace
{
// The executable's path as the system gives it: bytes, which need not be
// UTF-8. Empty when unknown.
std::string fromProcSelfExe()
{
    char path[PATH_MAX + 1];
    const auto n = ::readlink ("/proc/self/exe", path, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX || path[0] != '/')
        return {};
    return std::string (path, static_cast<size_t> (n));
}

// The loader records the main program under the name it was started with,
// which may be relative: resolve it while the working directory is unchanged.
std::string fromLoader()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&fromLoader), &info) == 0 || info.dli_fname == nullptr
        || info.dli_fname[0] == '\0')
        return {};
    char* resolved = ::realpath (info.dli_fname, nullptr);
    if (resolved == nullptr)
        return {};
    std::string path (resolved);
    std::free (resolved);
    return path;
}

std::string executablePath()
{
    auto path = fromProcSelfExe();
    return path.empty() ? fromLoader() : path;
}

// A folder whose path is no UTF-8 is held open, and reached through the
// process's own ASCII name for that handle; opened once, on first need.
struct Held
{
    std::mutex lock;
    std::string path;
    UniqueFd fd;
};

Held& held()
{
    static Held state;
    return state;
}

juce::File heldFolder (const std::string& path)
{
    auto& h = held();
    const std::lock_guard<std::mutex> guard (h.lock);
    if (! h.fd || h.path != path)
    {
        UniqueFd fd (::open (path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (! fd)
            return {};
        h.fd = std::move (fd);
        h.path = path;
    }
    return juce::File ("/proc/self/fd/" + juce::String (h.fd.get()));
}
} // namespace

juce::File folderFromPathBytes (const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return {};
    // The toolkit's paths are Unicode text, turned back into UTF-8 to be
    // opened: only bytes that survive that are used as they are.
    if (text::isWellFormedUtf8 (path))
    {
        const juce::File folder (juce::String::fromUTF8 (path.data(), static_cast<int> (path.size())));
        if (folder.getFullPathName().toStdString() == path)
            return folder;
    }
    return heldFolder (path);
}

std::string systemPath (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();
    auto& h = held();
    const std::lock_guard<std::mutex> guard (h.lock);
    if (! h.fd)
        return path;
    const auto handle = "/proc/self/fd/" + std::to_string (h.fd.get());
    if (path.compare (0, handle.size(), handle) != 0 || (path.size() > handle.size() && path[handle.size()] != '/'))
        return path;
    return h.path + path.substr (handle.size());
}

juce::File executableDirectory()
{
    const auto path = executablePath();
    const auto slash = path.find_last_of ('/');
    if (slash == std::string::npos)
        return {};
    return folderFromPathBytes (slash == 0 ? std::string ("/") : path.substr (0, slash));
}

juce::File executableFile()
{
    const auto path = executablePath();
    const auto name = path.substr (path.find_last_of ('/') + 1);
    const auto directory = executableDirectory();
    if (directory == juce::File() || name.empty() || ! text::isWellFormedUtf8 (name))
        return {};
    return directory.getChildFile (juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())));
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
