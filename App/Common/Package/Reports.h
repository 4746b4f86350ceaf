#pragma once
// The controller transfer's HID reports: the command and response codes, the
// bytes of the four output reports, and how an answer is judged.

#include <array>
#include <cstdint>
#include <span>

#include "Base/BuildConfig.h"
#include "Common/Package/PackageCheck.h"

namespace qvl::package
{
inline constexpr int reportSize = config::hidReportSize;
inline constexpr int chunkSize = reportSize - 2; // data bytes per data report
inline constexpr int ucomInfoOffset = 10;
inline constexpr int ucomInfoSize = 11;

using Report = std::array<uint8_t, reportSize>;

// Commands to the controller (byte 0 of an output report).
inline constexpr uint8_t CMD_UPDATE_START = 0xF0;
inline constexpr uint8_t CMD_SECTION_START = 0xF1;
inline constexpr uint8_t CMD_STATUS_POLL = 0xF2;
inline constexpr uint8_t CMD_SECTION_DATA = 0xF3;

// Answers of the controller (byte 0 of an input report; byte 1 is a percentage).
inline constexpr uint8_t RSP_BUSY = 0xF7;
inline constexpr uint8_t RSP_START_OK = 0xF8;
inline constexpr uint8_t RSP_NEXT = 0xF9;
inline constexpr uint8_t RSP_SECTION_END2 = 0xFB;
inline constexpr uint8_t RSP_DONE = 0xFC;
inline constexpr uint8_t RSP_SECTION_END = 0xFE;

// One 11-byte section entry of the start report: the number in bits 0..6 of
// byte 0 with bit 7 set for a section to be written, the code's four hex
// digits as values 0..15, the size (LE 32-bit) and the CRC (LE 16-bit).
void setUcomInfo (uint8_t* destination, uint8_t number, uint16_t code, uint32_t size, uint16_t crc, uint8_t write);

// The eleven entries, 11 bytes apart, section 0 (number 1) first.
void setUpdInfo (uint8_t* destination,
                 std::span<const uint16_t, sectionCount> codes,
                 std::span<const uint8_t, sectionCount> writes,
                 std::span<const uint32_t, sectionCount> sizes,
                 std::span<const uint16_t, sectionCount> crcs);

// 0xF0, 0, the low three 4-bit groups of the version (102 gives 0, 6, 6), 0,
// the total size (LE 32-bit), the eleven entries at bytes 10..130, zeros.
void buildStartReport (Report& report,
                       int version,
                       int totalSize,
                       std::span<const uint16_t, sectionCount> codes,
                       std::span<const uint8_t, sectionCount> writes,
                       std::span<const uint32_t, sectionCount> sizes,
                       std::span<const uint16_t, sectionCount> crcs);

// 0xF1, section index + 1, zeros.
void buildSectionStartReport (Report& report, int index);

// How many data reports a section of that size takes (0 for an empty one).
uint32_t chunkCount (uint32_t size) noexcept;

// 0xF3, section index + 1, then data bytes chunk * 1022 onwards: 1022 of
// them, or the rest followed by 0xFF bytes. chunk must be below
// chunkCount (data.size()).
void buildSectionDataReport (Report& report, int index, std::span<const uint8_t> data, uint32_t chunk);

// 0xF2, zeros.
void buildPollReport (Report& report);

// Judging the controller's answer code.
constexpr bool isStartAccepted (uint8_t code) noexcept { return code == RSP_START_OK; }
constexpr bool isSectionStartAccepted (uint8_t code) noexcept { return code == RSP_NEXT; }
// The last data report of a section must be answered 0xFE or 0xFB, every
// other one 0xF9.
constexpr bool isDataAnswerAccepted (uint8_t code, bool lastChunk) noexcept
{
    return lastChunk ? (code == RSP_SECTION_END || code == RSP_SECTION_END2) : code == RSP_NEXT;
}

enum class PollAnswer
{
    busy,
    done,
    bad
};

constexpr PollAnswer classifyPollAnswer (uint8_t code) noexcept
{
    return code == RSP_DONE ? PollAnswer::done : code == RSP_BUSY ? PollAnswer::busy : PollAnswer::bad;
}

// The progress value 0.0..1.0 of a percentage byte. A byte above 100 counts
// as 100: a progress bar takes values outside 0..1 as "unknown".
constexpr double progressOfPercent (uint8_t percent) noexcept
{
    return (percent > 100 ? 100 : percent) / 100.0;
}
} // namespace qvl::package
