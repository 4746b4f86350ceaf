/*
 * Keeps one temporary file open by descriptor and rewrites it in place for each input, while
 * readers open it by its path. The first get() creates it, and the process aborts if that fails.
 */
#include "FuzzSupport.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace qvl::fuzz
{
ScratchFile& ScratchFile::get()
{
    static ScratchFile scratch;
    return scratch;
}

ScratchFile::ScratchFile()
{
    const char* dir = std::getenv ("TMPDIR");
    std::string path = std::string (dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvl-fuzz-XXXXXX";
    m_fd = ::mkstemp (path.data());
    if (m_fd < 0)
    {
        std::perror ("qvl fuzz: mkstemp");
        std::abort();
    }
    m_file = juce::File (juce::String::fromUTF8 (path.c_str()));
}

ScratchFile::~ScratchFile()
{
    if (m_fd >= 0)
    {
        ::close (m_fd);
        ::unlink (m_file.getFullPathName().toRawUTF8());
    }
}

bool ScratchFile::write (std::span<const uint8_t> bytes)
{
    // Emptied first, so a short input does not keep the tail of a longer one before it.
    if (::ftruncate (m_fd, 0) != 0)
        return false;
    size_t done = 0;
    while (done < bytes.size())
    {
        // The explicit offset makes each rewrite start at 0, wherever the descriptor's own
        // position stands.
        const auto n = ::pwrite (m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t> (done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}
} // namespace qvl::fuzz
