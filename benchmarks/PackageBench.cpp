// The package checks: the start-up checks of both packages beside reading
// the same file with zlib's CRC-32, and the section reads of the transfer
// (each section read again and checked against its CRC-16) beside a memcpy
// of the same bytes.

#include "BenchFiles.h"

#include "Common/Package/PackageCheck.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pkg = qvl::package;

namespace
{
const uint8_t* productName()
{
    return reinterpret_cast<const uint8_t*> (pkg::productName);
}

// What `cat` and a CRC-32 of the file would cost: 1 MiB reads.
uint32_t readWithCrc32 (const std::string& path, std::vector<uint8_t>& block)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    uLong crc = 0;
    // A failed open skips the loop and gives 0; a read error ends it like the end of the file. The
    // block's size sets the size of each read.
    for (ssize_t n; fd >= 0 && (n = ::read (fd, block.data(), block.size())) > 0;)
        crc = crc32_z (crc, block.data(), static_cast<size_t> (n));
    if (fd >= 0)
        ::close (fd);
    return static_cast<uint32_t> (crc);
}

void BM_CheckControllerPackage (benchmark::State& state)
{
    // Asking for the path writes the package if this is its first use, so it is done ahead of the
    // timed loop.
    const juce::File file (qvl::bench::controllerPackagePath());
    for (auto _ : state)
    {
        const auto check = pkg::checkControllerPackage (file, productName());
        // A result of zero or less means the check refused the package, and its time would then
        // not stand for a full check.
        if (check.result <= 0)
            state.SkipWithError ("the package is not sound");
        benchmark::DoNotOptimize (check);
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * file.getSize()));
}

void BM_CheckDisplayPackage (benchmark::State& state)
{
    const juce::File file (qvl::bench::displayPackagePath());
    for (auto _ : state)
    {
        const auto check = pkg::checkDisplayPackage (file);
        if (check.result <= 0)
            state.SkipWithError ("the package is not sound");
        benchmark::DoNotOptimize (check);
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * file.getSize()));
}

void BM_ReadFileCrc32 (benchmark::State& state)
{
    // The benchmark's argument picks the file: 0 for the controller package, anything else for the
    // display package. Both are registered below, to set beside the matching check.
    const auto& path = state.range (0) == 0 ? qvl::bench::controllerPackagePath() : qvl::bench::displayPackagePath();
    std::vector<uint8_t> block (1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize (readWithCrc32 (path, block));
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * juce::File (path).getSize()));
}

// Every section of the package read and checked as the transfer does at
// each section start.
void BM_SectionReads (benchmark::State& state)
{
    const juce::File file (qvl::bench::controllerPackagePath());
    const auto check = pkg::checkControllerPackage (file, productName());
    std::array<uint16_t, pkg::sectionCount> codes {}, crcs {};
    std::array<uint8_t, pkg::sectionCount> writes {};
    std::array<uint32_t, pkg::sectionCount> sizes {};
    // The section table is taken from one check before the loop, so the timed part is just the
    // section reads and their CRC comparison.
    pkg::storeSections (check, codes, writes, sizes, crcs);
    std::vector<uint8_t> data;
    for (auto _ : state)
        for (int i = 0; i < pkg::sectionCount; ++i)
            if (pkg::readSectionData (file, sizes, i, crcs[static_cast<size_t> (i)], data) != pkg::PackageRead::ok)
                state.SkipWithError ("a section read failed");
    // The check's result serves here as the number of bytes read in one pass over the sections.
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * check.result));
}

void BM_SectionMemcpy (benchmark::State& state)
{
    const auto whole = qvl::bench::readWhole (qvl::bench::controllerPackagePath());
    // The vector zero-fills its memory, so the destination has been written once before timing and
    // first-touch page faults do not count against the copy.
    std::vector<uint8_t> copy (whole.size());
    for (auto _ : state)
    {
        std::memcpy (copy.data(), whole.data(), whole.size());
        // Nothing reads the copy, so the compiler could otherwise drop the memcpy. These two calls
        // make it treat the buffer as used and memory as changed.
        benchmark::DoNotOptimize (copy.data());
        benchmark::ClobberMemory();
    }
    // Counts the whole file, headers and CRCs included, since that is what each pass copies.
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * whole.size()));
}
} // namespace

BENCHMARK (BM_CheckControllerPackage)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CheckDisplayPackage)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ReadFileCrc32)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SectionReads)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SectionMemcpy)->Unit (benchmark::kMillisecond);
