/*
 * Checks the two package files and later reads their contents again for sending. Both checks and
 * both readers open the file through openPackage and compare the length against the layout before
 * reading what depends on it. The controller check walks the sections in file order and records
 * what it finds as it goes, so a failed check still holds the sections it reached, and
 * storeSections copies those out. The readers verify the bytes again once they are in memory,
 * because the file may have changed since the check.
 */
#include "Common/Package/PackageCheck.h"

#include "Common/Package/Crc.h"
#include "Common/Package/FileCrc.h"
#include "Common/Package/RegularFile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace qvl::package
{
namespace
{
// Package files are streamed in blocks of this size rather than read whole.
constexpr size_t blockSize = 64 * 1024;

// The largest file a check accepts: its length must fit the signed 32-bit
// results and sizes the updater keeps.
constexpr int64_t maxPackageLength = std::numeric_limits<int32_t>::max();

// Gives the words for a failed read, when the caller asked for them.
void say (std::string* why, std::string words)
{
    if (why != nullptr)
        *why = std::move (words);
}

std::string lengthWords (int64_t n)
{
    return "the file is " + std::to_string (n) + (n == 1 ? " byte" : " bytes");
}

// A package's stream, read through the descriptor the check opened: the
// toolkit's stream opens the process's own name for it, so it reads that
// very file, whatever its name leads to by now.
struct HeldFd
{
    UniqueFd fd;
};

// HeldFd is a base rather than a member because bases are built in order and before members: the
// descriptor must be in place when the stream's path is made from its number. Destruction runs the
// other way, so the stream goes before the descriptor it was opened through.
class PackageStream final : private HeldFd, public juce::FileInputStream
{
public:
    explicit PackageStream (UniqueFd opened)
        : HeldFd { std::move (opened) }, juce::FileInputStream (juce::File ("/proc/self/fd/" + juce::String (fd.get())))
    {
    }
    int descriptor() const noexcept { return fd.get(); }
};

// The file opened for reading, or null (with the reason, when asked for).
std::unique_ptr<PackageStream> openPackage (const juce::File& file, std::string* why = nullptr)
{
    std::string reason;
    auto fd = openRegularFile (file, reason);
    if (! fd)
    {
        say (why, reason);
        return nullptr;
    }
    auto in = std::make_unique<PackageStream> (std::move (fd));
    if (in->failedToOpen())
    {
        say (why, "it cannot be opened: " + in->getStatus().getErrorMessage().toStdString());
        return nullptr;
    }
    return in;
}

// Why a read of an open package stopped short: the system's reason, or the
// end of the file.
std::string readFailure (const juce::FileInputStream& in)
{
    // Reaching the end of the file is no error to the stream, so its status then has no message;
    // an empty reason is therefore reported as an early end.
    const auto reason = in.getStatus().getErrorMessage().toStdString();
    return "it cannot be read: " + (reason.empty() ? std::string ("it ended early") : reason);
}

bool readExactly (juce::InputStream& in, uint8_t* dest, size_t count)
{
    while (count > 0)
    {
        // A read may deliver fewer bytes than asked, hence the loop; limiting each request to
        // blockSize also keeps it within the int that read takes, however large count is.
        const auto want = static_cast<int> (std::min (count, blockSize));
        const auto got = in.read (dest, want);
        if (got <= 0)
            return false;
        dest += got;
        count -= static_cast<size_t> (got);
    }
    return true;
}

uint32_t readLe32 (const uint8_t* p) noexcept
{
    // Each byte is widened before shifting: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t> (p[0]) | (static_cast<uint32_t> (p[1]) << 8)
           | (static_cast<uint32_t> (p[2]) << 16) | (static_cast<uint32_t> (p[3]) << 24);
}

uint16_t readLe16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> (p[0] | (p[1] << 8));
}

// Streams count bytes through the CRC-16; false on a short read.
bool crc16OfStream (juce::InputStream& in, uint64_t count, uint16_t& crc)
{
    // With a count of 0 the block is empty and the loop never runs, so an empty section gets the
    // sum of no data and still counts as computed.
    std::vector<uint8_t> block (static_cast<size_t> (std::min<uint64_t> (count, blockSize)));
    Crc16 sum;
    while (count > 0)
    {
        const auto n = static_cast<size_t> (std::min<uint64_t> (count, block.size()));
        if (! readExactly (in, block.data(), n))
            return false;
        sum.update (block.data(), n);
        count -= n;
    }
    crc = sum.finish();
    return true;
}

int headerVersion (const uint8_t* header) noexcept
{
    // The digits "102" at versionOffset give 1 * 100 + 0 * 10 + 2 = 102, which is shown as 1.02.
    const auto digit = [header] (int i) { return static_cast<int> (header[versionOffset + i]) - '0'; };
    return digit (0) * 100 + digit (1) * 10 + digit (2);
}

uint16_t sectionCode (const uint8_t* header) noexcept
{
    // The first character becomes the highest four bits, so the text "1A2B" gives 0x1A2B.
    const auto* p = header + codeOffset;
    return static_cast<uint16_t> ((ConvertAsciiToHex (p[0]) << 12) | (ConvertAsciiToHex (p[1]) << 8)
                                  | (ConvertAsciiToHex (p[2]) << 4) | ConvertAsciiToHex (p[3]));
}

struct Trailer
{
    bool modelMatches = false;
    int version = 0;
    uint32_t crc = 0;
};

// Expects displayTrailerSize readable bytes. The version drops dots and zero bytes and reads the
// rest as one decimal number: "1.02" followed by a zero byte goes 1, 10, 102.
Trailer parseTrailer (const uint8_t* trailer) noexcept
{
    Trailer t;
    t.modelMatches = std::memcmp (trailer, displayModelName, displayModelSize) == 0;
    for (int i = 0; i < displayVersionSize; ++i)
    {
        const auto ch = static_cast<int8_t> (trailer[displayVersionOffset + i]);
        if (ch == '.' || ch == 0)
            continue;
        t.version = t.version * 10 + (ch - '0');
    }
    t.crc = readLe32 (trailer + displayCrcOffset);
    return t;
}
} // namespace

ControllerCheck checkControllerPackage (const juce::File& file, const uint8_t* expectedName, std::string* why)
{
    ControllerCheck check;
    auto in = openPackage (file, why);
    if (in == nullptr)
        return check; // result -1

    // From here on the file is open, so every early return reports 0 (unsound) instead of -1
    // (cannot be opened).
    check.result = 0;
    const int64_t length = in->getTotalLength();
    if (length < fileHeaderSize || length > maxPackageLength)
    {
        say (why, lengthWords (length) + (length < fileHeaderSize ? ", shorter than its header" : ", too large"));
        return check;
    }

    uint8_t header[fileHeaderSize];
    if (! readExactly (*in, header, sizeof (header)))
    {
        say (why, readFailure (*in));
        return check;
    }
    check.version = headerVersion (header);

    // The stream reads on sequentially, so its position is always position.
    int64_t position = fileHeaderSize;
    for (int i = 0; i < sectionCount; ++i)
    {
        const auto where = "section " + std::to_string (i + 1) + " of " + std::to_string (sectionCount);
        // This difference is never negative: the length check above covers the file header, and
        // each section is known to fit before position moves past it.
        if (length - position < sectionHeaderSize)
        {
            say (why, lengthWords (length) + " and ends before the header of " + where);
            return check;
        }
        uint8_t sectionHeader[sectionHeaderSize];
        if (! readExactly (*in, sectionHeader, sizeof (sectionHeader)))
        {
            say (why, readFailure (*in));
            return check;
        }
        if (expectedName == nullptr || std::memcmp (sectionHeader, expectedName, productNameSize) != 0)
        {
            say (why, "the header of " + where + " does not name this product");
            return check;
        }

        auto& section = check.sections[static_cast<size_t> (i)];
        section.code = sectionCode (sectionHeader);
        section.write = sectionHeader[writeFlagOffset] == writeFlagByte ? 1 : 0;
        section.size = readLe32 (sectionHeader + sizeOffset);
        // Counted before the data is looked at, so that storeSections also passes on the code,
        // flag and size of a section whose data turns out short or damaged.
        check.sectionsReached = i + 1;

        const int64_t dataStart = position + sectionHeaderSize;
        // The sum is made in 64 bits: a size of 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and
        // pass. The right side cannot be negative, as the section header was found to fit.
        if (static_cast<int64_t> (section.size) + sectionCrcSize > length - dataStart)
        {
            say (why, lengthWords (length) + ", too short for the " + std::to_string (section.size)
                          + " data bytes of " + where);
            return check;
        }

        if (! crc16OfStream (*in, section.size, section.crc))
        {
            say (why, readFailure (*in));
            return check;
        }
        // Set before the comparison with the stored value, so a section that fails it still has
        // its computed CRC kept.
        section.crcComputed = true;

        uint8_t stored[sectionCrcSize];
        if (! readExactly (*in, stored, sizeof (stored)))
        {
            say (why, readFailure (*in));
            return check;
        }
        if (readLe16 (stored) != section.crc)
        {
            say (why, "the data of " + where + " do not match their CRC");
            return check;
        }

        // For a first section of 100 bytes, position is 36, its data starts at 72 and the next
        // header lies at 72 + 100 + 2 = 174.
        position = dataStart + section.size + sectionCrcSize;
    }

    // This equals the sum of the section sizes when nothing follows the last section. It fits an
    // int because length was limited to maxPackageLength. A package whose sections are all empty
    // is 454 bytes long and gives 0, which judgePackages does not accept.
    check.result = static_cast<int> (length - controllerOverhead);
    return check;
}

DisplayCheck checkDisplayPackage (const juce::File& file, std::string* why)
{
    DisplayCheck check;
    auto in = openPackage (file, why);
    if (in == nullptr)
        return check;

    const int64_t length = in->getTotalLength();
    if (length < displayTrailerSize || length > maxPackageLength)
    {
        say (why, lengthWords (length) + (length < displayTrailerSize ? ", shorter than its trailer" : ", too large"));
        return check;
    }

    const int64_t imageSize = length - displayTrailerSize;
    uint8_t trailer[displayTrailerSize];
    // The trailer is read first, so a file for another display is turned down without summing its
    // image.
    if (! in->setPosition (imageSize) || ! readExactly (*in, trailer, sizeof (trailer)))
    {
        say (why, readFailure (*in));
        return check;
    }

    const auto parsed = parseTrailer (trailer);
    if (! parsed.modelMatches)
    {
        say (why, "its trailer does not name this product's display");
        return check;
    }
    // Stored before the image is summed: a damaged image leaves result at 0 but the version filled
    // in.
    check.version = parsed.version;

    uint32_t crc = 0;
    // Summing through the stream's own descriptor ties the image to the same file the trailer came
    // from, even if the name now leads elsewhere.
    if (! crc32OfFile (in->descriptor(), static_cast<uint64_t> (imageSize), crc, packageCheckThreads()))
    {
        say (why, "it cannot be read to its end");
        return check;
    }
    if (crc != parsed.crc)
    {
        say (why, "its image does not match its CRC");
        return check;
    }

    check.result = static_cast<int> (length);
    return check;
}

void storeSections (const ControllerCheck& check,
                    std::span<uint16_t, sectionCount> codes,
                    std::span<uint8_t, sectionCount> writes,
                    std::span<uint32_t, sectionCount> sizes,
                    std::span<uint16_t, sectionCount> crcs)
{
    // The clamp keeps the loop inside the fixed-size spans whatever count the caller's check
    // carries. Entries beyond it keep their earlier values.
    const auto reached = std::clamp (check.sectionsReached, 0, sectionCount);
    for (size_t i = 0; i < static_cast<size_t> (reached); ++i)
    {
        const auto& section = check.sections[i];
        codes[i] = section.code;
        writes[i] = section.write;
        sizes[i] = section.size;
        if (section.crcComputed)
            crcs[i] = section.crc;
    }
}

// Each earlier section adds its data, its CRC and the next section's header. With sizes 100 and 50
// first, index 1 gives 72 + 100 + 38 = 210 and index 2 gives 210 + 50 + 38 = 298. An index outside
// the range is clamped, so callers that need a real section must check it themselves, as
// readSectionData does.
int64_t sectionDataOffset (std::span<const uint32_t, sectionCount> sizes, int index)
{
    int64_t offset = firstSectionDataOffset;
    for (int i = 0; i < std::clamp (index, 0, sectionCount); ++i)
        offset += static_cast<int64_t> (sizes[static_cast<size_t> (i)]) + sectionOverhead;
    return offset;
}

PackageRead readSectionData (const juce::File& file,
                             std::span<const uint32_t, sectionCount> sizes,
                             int index,
                             uint16_t expectedCrc,
                             std::vector<uint8_t>& data,
                             std::string* why)
{
    data.clear();
    if (index < 0 || index >= sectionCount)
    {
        say (why, "there is no section " + std::to_string (index + 1));
        return PackageRead::failed;
    }

    const auto size = sizes[static_cast<size_t> (index)];
    try
    {
        // Reserving before the file is opened lets a lack of memory be told apart from a bad file,
        // and the resize further down then needs no new allocation and cannot throw for want of
        // one.
        data.reserve (size);
    }
    catch (const std::bad_alloc&)
    {
        return PackageRead::noMemory;
    }
    catch (const std::length_error&)
    {
        return PackageRead::noMemory;
    }

    auto in = openPackage (file, why);
    if (in == nullptr)
        return PackageRead::failed;

    const auto offset = sectionDataOffset (sizes, index);
    const int64_t length = in->getTotalLength();
    // The offset is tested first so that length - offset cannot be negative when the size is
    // compared with it.
    if (offset > length || static_cast<int64_t> (size) > length - offset)
    {
        say (why, lengthWords (length) + ", too short for the section's data at " + std::to_string (offset) + " to "
                 + std::to_string (offset + size));
        return PackageRead::failed;
    }

    data.resize (size);
    if (! in->setPosition (offset) || ! readExactly (*in, data.data(), data.size()))
    {
        data.clear();
        say (why, readFailure (*in));
        return PackageRead::failed;
    }
    // expectedCrc comes from the streamed Crc16 of the start-up check, so calcCRC must give the
    // same sum for the same bytes, or every read would be refused.
    if (calcCRC (data.data(), data.size()) != expectedCrc)
    {
        data.clear();
        say (why, "its data no longer match the CRC-16 found at start-up: the file has changed");
        return PackageRead::failed;
    }
    return PackageRead::ok;
}

PackageRead readDisplayPackage (const juce::File& file, std::vector<uint8_t>& data, std::string* why)
{
    data.clear();
    auto in = openPackage (file, why);
    if (in == nullptr)
        return PackageRead::failed;

    const int64_t length = in->getTotalLength();
    if (length < displayTrailerSize)
    {
        say (why, lengthWords (length) + ", too short for its " + std::to_string (displayTrailerSize) + "-byte trailer");
        return PackageRead::failed;
    }
    if (length > maxPackageLength)
    {
        say (why, lengthWords (length) + ", too large for a package");
        return PackageRead::failed;
    }

    try
    {
        // The length is at most maxPackageLength here, so the cast loses nothing. If the
        // allocation fails, data stays empty as cleared above.
        data.resize (static_cast<size_t> (length));
    }
    catch (const std::bad_alloc&)
    {
        return PackageRead::noMemory;
    }

    const auto imageSize = static_cast<size_t> (length - displayTrailerSize);
    if (! readExactly (*in, data.data(), data.size()))
    {
        data.clear();
        say (why, readFailure (*in));
        return PackageRead::failed;
    }
    const auto trailer = parseTrailer (data.data() + imageSize);
    // The CRC covers the image only, while data holds the whole file: on ok the caller receives
    // the trailer too, as the last 16 bytes. The model name is compared first, so a wrong one
    // skips the sum.
    if (! trailer.modelMatches || common_crc32 (data.data(), imageSize) != trailer.crc)
    {
        data.clear();
        say (why, "its model name or CRC-32 no longer match the check at start-up: the file has changed");
        return PackageRead::failed;
    }
    return PackageRead::ok;
}
} // namespace qvl::package
