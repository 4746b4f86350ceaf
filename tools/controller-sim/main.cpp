// qvl-controller-sim: owns a simulated HID bus and plays the controller
// during a firmware update, checking every report the updater sends.

#include "ControllerProtocol.h"
#include "SimBus.h"
#include "SimOptions.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qvl::sim;
using Clock = std::chrono::steady_clock;

namespace
{
// An output report as the bus handler received it, waiting in m_queue until run() passes it to
// onReport.
struct Incoming
{
    int deviceId;
    std::vector<uint8_t> datagram;
};

// One controller on the bus: its own protocol state and record.
struct Unit
{
    // Takes its own faults from the options at this moment. Later fault commands reach it through
    // protocol.faults() in onCommand.
    Unit (const Faults& faults, BusIdentity identityToUse, std::string recordDirToUse)
        : protocol (faults), identity (std::move (identityToUse)), recordDir (std::move (recordDirToUse))
    {
    }

    ControllerProtocol protocol;
    BusIdentity identity;
    std::string recordDir; // empty: nothing recorded
    // Numbers of the sections already written in the current transfer, so recordSections writes
    // each one once although it runs after every report this unit handles.
    std::set<int> recorded;
    // The value of startsAccepted() that recorded belongs to; a different value means a new
    // transfer has begun.
    int recordedStart = 0;
    int lastId = 0; // its bus id when last attached
};

// An answer held back until it is due. It has its own shared pointer to the unit, because sendDue
// must tell the protocol once the report has gone out, and its own device id, because m_main gets
// another id when it is attached again.
struct PendingAnswer
{
    Clock::time_point due;
    int deviceId;
    std::shared_ptr<Unit> unit;
    std::vector<uint8_t> report;
};

// Runs the simulation in one loop. The bus handler only queues a report and wakes run(); onReport
// lets the unit's protocol judge it and queues the answer, and sendDue delivers that when it is
// due. m_queue is the one member under a lock, so work on units, pending answers and options
// belongs in the loop and not in the handler.
class Simulator
{
public:
    explicit Simulator (Options options) : m_options (std::move (options)) {}

    int run();

private:
    bool setUp();
    // Looks only at the command line. A controller added later by "attach serial=S" does not turn
    // a classic run into a bench.
    bool bench() const { return ! m_options.controllers.empty(); }
    void attachController (bool accessDenied = false);
    void attachBenchController (const ControllerOption& option);
    void onReport (const Incoming& incoming);
    void onCommand (const std::string& line);
    void recordSections (Unit& unit, bool final);
    void sendDue();
    int finish();

    // Its faults stay in use after start-up: onCommand updates them, and units created later begin
    // with them.
    Options m_options;
    SimBus m_bus;
    // The one controller of the classic set-up, the same after a replug.
    std::shared_ptr<Unit> m_main;
    // Every controller ever attached, in order, and those present by bus id.
    std::vector<std::shared_ptr<Unit>> m_units;
    // Leaves out detached controllers, which remain in m_units so that finish() can still count
    // them.
    std::map<int, std::shared_ptr<Unit>> m_present;
    // Guards m_queue alone.
    std::mutex m_queueLock;
    std::deque<Incoming> m_queue;
    // The bus handler writes to [1] and run() polls [0].
    int m_wakePipe[2] = { -1, -1 };
    // Stays -1 without --control, and run() then leaves it out of the poll.
    int m_controlFd = -1;
    int m_signalFd = -1;
    std::deque<PendingAnswer> m_pending;
    // Input from the FIFO that has not yet formed a whole line.
    std::string m_controlBuffer;
    bool m_quit = false;
    std::vector<std::string> m_hostFaults; // framing faults on other devices
};

// Builds the part in brackets from the fields that are set: serial "A" and path "1-2" give "
// (serial A, path 1-2)". With none set the result is empty, so it can be printed right after the
// device number.
std::string describe (const BusIdentity& identity)
{
    std::string text;
    auto add = [&text] (const char* name, const std::string& value) {
        if (! value.empty())
            text += (text.empty() ? " (" : ", ") + std::string (name) + " " + value;
    };
    add ("serial", identity.serial);
    add ("path", identity.path);
    add ("net", identity.net);
    return text.empty() ? text : text + ")";
}

// Prepares the wake pipe, signals, FIFO and handler before the bus starts, so that a report
// arriving at once finds them ready. On false, run() returns 2 without calling finish().
bool Simulator::setUp()
{
    // Non-blocking at both ends: run() can drain the pipe until it is empty, and the handler never
    // waits on a full one.
    if (::pipe2 (m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    // Blocked signals do not end the process but wait to be read from m_signalFd, which lets run()
    // finish the record and the summary. Threads inherit the mask, so this has to come before the
    // bus starts.
    sigprocmask (SIG_BLOCK, &signals, nullptr);
    m_signalFd = ::signalfd (-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    if (! m_options.controlPath.empty())
    {
        struct stat st {};
        // Creates the FIFO only when nothing is at the path, so one left from an earlier run is
        // used again.
        if (::lstat (m_options.controlPath.c_str(), &st) != 0 && ::mkfifo (m_options.controlPath.c_str(), 0600) != 0)
        {
            std::fprintf (stderr, "controller-sim: cannot create %s: %s\n", m_options.controlPath.c_str(), std::strerror (errno));
            return false;
        }
        // Looks again at what is there now, since an ordinary file would have passed the test
        // above. lstat does not follow links, so a symbolic link to a FIFO is refused as well.
        if (::lstat (m_options.controlPath.c_str(), &st) != 0 || ! S_ISFIFO (st.st_mode))
        {
            std::fprintf (stderr, "controller-sim: %s is not a FIFO\n", m_options.controlPath.c_str());
            return false;
        }
        // Read-write, so the FIFO stays open between writers.
        m_controlFd = ::open (m_options.controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_controlFd < 0)
            return false;
    }

    // Comes before the controllers are attached, because attachBenchController creates its own
    // directory inside this one. mkdir makes one level only, so the parent must exist.
    if (! m_options.recordDir.empty())
        ::mkdir (m_options.recordDir.c_str(), 0755);

    m_bus.setReportHandler ([this] (int deviceId, const std::vector<uint8_t>& datagram) {
        {
            std::lock_guard<std::mutex> guard (m_queueLock);
            m_queue.push_back ({ deviceId, datagram });
        }
        const char byte = 1;
        // The result can be ignored: a full pipe already holds bytes that will wake run(), and one
        // wake-up is enough for the whole queue.
        [[maybe_unused]] auto written = ::write (m_wakePipe[1], &byte, 1);
    });

    for (const auto& device : m_options.devices)
        m_bus.attach (device.vendorId, device.productId, device.version, device.accessDenied);
    // With a bench, --no-controller and --access-denied have no effect; each bench controller
    // brings its own denied flag.
    if (bench())
        for (const auto& option : m_options.controllers)
            attachBenchController (option);
    else if (m_options.controllerPresent)
        attachController (m_options.controllerDenied);

    std::string reason;
    if (! m_bus.start (m_options.busPath, reason))
    {
        std::fprintf (stderr, "controller-sim: %s\n", reason.c_str());
        return false;
    }
    // Printed once the bus has started and flushed at once, so a script reading stdout through a
    // pipe can wait for this line before it starts the updater.
    std::printf ("controller-sim: listening at %s\n", m_options.busPath.c_str());
    std::fflush (stdout);
    return true;
}

// Plugs in the classic controller for the first time or again. The same Unit is used each time,
// with its protocol reset, while the bus gives the id under which m_present finds it.
void Simulator::attachController (bool accessDenied)
{
    if (m_main == nullptr)
    {
        m_main = std::make_shared<Unit> (m_options.faults, BusIdentity {}, m_options.recordDir);
        // Added only when it is created; a second entry after a replug would make finish() count
        // its reports twice.
        m_units.push_back (m_main);
    }
    const int id = m_bus.attach (m_options.vendorId, controllerProductId, m_options.version, accessDenied);
    m_main->protocol.reset();
    m_main->lastId = id;
    m_present[id] = m_main;
    std::printf ("controller-sim: controller attached as device %d%s\n", id, accessDenied ? " (access denied)" : "");
    std::fflush (stdout);
}

// Creates a new Unit on each call, even for an identity seen before, so its state and record start
// afresh.
void Simulator::attachBenchController (const ControllerOption& option)
{
    const int id = m_bus.attach (m_options.vendorId, controllerProductId, option.version.value_or (m_options.version),
                                 option.accessDenied, option.identity);
    // The bus id keeps the records apart: with --record rec, device 3 writes to rec/device-3.
    // Without --record the path stays empty, which turns recording off for this unit.
    const auto record = m_options.recordDir.empty() ? std::string() : m_options.recordDir + "/device-" + std::to_string (id);
    if (! record.empty())
        ::mkdir (record.c_str(), 0755);
    auto unit = std::make_shared<Unit> (m_options.faults, option.identity, record);
    unit->lastId = id;
    m_units.push_back (unit);
    m_present[id] = unit;
    std::printf ("controller-sim: controller attached as device %d%s%s\n", id, describe (option.identity).c_str(),
                 option.accessDenied ? " (access denied)" : "");
    std::fflush (stdout);
}

// Runs one report through its controller's protocol: log the result, record finished sections,
// then detach or queue the answer.
void Simulator::onReport (const Incoming& incoming)
{
    const auto present = m_present.find (incoming.deviceId);
    // Not a controller, or one detached while its report was still queued. Nothing is answered;
    // only the framing is checked, which needs at least two bytes with the first one 0. A failure
    // counts as a violation in finish().
    if (present == m_present.end())
    {
        if (incoming.datagram.size() < 2 || incoming.datagram[0] != 0)
            m_hostFaults.push_back ("device " + std::to_string (incoming.deviceId) + ": malformed output report");
        return;
    }
    // A copy of the pointer and not a reference into the map, because the detach branch below
    // erases that entry while protocol is still in use.
    const auto unit = present->second;
    auto& protocol = unit->protocol;

    // Remembers how many violations there were, so that only those added by this report are
    // printed below.
    const auto before = protocol.violations().size();
    const auto action = protocol.handle (incoming.datagram);
    // For the log line only; a report too short to hold a command byte shows as 0x00.
    const uint8_t command = incoming.datagram.size() > 1 ? incoming.datagram[1] : 0;
    if (bench())
        std::printf ("controller-sim: device %d: report %d: 0x%02X", incoming.deviceId, protocol.reportsReceived(), command);
    else
        std::printf ("controller-sim: report %d: 0x%02X", protocol.reportsReceived(), command);
    // The first two bytes of the answer are printed as code and percentage, so 0xF7 followed by 35
    // reads "-> 0xF7 35%".
    if (action.answer)
        std::printf (" -> 0x%02X %d%%", action.report[0], action.report[1]);
    else
        std::printf (action.detach ? " -> detach" : " -> no answer");
    std::printf ("\n");
    for (auto i = before; i < protocol.violations().size(); ++i)
        std::fprintf (stderr, "controller-sim: VIOLATION %s\n", protocol.violations()[i].c_str());
    std::fflush (stdout);

    // Comes before the answer goes out, so a section's file is already written when the updater
    // learns that its report was accepted.
    recordSections (*unit, false);

    if (action.detach)
    {
        m_bus.detach (incoming.deviceId);
        m_present.erase (incoming.deviceId);
        // Answers still waiting for this device are dropped, as it is no longer there to send
        // them.
        std::erase_if (m_pending, [&] (const PendingAnswer& p) { return p.deviceId == incoming.deviceId; });
        protocol.answerSent();
        return;
    }
    if (action.answer)
    {
        // Goes to the back of the queue. Without a delay it is due at once, and sendDue sends it
        // now unless an earlier answer is still waiting.
        m_pending.push_back ({ Clock::now() + std::chrono::milliseconds (action.delayMs), incoming.deviceId, unit,
                               action.report });
        sendDue();
    }
}

// Sends from the front only, so answers leave in the order they were queued. If the first is due
// in 500 ms and the second at once, both go out after 500 ms. run() sets its waiting time by the
// same front entry.
void Simulator::sendDue()
{
    while (! m_pending.empty() && m_pending.front().due <= Clock::now())
    {
        m_bus.sendInput (m_pending.front().deviceId, m_pending.front().report);
        m_pending.front().unit->protocol.answerSent();
        m_pending.pop_front();
    }
}

// Writes the sections completed since the last call. The call from finish() sets final, which also
// saves the section that was cut short.
void Simulator::recordSections (Unit& unit, bool final)
{
    if (unit.recordDir.empty())
        return;

    auto write = [&unit] (const std::string& name, const std::vector<uint8_t>& data) {
        // Truncates, so a section received again replaces the file from the earlier transfer.
        std::ofstream out (unit.recordDir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (data.data()), static_cast<std::streamsize> (data.size()));
    };

    const auto& protocol = unit.protocol;
    if (unit.recordedStart != protocol.startsAccepted())
    {
        unit.recorded.clear(); // a new transfer overwrites the record
        unit.recordedStart = protocol.startsAccepted();
    }

    for (const auto& [number, data] : protocol.completedSections())
    {
        if (unit.recorded.count (number) != 0)
            continue;
        char name[32];
        // Pads to two digits: section 3 becomes section-03.bin, and the names sort in order.
        std::snprintf (name, sizeof (name), "section-%02d.bin", number);
        write (name, data);
        unit.recorded.insert (number);
    }

    // Only at the end of the run, because until then more data may still complete the section.
    // Number 0 means that none is open.
    if (final && protocol.currentSection() != 0)
    {
        char name[32];
        std::snprintf (name, sizeof (name), "section-%02d.partial", protocol.currentSection());
        write (name, protocol.currentData());
    }
}

// Carries out one control line. A blank line is skipped in silence, and a bad one is reported on
// stderr without ending the run or counting as a violation.
void Simulator::onCommand (const std::string& line)
{
    std::string error;
    auto command = parseControlCommand (line, error);
    if (! command)
    {
        if (! error.empty())
            std::fprintf (stderr, "controller-sim: control: %s\n", error.c_str());
        return;
    }

    switch (command->kind)
    {
        case ControlCommand::Kind::attach:
            if (command->controller)
                attachBenchController (*command->controller);
            else if (command->device)
            {
                const auto& wanted = *command->device;
                const int id = m_bus.attach (wanted.vendorId, wanted.productId, wanted.version, wanted.accessDenied);
                // A second controller speaks the same protocol, with a state of its own.
                if (wanted.vendorId == m_options.vendorId && wanted.productId == controllerProductId)
                {
                    auto unit = std::make_shared<Unit> (m_options.faults, BusIdentity {}, std::string());
                    unit->lastId = id;
                    m_units.push_back (unit);
                    m_present[id] = unit;
                }
                std::printf ("controller-sim: device %d attached\n", id);
            }
            else
                attachController (command->accessDenied);
            break;
        case ControlCommand::Kind::detach:
        {
            // Without an id the controller with the lowest bus id is taken: with 2 and 5 present,
            // 2 is unplugged. If no controller is present the id stays 0 and nothing happens.
            const int id = command->number != 0 ? command->number : (m_present.empty() ? 0 : m_present.begin()->first);
            if (id != 0 && m_bus.detach (id))
            {
                // Does nothing when the id belongs to a plain device, as those have no entry here.
                m_present.erase (id);
                std::erase_if (m_pending, [id] (const PendingAnswer& p) { return p.deviceId == id; });
                std::printf ("controller-sim: device %d detached\n", id);
            }
            break;
        }
        case ControlCommand::Kind::fault:
            // For every controller, and for those plugged in later.
            applyFault (*command, m_options.faults);
            for (const auto& unit : m_units)
                applyFault (*command, unit->protocol.faults());
            break;
        case ControlCommand::Kind::quit:
            // Tested only at the head of run()'s loop, so commands already read after this one are
            // still carried out.
            m_quit = true;
            break;
    }
    std::fflush (stdout);
}

// Stops the bus, completes the records and prints the totals. It goes through m_units and not
// m_present, so controllers unplugged during the run count too. The result is the exit status: 0
// without violations, otherwise 1.
int Simulator::finish()
{
    m_bus.stop();

    int violations = static_cast<int> (m_hostFaults.size());
    int reports = 0;
    size_t sections = 0;
    bool finished = false;
    for (const auto& unit : m_units)
    {
        recordSections (*unit, true);
        const auto& protocol = unit->protocol;
        violations += static_cast<int> (protocol.violations().size());
        reports += protocol.reportsReceived();
        sections += protocol.completedSections().size();
        finished = finished || protocol.finished();
    }
    // Controller violations were printed as they happened; those of other devices were only
    // collected and appear here for the first time.
    for (const auto& text : m_hostFaults)
        std::fprintf (stderr, "controller-sim: VIOLATION %s\n", text.c_str());
    // Notes are for information and do not change the exit status.
    for (const auto& unit : m_units)
        for (const auto& text : unit->protocol.notes())
            std::printf ("controller-sim: note %s\n", text.c_str());
    // A bench: one line per controller, so a test can tell which one took
    // what (a controller nobody chose has 0 reports).
    if (bench())
        for (const auto& unit : m_units)
            std::printf ("controller-sim: device %d%s: %d reports, %zu sections written, %zu violations%s\n", unit->lastId,
                         describe (unit->identity).c_str(), unit->protocol.reportsReceived(),
                         unit->protocol.completedSections().size(), unit->protocol.violations().size(),
                         unit->protocol.finished() ? ", done" : "");
    std::printf ("controller-sim: %d reports, %zu sections written, %d violations%s\n", reports, sections, violations,
                 finished ? ", done" : "");
    std::fflush (stdout);

    if (m_controlFd >= 0)
        ::close (m_controlFd);
    return violations == 0 ? 0 : 1;
}

// Each pass waits for a report, a signal, a command or the next due time, then handles them in a
// fixed order: signal, reports, commands, due answers, and last the tests for the end.
int Simulator::run()
{
    if (! setUp())
        return 2;

    const auto deadline = m_options.timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds (m_options.timeoutSeconds)
                                                        : Clock::time_point::max();
    while (! m_quit)
    {
        // -1 lets poll wait without limit, which holds when no answer is pending and no time limit
        // is set.
        int timeoutMs = -1;
        auto next = deadline;
        if (! m_pending.empty())
            next = std::min (next, m_pending.front().due);
        // The cast drops part of a millisecond, so 1 is added: with 4.6 ms left poll waits 5,
        // whereas 4 would wake it early and make the loop spin. A time already past is raised to
        // 0, since a negative value would wait for ever.
        if (next != Clock::time_point::max())
            timeoutMs = static_cast<int> (std::max<long> (0, std::chrono::duration_cast<std::chrono::milliseconds> (next - Clock::now()).count() + 1));

        pollfd fds[3] = { { m_wakePipe[0], POLLIN, 0 }, { m_signalFd, POLLIN, 0 }, { m_controlFd, POLLIN, 0 } };
        ::poll (fds, m_controlFd >= 0 ? 3 : 2, timeoutMs);

        // Leaves at once for finish(); reports still queued and answers not yet sent are given up.
        if ((fds[1].revents & POLLIN) != 0)
        {
            signalfd_siginfo info;
            [[maybe_unused]] auto got = ::read (m_signalFd, &info, sizeof (info));
            break;
        }

        // The pipe is emptied before the queue. A report arriving in between writes a new byte and
        // wakes the next poll; in the other order its byte could be drained while the report
        // stayed in the queue.
        if ((fds[0].revents & POLLIN) != 0)
        {
            char drain[64];
            while (::read (m_wakePipe[0], drain, sizeof (drain)) > 0)
            {
            }
        }
        for (;;)
        {
            Incoming incoming;
            {
                // Held only while one entry is taken out, so the bus can go on queuing while
                // onReport works.
                std::lock_guard<std::mutex> guard (m_queueLock);
                if (m_queue.empty())
                    break;
                incoming = std::move (m_queue.front());
                m_queue.pop_front();
            }
            onReport (incoming);
        }

        if (m_controlFd >= 0 && (fds[2].revents & POLLIN) != 0)
        {
            char text[512];
            ssize_t got;
            while ((got = ::read (m_controlFd, text, sizeof (text))) > 0)
                m_controlBuffer.append (text, static_cast<size_t> (got));
            // Runs each complete line and keeps the rest: after "detach 2\nqui" the first command
            // runs, and "qui" waits for the bytes that follow.
            for (auto end = m_controlBuffer.find ('\n'); end != std::string::npos; end = m_controlBuffer.find ('\n'))
            {
                onCommand (m_controlBuffer.substr (0, end));
                m_controlBuffer.erase (0, end + 1);
            }
            if (m_controlBuffer.size() > 4096)
                m_controlBuffer.clear(); // no line ends: not a command
        }

        // Comes before the exit test, so an answer due by now is sent in this pass. With several
        // controllers, one that has finished is enough to end the run.
        sendDue();
        // Done, and the last answer has gone out.
        if (m_options.exitWhenDone && m_pending.empty()
            && std::any_of (m_units.begin(), m_units.end(), [] (const auto& unit) { return unit->protocol.finished(); }))
            break;
        // Reaching the limit is not a violation in itself; the exit status still comes from
        // finish().
        if (Clock::now() >= deadline)
        {
            std::printf ("controller-sim: time limit reached\n");
            break;
        }
    }
    return finish();
}
} // namespace

// Returns 2 for a usage error and 0 for --help; otherwise the status comes from run(), which also
// gives 2 when the set-up fails.
int main (int argc, char** argv)
{
    std::string error;
    auto options = parseOptions (argc, argv, error);
    if (! options)
    {
        std::fprintf (stderr, "controller-sim: %s\nrun with --help for the options\n", error.c_str());
        return 2;
    }
    if (options->showHelp)
    {
        std::fputs (helpText(), stdout);
        return 0;
    }

    Simulator simulator (std::move (*options));
    return simulator.run();
}
