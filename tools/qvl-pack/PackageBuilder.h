#pragma once
// Makes the bytes of update packages, sound ones by default; every field can
// be set by hand to make a damaged one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl::package
{
struct SectionRecipe
{
    std::string name = "QVL-KWT";   // the first 7 bytes of the section header
    std::string code = "0001";      // up to 4 characters at header bytes 20..23
    uint8_t writeFlag = 'Y';
    std::vector<uint8_t> data;
    std::optional<uint32_t> storedSize; // a size field other than data.size()
    std::optional<uint16_t> storedCrc;  // a CRC other than the data's
};

struct ControllerRecipe
{
    std::string versionDigits = "102"; // header bytes 20..22
    std::vector<SectionRecipe> sections = std::vector<SectionRecipe> (11);
    std::vector<uint8_t> trailing;     // bytes after the last section
};

struct DisplayRecipe
{
    std::vector<uint8_t> image;
    std::string model = "QVLKWT";  // up to 6 bytes
    std::string version = "1.02";  // up to 5 bytes, padded with zero bytes
    std::optional<uint32_t> storedCrc;
};

std::vector<uint8_t> buildControllerPackage (const ControllerRecipe& recipe);
std::vector<uint8_t> buildDisplayPackage (const DisplayRecipe& recipe);

// Reproducible filler data: the same size and seed give the same bytes.
std::vector<uint8_t> generatedData (size_t size, uint32_t seed);
} // namespace qvl::package
