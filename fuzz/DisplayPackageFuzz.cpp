// The display package check, and the send-time read, on any bytes.

#include "FuzzSupport.h"
#include "PackageFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace qvl;
    auto& scratch = fuzz::ScratchFile::get();
    const std::span<const uint8_t> bytes (data, size);
    if (! scratch.write (bytes))
        return 0;
    fuzz::expectDisplayCheckConsistent (scratch.file(), bytes, package::checkDisplayPackage (scratch.file()));
    return 0;
}
