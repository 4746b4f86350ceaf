// The display package check on packages whose model name and CRC-32 were
// made right, so that the fuzzer reaches sound packages and works on the
// version text. The first byte chooses whether one byte is damaged afterwards.

#include "FuzzSupport.h"
#include "PackageFuzzSupport.h"

#include "Common/Package/Crc.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace qvl;
    using namespace qvl::package;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> bytes (data + 1, data + size);
    if (bytes.size() < static_cast<size_t> (displayTrailerSize))
        bytes.resize (displayTrailerSize, 0);

    const size_t imageSize = bytes.size() - displayTrailerSize;
    uint8_t* trailer = bytes.data() + imageSize;
    std::memcpy (trailer, displayModelName, displayModelSize);
    const auto crc = common_crc32 (bytes.data(), imageSize);
    for (int i = 0; i < 4; ++i)
        trailer[displayCrcOffset + i] = static_cast<uint8_t> (crc >> (8 * i));

    auto& scratch = fuzz::ScratchFile::get();
    if (! scratch.write (bytes))
        return 0;
    auto check = checkDisplayPackage (scratch.file());
    QVL_FUZZ_EXPECT (check.result == static_cast<int> (bytes.size()));
    fuzz::expectDisplayCheckConsistent (scratch.file(), bytes, check);

    if ((control & 1) != 0 && size >= 4)
    {
        const size_t at = (static_cast<size_t> (data[1]) << 16 | static_cast<size_t> (data[2]) << 8 | data[3]) % bytes.size();
        bytes[at] ^= static_cast<uint8_t> (control | 1);
        if (! scratch.write (bytes))
            return 0;
        check = checkDisplayPackage (scratch.file());
        // Outside the spare byte and the version text, any change is caught.
        const bool harmless = at >= imageSize + displayVersionOffset && at < imageSize + displayCrcOffset;
        if (! harmless)
            QVL_FUZZ_EXPECT (check.result == 0);
        fuzz::expectDisplayCheckConsistent (scratch.file(), bytes, check);
    }
    return 0;
}
