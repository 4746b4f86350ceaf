#pragma once
// The kernel stage's update packages, and what the uhid controller must have
// taken of them after a whole transfer.

#include "UhidDevice.h"

#include "ControllerProtocol.h"
#include "PackageBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace qvl::kerneltest
{
// Sections of 2045 and 100 bytes to write (1 and 3), one of 500 not to (2).
inline qvl::package::ControllerRecipe stageControllerRecipe()
{
    qvl::package::ControllerRecipe recipe;
    recipe.sections[0] = { "QVL-KWT", "1a2b", 'Y', qvl::package::generatedData (2045, 1) };
    recipe.sections[1] = { "QVL-KWT", "0c0d", 'N', qvl::package::generatedData (500, 2) };
    recipe.sections[2] = { "QVL-KWT", "0e0f", 'Y', qvl::package::generatedData (100, 3) };
    for (size_t i = 3; i < recipe.sections.size(); ++i)
        recipe.sections[i] = { "QVL-KWT", "0001", 'N', {} };
    return recipe;
}

inline qvl::package::DisplayRecipe stageDisplayRecipe()
{
    qvl::package::DisplayRecipe display;
    display.image = qvl::package::generatedData (1000, 4);
    return display;
}

// From the controller's "stats" line: no protocol violation, the transfer
// finished, and exactly sections 1 and 3, each with its size and CRC as
// packaged.
inline void expectSectionsOneAndThreeTaken (UhidController& device, const qvl::package::ControllerRecipe& recipe,
                                            const std::string& name = "ctl")
{
    device.send ("stats " + name);
    const auto stats = device.expect ("stats " + name + " ");
    std::istringstream in (stats);
    std::string word, shownName;
    int reports = 0, violations = 0;
    in >> word >> shownName >> reports >> violations >> word;
    EXPECT_EQ (violations, 0) << stats;
    EXPECT_EQ (word, "finished") << stats;
    std::map<int, std::string> sections;
    for (std::string entry; in >> entry;)
        sections[std::stoi (entry.substr (0, entry.find (':')))] = entry;
    ASSERT_EQ (sections.size(), 2u) << stats;
    const auto& first = recipe.sections[0].data;
    const auto& third = recipe.sections[2].data;
    EXPECT_EQ (sections[1], "1:" + std::to_string (first.size()) + ":"
                                + std::to_string (qvl::sim::crc16 (first.data(), first.size()))) << stats;
    EXPECT_EQ (sections[3], "3:" + std::to_string (third.size()) + ":"
                                + std::to_string (qvl::sim::crc16 (third.data(), third.size()))) << stats;
}
} // namespace qvl::kerneltest
