#pragma once
// What the uhid controller took in a whole transfer, from its "stats" line:
// no protocol violation, the transfer finished, and exactly the sections the
// kernel stage's package marks for writing (1 and 3), each with its size and
// CRC as packaged.

#include "UhidDevice.h"

#include "ControllerProtocol.h"
#include "PackageBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace qvl::kerneltest
{
inline void expectSectionsOneAndThreeTaken (UhidController& device, const qvl::package::ControllerRecipe& recipe)
{
    device.send ("stats ctl");
    const auto stats = device.expect ("stats ctl");
    std::istringstream in (stats);
    std::string word, name;
    int reports = 0, violations = 0;
    in >> word >> name >> reports >> violations >> word;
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
