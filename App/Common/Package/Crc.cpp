#include "Common/Package/Crc.h"

#include <zlib.h>

#include <cctype>

namespace qvl::package
{
namespace
{
constexpr uint32_t crc16Divisor = 0x1102100; // 0x11021 aligned to bit 24
constexpr uint32_t crc16Top = 0x1000000;

inline void shiftCrc16 (uint32_t& reg) noexcept
{
    reg <<= 1;
    if (reg & crc16Top)
        reg ^= crc16Divisor;
}
} // namespace

void Crc16::update (const uint8_t* data, size_t length) noexcept
{
    for (size_t i = 0; i < length; ++i)
    {
        m_register |= data[i];
        for (int bit = 0; bit < 8; ++bit)
            shiftCrc16 (m_register);
    }
}

uint16_t Crc16::finish() const noexcept
{
    auto reg = m_register;
    for (int bit = 0; bit < 16; ++bit)
        shiftCrc16 (reg);
    return static_cast<uint16_t> ((reg >> 8) & 0xFFFF);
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
