// The Linux HID services against the kernel's own HID stack: run inside the
// test guest, where qvl-uhid-controller creates the controller through
// /dev/uhid and no udevd runs, so hotplug comes through the kernel monitor
// and re-scans.

#include "UhidDevice.h"
#include "hid/HidTestSupport.h"
#include "support/MessageLoop.h"

#include "Base/BuildConfig.h"
#include "Common/HidCtrl.h"
#include "Linux/HidUtil/HidUtil.h"
#include "Linux/HidUtil/LinuxHidServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvl::test;
using qvl::kerneltest::stageWait;
using qvl::kerneltest::UhidController;

namespace
{
constexpr int controllerPid = qvl::config::controllerProductId;
constexpr int otherPid = controllerPid + 1;


std::vector<uint8_t> pattern (unsigned seed, unsigned index, size_t length)
{
    std::vector<uint8_t> bytes (length);
    for (size_t k = 0; k < length; ++k)
        bytes[k] = static_cast<uint8_t> (seed + index * 7 + k);
    return bytes;
}

std::string hex (const std::vector<uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (auto byte : bytes)
    {
        std::snprintf (digits, sizeof (digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// Records the controller link's events and on which thread they came.
struct Handler : CountingHandler
{
    bool offMessageThread = false;
    std::vector<std::vector<uint8_t>> reports;
    HidCtrl* link = nullptr;

    void check()
    {
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            offMessageThread = true;
    }
    void removalCallBack() override
    {
        check();
        CountingHandler::removalCallBack();
    }
    void matchingCallBack() override
    {
        check();
        CountingHandler::matchingCallBack();
    }
    void inputCallBack (std::span<const uint8_t> report) override
    {
        check();
        if (link != nullptr)
        {
            std::vector<uint8_t> kept (HidCtrl::dataSize);
            kept.resize (link->deviceInput (kept.data(), HidCtrl::dataSize));
            reports.push_back (std::move (kept));
        }
        CountingHandler::inputCallBack (report);
    }
};

// The guest's kernel with the controller program beside it.
class KernelDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (std::filesystem::exists ("/dev/uhid")) << "not in the test guest";
        // The condition under which the services must fall back to the kernel monitor.
        ASSERT_FALSE (std::filesystem::exists ("/run/udev/control")) << "a udevd runs here";
        ASSERT_TRUE (device.running());
    }

    UhidController device;
};

class KernelHid : public WithLink<KernelDevice, Handler>
{
protected:
    void SetUp() override
    {
        WithLink::SetUp();
        handler.link = &ctrl;
    }
};

TEST_F (KernelHid, ControllerPresentAtStartIsListedAndTaken)
{
    ASSERT_TRUE (device.create ("other", otherPid));
    ASSERT_TRUE (device.create ("ctl", controllerPid));

    qvl::hid::LinuxHidServices services;
    services.buildDeviceList();
    std::vector<std::pair<int, int>> identities;
    for (auto ref : services.deviceList())
        identities.emplace_back (services.vendorId (ref), services.productId (ref));
    services.releaseDeviceList();
    EXPECT_NE (std::find (identities.begin(), identities.end(),
                          std::pair<int, int> (qvl::config::controllerVendorId, controllerPid)),
               identities.end());
    EXPECT_NE (std::find (identities.begin(), identities.end(),
                          std::pair<int, int> (qvl::config::controllerVendorId, otherPid)),
               identities.end());

    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    pumpFor (300);
    EXPECT_EQ (handler.matchings, 0) << "a device present at start is taken without a callback";

    // The one taken is the controller: its reports reach the link.
    device.send ("input ctl 5 1");
    EXPECT_TRUE (stageWait ([&] { return handler.inputs == 1; }));
}

TEST_F (KernelHid, OtherProductIsNotTaken)
{
    ASSERT_TRUE (device.create ("other", otherPid));
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    device.send ("input other 9 2");
    device.expect ("sent other");
    pumpFor (300);
    EXPECT_EQ (handler.inputs, 0);
    EXPECT_EQ (handler.matchings, 0);
}

TEST_F (KernelHid, ControllerIdsOnBluetoothOrVirtualBusAreNotTaken)
{
    ASSERT_TRUE (device.create ("bt", controllerPid, 5));
    ASSERT_TRUE (device.create ("virtual", controllerPid, 6));
    ASSERT_TRUE (openLink());
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    // The same IDs on USB, attached later, are the controller.
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    EXPECT_TRUE (stageWait ([&] { return handler.matchings >= 1; }, 6000));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    device.send ("input bt 9 2");
    device.expect ("sent bt");
    device.send ("input ctl 5 1");
    device.expect ("sent ctl");
    EXPECT_TRUE (stageWait ([&] { return handler.inputs == 1; }));
    pumpFor (300);
    EXPECT_EQ (handler.inputs, 1) << "only the USB device's reports arrive";
}

TEST_F (KernelHid, ControllerAttachedLaterArrivesOnceOnMessageThread)
{
    ASSERT_TRUE (openLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    ASSERT_TRUE (device.create ("other", otherPid));
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    EXPECT_TRUE (stageWait ([&] { return handler.matchings >= 1; }, 6000));
    // Past a periodic re-scan as well: the kernel event and the scan do not both count.
    pumpFor (2500);
    EXPECT_EQ (handler.matchings, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    EXPECT_FALSE (handler.offMessageThread);
}

TEST_F (KernelHid, InputReportsArriveWithTheirBytes)
{
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    ASSERT_TRUE (openLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    struct Case
    {
        unsigned seed, count;
    };
    // One report, then a burst that fills much of the kernel's per-fd queue.
    for (const Case c : { Case { 3, 1 }, Case { 100, 40 } })
    {
        SCOPED_TRACE ("burst of " + std::to_string (c.count));
        handler.reports.clear();
        device.send ("input ctl " + std::to_string (c.seed) + " " + std::to_string (c.count));
        ASSERT_FALSE (device.expect ("sent ctl").empty());
        EXPECT_TRUE (stageWait ([&] { return handler.reports.size() >= c.count; }));
        pumpFor (100);
        ASSERT_EQ (handler.reports.size(), c.count);
        for (unsigned j = 0; j < c.count; ++j)
            EXPECT_EQ (handler.reports[j], pattern (c.seed, j, HidUtil::inputReportSize)) << "report " << j;
    }
    EXPECT_FALSE (handler.offMessageThread);
}

TEST_F (KernelHid, OutputReportReachesDeviceAsTheReportBytes)
{
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    ASSERT_TRUE (openLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    auto report = pattern (42, 1, HidCtrl::dataSize);
    ASSERT_TRUE (ctrl.setData (report.data(), static_cast<unsigned> (report.size())));
    const auto line = device.expect ("output ctl ");
    EXPECT_EQ (line, "output ctl 1024 " + hex (report));
}

TEST_F (KernelHid, UnplugDuringExchangeThenReplug)
{
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    ASSERT_TRUE (openLink());
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);

    // An exchange: a report out, answered by the controller's side.
    ASSERT_TRUE (device.command ("answer ctl on", "answering ctl on"));
    std::vector<uint8_t> poll (HidCtrl::dataSize, 0);
    poll[0] = 0xF2;
    ASSERT_TRUE (ctrl.setData (poll.data(), static_cast<unsigned> (poll.size())));
    EXPECT_TRUE (stageWait ([&] { return handler.inputs == 1; }));

    // Unplugged before the next answer.
    ASSERT_TRUE (device.command ("answer ctl off", "answering ctl off"));
    ASSERT_TRUE (ctrl.setData (poll.data(), static_cast<unsigned> (poll.size())));
    ASSERT_TRUE (device.destroy ("ctl"));
    EXPECT_TRUE (stageWait ([&] { return handler.removals >= 1; }));
    pumpFor (2500); // the kernel event, the hang-up and a re-scan: still one removal
    EXPECT_EQ (handler.removals, 1);
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
    EXPECT_FALSE (ctrl.setData (poll.data(), static_cast<unsigned> (poll.size())));

    ASSERT_TRUE (device.create ("ctl", controllerPid));
    EXPECT_TRUE (stageWait ([&] { return handler.matchings == 1; }, 6000));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    device.clearLines();
    auto report = pattern (7, 3, HidCtrl::dataSize);
    EXPECT_TRUE (ctrl.setData (report.data(), static_cast<unsigned> (report.size())));
    EXPECT_EQ (device.expect ("output ctl "), "output ctl 1024 " + hex (report));
    EXPECT_FALSE (handler.offMessageThread);
}
} // namespace

namespace
{
// Runs the process as another user until the end of the scope (root gets
// its rights back afterwards); the message thread's opens are made as that
// user.
class AsUser
{
public:
    explicit AsUser (uid_t uid) : m_ok (::setegid (uid) == 0 && ::seteuid (uid) == 0) {}
    ~AsUser()
    {
        [[maybe_unused]] const int u = ::seteuid (0);
        [[maybe_unused]] const int g = ::setegid (0);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};
} // namespace

// hidraw nodes are root's with mode 0600 until a rule hands them over: a
// controller that this user may not open is told apart from one not found,
// and once it is plugged in where the user may open it, it is taken as after
// any attach.
TEST_F (KernelHid, ControllerThisUserMayNotOpenIsToldApartUntilAPlugInLetsTheUserIn)
{
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    {
        AsUser nobody (65534);
        ASSERT_TRUE (nobody.ok());
        ASSERT_TRUE (openLink());
        EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);
        EXPECT_TRUE (ctrl.isAccessDenied());
        pumpFor (300);
        EXPECT_TRUE (ctrl.isAccessDenied()) << "the refused controller was forgotten while still plugged in";
    }

    ASSERT_TRUE (device.destroy ("ctl"));
    EXPECT_TRUE (
        stageWait ([&] { return ! ctrl.isAccessDenied() || ctrl.getState() == HidCtrl::stateAttached; }, 6000));
    ASSERT_TRUE (device.create ("ctl", controllerPid));
    EXPECT_TRUE (stageWait ([&] { return ctrl.getState() == HidCtrl::stateAttached; }, 6000));
    EXPECT_FALSE (ctrl.isAccessDenied());
    device.send ("input ctl 5 1");
    EXPECT_TRUE (stageWait ([&] { return handler.inputs == 1; }));
}
