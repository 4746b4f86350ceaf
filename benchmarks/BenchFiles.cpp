/*
 * Builds the benchmark packages on first request and hands out their paths. Each path is a
 * function-local static, so the generating and writing happen once and later calls return at once.
 * Both files live in one temporary folder object, which is itself created on first use.
 */
#include "BenchFiles.h"

#include "PackageBuilder.h"
#include "support/TempDir.h"

#include <fstream>
#include <iterator>

namespace qvl::bench
{
namespace
{
qvl::test::TempDir& folder()
{
    static qvl::test::TempDir f { "qvl-bench" };
    return f;
}

void writeWhole (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
}
} // namespace

const std::string& controllerPackagePath()
{
    static const std::string path = [] {
        qvl::package::ControllerRecipe recipe;
        // Each section gets its own seed, 1 upwards, for its generated data.
        for (size_t i = 0; i < recipe.sections.size(); ++i)
            recipe.sections[i].data = qvl::package::generatedData (760 * 1024, static_cast<uint32_t> (i + 1));
        const auto p = folder().file ("QVL-KWT_UP.upd");
        writeWhole (p, qvl::package::buildControllerPackage (recipe));
        return p;
    }();
    return path;
}

const std::string& displayPackagePath()
{
    static const std::string path = [] {
        qvl::package::DisplayRecipe recipe;
        recipe.image = qvl::package::generatedData ((256u << 20) - 16, 7);
        const auto p = folder().file ("QVLKWT.UPD");
        writeWhole (p, qvl::package::buildDisplayPackage (recipe));
        return p;
    }();
    return path;
}

// Returns an empty vector when the file cannot be opened, which looks the same as an empty file.
std::vector<uint8_t> readWhole (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::vector<uint8_t> (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
}
} // namespace qvl::bench
