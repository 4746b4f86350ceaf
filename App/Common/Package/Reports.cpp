/*
 * Writes the output reports byte by byte, so their layout does not depend on the host's byte order
 * or on struct padding. The start report nests its section table: buildStartReport calls
 * setUpdInfo, which calls setUcomInfo for each section. Sections are indexed from 0 in the code
 * and numbered from 1 in the reports. A section's data is sent by calling buildSectionDataReport
 * with chunk from 0 up to chunkCount minus 1.
 */
#include "Common/Package/Reports.h"

#include <algorithm>
#include <cstring>

namespace qvl::package
{
namespace
{
// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void putLe32 (uint8_t* p, uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (value >> (8 * i));
}

uint8_t nibble (uint32_t value, int shift) noexcept
{
    return static_cast<uint8_t> ((value >> shift) & 0x0F);
}
} // namespace

void setUcomInfo (uint8_t* destination, uint8_t number, uint16_t code, uint32_t size, uint16_t crc, uint8_t write)
{
    // Any nonzero write sets bit 7: section 3 gives 0x83 when written, 0x03 when not.
    destination[0] = static_cast<uint8_t> ((number & 0x7F) | (write != 0 ? 0x80 : 0));
    destination[1] = nibble (code, 12);
    destination[2] = nibble (code, 8);
    destination[3] = nibble (code, 4);
    destination[4] = nibble (code, 0);
    putLe32 (destination + 5, size);
    destination[9] = static_cast<uint8_t> (crc & 0xFF);
    destination[10] = static_cast<uint8_t> (crc >> 8);
}

void setUpdInfo (uint8_t* destination,
                 std::span<const uint16_t, sectionCount> codes,
                 std::span<const uint8_t, sectionCount> writes,
                 std::span<const uint32_t, sectionCount> sizes,
                 std::span<const uint16_t, sectionCount> crcs)
{
    for (size_t i = 0; i < sectionCount; ++i)
        setUcomInfo (destination + i * ucomInfoSize, static_cast<uint8_t> (i + 1), codes[i], sizes[i], crcs[i], writes[i]);
}

void buildStartReport (Report& report,
                       int version,
                       int totalSize,
                       std::span<const uint16_t, sectionCount> codes,
                       std::span<const uint8_t, sectionCount> writes,
                       std::span<const uint32_t, sectionCount> sizes,
                       std::span<const uint16_t, sectionCount> crcs)
{
    // Bytes 1 and 5 and those after the section table are not set below and rely on this fill.
    report.fill (0);
    const auto v = static_cast<uint32_t> (version);
    report[0] = CMD_UPDATE_START;
    report[2] = nibble (v, 8);
    report[3] = nibble (v, 4);
    report[4] = nibble (v, 0);
    putLe32 (report.data() + 6, static_cast<uint32_t> (totalSize));
    setUpdInfo (report.data() + ucomInfoOffset, codes, writes, sizes, crcs);
}

void buildSectionStartReport (Report& report, int index)
{
    report.fill (0);
    report[0] = CMD_SECTION_START;
    report[1] = static_cast<uint8_t> (index + 1);
}

uint32_t chunkCount (uint32_t size) noexcept
{
    // Added in 64 bits, since a size near the 32-bit limit would wrap. 1022 bytes take one report,
    // 1023 take two.
    return static_cast<uint32_t> ((static_cast<uint64_t> (size) + chunkSize - 1) / chunkSize);
}

void buildSectionDataReport (Report& report, int index, std::span<const uint8_t> data, uint32_t chunk)
{
    // No clearing is needed, as every byte is written below. For 1500 data bytes, chunk 1 starts
    // at 1022 and carries 478 bytes, then 544 bytes of 0xFF.
    report[0] = CMD_SECTION_DATA;
    report[1] = static_cast<uint8_t> (index + 1);
    const auto start = static_cast<uint64_t> (chunk) * chunkSize;
    // The comparison keeps the unsigned subtraction from wrapping when start lies past the data.
    const auto count = start < data.size() ? std::min<uint64_t> (chunkSize, data.size() - start) : 0;
    if (count > 0)
        std::memcpy (report.data() + 2, data.data() + start, static_cast<size_t> (count));
    std::fill (report.begin() + 2 + static_cast<std::ptrdiff_t> (count), report.end(), uint8_t { 0xFF });
}

void buildPollReport (Report& report)
{
    report.fill (0);
    report[0] = CMD_STATUS_POLL;
}
} // namespace qvl::package
