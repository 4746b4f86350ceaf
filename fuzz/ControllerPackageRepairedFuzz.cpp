// The controller package check on packages whose names, sizes and CRCs were
// made right, so that the fuzzer reaches sound packages and the send-time
// reads. The first byte chooses whether one byte is damaged afterwards.
//
// Input: a control byte, then the package bytes. The package is padded to
// the smallest sound length; each section's name is written, its size field
// cut so that the rest still fits, and its CRC-16 stored after its data.

#include "FuzzSupport.h"
#include "PackageFuzzSupport.h"

#include "Common/Package/Crc.h"

#include <cstring>
#include <vector>

namespace
{
using namespace qvl::package;

void writeLe32 (uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (value >> (8 * i));
}

uint32_t readLe32 (const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t> (p[3]) << 24);
}

std::vector<uint8_t> repair (const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes (data, data + size);
    if (bytes.size() < static_cast<size_t> (controllerOverhead))
        bytes.resize (controllerOverhead, 0);

    size_t position = fileHeaderSize;
    for (int i = 0; i < sectionCount; ++i)
    {
        uint8_t* header = bytes.data() + position;
        std::memcpy (header, productName, productNameSize);
        const size_t restAfter = static_cast<size_t> (sectionCount - 1 - i) * sectionOverhead;
        const size_t room = bytes.size() - position - sectionOverhead - restAfter;
        auto sectionSize = readLe32 (header + sizeOffset);
        if (sectionSize > room)
            sectionSize = static_cast<uint32_t> (sectionSize % (room + 1));
        writeLe32 (header + sizeOffset, sectionSize);

        uint8_t* sectionData = header + sectionHeaderSize;
        const auto crc = calcCRC (sectionData, sectionSize);
        sectionData[sectionSize] = static_cast<uint8_t> (crc);
        sectionData[sectionSize + 1] = static_cast<uint8_t> (crc >> 8);
        position += sectionOverhead + sectionSize;
    }
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace qvl;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    auto bytes = repair (data + 1, size - 1);

    auto& scratch = fuzz::ScratchFile::get();
    if (! scratch.write (bytes))
        return 0;
    auto check = checkControllerPackage (scratch.file(), reinterpret_cast<const uint8_t*> (productName));
    QVL_FUZZ_EXPECT (check.result == static_cast<int> (bytes.size()) - controllerOverhead);
    QVL_FUZZ_EXPECT (check.sectionsReached == sectionCount);
    fuzz::expectControllerCheckConsistent (scratch.file(), bytes, check);

    // Half of the inputs: one byte changed, wherever the next bytes say.
    if ((control & 1) != 0 && size >= 4)
    {
        const size_t at = (static_cast<size_t> (data[1]) << 16 | static_cast<size_t> (data[2]) << 8 | data[3]) % bytes.size();
        bytes[at] ^= static_cast<uint8_t> (control | 1);
        if (! scratch.write (bytes))
            return 0;
        check = checkControllerPackage (scratch.file(), reinterpret_cast<const uint8_t*> (productName));
        fuzz::expectControllerCheckConsistent (scratch.file(), bytes, check);
    }
    return 0;
}
