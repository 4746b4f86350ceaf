#include "PackageFuzzSupport.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qvl::fuzz
{
using namespace qvl::package;

void expectControllerCheckConsistent (const juce::File& file, std::span<const uint8_t> bytes,
                                      const ControllerCheck& check)
{
    const auto length = static_cast<int64_t> (bytes.size());
    QVL_FUZZ_EXPECT (check.sectionsReached >= 0 && check.sectionsReached <= sectionCount);
    if (length < fileHeaderSize)
    {
        QVL_FUZZ_EXPECT (check.result == 0 && check.version == -1 && check.sectionsReached == 0);
        return;
    }
    QVL_FUZZ_EXPECT (check.result == 0 || check.result == length - controllerOverhead);

    // What the updater stores, and where it finds each section's data again.
    std::array<uint16_t, sectionCount> codes {}, crcs {};
    std::array<uint8_t, sectionCount> writes {};
    std::array<uint32_t, sectionCount> sizes {};
    storeSections (check, codes, writes, sizes, crcs);

    for (int i = 0; i < check.sectionsReached; ++i)
    {
        const auto& section = check.sections[static_cast<size_t> (i)];
        const auto offset = sectionDataOffset (sizes, i);
        // Every section the check reached has its header inside the file.
        QVL_FUZZ_EXPECT (offset <= length);
        QVL_FUZZ_EXPECT (std::memcmp (bytes.data() + offset - sectionHeaderSize, productName, productNameSize) == 0);
        if (section.crcComputed)
            QVL_FUZZ_EXPECT (offset + static_cast<int64_t> (section.size) + sectionCrcSize <= length);
    }

    if (check.result <= 0)
        return;
    QVL_FUZZ_EXPECT (check.sectionsReached == sectionCount);
    QVL_FUZZ_EXPECT (sectionDataOffset (sizes, sectionCount - 1) + sizes[sectionCount - 1] + sectionCrcSize <= length);

    for (const auto& section : check.sections)
        QVL_FUZZ_EXPECT (section.crcComputed);

    // One section read back for sending, as the transfer does: the one the
    // file's last byte names, so that every section is reached over a run
    // without opening the file eleven times for each input.
    const int i = bytes.back() % sectionCount;
    const auto index = static_cast<size_t> (i);
    std::vector<uint8_t> data;
    QVL_FUZZ_EXPECT (readSectionData (file, sizes, i, crcs[index], data) == PackageRead::ok);
    QVL_FUZZ_EXPECT (data.size() == sizes[index]);
    const auto offset = static_cast<size_t> (sectionDataOffset (sizes, i));
    QVL_FUZZ_EXPECT (std::equal (data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t> (offset)));
    // A CRC other than the one found at start-up is a changed package.
    QVL_FUZZ_EXPECT (readSectionData (file, sizes, i, static_cast<uint16_t> (crcs[index] ^ 1), data) == PackageRead::failed);
    QVL_FUZZ_EXPECT (data.empty());
}

void expectDisplayCheckConsistent (const juce::File& file, std::span<const uint8_t> bytes,
                                   const DisplayCheck& check)
{
    const auto length = static_cast<int64_t> (bytes.size());
    QVL_FUZZ_EXPECT (check.result == 0 || check.result == length);
    // Without the model name there is neither a version nor a sound package.
    const bool named = length >= displayTrailerSize
                       && std::memcmp (bytes.data() + length - displayTrailerSize, displayModelName, displayModelSize) == 0;
    if (! named)
        QVL_FUZZ_EXPECT (check.result == 0 && check.version == -1);

    std::vector<uint8_t> data;
    const auto read = readDisplayPackage (file, data);
    if (check.result > 0)
    {
        QVL_FUZZ_EXPECT (read == PackageRead::ok);
        QVL_FUZZ_EXPECT (std::equal (data.begin(), data.end(), bytes.begin(), bytes.end()));
    }
    else
    {
        // The send-time read is the start-up check done again.
        QVL_FUZZ_EXPECT (read == PackageRead::failed && data.empty());
    }
}
} // namespace qvl::fuzz
