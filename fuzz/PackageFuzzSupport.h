#pragma once
// Checks shared by the package targets: what must hold for any result of the
// two start-up checks, whatever bytes the file holds.

#include "Common/Package/PackageCheck.h"

#include <cstdint>
#include <span>

namespace qvl::fuzz
{
// The controller check's result is consistent with the file; a sound
// package's sections read back for sending with the CRCs found at start-up.
void expectControllerCheckConsistent (const juce::File& file, std::span<const uint8_t> bytes,
                                      const package::ControllerCheck& check);

// The display check's result is consistent with the file; a sound package
// reads back whole for sending.
void expectDisplayCheckConsistent (const juce::File& file, std::span<const uint8_t> bytes,
                                   const package::DisplayCheck& check);
} // namespace qvl::fuzz
