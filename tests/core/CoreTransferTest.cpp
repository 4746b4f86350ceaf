// The controller transfer, run by the updater itself (OK, Start, its update
// thread, the real controller link) against the controller simulator, which
// checks every report and records the section data it receives.

#include "CoreTestSupport.h"

#include "Common/Package/PackageCheck.h"

#include <algorithm>
#include <filesystem>

using namespace qvl::coretest;
using Status = MainComponent::UpdaterStatus_t;

namespace
{
constexpr int F0 = 0xF0, F1 = 0xF1, F2 = 0xF2, F3 = 0xF3;

// The reports of a sound run of smallLayout(): 1 start, 2 section 1 start,
// 3 and 4 its data, 5 section 3 start, 6 its data, 7 the poll.
const std::vector<int> smallRun { F0, F1, F3, F3, F1, F3, F2 };

class TransferTest : public CoreTest
{
protected:
    // The sections recorded completely are exactly `numbers`, each holding
    // the package's data; no other section is recorded.
    void expectRecorded (const std::vector<int>& numbers)
    {
        for (int n = 1; n <= 11; ++n)
        {
            const bool wanted = std::find (numbers.begin(), numbers.end(), n) != numbers.end();
            ASSERT_EQ (std::filesystem::exists (recorded (n)), wanted) << "section " << n;
            if (wanted)
            {
                EXPECT_EQ (readFile (recorded (n)), sectionData (n - 1)) << "section " << n;
            }
        }
    }
};
} // namespace

//==============================================================================
// The cases that share the small package: faults of the simulator and what
// the updater makes of them.
struct FaultCase
{
    const char* name;
    std::vector<std::string> simArgs;
    Status status;
    int error;
    std::vector<int> recordedSections;
    std::vector<int> commands; // what reaches the controller
    bool detach;               // the controller goes away during the run
};

class TransferFaultTest : public TransferTest, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void runCase (const FaultCase& c)
    {
        writePackages (smallLayout());
        ASSERT_TRUE (startSimulator (c.simArgs));
        createUpdater();
        runUpdate();

        EXPECT_EQ (m_updater->getStatus(), c.status);
        EXPECT_EQ (m_updater->getErrorNo(), c.error);
        EXPECT_EQ (reportCommands(), c.commands) << simulatorOutput();
        EXPECT_TRUE (sawAfter (MainComponent::STATUS_READY, MainComponent::STATUS_UPDATING));
        if (c.detach)
        {
            EXPECT_TRUE (sawAfter (MainComponent::STATUS_UPDATING, MainComponent::STATUS_NOT_FOUND))
                << "a detach during the transfer shows the not-found screen; seen " << ::testing::PrintToString (m_seen);
        }
        else
        {
            EXPECT_FALSE (sawAfter (MainComponent::STATUS_UPDATING, MainComponent::STATUS_NOT_FOUND));
        }

        destroyUpdater();
        EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
        expectRecorded (c.recordedSections);
    }
};

TEST_P (TransferFaultTest, EndsAsTheFaultDemands)
{
    runCase (GetParam());
}

// The detach cases run at a tenth of the time limits (ctest sets it), so
// that the not-found screen stays up long enough to be seen for certain
// before the run's end replaces it.
class TransferDetachTest : public TransferFaultTest
{
};

TEST_P (TransferDetachTest, ShowsNotFoundAtOnceThenEndsInError)
{
    runCase (GetParam());
}

INSTANTIATE_TEST_SUITE_P (
    Transfer,
    TransferFaultTest,
    ::testing::Values (
        FaultCase { "Sound", {}, MainComponent::STATUS_COMPLETE, 0, { 1, 3 }, smallRun, false },
        FaultCase { "FBEndsASectionLikeFE", { "--answer", "4:FB" }, MainComponent::STATUS_COMPLETE, 0, { 1, 3 }, smallRun, false },
        FaultCase { "BusyPollsThenDone", { "--busy", "10,50" }, MainComponent::STATUS_COMPLETE, 0, { 1, 3 },
                    { F0, F1, F3, F3, F1, F3, F2, F2, F2 }, false },
        // A section start answered with anything but 0xF9 passes the section
        // over, without an error.
        FaultCase { "FirstSectionStartRefused", { "--answer", "2:F4" }, MainComponent::STATUS_COMPLETE, 0, { 3 },
                    { F0, F1, F1, F3, F2 }, false },
        FaultCase { "LastSectionStartRefused", { "--answer", "5:00" }, MainComponent::STATUS_COMPLETE, 0, { 1 },
                    { F0, F1, F3, F3, F1, F2 }, false },
        // Error 4: the start refused.
        FaultCase { "StartRefused", { "--refuse-start" }, MainComponent::STATUS_ERROR, 4, {}, { F0 }, false },
        // Error 5: no answer; after the start nothing more is sent, after a
        // section step the poll still runs.
        FaultCase { "StartUnanswered", { "--silent", "1" }, MainComponent::STATUS_ERROR, 5, {}, { F0 }, false },
        FaultCase { "SectionStartUnanswered", { "--silent", "2" }, MainComponent::STATUS_ERROR, 5, {}, { F0, F1, F2 }, false },
        FaultCase { "DataUnanswered", { "--silent", "3" }, MainComponent::STATUS_ERROR, 5, {}, { F0, F1, F3, F2 }, false },
        FaultCase { "PollUnanswered", { "--silent", "7" }, MainComponent::STATUS_ERROR, 5, { 1, 3 }, smallRun, false },
        // Error 6: a wrong answer to a data report or a poll.
        FaultCase { "FEBeforeTheLastData", { "--answer", "3:FE" }, MainComponent::STATUS_ERROR, 6, {}, { F0, F1, F3, F2 }, false },
        FaultCase { "F9AfterTheLastData", { "--answer", "4:F9" }, MainComponent::STATUS_ERROR, 6, { 1 },
                    { F0, F1, F3, F3, F2 }, false },
        FaultCase { "PollAnsweredF4", { "--answer", "7:F4" }, MainComponent::STATUS_ERROR, 6, { 1, 3 }, smallRun, false }),
    qvl::test::caseName);

INSTANTIATE_TEST_SUITE_P (
    Transfer,
    TransferDetachTest,
    ::testing::Values (
        // A detach: the waiting step sees the zero-filled answer. At the
        // start that is a refusal (4); at a section start the section is
        // passed over and the next report, which no longer goes out, runs
        // into its time-out (5); in the data or the poll it is error 6.
        FaultCase { "DetachAtStart", { "--detach-at", "1" }, MainComponent::STATUS_ERROR, 4, {}, { F0 }, true },
        FaultCase { "DetachAtSectionStart", { "--detach-at", "2" }, MainComponent::STATUS_ERROR, 5, {}, { F0, F1 }, true },
        FaultCase { "DetachInSectionData", { "--detach-at", "3" }, MainComponent::STATUS_ERROR, 6, {}, { F0, F1, F3 }, true },
        FaultCase { "DetachAtPoll", { "--detach-at", "7" }, MainComponent::STATUS_ERROR, 6, { 1, 3 }, smallRun, true }),
    qvl::test::caseName);

//==============================================================================
// Every 'Y' section arrives whole and unchanged, nothing of the 'N' ones;
// the simulator checks the start report's entries, the CRCs, the order and
// the 0xFF padding of each last data report.
TEST_F (TransferTest, FullTransferDeliversExactlyTheMarkedSections)
{
    Layout layout (11);
    layout[0] = { 2044, true };  // two data reports, no padding
    layout[1] = { 2045, true };  // three, the last with one data byte
    layout[2] = { 0, true };     // a section start and no data report
    layout[3] = { 3000, false };
    layout[4] = { 1022, true };
    layout[5] = { 1, true };
    layout[6] = { 0, false };
    layout[7] = { 5000, true };
    layout[8] = { 1023, false };
    layout[9] = { 700, true };
    layout[10] = { 64, false };
    writePackages (layout);
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    EXPECT_EQ (m_updater->getDeviceType(), 1);
    EXPECT_EQ (m_updater->getUpdateVersion(), 102);
    runUpdate();

    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE);
    EXPECT_EQ (m_updater->getErrorNo(), 0);
    // The final poll answer carries 100 %.
    EXPECT_EQ (MainComponentTestAccess::controllerProgress (*m_updater), 1.0);

    std::vector<int> expected { F0 };
    for (const auto& section : layout)
        if (section.write)
        {
            expected.push_back (F1);
            expected.insert (expected.end(), (section.size + 1021) / 1022, F3);
        }
    expected.push_back (F2);
    EXPECT_EQ (reportCommands(), expected);

    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
    expectRecorded ({ 1, 2, 3, 5, 6, 8, 10 });
}

TEST_F (TransferTest, NoSectionMarkedSendsOnlyTheStartAndThePoll)
{
    Layout layout (11);
    layout[0] = { 500, false };
    layout[5] = { 3000, false };
    writePackages (layout);
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    runUpdate();

    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE);
    EXPECT_EQ (reportCommands(), (std::vector<int> { F0, F2 }));
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
    expectRecorded ({});
}

//==============================================================================
// Error 3: the package changed on disk between the start-up check and the
// transfer. Nothing that was not verified reaches the controller, and the
// poll still runs before the transfer fails.
struct ChangedPackageCase
{
    const char* name;
    std::function<void (const std::string& path, const std::vector<uint8_t>& original)> change;
    std::vector<int> commands;
    std::vector<int> recordedSections;
    std::vector<std::string> said; // what the line of error 3 says: the section and why
};

class ChangedPackageTest : public TransferTest, public ::testing::WithParamInterface<ChangedPackageCase>
{
};

namespace
{
// File offset of section 3's data in smallLayout().
int64_t thirdSectionData()
{
    const uint32_t sizes[11] = { 1500, 300, 100 };
    return qvl::package::sectionDataOffset (std::span<const uint32_t, 11> (sizes), 2);
}
} // namespace

TEST_P (ChangedPackageTest, FailsWithError3)
{
    const auto& c = GetParam();
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    ASSERT_EQ (m_updater->getDeviceType(), 1);
    c.change (controllerPackagePath(), readFile (controllerPackagePath()));
    runUpdate();

    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR);
    EXPECT_EQ (m_updater->getErrorNo(), 3);
    for (const auto& words : c.said)
        EXPECT_NE (errorLine (3).find (words), std::string::npos) << "not said: " << words << "\nline: " << errorLine (3);
    EXPECT_EQ (reportCommands(), c.commands) << simulatorOutput();
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
    expectRecorded (c.recordedSections);
    EXPECT_FALSE (std::filesystem::exists (partial (3)));
}

INSTANTIATE_TEST_SUITE_P (
    Transfer,
    ChangedPackageTest,
    ::testing::Values (
        ChangedPackageCase { "Removed",
                             [] (const std::string& path, const std::vector<uint8_t>&) { std::filesystem::remove (path); },
                             { F0, F2 },
                             {},
                             { "section 1 of", "the file is missing" } },
        ChangedPackageCase { "MarkedSectionOverwritten",
                             [] (const std::string& path, std::vector<uint8_t> bytes) {
                                 bytes[(size_t) thirdSectionData() + 10] ^= 0x5A;
                                 ASSERT_TRUE (writeFile (path, bytes));
                             },
                             { F0, F1, F3, F3, F2 },
                             { 1 },
                             { "section 3 of", "no longer match the CRC-16 found at start-up" } },
        ChangedPackageCase { "CutShortInAMarkedSection",
                             [] (const std::string& path, std::vector<uint8_t> bytes) {
                                 bytes.resize ((size_t) thirdSectionData() + 50);
                                 ASSERT_TRUE (writeFile (path, bytes));
                             },
                             { F0, F1, F3, F3, F2 },
                             { 1 },
                             { "section 3 of", "too short for the section's data" } }),
    qvl::test::caseName);

//==============================================================================
// Error 2: a controller package without data cannot come through the
// start-up check, so the size is cleared by hand; nothing is sent.
TEST_F (TransferTest, NoDataIsError2AndSendsNothing)
{
    writePackages (smallLayout());
    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    MainComponentTestAccess::setTotalSize (*m_updater, 0);
    runUpdate();

    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR);
    EXPECT_EQ (m_updater->getErrorNo(), 2);
    EXPECT_TRUE (reportCommands().empty()) << simulatorOutput();
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
}
