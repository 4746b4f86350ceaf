#include "Common/Package/Crc.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cstring>

namespace qvl::package
{
namespace
{
// The bit-by-bit register described in Crc.h is the CRC-16 with polynomial
// 0x1021 and initial value 0 (the 16 flushing shifts are what a plain CRC
// register saves). It is computed here from tables, 16 bytes per step:
// table k holds the CRC of one byte followed by k zero bytes, so that the
// sixteen lookups of one step are independent of each other.
constexpr int sliceBytes = 16;

using Crc16Tables = std::array<std::array<uint16_t, 256>, sliceBytes>;

constexpr Crc16Tables makeCrc16Tables()
{
    Crc16Tables t {};
    for (uint32_t n = 0; n < 256; ++n)
    {
        uint32_t c = n << 8;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1;
        t[0][n] = static_cast<uint16_t> (c);
    }
    for (size_t k = 1; k < sliceBytes; ++k)
        for (size_t n = 0; n < 256; ++n)
        {
            const uint16_t previous = t[k - 1][n];
            t[k][n] = static_cast<uint16_t> ((previous << 8) ^ t[0][previous >> 8]);
        }
    return t;
}

constexpr Crc16Tables crc16Tables = makeCrc16Tables();

inline uint16_t crc16Byte (uint16_t crc, uint8_t byte) noexcept
{
    return static_cast<uint16_t> ((crc << 8) ^ crc16Tables[0][((crc >> 8) ^ byte) & 0xFF]);
}
} // namespace

void Crc16::update (const uint8_t* data, size_t length) noexcept
{
    uint16_t crc = m_crc;
    const auto& t = crc16Tables;
    while (length >= sliceBytes)
    {
        // The register meets the first two bytes; the other fourteen enter
        // through their own tables.
        const uint16_t head = static_cast<uint16_t> (crc ^ (data[0] << 8 | data[1]));
        crc = static_cast<uint16_t> (t[15][head >> 8] ^ t[14][head & 0xFF] ^ t[13][data[2]] ^ t[12][data[3]]
                                     ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]]
                                     ^ t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]]
                                     ^ t[3][data[12]] ^ t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]]);
        data += sliceBytes;
        length -= sliceBytes;
    }
    for (size_t i = 0; i < length; ++i)
        crc = crc16Byte (crc, data[i]);
    m_crc = crc;
}

uint16_t Crc16::finish() const noexcept
{
    return m_crc;
}

uint16_t calcCRC (const uint8_t* data, size_t length) noexcept
{
    Crc16 crc;
    crc.update (data, length);
    return crc.finish();
}

uint32_t update_crc (uint32_t value, const uint8_t* data, size_t length) noexcept
{
    // zlib complements before and after; undo both to get the raw register.
    return ~static_cast<uint32_t> (crc32_z (~value & 0xFFFFFFFFu, data, length));
}

uint32_t common_crc32 (const uint8_t* data, size_t length) noexcept
{
    return static_cast<uint32_t> (crc32_z (0, data, length));
}

uint32_t combine_crc32 (uint32_t first, uint32_t second, uint64_t secondLength) noexcept
{
    return static_cast<uint32_t> (crc32_combine64 (first, second, static_cast<z_off64_t> (secondLength)));
}

uint8_t ConvertAsciiToHex (uint8_t character) noexcept
{
    if (! std::isalnum (character))
        return 0;
    if (character >= '0' && character <= '9')
        return static_cast<uint8_t> (character - '0');
    const auto lower = std::tolower (character);
    if (lower >= 'a' && lower <= 'f')
        return static_cast<uint8_t> (lower - 'a' + 10);
    return 0;
}
} // namespace qvl::package
