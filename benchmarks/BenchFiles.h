#pragma once
// Update packages for the benchmarks, written once per run into a folder
// of their own that goes when the run ends.

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::bench
{
// A sound controller package of about 8 MiB: eleven sections of 760 KiB,
// all to be written.
const std::string& controllerPackagePath();
// A sound display package of 256 MiB.
const std::string& displayPackagePath();

std::vector<std::uint8_t> readWhole (const std::string& path);
} // namespace qvl::bench
