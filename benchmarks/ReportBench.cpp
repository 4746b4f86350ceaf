// The report builders beside a memcpy of the same bytes.

#include "Common/Package/Reports.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace pkg = qvl::package;

namespace
{
const std::vector<uint8_t> sectionData (64 * pkg::chunkSize + 100, 0x5A);

void BM_SectionDataReport (benchmark::State& state)
{
    pkg::Report report {};
    const auto chunks = pkg::chunkCount (static_cast<uint32_t> (sectionData.size()));
    uint32_t k = 0;
    for (auto _ : state)
    {
        pkg::buildSectionDataReport (report, 3, sectionData, k);
        // This and the clobber after it keep the compiler from dropping a build whose result
        // nobody reads.
        benchmark::DoNotOptimize (report.data());
        benchmark::ClobberMemory();
        // Steps through the chunks in turn and wraps after the last, so the timing covers the end
        // of the data too.
        k = k + 1 < chunks ? k + 1 : 0;
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * pkg::reportSize));
}

void BM_SectionDataMemcpy (benchmark::State& state)
{
    pkg::Report report {};
    const auto chunks = pkg::chunkCount (static_cast<uint32_t> (sectionData.size()));
    uint32_t k = 0;
    for (auto _ : state)
    {
        std::memcpy (report.data(), sectionData.data() + static_cast<size_t> (k) * pkg::chunkSize, pkg::reportSize);
        benchmark::DoNotOptimize (report.data());
        benchmark::ClobberMemory();
        // Wraps one chunk earlier than the builder's loop: the copy takes a fixed reportSize
        // bytes, and from a short last chunk it could run past the end of the data. With 10
        // chunks, k goes from 0 to 8 here and from 0 to 9 there.
        k = k + 2 < chunks ? k + 1 : 0;
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * pkg::reportSize));
}

void BM_StartReport (benchmark::State& state)
{
    pkg::Report report {};
    const std::array<uint16_t, pkg::sectionCount> codes { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }, crcs {};
    const std::array<uint8_t, pkg::sectionCount> writes { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
    // Eleven sizes of 760000 add up to 8360000, the figure handed to the builder below, so the
    // inputs agree with each other.
    const std::array<uint32_t, pkg::sectionCount> sizes { 760000, 760000, 760000, 760000, 760000, 760000,
                                                           760000, 760000, 760000, 760000, 760000 };
    for (auto _ : state)
    {
        pkg::buildStartReport (report, 102, 8360000, codes, writes, sizes, crcs);
        benchmark::DoNotOptimize (report.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * pkg::reportSize));
}
} // namespace

BENCHMARK (BM_SectionDataReport);
BENCHMARK (BM_SectionDataMemcpy);
BENCHMARK (BM_StartReport);
