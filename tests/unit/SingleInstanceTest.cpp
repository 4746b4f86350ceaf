// The hand-off of a second start to the running instance.

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <future>
#include <unistd.h>

#include "Linux/Instance/SingleInstance.h"

using namespace qvl::platform;

namespace
{
std::string uniqueName (const char* what)
{
    return std::string ("qvl-test-") + what + "-" + std::to_string (::getpid());
}

// Runs the message loop in short slices until done() or about 5 s passed.
template <typename Done>
bool runMessageLoopUntil (Done done)
{
    for (int i = 0; i < 100 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return done();
}
} // namespace

TEST (SingleInstance, FirstClaimWinsAndLaterOnesSeeIt)
{
    const auto name = uniqueName ("claim");
    const auto first = claimInstance (name);
    ASSERT_GE (first.listenFd, 0);
    EXPECT_FALSE (first.otherRunning);

    const auto second = claimInstance (name);
    EXPECT_LT (second.listenFd, 0);
    EXPECT_TRUE (second.otherRunning);

    ::close (first.listenFd);
    // The name is free again as soon as its holder is gone.
    const auto again = claimInstance (name);
    EXPECT_GE (again.listenFd, 0);
    ::close (again.listenFd);
}

TEST (SingleInstance, LaterStartReachesTheRunningInstanceOnTheMessageThread)
{
    const auto name = uniqueName ("handoff");
    const auto claim = claimInstance (name);
    ASSERT_GE (claim.listenFd, 0);

    std::vector<std::string> received;
    bool onMessageThread = false;
    {
        InstanceListener listener (claim.listenFd, [&] (const std::string& commandLine) {
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            received.push_back (commandLine);
        });

        auto sent = std::async (std::launch::async, [&] { return notifyRunningInstance (name, "--from second", 3000); });
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! received.empty(); }));
        EXPECT_TRUE (sent.get());

        auto empty = std::async (std::launch::async, [&] { return notifyRunningInstance (name, "", 3000); });
        EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 2; }));
        EXPECT_TRUE (empty.get());
    }
    ASSERT_EQ (received.size(), 2u);
    EXPECT_EQ (received[0], "--from second");
    EXPECT_EQ (received[1], "");
    EXPECT_TRUE (onMessageThread);
}

TEST (SingleInstance, NotifyingWithNobodyRunningFails)
{
    EXPECT_FALSE (notifyRunningInstance (uniqueName ("nobody"), "x", 500));
}
