// The controller link (HidCtrl over HidUtil) on the simulated HID bus, with
// the bus's device side run in-process. The removal and input cases shared
// with the Linux backend are in HidLinkSuite.cpp, run here over the bus.

#include "HidLinkSuite.h"
#include "HidTestSupport.h"
#include "support/Cases.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

#include "Base/BuildConfig.h"
#include "Linux/HidUtil/HidUtil.h"
#include "Linux/HidUtil/SimBusMessage.h"
#include "SimBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

using namespace qvl::test;

namespace
{
constexpr uint16_t vendor = qvl::config::controllerVendorId;
// Decimal 20 is the product=0x0014 of the message texts at the end. Device type 1, which the link
// tests open with by default, takes this product.
constexpr uint16_t controllerProduct = 20;

// The bus's device side in-process, at a path of the test's own; the
// controller goes in the way it was made for.
class SimBackend : public HidBackend
{
public:
    enum class Unplug
    {
        detach, // a remove message, then the endpoint hangs up
        hangUp, // the endpoint hangs up without a remove message
        busCloses // the whole bus goes
    };

    explicit SimBackend (Unplug way = Unplug::detach) : m_way (way)
    {
        busPath = dir.file ("bus");
        ::setenv ("QVL_SIM_HID_BUS", busPath.c_str(), 1);
        bus.setReportHandler ([this] (int, const std::vector<uint8_t>& datagram) {
            std::lock_guard<std::mutex> guard (lock);
            received.push_back (datagram);
        });
    }

    ~SimBackend() override { ::unsetenv ("QVL_SIM_HID_BUS"); }

    void plugController (uint16_t version) override { controller = bus.attach (vendor, controllerProduct, version); }
    ::testing::AssertionResult start() override { return startBus(); }
    void sendInput (const std::vector<uint8_t>& report) override { bus.sendInput (controller, report); }
    size_t outputReports() override { return receivedCount(); }

    bool unplug() override
    {
        if (m_way == Unplug::busCloses)
        {
            bus.stop();
            return true;
        }
        return m_way == Unplug::detach ? bus.detach (controller) : bus.hangUp (controller);
    }

    ::testing::AssertionResult startBus()
    {
        // The reason travels in the assertion result, so a failed start shows its cause at the
        // ASSERT_TRUE that called this.
        std::string reason;
        if (bus.start (busPath, reason))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the bus did not start: " << reason;
    }

    size_t receivedCount()
    {
        std::lock_guard<std::mutex> guard (lock);
        return received.size();
    }

    std::vector<uint8_t> lastReceived()
    {
        std::lock_guard<std::mutex> guard (lock);
        // Returns a copy, which stays valid after the lock is released, and an empty vector when
        // no report has come in yet.
        return received.empty() ? std::vector<uint8_t> {} : received.back();
    }

    TempDir dir;
    std::string busPath;
    qvl::sim::SimBus bus;
    std::mutex lock;
    std::vector<std::vector<uint8_t>> received;
    // The bus id of the controller plugged in last.
    int controller = -1;

private:
    Unplug m_way;
};

class SimBusTest : public ::testing::Test, public SimBackend
{};

class SimLinkTest : public WithLink<SimBusTest>
{
protected:
    // The bus up with the devices attached so far, then the link open.
    ::testing::AssertionResult startBusAndLink (int deviceType = 1)
    {
        auto started = startBus();
        // When the bus fails to start, its failure is returned and no link is opened, so the test
        // stops at the real cause.
        return started ? openLink (deviceType) : started;
    }

    // The same with the controller plugged in first; its bus id in controller.
    ::testing::AssertionResult startWithController (uint16_t version = 0x0100)
    {
        plugController (version);
        return startBusAndLink();
    }
};

std::vector<uint8_t> pattern (size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes (length);
    // The bytes count up from seed and wrap after 255: with seed 3, index 252 holds 255 and index
    // 253 holds 0. Neighbouring bytes differ, so a report shifted by one does not compare equal.
    std::iota (bytes.begin(), bytes.end(), seed);
    return bytes;
}
} // namespace

// --- The shared removal and input cases, over the bus --------------------

namespace
{
BackendCase simBus (const char* name, SimBackend::Unplug way)
{
    return { name, [way] { return std::make_unique<SimBackend> (way); } };
}

const std::vector<BackendCase> simWays {
    simBus ("detach", SimBackend::Unplug::detach),
    simBus ("hangUp", SimBackend::Unplug::hangUp),
    simBus ("busCloses", SimBackend::Unplug::busCloses),
};
} // namespace

INSTANTIATE_TEST_SUITE_P (Sim, HidLinkTest, ::testing::Values (simWays[0]), caseName);
INSTANTIATE_TEST_SUITE_P (Sim, HidLinkRemovalTest, ::testing::ValuesIn (simWays), caseName);
INSTANTIATE_TEST_SUITE_P (Sim, HidLinkUnplugTest, ::testing::ValuesIn (withReportsFirst (simWays)), caseName);
INSTANTIATE_TEST_SUITE_P (Sim, HidLinkInputTest,
                          ::testing::Combine (::testing::Values (simWays[0]), ::testing::ValuesIn (inputCases)),
                          inputCaseName);

// --- The bus's own cases ---------------------------------------------------

TEST_F (SimLinkTest, ControllerPresentAtStartIsHeldWithoutAnyMatchingCallBack)
{
    ASSERT_TRUE (startWithController (0x0110));
    EXPECT_TRUE (ctrl.deviceMatching());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_EQ (ctrl.getVersion(), 110);
    EXPECT_EQ (ctrl.getLength(), 0);

    // The services announce the devices already present once the matching
    // callback is registered; the held controller must not be taken twice.
    pumpFor (300);
    EXPECT_EQ (handler.matchings, 0);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
}

TEST_F (SimLinkTest, BusStartedLaterIsFoundLikeADevicePluggedInLater)
{
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    bus.attach (vendor, controllerProduct, 0x0110);
    ASSERT_TRUE (startBus());
    // The services try the bus again every 500 ms.
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings > 0; }, 5000));
    pumpFor (200);
    EXPECT_EQ (handler.matchings, 1);
    EXPECT_EQ (ctrl.getVersion(), 110);
}

struct TakeCase
{
    const char* name;
    // An index into HidDeviceType, whose entry is the product id the link looks for.
    int deviceType;
    uint16_t vendorId;
    uint16_t productId;
    bool taken;
};

using SimTakeTest = WithCases<SimLinkTest, TakeCase>;

TEST_P (SimTakeTest, PresentAtStart)
{
    const auto& c = GetParam();
    bus.attach (c.vendorId, c.productId, 0x0100);
    ASSERT_TRUE (startBusAndLink (c.deviceType));
    EXPECT_EQ (ctrl.getState(), c.taken ? HidCtrl::stateAttached : HidCtrl::stateAbsent);
    pumpFor (200);
    EXPECT_EQ (handler.matchings, 0);
}

TEST_P (SimTakeTest, AttachedLater)
{
    const auto& c = GetParam();
    ASSERT_TRUE (startBusAndLink (c.deviceType));
    bus.attach (c.vendorId, c.productId, 0x0100);
    pumpUntil ([&] { return handler.matchings > 0; }, c.taken ? 3000 : 400);
    EXPECT_EQ (handler.matchings, c.taken ? 1 : 0);
    EXPECT_EQ (ctrl.getState(), c.taken ? HidCtrl::stateAttached : HidCtrl::stateAbsent);

    if (! c.taken)
    {
        // The notification did flow: the device the type names is taken.
        bus.attach (vendor, static_cast<uint16_t> (HidDeviceType[c.deviceType]), 0x0100);
        ASSERT_TRUE (pumpUntil ([&] { return handler.matchings > 0; }));
        EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    }
}

// Vendor and product must both fit. Type 0 is no wildcard: it refuses product 20 and takes product
// 0. The XOR flips eight bits, so the other vendor differs whatever the configured id is.
INSTANTIATE_TEST_SUITE_P (
    Identity, SimTakeTest,
    ::testing::Values (TakeCase { "controller", 1, vendor, controllerProduct, true },
                       TakeCase { "otherProduct", 1, vendor, 21, false },
                       TakeCase { "otherVendor", 1, static_cast<uint16_t> (vendor ^ 0x0F0F), controllerProduct, false },
                       TakeCase { "typeZeroController", 0, vendor, controllerProduct, false },
                       TakeCase { "typeZeroProductZero", 0, vendor, 0, true }),
    caseName);

TEST_F (SimLinkTest, OtherDevicesBesideTheControllerAreIgnored)
{
    bus.attach (vendor, 21, 0x0100);
    bus.attach (vendor, controllerProduct, 0x0123);
    bus.attach (static_cast<uint16_t> (vendor ^ 0x0F0F), controllerProduct, 0x0200);
    ASSERT_TRUE (startBusAndLink());
    EXPECT_EQ (ctrl.getVersion(), 123);
    bus.attach (vendor, 21, 0x0300);
    pumpFor (300);
    EXPECT_EQ (handler.matchings, 0);
    EXPECT_EQ (handler.removals, 0);
    EXPECT_EQ (ctrl.getVersion(), 123);
    EXPECT_EQ (ctrl.severalConnected(), 0);
}

// --- Several controllers: the link holds only the one singled out ---------

namespace
{
const qvl::sim::BusIdentity benchA { "QK-A", "1-1", "veth-a" };
const qvl::sim::BusIdentity benchB { "QK-B", "1-2", "veth-b" };
const qvl::sim::BusIdentity benchC { "", "1-3.4", "" };

// A bench of controllers on the bus; the name the link is to hold, if any.
class SimBenchTest : public SimLinkTest
{
protected:
    void TearDown() override
    {
        SimLinkTest::TearDown();
        HidUtil::setWantedController ({});
    }

    int plug (const qvl::sim::BusIdentity& identity, uint16_t version = 0x0102)
    {
        return bus.attach (vendor, controllerProduct, version, false, identity);
    }
};
} // namespace

TEST_F (SimBenchTest, TwoAtStartHoldNoneUntilOneIsLeft)
{
    const int a = plug (benchA);
    const int b = plug (benchB, 0x0103);
    ASSERT_TRUE (startBusAndLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.severalConnected(), 2);
    EXPECT_EQ (ctrl.heldIdentity().node, "");
    pumpFor (200);
    EXPECT_EQ (handler.matchings, 0);
    // Neither was opened: a report has nowhere to go.
    std::vector<unsigned char> report (1024, 0xF2);
    EXPECT_FALSE (ctrl.setData (report.data(), 1024));

    bus.detach (a);
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings == 1; }, 5000));
    EXPECT_EQ (ctrl.severalConnected(), 0);
    const auto held = ctrl.heldIdentity();
    EXPECT_EQ (held.serial, "QK-B");
    EXPECT_EQ (held.usbPath, "1-2");
    EXPECT_EQ (held.netInterface, "veth-b");
    EXPECT_EQ (held.version, 103);
    EXPECT_EQ (held.node, "bus:" + std::to_string (b));
    EXPECT_EQ (receivedCount(), 0u);
}

TEST_F (SimBenchTest, ASecondPluggedInLetsTheHeldOneGoUntilItLeaves)
{
    plug (benchA);
    ASSERT_TRUE (startBusAndLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    const int b = plug (benchB);
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals == 1; }, 5000));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.severalConnected(), 2);

    // A third: the count follows; then back to one.
    const int c = plug (benchC);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.severalConnected() == 3; }, 5000));
    EXPECT_GE (handler.severals, 1);
    bus.detach (c);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.severalConnected() == 2; }, 5000));
    bus.detach (b);
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings == 1; }, 5000));
    EXPECT_EQ (ctrl.heldIdentity().serial, "QK-A");
    EXPECT_EQ (receivedCount(), 0u);
}

TEST_F (SimBenchTest, OnceTheUpdateHasBegunTheHeldOneStays)
{
    plug (benchA);
    ASSERT_TRUE (startBusAndLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    ctrl.keepHeld();
    plug (benchB);
    pumpFor (300);
    EXPECT_EQ (handler.removals, 0);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_EQ (ctrl.heldIdentity().serial, "QK-A");
    EXPECT_EQ (ctrl.severalConnected(), 0);
}

struct WantedCase
{
    const char* name;
    const char* wanted;
    const char* heldSerial; // empty: none held
    int several;
};

using SimWantedTest = WithCases<SimBenchTest, WantedCase>;

TEST_P (SimWantedTest, OnlyTheOneNamedIsHeld)
{
    const auto& c = GetParam();
    HidUtil::setWantedController (c.wanted);
    plug (benchA);
    plug (benchB);
    plug ({ "QK-B", "1-9", "" }); // the same serial twice: that name names two
    plug (benchC);
    ASSERT_TRUE (startBusAndLink());
    EXPECT_EQ (ctrl.heldIdentity().serial, c.heldSerial);
    EXPECT_EQ (ctrl.getState(), *c.heldSerial != 0 || std::string (c.wanted) == "1-3.4" ? HidCtrl::stateAttached : HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.severalConnected(), c.several);
    pumpFor (200);
    EXPECT_EQ (handler.matchings, 0);
    EXPECT_EQ (handler.removals, 0);
}

INSTANTIATE_TEST_SUITE_P (
    Bench, SimWantedTest,
    ::testing::Values (WantedCase { "bySerial", "QK-A", "QK-A", 0 }, WantedCase { "byPath", "1-2", "QK-B", 0 },
                       WantedCase { "byNode", "bus:1", "QK-A", 0 }, WantedCase { "byPathWithoutSerial", "1-3.4", "", 0 },
                       WantedCase { "nameOfTwo", "QK-B", "", 2 }, WantedCase { "nameOfNone", "QK-Z", "", 0 },
                       WantedCase { "noName", "", "", 4 }),
    caseName);

TEST_F (SimBenchTest, TheOneNamedIsTakenWhenItIsPluggedInAndStaysBesideOthers)
{
    HidUtil::setWantedController ("1-2");
    plug (benchA);
    ASSERT_TRUE (startBusAndLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_EQ (ctrl.severalConnected(), 0);
    plug (benchB);
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings == 1; }, 5000));
    EXPECT_EQ (ctrl.heldIdentity().serial, "QK-B");
    plug (benchC);
    pumpFor (300);
    EXPECT_EQ (handler.removals, 0);
    EXPECT_EQ (ctrl.heldIdentity().serial, "QK-B");
}

// A transfer thread that sees the event count move after sending a report
// must find the handler done with that report's answer: the count moves
// only after the handler's callback. A detach counts as well.
TEST_F (SimLinkTest, TheEventCountMovesAfterTheHandlerHasTheAnswer)
{
    // The device answers each report with its second byte.
    bus.setReportHandler ([&] (int id, const std::vector<uint8_t>& datagram) {
        // Byte 0 of the datagram is the report id, so byte 1 is the k the transfer thread put at
        // the front of its report. This handler replaces the recorder, so received stays empty in
        // this test.
        if (datagram.size() > 1)
            bus.sendInput (id, std::vector<uint8_t> (64, datagram[1]));
    });
    // Written by the callback and read by the transfer thread, hence atomic. The start value -1 is
    // no possible answer byte.
    std::atomic<int> lastAnswer { -1 };
    handler.onInput = [&] { lastAnswer = ctrl.getData()[0]; };
    ASSERT_TRUE (startWithController());

    std::atomic<bool> done { false };
    std::vector<int> seenAnswers;
    std::thread transfer ([&] {
        std::vector<unsigned char> report (1024);
        for (int k = 1; k <= 50; ++k)
        {
            report[0] = static_cast<unsigned char> (k);
            // The count must be read before sending. Read afterwards, it might already include the
            // answer, and the wait would then miss it.
            const auto seen = ctrl.eventCount();
            ctrl.setData (report.data(), (unsigned int) report.size());
            bool moved = ctrl.awaitEventBriefly (seen);
            // The brief wait may end without an event, so the count is polled for up to 5000 steps
            // of 1 ms or more before giving up.
            for (int i = 0; i < 5000 && ! moved; ++i)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                moved = ctrl.eventCount() != seen;
            }
            // Leaving early still sets done, so the test ends promptly and the short list shows
            // which report went unanswered.
            if (! moved)
                break;
            // If the count moved before the callback ran, this would pick up the previous answer:
            // for k = 2 the list would get 1.
            seenAnswers.push_back (lastAnswer.load());
        }
        done = true;
    });
    // This thread has to keep pumping while the transfer thread waits, since the callbacks come
    // through its message loop. Joining straight away would leave the reports unanswered.
    const bool finished = pumpUntil ([&] { return done.load(); }, 30000);
    // Joined before the assertion, because a failing ASSERT_TRUE returns from the test and
    // destroying a thread still joinable ends the program.
    transfer.join();
    ASSERT_TRUE (finished);
    std::vector<int> expected (50);
    std::iota (expected.begin(), expected.end(), 1);
    EXPECT_EQ (seenAnswers, expected);

    const auto beforeDetach = ctrl.eventCount();
    bus.detach (controller);
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals > 0; }));
    EXPECT_GT (ctrl.eventCount(), beforeDetach);
}

TEST_F (SimLinkTest, SetDataSendsOneFramedReport)
{
    ASSERT_TRUE (startWithController());

    auto report = pattern (1024, 3);
    EXPECT_TRUE (ctrl.setData (report.data(), 1024));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateWriting);
    ASSERT_TRUE (pumpUntil ([&] { return receivedCount() == 1; }));
    const auto datagram = lastReceived();
    ASSERT_EQ (datagram.size(), 1025u);
    EXPECT_EQ (datagram[0], 0);
    EXPECT_TRUE (std::equal (report.begin(), report.end(), datagram.begin() + 1));
}

TEST_F (SimLinkTest, SetDataMovesStateToTwoEvenWhenRefused)
{
    const int id = bus.attach (vendor, controllerProduct, 0x0100);
    ASSERT_TRUE (startBus());

    auto report = pattern (1024, 0);
    EXPECT_FALSE (ctrl.setData (report.data(), 1024)); // nothing held yet
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    ASSERT_TRUE (openLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    // The device stops taking reports: the host's write fails.
    bus.refuseWrites (id);
    EXPECT_FALSE (ctrl.setData (report.data(), 1024));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateWriting);
}

TEST_F (SimLinkTest, EmptyReportIsRefusedAndStillMovesTheState)
{
    ASSERT_TRUE (startWithController());

    unsigned char byte = 0;
    EXPECT_FALSE (ctrl.setData (&byte, 0));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateWriting);
    EXPECT_FALSE (ctrl.setData (nullptr, 1024));
    pumpFor (100);
    EXPECT_EQ (receivedCount(), 0u);
}

TEST_F (SimLinkTest, SecondLinkIsRefusedAndTheFirstKeepsWorking)
{
    ASSERT_TRUE (startWithController());
    CountingHandler second;

    {
        // The inner block destroys the refused link before the next report is sent, so both its
        // failed initialize and its destruction are put to the test.
        HidCtrl other;
        EXPECT_FALSE (other.initialize (&second, 1));
        auto report = pattern (1024, 0);
        EXPECT_FALSE (other.setData (report.data(), 1024));
    }

    // The refused one must not have unhooked the live one's reports.
    bus.sendInput (controller, pattern (64, 9));
    ASSERT_TRUE (pumpUntil ([&] { return handler.inputs > 0; }));
    EXPECT_EQ (ctrl.getData()[0], 9);

    // Nor may a third one start while the first is alive.
    HidCtrl third;
    // The refused link's destruction must not have freed the place that ctrl still holds.
    EXPECT_FALSE (third.initialize (&second, 1));
}

TEST_F (SimBusTest, InitializeAgainHearsHotplug)
{
    ASSERT_TRUE (startBus());
    for (bool finalizeFirst : { true, false })
    {
        SCOPED_TRACE (finalizeFirst ? "after finalize" : "without finalize");
        CountingHandler handler;
        HidCtrl ctrl;
        ASSERT_TRUE (ctrl.initialize (&handler, 1));
        if (finalizeFirst)
            ctrl.finalize();
        ASSERT_TRUE (ctrl.initialize (&handler, 1));

        const int id = bus.attach (vendor, controllerProduct, 0x0100);
        ASSERT_TRUE (pumpUntil ([&] { return handler.matchings > 0; }));
        EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
        bus.detach (id);
        ASSERT_TRUE (pumpUntil ([&] { return handler.removals > 0; }));
    }
}

// The bus messages as the updater reads them: what the contract allows and
// what it says to ignore.
struct MessageCase
{
    const char* text;
    bool valid;
    // From here on the fields are compared only when valid is true; in the other rows they are
    // fillers.
    qvl::hid::SimBusMessage::Kind kind;
    uint32_t id;
    uint16_t vendorId, productId, version;
    bool accessDenied = false;
};

TEST (SimBusMessageTest, ParsesTheContractAndIgnoresTheMalformed)
{
    using Kind = qvl::hid::SimBusMessage::Kind;
    // The valid rows show that field order is free, unknown fields are skipped, fields a message
    // lacks read as 0 and only access=denied sets the flag. The malformed ones include a missing
    // version, an id that is no number or exceeds 32 bits, a vendor without 0x or with five
    // digits, and a double space.
    const MessageCase cases[] = {
        { "attach id=3 vendor=0x1209 product=0x0014 version=0x0110", true, Kind::attach, 3, 0x1209, 0x14, 0x110 },
        { "attach version=0x0001 product=0x0002 vendor=0x0003 id=9", true, Kind::attach, 9, 3, 2, 1 },
        { "attach id=3 vendor=0x1209 product=0x0014 version=0x0110 colour=red", true, Kind::attach, 3, 0x1209, 0x14, 0x110 },
        { "attach id=4 vendor=0x1209 product=0x0014 version=0x0110 access=denied", true, Kind::attach, 4, 0x1209, 0x14, 0x110, true },
        { "attach id=4 access=granted vendor=0x1209 product=0x0014 version=0x0110", true, Kind::attach, 4, 0x1209, 0x14, 0x110, false },
        { "remove id=12", true, Kind::remove, 12, 0, 0, 0 },
        { "sync", true, Kind::sync, 0, 0, 0, 0 },
        { "attach id=3 vendor=0x1209 product=0x0014", false, Kind::attach, 0, 0, 0, 0 },
        { "attach id=x vendor=0x1209 product=0x0014 version=0x0110", false, Kind::attach, 0, 0, 0, 0 },
        { "attach id=3 vendor=1209 product=0x0014 version=0x0110", false, Kind::attach, 0, 0, 0, 0 },
        { "attach id=3 vendor=0x12345 product=0x0014 version=0x0110", false, Kind::attach, 0, 0, 0, 0 },
        { "attach id=99999999999 vendor=0x1209 product=0x0014 version=0x0110", false, Kind::attach, 0, 0, 0, 0 },
        { "remove", false, Kind::remove, 0, 0, 0, 0 },
        { "remove  id=1", false, Kind::remove, 0, 0, 0, 0 },
        { "", false, Kind::sync, 0, 0, 0, 0 },
        { "hello id=1", false, Kind::sync, 0, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto parsed = qvl::hid::parseSimBusMessage (c.text);
        ASSERT_EQ (parsed.has_value(), c.valid);
        if (! parsed)
            continue;
        EXPECT_EQ (parsed->kind, c.kind);
        EXPECT_EQ (parsed->id, c.id);
        EXPECT_EQ (parsed->vendorId, c.vendorId);
        EXPECT_EQ (parsed->productId, c.productId);
        EXPECT_EQ (parsed->version, c.version);
        EXPECT_EQ (parsed->accessDenied, c.accessDenied);
    }
}

struct IdentityFieldCase
{
    const char* text;
    bool valid;
    const char* serial;
    const char* path;
    const char* net;
};

TEST (SimBusMessageTest, ReadsTheOptionalIdentityFieldsOfABench)
{
    const std::string attach = "attach id=2 vendor=0x1209 product=0x0014 version=0x0110";
    const IdentityFieldCase cases[] = {
        { "", true, "", "", "" },
        { " serial=QK-0042 path=1-2.3 net=veth-a", true, "QK-0042", "1-2.3", "veth-a" },
        { " net=usb0 serial=A", true, "A", "", "usb0" },                       // any order, any subset
        { " access=denied path=3-1 serial=B", true, "B", "3-1", "" },          // after access too
        { " serial=A colour=red", true, "A", "", "" },                         // unknown fields ignored
        { " serial=", false, "", "", "" },                                     // a known field with no value
        { " path=", false, "", "", "" },
        { " net=", false, "", "", "" },
        { " serial=A\tB", false, "", "", "" },                                 // not printable
        { " serial=\x1b[2J", false, "", "", "" },
        { " serial=A  path=1-2", false, "", "", "" },                          // two spaces
        { " net=a-name-of-sixteen", false, "", "", "" },                       // longer than an interface name
        { " net=../etc", false, "", "", "" },
        { " net=..", false, "", "", "" },
    };
    for (const auto& c : cases)
    {
        const auto text = attach + c.text;
        SCOPED_TRACE (text);
        const auto parsed = qvl::hid::parseSimBusMessage (text);
        ASSERT_EQ (parsed.has_value(), c.valid);
        if (! parsed)
            continue;
        EXPECT_EQ (parsed->serial, c.serial);
        EXPECT_EQ (parsed->path, c.path);
        EXPECT_EQ (parsed->net, c.net);
    }
    // A serial as long as a USB string descriptor holds, and one longer.
    EXPECT_TRUE (qvl::hid::parseSimBusMessage (attach + " serial=" + std::string (126, 'S')));
    EXPECT_FALSE (qvl::hid::parseSimBusMessage (attach + " serial=" + std::string (127, 'S')));
}
