// The start report as the updater sends it, byte for byte: the controller's
// side of the bus runs in this process (the simulator's own bus and
// protocol units), so the test sees every report the updater writes.

#include "CoreTestSupport.h"

#include "Base/BuildConfig.h"
#include "ControllerProtocol.h"
#include "SimBus.h"

#include <mutex>

using namespace qvl::coretest;

namespace
{
uint32_t le32 (const uint8_t* p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

class StartReportTest : public CoreTest
{
protected:
    void TearDown() override
    {
        destroyUpdater();
        bus.stop();
        CoreTest::TearDown();
    }

    // Answers every report as the controller does; keeps the reports.
    void startBus()
    {
        bus.setReportHandler ([this] (int id, const std::vector<uint8_t>& datagram) {
            std::lock_guard<std::mutex> guard (lock);
            reports.push_back (datagram);
            const auto action = protocol.handle (datagram);
            if (action.answer)
            {
                bus.sendInput (id, action.report);
                protocol.answerSent();
            }
        });
        controllerId = bus.attach (qvl::config::controllerVendorId, 20, 0x0110);
        std::string reason;
        ASSERT_TRUE (bus.start (m_bus, reason)) << reason;
    }

    std::mutex lock;
    qvl::sim::SimBus bus;
    qvl::sim::ControllerProtocol protocol;
    std::vector<std::vector<uint8_t>> reports;
    int controllerId = 0;
};
} // namespace

TEST_F (StartReportTest, CarriesTheVersionTotalAndEverySectionEntry)
{
    Layout layout (11);
    const uint32_t sizes[11] = { 2044, 2045, 0, 3000, 1, 0, 700, 1022, 64, 5, 9 };
    for (size_t i = 0; i < 11; ++i)
        layout[i] = { sizes[i], i % 3 != 1 };
    writePackages (layout); // version 102, codes 0x01A0 + i
    startBus();
    createUpdater();
    runUpdate();
    ASSERT_EQ (m_updater->getStatus(), MainComponent::STATUS_COMPLETE);

    std::lock_guard<std::mutex> guard (lock);
    ASSERT_FALSE (reports.empty());
    const auto& datagram = reports.front();
    ASSERT_EQ (datagram.size(), 1025u);
    EXPECT_EQ (datagram[0], 0); // report ID
    const uint8_t* r = datagram.data() + 1;

    EXPECT_EQ (r[0], 0xF0);
    EXPECT_EQ (r[1], 0);
    // 102 = 0x066: its three low 4-bit groups, not its decimal digits.
    EXPECT_EQ (r[2], 0);
    EXPECT_EQ (r[3], 6);
    EXPECT_EQ (r[4], 6);
    EXPECT_EQ (r[5], 0);
    uint32_t sum = 0;
    for (auto s : sizes)
        sum += s;
    EXPECT_EQ (le32 (r + 6), sum);

    for (int i = 0; i < 11; ++i)
    {
        SCOPED_TRACE ("section " + std::to_string (i + 1));
        const uint8_t* e = r + 10 + 11 * i;
        EXPECT_EQ (e[0], (uint8_t) ((i + 1) | (layout[(size_t) i].write ? 0x80 : 0)));
        const int code = 0x01A0 + i;
        EXPECT_EQ (e[1], (code >> 12) & 0xF);
        EXPECT_EQ (e[2], (code >> 8) & 0xF);
        EXPECT_EQ (e[3], (code >> 4) & 0xF);
        EXPECT_EQ (e[4], code & 0xF);
        EXPECT_EQ (le32 (e + 5), sizes[i]);
        const auto& data = sectionData (i);
        EXPECT_EQ (e[9] | e[10] << 8, qvl::sim::crc16 (data.data(), data.size()));
    }
    for (size_t k = 131; k < 1024; ++k)
        ASSERT_EQ (r[k], 0) << "byte " << k;

    EXPECT_TRUE (protocol.violations().empty()) << ::testing::PrintToString (protocol.violations());
    EXPECT_TRUE (protocol.finished());
    EXPECT_EQ (protocol.completedSections().size(), 7u);
}
