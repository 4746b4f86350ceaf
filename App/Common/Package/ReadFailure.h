#pragma once
// Why a package read for sending did not succeed, in words for the
// diagnostic line. The readers only say that it failed; these take a fresh
// look at the file as it is now: missing, no file, refused by the system,
// too short for what was wanted, unreadable, or changed since the start-up
// check.

#include "Common/Package/PackageCheck.h"

#include <cstdint>
#include <span>
#include <string>

namespace qvl::package
{
// The cause of a failed readSectionData of section index.
std::string sectionReadFailure (const juce::File& file, std::span<const uint32_t, sectionCount> sizes, int index);

// The cause of a failed readDisplayPackage.
std::string displayReadFailure (const juce::File& file);
} // namespace qvl::package
