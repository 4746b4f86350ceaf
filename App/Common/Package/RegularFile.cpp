#include "Common/Package/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace qvl::package
{
std::string fileKindWords (unsigned int mode)
{
    switch (mode & S_IFMT)
    {
        case S_IFDIR: return "a folder";
        case S_IFIFO: return "a named pipe (FIFO)";
        case S_IFCHR:
        case S_IFBLK: return "a device";
        case S_IFSOCK: return "a socket";
        default: return "not a regular file";
    }
}

UniqueFd openRegularFile (const juce::File& file, std::string& why)
{
    if (file == juce::File())
    {
        why = "no package file is known";
        return {};
    }
    // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer;
    // fstat then tells what was opened (no second look by name between).
    UniqueFd fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (! fd)
    {
        const int error = errno;
        // A socket does not open at all: what it is is told instead.
        struct stat st {};
        if (error == ENXIO && ::stat (file.getFullPathName().toRawUTF8(), &st) == 0 && ! S_ISREG (st.st_mode))
        {
            why = "it is " + fileKindWords ((unsigned int) st.st_mode) + ", not a file";
            return {};
        }
        why = error == ENOENT ? std::string ("the file is missing")
                              : "it cannot be opened: " + std::string (std::strerror (error));
        return {};
    }
    struct stat st {};
    if (::fstat (fd.get(), &st) != 0)
    {
        why = "it cannot be opened: " + std::string (std::strerror (errno));
        return {};
    }
    if (! S_ISREG (st.st_mode))
    {
        const auto kind = fileKindWords ((unsigned int) st.st_mode);
        why = kind == "a folder" ? std::string ("it is a folder, not a file") : "it is " + kind + ", not a file";
        return {};
    }
    // Reads of a regular file wait as they always do.
    const int flags = ::fcntl (fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl (fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
} // namespace qvl::package
