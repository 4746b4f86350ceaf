#pragma once
// Helpers of the HID tests: a bounded run of the message loop, a handler
// that counts the controller link's events, the fixture part that holds a
// link, temporary directories.

#include "../support/ChildProcess.h"
#include "Common/HidCtrl.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The toolkit's single step of the message loop (its modal loops are
// switched off in this build).
#include "../support/MessageStep.h"

namespace qvl::test
{
// Runs the message loop in short slices until the condition holds or the
// time is up; returns the condition's last value.
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

// Runs the message loop for a while, to let anything pending arrive.
inline void pumpFor (int ms)
{
    pumpUntil ([] { return false; }, ms);
}

struct CountingHandler : HidHandler
{
    int removals = 0;
    int matchings = 0;
    int inputs = 0;
    std::function<void()> onInput;

    void removalCallBack() override { ++removals; }
    void matchingCallBack() override { ++matchings; }
    void inputCallBack() override
    {
        ++inputs;
        if (onInput)
            onInput();
    }
};

// A fixture with the controller link a test opens and the handler that
// receives its events, on top of Base, which sets up where the link finds its
// devices. The link is closed before Base tears that down.
template <typename Base, typename Handler = CountingHandler>
class WithLink : public Base
{
protected:
    void TearDown() override
    {
        ctrl.finalize();
        Base::TearDown();
    }

    ::testing::AssertionResult openLink (int deviceType = 1)
    {
        if (ctrl.initialize (&handler, deviceType))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the controller link did not start";
    }

    Handler handler;
    HidCtrl ctrl;
};

// A fixture run once per row of a table of cases.
template <typename Fixture, typename Case>
class WithCases : public Fixture, public ::testing::WithParamInterface<Case>
{
};

// Names each instantiated case after its row's name.
inline constexpr auto caseName = [] (const auto& info) { return std::string (info.param.name); };

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvl-hid-XXXXXX").string();
        if (::mkdtemp (pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all (m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::string file (const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// The controller simulator of this build, as a child of the test; its
// standard output goes to outputFile when one is named.
class ControllerSimProcess : public ChildProcess
{
public:
    bool start (const std::vector<std::string>& args, const std::string& outputFile = {})
    {
        return ChildProcess::start (std::string (QVL_BIN_DIR) + "/qvl-controller-sim", args, outputFile);
    }
};
} // namespace qvl::test
