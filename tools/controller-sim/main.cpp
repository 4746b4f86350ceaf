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
#include <deque>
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
// A report as the bus handler received it, copied so that it outlives the callback until run takes
// it off m_queue.
struct Incoming
{
    int deviceId;
    std::vector<uint8_t> datagram;
};

// An answer held back until its due time, so that a delay set by the protocol doesn't block the
// loop.
struct PendingAnswer
{
    Clock::time_point due;
    int deviceId;
    std::vector<uint8_t> report;
};

// The loop in run does all the protocol work. The bus's report handler touches just m_queue, under
// m_queueLock, and the write end of m_wakePipe, so the other members need no lock.
class Simulator
{
public:
    // m_options is declared before m_protocol and so is initialised first; the faults must come
    // from the member, as the parameter has been moved from by then.
    explicit Simulator (Options options) : m_options (std::move (options)), m_protocol (m_options.faults) {}

    int run();

private:
    bool setUp();
    void attachController (bool accessDenied = false);
    void onReport (const Incoming& incoming);
    void onCommand (const std::string& line);
    void recordSections (bool final);
    void sendDue();
    int finish();

    Options m_options;
    ControllerProtocol m_protocol;
    SimBus m_bus;
    // Device ids whose reports go to m_protocol; reports from other ids get a framing check and
    // nothing more.
    std::set<int> m_controllers;
    std::mutex m_queueLock;
    std::deque<Incoming> m_queue;
    int m_wakePipe[2] = { -1, -1 };
    int m_controlFd = -1;
    int m_signalFd = -1;
    // Kept in order of arrival. sendDue and the poll timeout look at the front alone, so a short
    // delay queued behind a long one waits for it.
    std::deque<PendingAnswer> m_pending;
    // Section numbers already on disk for the current transfer.
    std::set<int> m_recorded;
    int m_recordedStart = 0;
    std::string m_controlBuffer;
    bool m_quit = false;
    std::vector<std::string> m_hostFaults; // framing faults on other devices
};

// Order matters here: signals are blocked and the report handler is set before the bus starts, so
// threads created later inherit the mask and no report finds the handler missing.
bool Simulator::setUp()
{
    // Non-blocking at both ends: the drain loop in run ends when the pipe is empty, and the report
    // handler can't hang on a full one.
    if (::pipe2 (m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    // A signalfd delivers just signals that are blocked; unblocked, SIGINT and SIGTERM would end
    // the process before finish could write its summary.
    sigprocmask (SIG_BLOCK, &signals, nullptr);
    m_signalFd = ::signalfd (-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    if (! m_options.controlPath.empty())
    {
        // An existing path is kept and a missing one created; the second lstat then decides. As
        // lstat doesn't follow links, a symbolic link to a FIFO is turned down too.
        struct stat st {};
        if (::lstat (m_options.controlPath.c_str(), &st) != 0 && ::mkfifo (m_options.controlPath.c_str(), 0600) != 0)
        {
            std::fprintf (stderr, "controller-sim: cannot create %s: %s\n", m_options.controlPath.c_str(), std::strerror (errno));
            return false;
        }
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

    if (! m_options.recordDir.empty())
        ::mkdir (m_options.recordDir.c_str(), 0755);

    m_bus.setReportHandler ([this] (int deviceId, const std::vector<uint8_t>& datagram) {
        {
            // The report is queued before the wake byte is written. The other way round, the loop
            // could drain the byte, find the queue empty and go back to sleep.
            std::lock_guard<std::mutex> guard (m_queueLock);
            m_queue.push_back ({ deviceId, datagram });
        }
        const char byte = 1;
        // The result can be ignored: a full pipe is already readable, so the loop wakes anyway.
        [[maybe_unused]] auto written = ::write (m_wakePipe[1], &byte, 1);
    });

    for (const auto& device : m_options.devices)
        m_bus.attach (device.vendorId, device.productId, device.version, device.accessDenied);
    if (m_options.controllerPresent)
        attachController (m_options.controllerDenied);

    std::string reason;
    if (! m_bus.start (m_options.busPath, reason))
    {
        std::fprintf (stderr, "controller-sim: %s\n", reason.c_str());
        return false;
    }
    std::printf ("controller-sim: listening at %s\n", m_options.busPath.c_str());
    // Flushed so that a script waiting for this line through a pipe sees it at once.
    std::fflush (stdout);
    return true;
}

// Resets the shared protocol state, so a controller attached again starts a transfer afresh. The
// printed id is what a detach command takes.
void Simulator::attachController (bool accessDenied)
{
    const int id = m_bus.attach (m_options.vendorId, controllerProductId, m_options.version, accessDenied);
    m_controllers.insert (id);
    m_protocol.reset();
    std::printf ("controller-sim: controller attached as device %d%s\n", id, accessDenied ? " (access denied)" : "");
    std::fflush (stdout);
}

void Simulator::onReport (const Incoming& incoming)
{
    if (m_controllers.count (incoming.deviceId) == 0)
    {
        // Other devices are checked for framing alone: at least two bytes, the first being report
        // ID 0. So 00 05 passes, while 01 05 or a single byte counts as a violation in finish.
        if (incoming.datagram.size() < 2 || incoming.datagram[0] != 0)
            m_hostFaults.push_back ("device " + std::to_string (incoming.deviceId) + ": malformed output report");
        return;
    }

    // Taken before handle, so that the loop below prints just what this report added.
    const auto before = m_protocol.violations().size();
    const auto action = m_protocol.handle (incoming.datagram);
    const uint8_t command = incoming.datagram.size() > 1 ? incoming.datagram[1] : 0;
    std::printf ("controller-sim: report %d: 0x%02X", m_protocol.reportsReceived(), command);
    if (action.answer)
        std::printf (" -> 0x%02X %d%%", action.report[0], action.report[1]);
    else
        std::printf (action.detach ? " -> detach" : " -> no answer");
    std::printf ("\n");
    for (auto i = before; i < m_protocol.violations().size(); ++i)
        std::fprintf (stderr, "controller-sim: VIOLATION %s\n", m_protocol.violations()[i].c_str());
    std::fflush (stdout);

    // Written before the answer is queued, so a finished section is on disk by the time the
    // updater hears of it.
    recordSections (false);

    if (action.detach)
    {
        m_bus.detach (incoming.deviceId);
        m_controllers.erase (incoming.deviceId);
        // Answers still waiting have no device to go to. sendDue won't run for them, so answerSent
        // is called here in its place.
        m_pending.clear();
        m_protocol.answerSent();
        return;
    }
    if (action.answer)
    {
        m_pending.push_back ({ Clock::now() + std::chrono::milliseconds (action.delayMs), incoming.deviceId, action.report });
        // With a delay of 0 and nothing queued ahead, the answer leaves right here instead of
        // after the next poll.
        sendDue();
    }

}

void Simulator::sendDue()
{
    while (! m_pending.empty() && m_pending.front().due <= Clock::now())
    {
        // The front is sent before it is popped, as sendInput is given references into it.
        m_bus.sendInput (m_pending.front().deviceId, m_pending.front().report);
        m_pending.pop_front();
        m_protocol.answerSent();
    }
}

// Called after each controller report with final false, and once from finish with true, which also
// saves the section still in progress.
void Simulator::recordSections (bool final)
{
    if (m_options.recordDir.empty())
        return;

    auto write = [this] (const std::string& name, const std::vector<uint8_t>& data) {
        std::ofstream out (m_options.recordDir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (data.data()), static_cast<std::streamsize> (data.size()));
    };

    // A change in the number of accepted starts marks a new transfer; without the clear, its
    // sections would be skipped as already written.
    if (m_recordedStart != m_protocol.startsAccepted())
    {
        m_recorded.clear(); // a new transfer overwrites the record
        m_recordedStart = m_protocol.startsAccepted();
    }

    for (const auto& [number, data] : m_protocol.completedSections())
    {
        if (m_recorded.count (number) != 0)
            continue;
        char name[32];
        // Section 3 becomes section-03.bin, so names sort in order up to 99.
        std::snprintf (name, sizeof (name), "section-%02d.bin", number);
        write (name, data);
        m_recorded.insert (number);
    }

    if (final && m_protocol.currentSection() != 0)
    {
        char name[32];
        std::snprintf (name, sizeof (name), "section-%02d.partial", m_protocol.currentSection());
        write (name, m_protocol.currentData());
    }
}

void Simulator::onCommand (const std::string& line)
{
    std::string error;
    auto command = parseControlCommand (line, error);
    // An empty line yields neither command nor error and is passed over silently.
    if (! command)
    {
        if (! error.empty())
            std::fprintf (stderr, "controller-sim: control: %s\n", error.c_str());
        return;
    }

    switch (command->kind)
    {
        case ControlCommand::Kind::attach:
            if (command->device)
            {
                const auto& wanted = *command->device;
                const int id = m_bus.attach (wanted.vendorId, wanted.productId, wanted.version, wanted.accessDenied);
                // A second controller speaks the same protocol.
                if (wanted.vendorId == m_options.vendorId && wanted.productId == controllerProductId)
                    m_controllers.insert (id);
                std::printf ("controller-sim: device %d attached\n", id);
            }
            else
                attachController (command->accessDenied);
            break;
        case ControlCommand::Kind::detach:
        {
            // Without a number the lowest controller id is taken, as the set is sorted: 3 out of
            // {3, 5}. With no controller the id stays 0 and nothing is detached.
            const int id = command->number != 0 ? command->number : (m_controllers.empty() ? 0 : *m_controllers.begin());
            if (id != 0 && m_bus.detach (id))
            {
                m_controllers.erase (id);
                std::printf ("controller-sim: device %d detached\n", id);
            }
            break;
        }
        case ControlCommand::Kind::fault:
            applyFault (*command, m_protocol.faults());
            break;
        case ControlCommand::Kind::quit:
            // Takes effect at the loop's next test, so further lines already read and answers
            // already due are still handled.
            m_quit = true;
            break;
    }
    std::fflush (stdout);
}

// Stops the bus first, then writes the partial section and the summary. The result is the exit
// status: 0 without violations, 1 with some; run returns 2 when set-up fails.
int Simulator::finish()
{
    m_bus.stop();
    recordSections (true);

    int violations = static_cast<int> (m_protocol.violations().size() + m_hostFaults.size());
    for (const auto& text : m_hostFaults)
        std::fprintf (stderr, "controller-sim: VIOLATION %s\n", text.c_str());
    for (const auto& text : m_protocol.notes())
        std::printf ("controller-sim: note %s\n", text.c_str());
    std::printf ("controller-sim: %d reports, %zu sections written, %d violations%s\n", m_protocol.reportsReceived(),
                 m_protocol.completedSections().size(), violations, m_protocol.finished() ? ", done" : "");
    std::fflush (stdout);

    // The FIFO stays in the file system; setUp accepts it again on the next run.
    if (m_controlFd >= 0)
        ::close (m_controlFd);
    return violations == 0 ? 0 : 1;
}

int Simulator::run()
{
    if (! setUp())
        return 2;

    // time_point::max() stands for no limit, and the poll timeout below then stays at -1, which
    // waits without end.
    const auto deadline = m_options.timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds (m_options.timeoutSeconds)
                                                        : Clock::time_point::max();
    while (! m_quit)
    {
        int timeoutMs = -1;
        auto next = deadline;
        if (! m_pending.empty())
            next = std::min (next, m_pending.front().due);
        // The cast cuts off fractions, so 1 ms is added: 2.7 ms left becomes 3 and the poll
        // doesn't wake just before the due time. An overdue answer gives 0.
        if (next != Clock::time_point::max())
            timeoutMs = static_cast<int> (std::max<long> (0, std::chrono::duration_cast<std::chrono::milliseconds> (next - Clock::now()).count() + 1));

        pollfd fds[3] = { { m_wakePipe[0], POLLIN, 0 }, { m_signalFd, POLLIN, 0 }, { m_controlFd, POLLIN, 0 } };
        ::poll (fds, m_controlFd >= 0 ? 3 : 2, timeoutMs);

        // A signal ends the loop at once, but finish still runs, so the record and exit status are
        // as after a quit.
        if ((fds[1].revents & POLLIN) != 0)
        {
            signalfd_siginfo info;
            [[maybe_unused]] auto got = ::read (m_signalFd, &info, sizeof (info));
            break;
        }

        if ((fds[0].revents & POLLIN) != 0)
        {
            char drain[64];
            // Drained before the queue is emptied: a report arriving in between leaves a new byte,
            // which wakes the next poll.
            while (::read (m_wakePipe[0], drain, sizeof (drain)) > 0)
            {
            }
        }
        for (;;)
        {
            Incoming incoming;
            {
                // The lock covers the removal alone, so the bus can queue further reports while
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
            // Reads until the FIFO is empty. A command split over two writes stays in
            // m_controlBuffer until its line end arrives.
            while ((got = ::read (m_controlFd, text, sizeof (text))) > 0)
                m_controlBuffer.append (text, static_cast<size_t> (got));
            for (auto end = m_controlBuffer.find ('\n'); end != std::string::npos; end = m_controlBuffer.find ('\n'))
            {
                onCommand (m_controlBuffer.substr (0, end));
                m_controlBuffer.erase (0, end + 1);
            }
            if (m_controlBuffer.size() > 4096)
                m_controlBuffer.clear(); // no line ends: not a command
        }

        sendDue();
        // Done, and the last answer has gone out.
        if (m_options.exitWhenDone && m_protocol.finished() && m_pending.empty())
            break;
        if (Clock::now() >= deadline)
        {
            std::printf ("controller-sim: time limit reached\n");
            break;
        }
    }
    return finish();
}
} // namespace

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
