#pragma once
// The two update packages: their layouts, the start-up checks with exactly
// the results and stored values the updater works with, and the read of one
// controller section at transfer time.
//
// Controller package: a 36-byte file header (version digits at bytes 20..22)
// and eleven sections, each a 36-byte header ("QVL-KWT" at 0, write flag at
// 15, four hex digits of code at 20, little-endian 32-bit size at 32), the
// data and the data's CRC-16 (little-endian).
// Display package: an image, then a 16-byte trailer: model name (6 bytes),
// version text (5 bytes), one spare byte, CRC-32 of the image (little-endian).

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvl::package
{
inline constexpr int sectionCount = 11;
inline constexpr int fileHeaderSize = 36;
inline constexpr int sectionHeaderSize = 36;
inline constexpr int sectionCrcSize = 2;
inline constexpr int sectionOverhead = sectionHeaderSize + sectionCrcSize; // 38
inline constexpr int controllerOverhead = fileHeaderSize + sectionCount * sectionOverhead; // 454
inline constexpr int firstSectionDataOffset = fileHeaderSize + sectionHeaderSize; // 72
inline constexpr int productNameSize = 7;
inline constexpr int displayTrailerSize = 16;
inline constexpr int displayModelSize = 6;
inline constexpr int displayVersionSize = 5;
inline constexpr uint8_t writeFlagByte = 'Y';

// Offsets inside the headers.
inline constexpr int versionOffset = 20;
inline constexpr int writeFlagOffset = 15;
inline constexpr int codeOffset = 20;
inline constexpr int sizeOffset = 32;
inline constexpr int displayVersionOffset = 6;
inline constexpr int displayCrcOffset = 12;

// The product and model names the updater expects.
inline constexpr char productName[] = "QVL-KWT";
inline constexpr char displayModelName[] = "QVLKWT";

// One section as the controller check found it.
struct SectionInfo
{
    uint16_t code = 0;
    uint8_t write = 0;       // 1 when the section is to be written
    uint32_t size = 0;       // data size in bytes
    uint16_t crc = 0;        // CRC-16 computed over the data
    bool crcComputed = false; // false when the check stopped before the data
};

struct ControllerCheck
{
    // File length - 454 when sound, 0 when not, -1 when the file cannot be opened.
    int result = -1;
    // The header's version, -1 until the header has been read; it stays
    // stored even when a later section is bad.
    int version = -1;
    // Sections 0 .. sectionsReached-1 have code, write flag and size; the
    // last of them may lack its CRC (crcComputed false) when the check ended
    // there.
    int sectionsReached = 0;
    std::array<SectionInfo, sectionCount> sections {};
};

struct DisplayCheck
{
    // The file length when sound, else 0 (also when it cannot be opened).
    int result = 0;
    // -1 until the model name matched; then the parsed version text.
    int version = -1;
};

// Checks the controller package. expectedName points to the 7 bytes the
// section names must match (null never matches). Lengths are 64-bit
// throughout: a file of 2 GiB or more, or a section whose size runs past the
// end, is unsound, and nothing is read past the end of the file. A package
// that fails has its cause told in why, when it is given.
ControllerCheck checkControllerPackage (const juce::File& file, const uint8_t* expectedName, std::string* why = nullptr);

// Checks the display package; its cause of failure goes to why as above.
DisplayCheck checkDisplayPackage (const juce::File& file, std::string* why = nullptr);

// What the updater keeps of the two checks: device type 1 with the
// controller package's version and data size when all four numbers are
// greater than 0, else device type 0, version -1 and size 0.
struct PackageSet
{
    int deviceType = 0;
    int updateVersion = -1;
    int totalSize = 0;
};

constexpr PackageSet judgePackages (int controllerResult, int controllerVersion, int displayResult, int displayVersion) noexcept
{
    if (controllerResult > 0 && controllerVersion > 0 && displayResult > 0 && displayVersion > 0)
        return { 1, controllerVersion, controllerResult };
    return {};
}

// Copies what the controller check found into the updater's per-section
// fields. Only the sections the check reached are written; the CRC of a
// section is written when it was computed.
void storeSections (const ControllerCheck& check,
                    std::span<uint16_t, sectionCount> codes,
                    std::span<uint8_t, sectionCount> writes,
                    std::span<uint32_t, sectionCount> sizes,
                    std::span<uint16_t, sectionCount> crcs);

// The file offset of section index's data, from the sizes of the sections
// before it.
int64_t sectionDataOffset (std::span<const uint32_t, sectionCount> sizes, int index);

enum class PackageRead
{
    ok,
    noMemory,  // the buffer for the section cannot be had
    failed     // cannot be opened, short read, or the data no longer match its CRC
};

// Reads section index of the controller package for sending: exactly its
// sizes[index] bytes from its place in the file, which must still give the
// CRC-16 found at start-up. On anything but ok, data is left empty, and a
// failure's cause goes to why when it is given: missing, a folder, refused by
// the system, too short, unreadable, or changed since the start-up check.
PackageRead readSectionData (const juce::File& file,
                             std::span<const uint32_t, sectionCount> sizes,
                             int index,
                             uint16_t expectedCrc,
                             std::vector<uint8_t>& data,
                             std::string* why = nullptr);

// Reads the whole display package for sending and checks it again as at
// start-up (model name and CRC-32 of the image). On anything but ok, data is
// left empty, and a failure's cause goes to why as above.
PackageRead readDisplayPackage (const juce::File& file, std::vector<uint8_t>& data, std::string* why = nullptr);

// Version arithmetic: 102 is shown as 1.02.
constexpr int versionMajor (int version) noexcept { return version / 100; }
constexpr int versionMinor (int version) noexcept { return version % 100; }
} // namespace qvl::package
