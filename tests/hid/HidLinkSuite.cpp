// The controller link's removal and input cases, over whichever backend the
// test program instantiates them with.

#include "HidLinkSuite.h"
#include "support/MessageLoop.h"

#include <algorithm>
#include <numeric>

namespace qvl::test
{
::testing::AssertionResult HidLinkFixture::startLink (bool withController, uint16_t version)
{
    // The controller goes in before the link opens, so the link finds it present at start and no
    // matching is counted for it; tests that plug it in later pass false.
    if (withController)
        backend->plugController (version);
    // A backend that fails to start hands back its own message, and the link is never initialized
    // over it.
    if (auto started = backend->start(); ! started)
        return started;
    if (ctrl.initialize (&handler, 1))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the controller link did not start";
}
} // namespace qvl::test

using namespace qvl::test;

namespace
{
std::vector<uint8_t> pattern (size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes (length);
    // Counts up from the seed, so a shifted or reordered copy shows: length 5 with seed 7 gives 7,
    // 8, 9, 10, 11.
    std::iota (bytes.begin(), bytes.end(), seed);
    return bytes;
}
} // namespace

TEST_P (HidLinkTest, ControllerAttachedLaterGivesOneMatchingAndDetachOneRemoval)
{
    ASSERT_TRUE (startLink (false));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.getVersion(), 0);

    backend->plugController (0x1050);
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings > 0; }));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    // The version's hex digits are read as decimal ones: 0x1050 becomes 1050, not 4176.
    EXPECT_EQ (ctrl.getVersion(), 1050);
    EXPECT_EQ (ctrl.getLength(), 0);

    backend->sendInput (pattern (64, 1));
    ASSERT_TRUE (pumpUntil ([&] { return handler.inputs > 0; }));
    EXPECT_EQ (ctrl.getLength(), 64);

    ASSERT_TRUE (backend->unplug());
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals > 0; }));
    // The same removal is signalled a second time, and the loop runs on for a while so that a
    // wrong second callback would have time to arrive before the counts are checked.
    backend->unplugAgain();
    pumpFor (200);
    EXPECT_EQ (handler.matchings, 1);
    EXPECT_EQ (handler.removals, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.getVersion(), 0);
    EXPECT_EQ (ctrl.getLength(), 0);
    const unsigned char* data = ctrl.getData();
    EXPECT_TRUE (std::all_of (data, data + HidCtrl::dataSize, [] (unsigned char b) { return b == 0; }));

    unsigned char buffer[64];
    EXPECT_EQ (ctrl.deviceInput (buffer, sizeof (buffer)), 0u);

    // Counted before the refused write, so only reports sent from here on can make the later
    // comparison fail.
    const auto before = backend->outputReports();
    std::vector<unsigned char> report (1024, 0xF2);
    EXPECT_FALSE (ctrl.setData (report.data(), 1024));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    pumpFor (100);
    EXPECT_EQ (backend->outputReports(), before);
}

TEST_P (HidLinkTest, ReattachAfterDetachHoldsTheControllerAgain)
{
    ASSERT_TRUE (startLink (true));

    ASSERT_TRUE (backend->unplug());
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals == 1; }));
    // The late sign must come before the new plug-in, because the backend applies it to the
    // controller plugged in last.
    backend->unplugAgain();
    backend->plugController (0x0102);
    // One matching is the reattachment alone; the controller present at start gave none.
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings == 1; }));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_EQ (ctrl.getVersion(), 102);
}

TEST_P (HidLinkTest, EachInputReportArrivesInOrder)
{
    std::vector<int> firstBytes;
    // The byte is read inside the callback, while its report is the current one, and the callback
    // is set before the link opens so no report is missed.
    handler.onInput = [&] { firstBytes.push_back (ctrl.getData()[0]); };
    ASSERT_TRUE (startLink (true));

    // All twenty are sent before the loop runs, each filled with its own number, so a lost, merged
    // or swapped report changes the list.
    for (uint8_t i = 1; i <= 20; ++i)
        backend->sendInput (std::vector<uint8_t> (64, i));
    ASSERT_TRUE (pumpUntil ([&] { return handler.inputs >= 20; }));
    std::vector<int> expected (20);
    std::iota (expected.begin(), expected.end(), 1);
    EXPECT_EQ (firstBytes, expected);
}

TEST_P (HidLinkRemovalTest, DeliveredOnceWhicheverSignArrivesFirst)
{
    ASSERT_TRUE (startLink (true));
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    ASSERT_TRUE (backend->unplug());
    // Checked before any pumping, so only the unplug call itself can have delivered the removal.
    if (GetParam().removedAtOnce)
    {
        EXPECT_EQ (handler.removals, 1) << "the sign is acted on within its call";
    }
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals > 0; }));
    backend->unplugAgain();
    pumpFor (200);
    EXPECT_EQ (handler.removals, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    unsigned char buffer[64];
    EXPECT_EQ (ctrl.deviceInput (buffer, sizeof (buffer)), 0u);
    std::vector<unsigned char> report (1024, 0);
    EXPECT_FALSE (ctrl.setData (report.data(), 1024));
}

TEST_P (HidLinkUnplugTest, ReportsSentBeforeAnUnplugArriveBeforeTheRemoval)
{
    // The removals seen when each input report came.
    std::vector<int> removalsAtInput;
    handler.onInput = [&] { removalsAtInput.push_back (handler.removals); };
    ASSERT_TRUE (startLink (true));

    // Nothing is pumped between the report and the unplug, so the report is still waiting when the
    // removal sign comes.
    backend->sendInput (pattern (64, 1));
    ASSERT_TRUE (backend->unplug());
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals > 0; }));
    backend->unplugAgain();
    // A single 0 means one report came, with no removal before it; a dropped report would leave
    // the list empty, and a late one would record 1.
    EXPECT_EQ (removalsAtInput, (std::vector<int> { 0 }));
    EXPECT_EQ (handler.removals, 1);
}

TEST_P (HidLinkInputTest, ReportBytesAndLength)
{
    const auto& c = std::get<1> (GetParam());
    ASSERT_TRUE (startLink (true));

    const auto report = pattern (c.sent, 7);
    backend->sendInput (report);
    ASSERT_TRUE (pumpUntil ([&] { return handler.inputs > 0; }));
    EXPECT_EQ (ctrl.getLength(), c.kept);
    // Only the kept part is compared, which needs kept to be no more than sent: of 100 bytes, the
    // first 64 (7 to 70) must match.
    EXPECT_TRUE (std::equal (report.begin(), report.begin() + c.kept, ctrl.getData()));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached); // input reports leave the state alone

    unsigned char small[10];
    // The copy is bounded by both the buffer and the kept length: 10 bytes of a 64-byte report,
    // but 5 of a 5-byte one.
    EXPECT_EQ (ctrl.deviceInput (small, sizeof (small)),
               std::min<unsigned int> (10, static_cast<unsigned int> (c.kept)));
    EXPECT_EQ (ctrl.deviceInput (nullptr, 10), 0u);
    EXPECT_EQ (ctrl.deviceInput (small, 0), 0u);
}
