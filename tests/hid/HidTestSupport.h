#pragma once
// Helpers of the HID tests: a handler that counts the controller link's
// events and the fixture part that holds a link.

#include "Common/HidCtrl.h"

#include <gtest/gtest.h>

#include <functional>

namespace qvl::test
{
struct CountingHandler : HidHandler
{
    int removals = 0;
    int matchings = 0;
    int inputs = 0;
    int severals = 0;
    std::function<void()> onInput;

    void severalCallBack() override { ++severals; }
    void removalCallBack() override { ++removals; }
    void matchingCallBack() override { ++matchings; }
    void inputCallBack (std::span<const uint8_t>) override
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
} // namespace qvl::test
