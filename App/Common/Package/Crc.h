#pragma once
// The two checksums of the update packages: the CRC-16 of each controller
// section and the CRC-32 of the display image, plus the hexadecimal digit
// reader of the section codes.

#include <cstddef>
#include <cstdint>

namespace qvl::package
{
// CRC-16 with polynomial 0x1021, initial value 0, no reflection and no final
// XOR: the value of a 24-bit register through which each byte enters the low
// 8 bits and is shifted out at the top, bit by bit, followed by 16 empty
// shifts. Computed from tables, several bytes per step. Split into update
// and finish so that a section can be summed while it streams from the file.
class Crc16
{
public:
    void update (const uint8_t* data, size_t length) noexcept;
    uint16_t finish() const noexcept;

private:
    uint16_t m_crc = 0;
};

// The CRC-16 of a whole block.
uint16_t calcCRC (const uint8_t* data, size_t length) noexcept;

// The CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320, initial value
// and final XOR 0xFFFFFFFF). zlib's crc32 is this very checksum, so it does
// the work.
uint32_t common_crc32 (const uint8_t* data, size_t length) noexcept;

// The running value of that CRC-32 without the initial and final complement:
// common_crc32 (d, n) == ~update_crc (0xFFFFFFFF, d, n), and a value can be
// carried from one block to the next.
uint32_t update_crc (uint32_t value, const uint8_t* data, size_t length) noexcept;

// The CRC-32 of two blocks one after the other, from the CRC-32 of each and
// the length of the second.
uint32_t combine_crc32 (uint32_t first, uint32_t second, uint64_t secondLength) noexcept;

// The value 0 to 15 of a hexadecimal digit; any other character gives 0.
uint8_t ConvertAsciiToHex (uint8_t character) noexcept;
} // namespace qvl::package
