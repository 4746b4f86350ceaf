#pragma once
// Package fixtures written into a temporary directory of their own.

#include "Base/BuildConfig.h"
#include "support/Cases.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::package::test
{
class PackageDir
{
public:
    juce::File file (const char* name) const
    {
        return m_dir.made() ? juce::File (m_dir.file (name)) : juce::File();
    }

    static void write (const juce::File& file, const std::vector<uint8_t>& bytes)
    {
        // Not replaceWithData: it deletes the file instead of writing nothing.
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE (fd, 0);
        EXPECT_EQ (::write (fd, bytes.data(), bytes.size()), static_cast<ssize_t> (bytes.size()));
        ::close (fd);
    }

    // Makes file length bytes long without writing them: a sparse file.
    static void truncateTo (const juce::File& file, int64_t length)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        EXPECT_EQ (::ftruncate (fd, static_cast<off_t> (length)), 0);
        ::close (fd);
    }

    // Writes bytes at offset, leaving the rest of the file as it is.
    static void writeAt (const juce::File& file, int64_t offset, const std::vector<uint8_t>& bytes)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        EXPECT_EQ (::pwrite (fd, bytes.data(), bytes.size(), static_cast<off_t> (offset)),
                   static_cast<ssize_t> (bytes.size()));
        ::close (fd);
    }

private:
    qvl::test::TempDir m_dir { "qvl-package-test" };
};

// A table-driven test on package files: one run per case, each with a folder
// of its own and the places of both packages in it, under the names the
// updater looks for.
template <typename Case>
class PackageFileCases : public testing::TestWithParam<Case>
{
protected:
    PackageDir dir;
    const juce::File controllerFile = dir.file (qvl::config::controllerPackageName);
    const juce::File displayFile = dir.file (qvl::config::displayPackageName);
};

inline std::vector<uint8_t> bytesOf (const std::string& text)
{
    return { text.begin(), text.end() };
}
} // namespace qvl::package::test
