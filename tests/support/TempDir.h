#pragma once
// A folder of the caller's own under the system's temporary folder, made
// with mkdtemp (tests and benchmarks run in parallel processes, each needs a
// folder nobody else can have), and removed with all it holds when the
// object goes.

#include <filesystem>
#include <string>

namespace qvl::test
{
class TempDir
{
public:
    // The folder's name starts with prefix; path() is empty when it could
    // not be made.
    explicit TempDir (const std::string& prefix = "qvl-test");
    ~TempDir();
    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    bool made() const { return ! m_path.empty(); }
    // The path of name inside the folder.
    std::string file (const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
} // namespace qvl::test
