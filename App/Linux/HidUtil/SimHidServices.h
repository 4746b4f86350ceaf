#pragma once
// HID services on the simulated bus: a SOCK_SEQPACKET socket at the path in
// QVL_SIM_HID_BUS, served by a device simulator, which announces devices with
// text messages and hands over one report endpoint per device.

#include "Linux/HidUtil/HidServicesBase.h"

#include <map>
#include <set>
#include <string>

namespace qvl::hid
{
class SimHidServices final : public HidServicesBase
{
public:
    static constexpr int reconnectIntervalMs = 500;
    static constexpr int startListWaitMs = 1000;

    explicit SimHidServices (std::string busPath);
    ~SimHidServices() override;

    bool isConnected() const { return static_cast<bool> (m_busFd); }

protected:
    void refreshDevices() override;
    UniqueFd openReportFd (const std::string& key, std::string& reason, int& error) override;

private:
    bool connectBus();
    void disconnectBus();
    // Reads one bus datagram; false when the bus has nothing more or closed.
    bool receiveOne (bool hotplug, bool& sawSync);
    void handleBusReadable();
    void handleTimer();

    std::string m_busPath;
    UniqueFd m_busFd;
    bool m_busRegistered = false;
    UniqueFd m_timerFd;
    bool m_reportedUnreachable = false;
    std::map<std::string, UniqueFd> m_endpoints; // device key -> endpoint fd from the bus
    std::set<std::string> m_denied;         // devices the bus marked access=denied
};
} // namespace qvl::hid
