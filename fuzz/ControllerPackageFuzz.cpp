// The controller package check on any bytes.

#include "FuzzSupport.h"
#include "PackageFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace qvl;
    auto& scratch = fuzz::ScratchFile::get();
    const std::span<const uint8_t> bytes (data, size);
    // A failed write may leave the scratch file holding something other than bytes. Returning 0
    // drops the input, so the comparison below does not report a mismatch that the check did not
    // cause.
    if (! scratch.write (bytes))
        return 0;

    const auto check = package::checkControllerPackage (scratch.file(), reinterpret_cast<const uint8_t*> (package::productName));
    fuzz::expectControllerCheckConsistent (scratch.file(), bytes, check);

    // No expected name never matches.
    const auto unnamed = package::checkControllerPackage (scratch.file(), nullptr);
    QVL_FUZZ_EXPECT (unnamed.result <= 0 && unnamed.sectionsReached == 0);
    return 0;
}
