#pragma once
// Tables of cases: a fixture run once per row, and the row's name as the
// name of its test.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace qvl::test
{
// A fixture run once per row of a table of cases.
template <typename Fixture, typename Case>
class WithCases : public Fixture, public ::testing::WithParamInterface<Case>
{
};

// A case's name as a test's name takes it: letters, digits and '_', each
// run of anything else one '_' ("header only: kept" is header_only_kept).
inline std::string caseNameOf (std::string_view name)
{
    std::string out;
    bool gap = false;
    for (const char c : name)
    {
        const bool kept = std::isalnum (static_cast<unsigned char> (c)) || c == '_';
        if (kept && gap && ! out.empty())
            out += '_';
        if (kept)
            out += c;
        gap = ! kept;
    }
    return out;
}

// Names each instantiated case after its row's name (a member `name`):
// the fourth argument of INSTANTIATE_TEST_SUITE_P.
inline constexpr auto caseName = [] (const auto& info) { return caseNameOf (info.param.name); };
} // namespace qvl::test
