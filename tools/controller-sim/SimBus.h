#pragma once
// The device side of the simulated HID bus: a listening SOCK_SEQPACKET
// socket that announces devices to every updater that connects and hands
// each one a report endpoint per device. Runs its own thread; every public
// call is thread-safe.
//
// Messages sent on the bus (one datagram each, ASCII, no terminator):
//   attach id=<decimal> vendor=0x<hex4> product=0x<hex4> version=0x<hex4>
//       with the host end of the device's endpoint as SCM_RIGHTS
//   attach ... access=denied
//       a device the host's user may not open: no endpoint is sent
//   attach ... serial=<text> path=<text> net=<ifname>
//       each optional: what tells one controller of a bench from another
//   remove id=<decimal>
//   sync                (after the devices present at connection)

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvl::sim
{
// What tells one device of a bench from another, each part optional: the
// USB serial number, the place on the USB tree ("1-2.3") and the network
// interface of its display link on the updater's host.
struct BusIdentity
{
    std::string serial;
    std::string path;
    std::string net;
};

// Sends one bus message, with a file descriptor attached when passFd >= 0.
bool sendBusMessage (int fd, const std::string& text, int passFd = -1);

// The bus's listening socket: SOCK_SEQPACKET, bound at path (a stale socket
// there is replaced, any other kind of file is left alone) and listening.
// The fd, or -1 with a reason.
int listenOnBus (const std::string& path, int backlog, std::string& reason);

class SimBus
{
public:
    // A datagram the host wrote on a device endpoint (report ID byte first).
    using ReportHandler = std::function<void (int deviceId, const std::vector<uint8_t>& datagram)>;

    SimBus();
    ~SimBus();

    SimBus (const SimBus&) = delete;
    SimBus& operator= (const SimBus&) = delete;

    // Binds and listens at path (an old socket file there is replaced) and
    // starts the thread. False with a reason when it cannot.
    bool start (const std::string& path, std::string& reason);
    // Closes the bus: every connected host sees every device removed.
    void stop();

    void setReportHandler (ReportHandler handler);

    // Plugs a device in; returns its bus id. A device with access denied is
    // announced without an endpoint, as a node the user may not open.
    int attach (uint16_t vendorId, uint16_t productId, uint16_t version, bool accessDenied = false,
                const BusIdentity& identity = {});
    // Unplugs it: sends remove and closes the device's endpoints.
    bool detach (int deviceId);
    // Closes the endpoints without a remove message (a bare hang-up).
    bool hangUp (int deviceId);
    // Stops taking the host's writes on the device (the host's write fails).
    bool refuseWrites (int deviceId);
    // Sends one input report to every host that holds the device.
    bool sendInput (int deviceId, const std::vector<uint8_t>& report);

    std::vector<int> devices() const;
    size_t connectionCount() const;
    // Waits until at least count hosts are connected; false at the deadline.
    bool waitForConnections (size_t count, int timeoutMs) const;

private:
    struct Endpoint
    {
        int connection; // client socket it was sent on
        int fd;         // device side of the pair
    };
    struct Device
    {
        int id;
        uint16_t vendorId, productId, version;
        bool accessDenied;
        BusIdentity identity;
        std::vector<Endpoint> endpoints;
    };

    void run();
    void acceptOne();
    void announce (int connection, Device& device);
    void dropConnection (int connection);
    void handleEndpoint (int fd);
    void wake();
    void retire (Device& device);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::string m_path;
    int m_listenFd = -1;
    int m_wakePipe[2] = { -1, -1 };
    bool m_running = false;
    std::thread m_thread;
    std::vector<int> m_connections;
    std::vector<int> m_toClose; // closed by the bus thread between polls
    std::map<int, Device> m_devices;
    int m_nextId = 1;
    ReportHandler m_handler;
};

// The bus message texts, as the simulator sends them.
std::string attachMessage (int id, uint16_t vendorId, uint16_t productId, uint16_t version, bool accessDenied = false,
                           const BusIdentity& identity = {});
std::string removeMessage (int id);
} // namespace qvl::sim
