// Ending the updater while its update thread waits for the controller: the
// destructor, and Close after a detach during the transfer. Each must end
// every thread of the updater on its own, without a hang. These run at the
// full time limits (QVL_SIM_TIME_SCALE=1), so that the answer held back by
// the simulator keeps the update thread waiting for the whole test.

#include "CoreTestSupport.h"

#include "Common/BuildVariant.h"

using namespace qvl::coretest;

namespace
{
class QuitTest : public CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (qvl::variant::scaledMs (20000) < 10000)
            GTEST_SKIP() << "needs the full time limits (QVL_SIM_TIME_SCALE=1), as ctest runs it";
    }

    void startUpdate()
    {
        createUpdater();
        ASSERT_TRUE (waitFor (
            [&] { return MainComponentTestAccess::controllerState (*m_updater) != HidCtrl::stateAbsent; }, 5000));
        clickOk();
        clickOk();
    }

    bool reportsSeen (size_t count)
    {
        return waitFor ([&] { return reportCommands().size() >= count; }, 10000);
    }
};

// The report whose answer the simulator holds back, and the states the
// updater may show while it waits.
struct QuitPoint
{
    const char* name;
    int report;
};

class QuitPointTest : public QuitTest, public ::testing::WithParamInterface<QuitPoint>
{
};
} // namespace

TEST_P (QuitPointTest, DestroyingTheUpdaterEndsEveryThread)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--delay-at", std::to_string (GetParam().report) + ":1000000" }));
    startUpdate();
    ASSERT_TRUE (reportsSeen ((size_t) GetParam().report)) << simulatorOutput();
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_UPDATING);
    EXPECT_TRUE (m_updater->isThreadRunning());

    destroyUpdater(); // returns once every thread has ended
    EXPECT_EQ (reportCommands().size(), (size_t) GetParam().report) << "nothing more is sent once it ends";
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
}

INSTANTIATE_TEST_SUITE_P (Quit,
                          QuitPointTest,
                          ::testing::Values (QuitPoint { "WaitingForTheStartAnswer", 1 },
                                             QuitPoint { "WaitingForASectionStartAnswer", 2 },
                                             QuitPoint { "WaitingForADataAnswer", 3 },
                                             QuitPoint { "WaitingForAPollAnswer", 7 }),
                          qvl::test::caseName);

// A detach at a section start passes the section over; the next section
// start then goes nowhere and its wait runs. Close on the not-found screen
// returns only once the update thread has ended, and the screen stays.
TEST_F (QuitTest, CloseAfterADetachDuringTheTransferWaitsForTheThreads)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({ "--detach-at", "2" }));
    startUpdate();
    ASSERT_TRUE (waitForStatus (MainComponent::STATUS_NOT_FOUND));
    EXPECT_TRUE (m_updater->isThreadRunning());
    EXPECT_EQ (m_cancelButton->getButtonText(), "Close");

    m_updater->buttonClicked (m_cancelButton);
    EXPECT_TRUE (m_updater->isQuitting());
    EXPECT_TRUE (m_updater->allThreadsStopped());
    settleFor (100);
    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_NOT_FOUND);

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
}
