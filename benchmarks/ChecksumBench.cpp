// The two package checksums beside their references: the CRC-16 against a
// plain byte-table CRC-16 of the same polynomial, the CRC-32 against zlib.

#include "Common/Package/Crc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <vector>

namespace
{
constexpr size_t benchBytes = 256u << 20;

// Filled on the first call and shared by the benchmarks, which fetch it before their timed loops
// so that generating it is not measured.
const std::vector<uint8_t>& sample()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d (benchBytes);
        uint32_t x = 0x12345678u;
        for (auto& b : d)
        {
            x = x * 1664525u + 1013904223u;
            // The top byte is used because the low bits of a generator modulo a power of two
            // repeat after short periods.
            b = static_cast<uint8_t> (x >> 24);
        }
        return d;
    }();
    return data;
}

// The reference: one table lookup per byte.
uint16_t byteTableCrc16 (const uint8_t* data, size_t length)
{
    // Entry n is the CRC of the single byte n, worked out bit by bit. For n = 1, 0x0100 shifts to
    // 0x8000 in seven steps, and the eighth pushes the top bit out and leaves 0x1021.
    static const auto table = [] {
        std::array<uint16_t, 256> t {};
        for (uint32_t n = 0; n < 256; ++n)
        {
            uint32_t c = n << 8;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[n] = static_cast<uint16_t> (c);
        }
        return t;
    }();
    // Starts at zero and takes bits from the top down, with no final inversion; these choices must
    // match calcCRC for the comparison to hold.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t> ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

void BM_Crc16 (benchmark::State& state)
{
    const auto& data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize (qvl::package::calcCRC (data.data(), data.size()));
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}

void BM_Crc16ByteTable (benchmark::State& state)
{
    const auto& data = sample();
    // Checks the two on the first 4096 bytes before timing, because a speed comparison means
    // nothing unless both compute the same CRC.
    if (byteTableCrc16 (data.data(), 4096) != qvl::package::calcCRC (data.data(), 4096))
        state.SkipWithError ("the reference CRC-16 differs from the package CRC-16");
    for (auto _ : state)
        benchmark::DoNotOptimize (byteTableCrc16 (data.data(), data.size()));
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}

void BM_Crc32 (benchmark::State& state)
{
    const auto& data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize (qvl::package::common_crc32 (data.data(), data.size()));
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}

void BM_Crc32Zlib (benchmark::State& state)
{
    const auto& data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize (crc32_z (0, data.data(), data.size()));
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * data.size()));
}
} // namespace

// The minimum time makes each benchmark repeat its 256 MiB pass until at least a second has been
// measured.
BENCHMARK (BM_Crc16)->Unit (benchmark::kMillisecond)->MinTime (1.0);
BENCHMARK (BM_Crc16ByteTable)->Unit (benchmark::kMillisecond)->MinTime (1.0);
BENCHMARK (BM_Crc32)->Unit (benchmark::kMillisecond)->MinTime (1.0);
BENCHMARK (BM_Crc32Zlib)->Unit (benchmark::kMillisecond)->MinTime (1.0);
