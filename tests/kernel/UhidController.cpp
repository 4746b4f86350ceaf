// The controller as a virtual HID device of the kernel (/dev/uhid), for the
// kernel HID test stage. Driven line by line on standard input, it creates
// and unplugs devices, sends input reports and answers the firmware
// transfer from the device side; it reports on standard output, one line
// per event:
//
//   create NAME PID [BUS]  -> "created NAME" once the kernel has started it;
//                             BUS is the bus type, 3 (USB) unless given
//   serve NAME PATH        -> "serving NAME": the device side of a USB HID
//                             gadget (/dev/hidgN), a real USB device of the
//                             kernel's, taken as NAME (input, answer and
//                             stats as for a uhid device; destroy only lets
//                             go of it)
//   destroy NAME           -> "destroyed NAME" (an unplug)
//   input NAME SEED COUNT  -> COUNT 64-byte reports, byte k of report j is
//                             (SEED + j * 7 + k) & 0xff; then "sent NAME COUNT"
//   answer NAME on|off     -> answer output reports through the controller
//                             protocol; "answering NAME on|off"
//   stats NAME             -> "stats NAME REPORTS VIOLATIONS SECTION:SIZE:CRC ..."
//   quit
//
// Every output report the kernel hands over is reported as
// "output NAME LENGTH HEX" with the report-ID byte dropped (the kernel's USB
// driver would strip it; uhid keeps it).
//
// The program ends on end of input, on "quit", or after a fixed lifetime so
// that it can never outlive a test run that lost it.

#include "ControllerProtocol.h"
#include "StageTime.h"

#include "Base/BuildConfig.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/uhid.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// (on the idle normal build; scaled to the guest by stageMs)
constexpr int lifetimeSeconds = 240;
constexpr int startTimeoutMs = 5000;
using qvl::kerneltest::stageMs;

// Vendor page; a 64-byte input report and a 1024-byte output report of
// bytes, no report IDs.
const uint8_t descriptor[] = {
    0x06, 0x00, 0xFF,       // Usage Page (vendor 0xFF00)
    0x09, 0x01,             // Usage 1
    0xA1, 0x01,             // Collection (Application)
    0x15, 0x00,             //   Logical Minimum 0
    0x26, 0xFF, 0x00,       //   Logical Maximum 255
    0x75, 0x08,             //   Report Size 8
    0x95, 0x40,             //   Report Count 64
    0x09, 0x02,             //   Usage 2
    0x81, 0x02,             //   Input (Data, Variable, Absolute)
    0x96, 0x00, 0x04,       //   Report Count 1024
    0x09, 0x03,             //   Usage 3
    0x91, 0x02,             //   Output (Data, Variable, Absolute)
    0xC0,                   // End Collection
};

void say (const std::string& line)
{
    std::fputs ((line + "\n").c_str(), stdout);
    std::fflush (stdout);
}

std::string hex (const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve (length * 2);
    for (size_t i = 0; i < length; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

bool writeEvent (int fd, const uhid_event& event)
{
    return ::write (fd, &event, sizeof (event)) == static_cast<ssize_t> (sizeof (event));
}

struct Device
{
    std::string name;
    int fd = -1;
    bool gadget = false;   // a /dev/hidgN: reports as they are, no uhid events
    bool answering = false;
    qvl::sim::ControllerProtocol protocol;

    ~Device()
    {
        if (fd >= 0 && gadget)
            ::close (fd);
        else if (fd >= 0)
        {
            uhid_event event {};
            event.type = UHID_DESTROY;
            writeEvent (fd, event);
            ::close (fd);
        }
    }

    bool sendInput (const uint8_t* data, size_t length)
    {
        if (gadget)
            return ::write (fd, data, length) == static_cast<ssize_t> (length);
        uhid_event event {};
        event.type = UHID_INPUT2;
        event.u.input2.size = static_cast<uint16_t> (length);
        std::memcpy (event.u.input2.data, data, length);
        return writeEvent (fd, event);
    }
};

std::map<std::string, std::unique_ptr<Device>> devices;

// Waits for the kernel's UHID_START; other events before it are not expected.
bool waitForStart (int fd)
{
    for (int waited = 0; waited < stageMs (startTimeoutMs); waited += 50)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 50) <= 0)
            continue;
        uhid_event event {};
        if (::read (fd, &event, sizeof (event)) <= 0)
            return false;
        if (event.type == UHID_START)
            return true;
    }
    return false;
}

// The kernel starts a uhid device before it has made its hidraw node (the
// hidraw driver connects after the start): "created" waits for the node, so
// that a test's search right after it finds the device.
bool waitForNode (const std::string& hidName)
{
    namespace fs = std::filesystem;
    for (int waited = 0; waited < stageMs (startTimeoutMs); waited += 20)
    {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator ("/sys/class/hidraw", error))
        {
            std::ifstream uevent (entry.path() / "device" / "uevent");
            bool ours = false;
            for (std::string line; std::getline (uevent, line);)
                ours = ours || line == "HID_NAME=" + hidName;
            struct stat node {};
            if (ours && ::stat (("/dev/" + entry.path().filename().string()).c_str(), &node) == 0)
                return true;
        }
        ::poll (nullptr, 0, 20);
    }
    return false;
}

std::string create (const std::string& name, int productId, int bus)
{
    if (devices.count (name) != 0)
        return "error " + name + " exists";

    auto device = std::make_unique<Device>();
    device->name = name;
    device->fd = ::open ("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (device->fd < 0)
        return "error /dev/uhid: " + std::string (std::strerror (errno));

    uhid_event event {};
    event.type = UHID_CREATE2;
    std::snprintf (reinterpret_cast<char*> (event.u.create2.name), sizeof (event.u.create2.name), "QVL test %s",
                   name.c_str());
    event.u.create2.rd_size = sizeof (descriptor);
    event.u.create2.bus = static_cast<uint16_t> (bus); // BUS_USB unless told
    event.u.create2.vendor = qvl::config::controllerVendorId;
    event.u.create2.product = static_cast<uint32_t> (productId);
    event.u.create2.version = 0x0100;
    std::memcpy (event.u.create2.rd_data, descriptor, sizeof (descriptor));
    if (! writeEvent (device->fd, event))
        return "error create " + name + ": " + std::strerror (errno);
    if (! waitForStart (device->fd))
        return "error " + name + " not started";
    if (! waitForNode (reinterpret_cast<const char*> (event.u.create2.name)))
        return "error " + name + " has no hidraw node";

    devices[name] = std::move (device);
    return "created " + name;
}

std::string serve (const std::string& name, const std::string& path)
{
    if (devices.count (name) != 0)
        return "error " + name + " exists";
    auto device = std::make_unique<Device>();
    device->name = name;
    device->gadget = true;
    device->fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
    if (device->fd < 0)
        return "error " + path + ": " + std::strerror (errno);
    devices[name] = std::move (device);
    return "serving " + name;
}

void handleDeviceEvent (Device& device)
{
    uhid_event event {};
    std::vector<uint8_t> gadgetReport;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (device.gadget)
    {
        // One OUT transfer per read, without a report-ID byte (the host's
        // USB driver has stripped it): put one back, as uhid hands it over.
        uint8_t buffer[qvl::sim::reportSize + 64];
        const auto got = ::read (device.fd, buffer, sizeof (buffer));
        if (got <= 0)
            return;
        gadgetReport.assign (1, 0);
        gadgetReport.insert (gadgetReport.end(), buffer, buffer + got);
        data = gadgetReport.data();
        size = gadgetReport.size();
    }
    else
    {
        const auto got = ::read (device.fd, &event, sizeof (event));
        if (got <= 0 || event.type != UHID_OUTPUT)
            return;
        size = std::min<size_t> (event.u.output.size, UHID_DATA_MAX);
        data = event.u.output.data;
    }
    // Byte 0 is the report ID of an unnumbered report: 0.
    say ("output " + device.name + " " + std::to_string (size > 0 ? size - 1 : 0) + " "
         + (size > 0 ? hex (data + 1, size - 1) : std::string {}));

    if (! device.answering)
        return;

    auto action = device.protocol.handle (std::vector<uint8_t> (data, data + size));
    if (action.detach)
    {
        const auto name = device.name;
        devices.erase (name); // destroys the device
        say ("destroyed " + name);
        return;
    }
    if (action.answer)
    {
        if (action.delayMs > 0)
            ::usleep (static_cast<useconds_t> (std::min (action.delayMs, 5000)) * 1000);
        device.sendInput (action.report.data(), action.report.size());
        device.protocol.answerSent();
    }
}

std::string stats (Device& device)
{
    std::ostringstream out;
    out << "stats " << device.name << " " << device.protocol.reportsReceived() << " "
        << device.protocol.violations().size() << (device.protocol.finished() ? " finished" : " unfinished");
    for (const auto& [number, data] : device.protocol.completedSections())
        out << " " << number << ":" << data.size() << ":" << qvl::sim::crc16 (data.data(), data.size());
    for (const auto& text : device.protocol.violations())
        say ("violation " + device.name + " " + text);
    return out.str();
}

// One command line; false to end the program.
bool command (const std::string& line)
{
    std::istringstream in (line);
    std::string verb, name;
    in >> verb >> name;

    if (verb == "quit")
        return false;
    if (verb == "create")
    {
        int productId = 0;
        int bus = 0x03;
        in >> productId >> bus;
        say (create (name, productId, bus));
        return true;
    }

    if (verb == "serve")
    {
        std::string path;
        in >> path;
        say (serve (name, path));
        return true;
    }

    auto found = devices.find (name);
    if (found == devices.end())
    {
        say ("error no device " + name);
        return true;
    }
    Device& device = *found->second;

    if (verb == "destroy")
    {
        devices.erase (found);
        say ("destroyed " + name);
    }
    else if (verb == "input")
    {
        unsigned seed = 0, count = 0;
        in >> seed >> count;
        unsigned sent = 0;
        for (unsigned j = 0; j < count && j < 1000; ++j)
        {
            uint8_t report[qvl::sim::answerSize];
            for (unsigned k = 0; k < sizeof (report); ++k)
                report[k] = static_cast<uint8_t> (seed + j * 7 + k);
            if (device.sendInput (report, sizeof (report)))
                ++sent;
        }
        say ("sent " + name + " " + std::to_string (sent));
    }
    else if (verb == "answer")
    {
        std::string mode;
        in >> mode;
        device.answering = mode == "on";
        if (device.answering)
            device.protocol.reset();
        say ("answering " + name + " " + (device.answering ? "on" : "off"));
    }
    else if (verb == "stats")
    {
        say (stats (device));
    }
    else
    {
        say ("error unknown command " + verb);
    }
    return true;
}
} // namespace

int main()
{
    std::signal (SIGPIPE, SIG_IGN);
    ::alarm ((unsigned) stageMs (lifetimeSeconds * 1000) / 1000);

    std::string pending;
    for (;;)
    {
        std::vector<pollfd> fds { { STDIN_FILENO, POLLIN, 0 } };
        std::vector<Device*> owners { nullptr };
        for (auto& [name, device] : devices)
        {
            fds.push_back ({ device->fd, POLLIN, 0 });
            owners.push_back (device.get());
        }

        if (::poll (fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            return 1;

        for (size_t i = 1; i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                handleDeviceEvent (*owners[i]); // may destroy the device: the loop rebuilds the list

        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0)
        {
            char buffer[4096];
            const auto got = ::read (STDIN_FILENO, buffer, sizeof (buffer));
            if (got <= 0)
                break;
            pending.append (buffer, static_cast<size_t> (got));
            for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
            {
                const auto line = pending.substr (0, end);
                pending.erase (0, end + 1);
                if (! command (line))
                {
                    devices.clear();
                    return 0;
                }
            }
        }
    }
    devices.clear();
    return 0;
}
