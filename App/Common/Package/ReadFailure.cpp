/*
 * Explains a failed package read by going through it again step by step and naming the first step
 * that fails. Both public functions open the file through unopenable, compare its length with what
 * is needed, then read the bytes through unreadable. From either helper an empty string means no
 * fault was found, and only then may the stream be used further. When every step passes, changed
 * content is the conclusion left; no checksum is computed here.
 */
#include "Common/Package/ReadFailure.h"

#include <array>
#include <limits>
#include <memory>

namespace qvl::package
{
namespace
{
std::string bytes (int64_t n)
{
    return std::to_string (n) + (n == 1 ? " byte" : " bytes");
}

// Why the file cannot be read at all, or empty when it can be opened.
std::string unopenable (const juce::File& file, std::unique_ptr<juce::FileInputStream>& in)
{
    // Tested before exists(), which is false for an empty File too and would report it as missing.
    if (file == juce::File())
        return "no package file is known";
    if (! file.exists())
        return "the file is missing";
    if (file.isDirectory())
        return "it is a folder, not a file";
    // Made directly rather than through the file, which drops the reason.
    in = std::make_unique<juce::FileInputStream> (file);
    if (in->failedToOpen())
        return "it cannot be opened: " + in->getStatus().getErrorMessage().toStdString();
    return {};
}

// Reads length bytes from offset to the end; the system's reason when a
// read fails, else empty.
std::string unreadable (juce::FileInputStream& in, int64_t offset, int64_t length)
{
    if (! in.setPosition (offset))
        return "it cannot be read: " + in.getStatus().getErrorMessage().toStdString();
    std::array<char, 64 * 1024> block;
    while (length > 0)
    {
        // The minimum is taken in 64 bits before narrowing to int. For 70000 bytes the reads ask
        // for 65536 and then 4464.
        const auto want = (int) std::min<int64_t> (length, (int64_t) block.size());
        const auto got = in.read (block.data(), want);
        // Zero bytes means the file ended before length was used up; without this exit the loop
        // would not finish.
        if (got <= 0)
        {
            const auto why = in.getStatus().getErrorMessage().toStdString();
            return "it cannot be read: " + (why.empty() ? std::string ("it ended early") : why);
        }
        length -= got;
    }
    return {};
}
} // namespace

std::string sectionReadFailure (const juce::File& file, std::span<const uint32_t, sectionCount> sizes, int index)
{
    // Must precede sizes[index]. The message counts from 1, so index 11 is reported as section 12.
    if (index < 0 || index >= sectionCount)
        return "there is no section " + std::to_string (index + 1);
    std::unique_ptr<juce::FileInputStream> in;
    if (auto why = unopenable (file, in); ! why.empty())
        return why;

    const auto offset = sectionDataOffset (sizes, index);
    const int64_t size = sizes[(size_t) index];
    const auto length = in->getTotalLength();
    // Offset is compared first so that the difference cannot go below zero. With a length of 1000,
    // offset 900 and size 200, 200 exceeds the 100 left and the text names 900 to 1100.
    if (offset > length || size > length - offset)
        return "the file is " + bytes (length) + ", too short for the section's data at " + std::to_string (offset)
               + " to " + std::to_string (offset + size);
    if (auto why = unreadable (*in, offset, size); ! why.empty())
        return why;
    return "its data no longer match the CRC-16 found at start-up: the file has changed";
}

std::string displayReadFailure (const juce::File& file)
{
    std::unique_ptr<juce::FileInputStream> in;
    if (auto why = unopenable (file, in); ! why.empty())
        return why;

    const auto length = in->getTotalLength();
    if (length < displayTrailerSize)
        return "the file is " + bytes (length) + ", too short for its " + std::to_string (displayTrailerSize) + "-byte trailer";
    if (length > std::numeric_limits<int32_t>::max())
        return "the file is " + bytes (length) + ", too large for a package";
    if (auto why = unreadable (*in, 0, length); ! why.empty())
        return why;
    return "its model name or CRC-32 no longer match the check at start-up: the file has changed";
}
} // namespace qvl::package
