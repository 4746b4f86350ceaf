#pragma once
// The controller link's cases that hold over either HID backend (the
// simulated bus, hidraw on a fixture tree): the controller's removal and its
// input reports. Each backend's test file brings its HidBackend and
// instantiates these suites with its rows.

#include "HidTestSupport.h"
#include "support/Cases.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

namespace qvl::test
{
// The device side of the controller over one backend, made for one way of
// the controller going.
class HidBackend
{
public:
    virtual ~HidBackend() = default;

    // Plugs the controller in: before start it is present when the link
    // starts, after it the link hears of it as plugged in.
    virtual void plugController (uint16_t version) = 0;
    // Brings up what the link finds its devices through.
    virtual ::testing::AssertionResult start() = 0;
    // One input report from the controller plugged in last.
    virtual void sendInput (const std::vector<uint8_t>& report) = 0;
    // The first sign of that controller's removal, in the backend's way;
    // false when it could not be given.
    virtual bool unplug() = 0;
    // The removal's later sign, when its way has one.
    virtual void unplugAgain() {}
    // Output reports the device side has received so far.
    virtual size_t outputReports() = 0;
};

// A backend, and what its way of removal promises.
struct BackendCase
{
    const char* name;
    std::function<std::unique_ptr<HidBackend>()> make;
    // The first sign is acted on within the call that gives it.
    bool removedAtOnce = false;
    // What the controller sent just before it went arrives before the removal.
    bool reportsFirst = true;
};

// A failing case names its row.
inline void PrintTo (const BackendCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows of a table whose way keeps the reports sent before the removal.
inline std::vector<BackendCase> withReportsFirst (const std::vector<BackendCase>& cases)
{
    std::vector<BackendCase> kept;
    for (const auto& c : cases)
        if (c.reportsFirst)
            kept.push_back (c);
    return kept;
}

// The link over a backend; the backend goes after the link is closed.
class HidLinkFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ctrl.finalize();
        backend.reset();
    }

    // The backend up, then the link open; with the controller plugged in
    // first when told.
    ::testing::AssertionResult startLink (bool withController, uint16_t version = 0x0100);

    std::unique_ptr<HidBackend> backend;
    CountingHandler handler;
    HidCtrl ctrl;
};

// Cases run once per backend (its usual way of removal).
class HidLinkTest : public WithCases<HidLinkFixture, BackendCase>
{
protected:
    void SetUp() override { backend = GetParam().make(); }
};

// Cases run once per way of removal.
class HidLinkRemovalTest : public HidLinkTest
{};

// Cases run once per way of removal that keeps the reports sent before it.
class HidLinkUnplugTest : public HidLinkTest
{};

// How long an input report is and how much of it the link keeps.
struct InputCase
{
    const char* name;
    size_t sent;
    int kept;
};

inline void PrintTo (const InputCase& c, std::ostream* os)
{
    *os << c.name;
}

inline const std::vector<InputCase> inputCases {
    { "full", 64, 64 },
    { "longerIsCut", 100, 64 },
    { "short", 5, 5 },
};

// Input reports of each length, over one backend.
class HidLinkInputTest : public HidLinkFixture, public ::testing::WithParamInterface<std::tuple<BackendCase, InputCase>>
{
protected:
    void SetUp() override { backend = std::get<0> (GetParam()).make(); }
};

// Names a test of HidLinkInputTest after its input case (the instantiation
// names the backend).
inline constexpr auto inputCaseName = [] (const auto& info) { return caseNameOf (std::get<1> (info.param).name); };
} // namespace qvl::test
