/*
 * Makes the folder on construction and deletes it on destruction; an empty m_path marks that there
 * is nothing to delete.
 */
#include "TempDir.h"

#include <cstdlib>
#include <system_error>

namespace qvl::test
{
TempDir::TempDir (const std::string& prefix)
{
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path (error);
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = ((error ? std::filesystem::path ("/tmp") : base) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp (pattern.data()) != nullptr)
        m_path = pattern;
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all (m_path, ignored);
}
} // namespace qvl::test
