/*
 * Turns recipes into the bytes of controller and display packages, and makes repeatable filler
 * data for them. Both builders start a header or trailer as zero bytes and write the fields into
 * it, so short text ends up zero-padded. Sizes and CRCs are worked out from the data unless the
 * recipe stores its own, which is then written as given.
 */
#include "PackageBuilder.h"

#include "Common/Package/Crc.h"
#include "Common/Package/PackageCheck.h"

#include <algorithm>

namespace qvl::package
{
namespace
{
// Cuts text at maxLength and adds no terminator; out must already reach past the last byte
// written.
void putText (std::vector<uint8_t>& out, size_t offset, const std::string& text, size_t maxLength)
{
    std::copy_n (text.begin(), std::min (text.size(), maxLength), out.begin() + static_cast<std::ptrdiff_t> (offset));
}

// Low byte first: 0x1234 in 2 bytes is appended as 34 12.
void appendLe (std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}
} // namespace

std::vector<uint8_t> buildControllerPackage (const ControllerRecipe& recipe)
{
    std::vector<uint8_t> out (fileHeaderSize, 0);
    putText (out, 0, "QVL-KWT firmware", 20);
    putText (out, versionOffset, recipe.versionDigits, 3);

    for (const auto& section : recipe.sections)
    {
        const auto start = out.size();
        // Grows only up to the size field, so the size appended below lands exactly there and the
        // data follows it.
        out.resize (start + sizeOffset, 0);
        putText (out, start, section.name, productNameSize);
        out[start + writeFlagOffset] = section.writeFlag;
        putText (out, start + codeOffset, section.code, 4);
        appendLe (out, section.storedSize.value_or (static_cast<uint32_t> (section.data.size())), 4);
        out.insert (out.end(), section.data.begin(), section.data.end());
        appendLe (out, section.storedCrc.value_or (calcCRC (section.data.data(), section.data.size())), 2);
    }
    out.insert (out.end(), recipe.trailing.begin(), recipe.trailing.end());
    return out;
}

std::vector<uint8_t> buildDisplayPackage (const DisplayRecipe& recipe)
{
    auto out = recipe.image;
    const auto trailer = out.size();
    out.resize (trailer + displayTrailerSize, 0);
    putText (out, trailer, recipe.model, displayModelSize);
    putText (out, trailer + displayVersionOffset, recipe.version, displayVersionSize);
    // Covers the image alone, not the model or version in the trailer.
    const auto crc = recipe.storedCrc.value_or (common_crc32 (recipe.image.data(), recipe.image.size()));
    for (int i = 0; i < 4; ++i)
        out[trailer + displayCrcOffset + static_cast<size_t> (i)] = static_cast<uint8_t> (crc >> (8 * i));
    return out;
}

std::vector<uint8_t> generatedData (size_t size, uint32_t seed)
{
    std::vector<uint8_t> out (size);
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    if (state == 0)
        state = 1; // xorshift would stay at 0
    for (auto& byte : out)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t> (state >> 24);
    }
    return out;
}
} // namespace qvl::package
