// qvl-display-sim: plays the controller's display unit on the network link.
//
// It listens on ports 10000 (the display package), 10001 (the host's address)
// and 10002 ("request") of one address, checks the package (length, trailer,
// CRC-32), remembers the announced host address and answers each request by
// connecting back to the host's port 10002 with a progress report. Faults are
// set on the command line and changed at run time through lines on standard
// input in the same words without the dashes ("never-report on", "refuse
// 10001", "quit"). Everything it sees is logged, one event per line.
//
// The package check is written here on its own, from the package layout, so
// that a fault in the updater's own check cannot hide itself.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{
using Clock = std::chrono::steady_clock;

// The values index ports, refuse, reset, stall, the listener arrays and channelName, and loops
// over 0 to 2 cast back to Channel. A new channel needs all of them extended.
enum Channel
{
    packageChannel = 0,
    notifyChannel = 1,
    requestChannel = 2
};
// In the order of Channel. These names are also accepted as values in option words, such as
// "refuse notify".
const char* channelName[] = { "package", "notify", "request" };

// Filled by main from the command line and then changed in place by control lines, both through
// applyOption.
struct Settings
{
    std::string address = "192.168.110.1";
    // A port of 0 lets the system choose; notePort then stores the chosen number here.
    uint16_t ports[3] = { 10000, 10001, 10002 };
    std::string host;                  // where reports go before an announcement
    uint16_t hostPort = 10002;
    std::string reportFrom;            // source address of the reports; empty: the listen address
    std::string savePath;              // where the received package is written
    std::string logPath;               // log file; empty: standard output
    std::vector<int> steps = { 0, 25, 50, 75, 100 };
    std::string keyword = "progress";
    bool refuse[3] = {};
    bool reset[3] = {};
    bool stall[3] = {};
    long slowReadBytesPerSecond = 0;   // 0: read at full speed
    int errorCode = -1;                // >= 0: answer requests with "error N"
    int errorAfter = 0;                // progress reports before the error
    bool neverReport = false;
    int reportDelayMs = 0;
    int timeoutSeconds = 600;          // the simulator ends by itself
    size_t maxPackageBytes = 256u << 20; // a larger package is cut off unread
    int idleSeconds = 30;              // a connection silent this long is dropped
    int maxReporters = 8;              // reports under way at once; more are dropped
    bool exitAfterComplete = false;    // end after the 100 % report
};

// Set by the signal handler and the main loop and read by the reporter threads too, hence atomic.
std::atomic<bool> quitRequested { false };
// Reporter threads log as well as the main loop.
std::mutex logLock;
FILE* logFile = stdout;

void logLine (const char* format, ...) __attribute__ ((format (printf, 1, 2)));
// The lock is held over text, line end and flush, so events from different threads can't mix
// within a line, and a reader of the log sees each event at once.
void logLine (const char* format, ...)
{
    std::lock_guard<std::mutex> lock (logLock);
    va_list args;
    va_start (args, format);
    vfprintf (logFile, format, args);
    va_end (args);
    fputc ('\n', logFile);
    fflush (logFile);
}

// Does nothing but set the flag, as little else is allowed in a signal handler. The main loop
// notices it within one poll, at most about 20 ms.
void onSignal (int) { quitRequested = true; }

// Package check ---------------------------------------------------------------

struct PackageVerdict
{
    // False for data shorter than 16 bytes; the other fields then keep their defaults.
    bool lengthOk = false;
    bool trailerOk = false;
    bool crcOk = false;
    uint32_t storedCrc = 0;
    uint32_t computedCrc = 0;
    // Stays -1 when the trailer's name doesn't match.
    int version = -1;
};

// The last 16 bytes are the trailer: a 6-byte name, 5 bytes of version text, one byte not looked
// at, and the CRC-32 of everything before the trailer. Name and CRC are judged separately, so the
// log can tell which of them is wrong.
PackageVerdict checkPackage (const std::string& data)
{
    PackageVerdict v;
    if (data.size() < 16)
        return v;
    v.lengthOk = true;
    const size_t body = data.size() - 16;
    const auto* trailer = reinterpret_cast<const unsigned char*> (data.data() + body);
    v.trailerOk = memcmp (trailer, "QVLKWT", 6) == 0;
    if (v.trailerOk)
    {
        v.version = 0;
        // Dots and zero bytes are skipped and the digits run together: "1.2.3" gives 123.
        for (int i = 6; i < 11; ++i)
            if (trailer[i] != '.' && trailer[i] != 0)
                v.version = v.version * 10 + (static_cast<signed char> (trailer[i]) - '0');
    }
    // Stored with the lowest byte first: 78 56 34 12 reads as 0x12345678. Assembling it by bytes
    // works on any host byte order and alignment.
    v.storedCrc = static_cast<uint32_t> (trailer[12]) | static_cast<uint32_t> (trailer[13]) << 8
                  | static_cast<uint32_t> (trailer[14]) << 16 | static_cast<uint32_t> (trailer[15]) << 24;
    uLong crc = crc32 (0L, Z_NULL, 0);
    for (size_t done = 0; done < body;)
    {
        // zlib takes the length as uInt, which can be narrower than size_t, so a large body goes
        // in pieces of at most 1 GiB: 2.5 GiB takes three.
        const uInt piece = static_cast<uInt> (std::min<size_t> (body - done, 1u << 30));
        crc = crc32 (crc, reinterpret_cast<const Bytef*> (data.data() + done), piece);
        done += piece;
    }
    v.computedCrc = static_cast<uint32_t> (crc);
    v.crcOk = v.computedCrc == v.storedCrc;
    return v;
}

// Sockets -----------------------------------------------------------------------

sockaddr_in makeAddress (const std::string& text, uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    inet_pton (AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

int openListener (const std::string& address, uint16_t port)
{
    // Non-blocking, so that accept can't hang the loop when a client has gone away between poll
    // and accept4.
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Lets a restarted simulator bind its ports while old connections still linger in TIME_WAIT.
    setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    const sockaddr_in a = makeAddress (address, port);
    if (bind (fd, reinterpret_cast<const sockaddr*> (&a), sizeof (a)) != 0 || listen (fd, 8) != 0)
    {
        logLine ("fatal cannot listen on %s:%d (%s)", address.c_str(), port, strerror (errno));
        close (fd);
        return -1;
    }
    return fd;
}

// One accepted connection. Its data is gathered until the peer closes, since the close is what
// ends a message; finish then interprets it by channel.
struct Connection
{
    int fd = -1;
    Channel channel = packageChannel;
    std::string peer;
    std::string data;
    // Follows the channel's stall setting, which a control line can change while the connection is
    // open.
    bool stalled = false;
    // The default is the clock's epoch, so a new connection may be read at once; just slow reading
    // moves it forward.
    Clock::time_point nextRead {};
    // Set on accept and on each successful read; dropSilent measures the idle time from here.
    Clock::time_point lastHeard {};
    bool dropped = false;              // cut off: what it sent is not taken
};

// A report on its way to the host, on a thread of its own.
struct Reporter
{
    std::thread thread;
    // Shared between the vector entry and the thread's lambda, because entries move when the
    // vector grows or shrinks while the thread still has to reach the flag.
    std::shared_ptr<std::atomic<bool>> done;
};

// The simulator -------------------------------------------------------------------

class DisplaySim
{
public:
    explicit DisplaySim (Settings settings) : m_s (std::move (settings)) {}

    // Opens the channels, runs rounds until a quit or the time limit, then cleans up. Returns 2
    // when a channel can't be opened, otherwise 0.
    int run()
    {
        for (int c = 0; c < 3; ++c)
        {
            if (m_s.refuse[c])
                closeChannel (static_cast<Channel> (c));
            else if (! openChannel (static_cast<Channel> (c)))
                return 2;
        }
        // Logged once the ports are bound, so a script may connect after reading it and learns the
        // numbers chosen for ports of 0.
        logLine ("ready %s %d %d %d", m_s.address.c_str(), m_s.ports[0], m_s.ports[1], m_s.ports[2]);

        const auto end = Clock::now() + std::chrono::seconds (m_s.timeoutSeconds);
        while (! quitRequested && Clock::now() < end)
            step();
        logLine ("exit");
        for (auto& c : m_connections)
            close (c.fd);
        for (int c = 0; c < 3; ++c)
        {
            closeChannel (static_cast<Channel> (c));
            releasePort (static_cast<Channel> (c));
        }
        // Each thread must be joined before its Reporter is destroyed, as destroying a joinable
        // std::thread ends the program.
        for (auto& r : m_reporters)
            r.thread.join();
        return 0;
    }

private:
    // A listening channel. A refused one still holds its port with a bound
    // socket that does not listen: a connection to it is refused, and the
    // port (the system's choice for a port of 0) stays this simulator's.
    bool openChannel (Channel c)
    {
        // Does nothing for an open channel, so command can call it for all three channels after
        // any option.
        if (m_listeners[c] >= 0)
            return true;
        // The holding socket has to go before the listener can take the same port. The number is
        // already in m_s.ports, so a port first chosen by the system comes back unchanged.
        releasePort (c);
        m_listeners[c] = openListener (m_s.address, m_s.ports[c]);
        notePort (m_listeners[c], c);
        return m_listeners[c] >= 0;
    }

    void closeChannel (Channel c)
    {
        // Closes the listener alone; connections already accepted carry on.
        if (m_listeners[c] >= 0)
            close (m_listeners[c]);
        m_listeners[c] = -1;
        // Already held, so a repeated refuse changes nothing.
        if (m_reserved[c] >= 0)
            return;
        m_reserved[c] = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt (m_reserved[c], SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
        const sockaddr_in a = makeAddress (m_s.address, m_s.ports[c]);
        if (bind (m_reserved[c], reinterpret_cast<const sockaddr*> (&a), sizeof (a)) != 0)
            logLine ("cannot hold port %d (%s)", m_s.ports[c], strerror (errno));
        notePort (m_reserved[c], c);
    }

    void releasePort (Channel c)
    {
        if (m_reserved[c] >= 0)
            close (m_reserved[c]);
        m_reserved[c] = -1;
    }

    // Port 0: the system chose one; the ready line tells it, and the
    // channel keeps it from then on.
    void notePort (int fd, Channel c)
    {
        // Acts just while the stored port is 0, so a later call can't alter a port once it is
        // known.
        sockaddr_in bound {};
        socklen_t length = sizeof (bound);
        if (fd >= 0 && m_s.ports[c] == 0 && getsockname (fd, reinterpret_cast<sockaddr*> (&bound), &length) == 0)
            m_s.ports[c] = ntohs (bound.sin_port);
    }

    // One round of the main loop. Entries in fds have fixed places: 0 is standard input, 1 to 3
    // the listeners, and connection i sits at i + 4.
    void step()
    {
        std::vector<pollfd> fds;
        // poll ignores a negative descriptor, so unused entries are set to -1 instead of being
        // left out, which would shift the places after them.
        fds.push_back ({ m_stdinOpen ? STDIN_FILENO : -1, POLLIN, 0 });
        for (int c = 0; c < 3; ++c)
            fds.push_back ({ m_listeners[c], POLLIN, 0 });
        const auto now = Clock::now();
        for (auto& conn : m_connections)
        {
            // A stalled or resting connection is left out of the poll, so
            // not even its hang-up is looked at until it may read again.
            const bool wantsRead = ! conn.stalled && now >= conn.nextRead;
            fds.push_back ({ wantsRead ? conn.fd : -1, POLLIN, 0 });
        }
        // The 20 ms limit makes the loop come round with no traffic, so that quit requests,
        // resting connections, idle limits and finished reporters are still seen to.
        if (poll (fds.data(), fds.size(), 20) < 0 && errno != EINTR)
            quitRequested = true;

        if (fds[0].revents != 0)
            readControl();
        for (int c = 0; c < 3; ++c)
            if (fds[static_cast<size_t> (1 + c)].revents & POLLIN)
                acceptOn (static_cast<Channel> (c));
        for (size_t i = 0; i < m_connections.size();)
        {
            // acceptOn may have added connections after fds was built. They sit at the end and
            // have no entry yet: with two polled connections fds holds 6, so a third at i = 2 gets
            // 0 and waits for the next round.
            const short events = i + 4 < fds.size() ? fds[i + 4].revents : 0;
            // Any event counts, hang-ups and errors included; recv then tells which it was.
            if (events != 0 && ! readFrom (m_connections[i]))
            {
                finish (m_connections[i]);
                m_connections.erase (m_connections.begin() + static_cast<long> (i));
                // Erased together with the connection, so that i and i + 4 still belong to each
                // other for the rest of the loop.
                fds.erase (fds.begin() + static_cast<long> (i + 4));
                continue;
            }
            ++i;
        }
        dropSilent();
        reapReporters();
        if (m_s.exitAfterComplete && m_completeReported)
            quitRequested = true;
    }

    // A peer that sends nothing for the idle limit is cut off, so silent
    // connections do not pile up. A stalled one is this simulator's own
    // doing and stays.
    void dropSilent()
    {
        const auto now = Clock::now();
        for (size_t i = 0; i < m_connections.size();)
        {
            Connection& conn = m_connections[i];
            if (! conn.stalled && now - conn.lastHeard >= std::chrono::seconds (m_s.idleSeconds))
            {
                logLine ("drop %s from %s: silent for %d s", channelName[conn.channel], conn.peer.c_str(), m_s.idleSeconds);
                // Closed without finish, so an unfinished message isn't interpreted.
                close (conn.fd);
                m_connections.erase (m_connections.begin() + static_cast<long> (i));
                continue;
            }
            ++i;
        }
    }

    // Joins just the threads that have set their flag as their last act, so the loop isn't held up
    // by a report still waiting or retrying.
    void reapReporters()
    {
        for (size_t i = 0; i < m_reporters.size();)
        {
            if (m_reporters[i].done->load())
            {
                m_reporters[i].thread.join();
                m_reporters.erase (m_reporters.begin() + static_cast<long> (i));
                continue;
            }
            ++i;
        }
    }

    // Takes one connection per round; further ones stay in the listen backlog and make the next
    // poll return at once.
    void acceptOn (Channel c)
    {
        sockaddr_in from {};
        socklen_t length = sizeof (from);
        // The flags are given here because an accepted socket doesn't inherit non-blocking mode
        // from its listener on Linux.
        const int fd = accept4 (m_listeners[c], reinterpret_cast<sockaddr*> (&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop (AF_INET, &from.sin_addr, text, sizeof (text));
        logLine ("connect %s from %s:%d", channelName[c], text, ntohs (from.sin_port));
        if (m_s.reset[c])
        {
            // Lingering switched on with a time of 0 makes close send a reset instead of an
            // orderly end.
            const linger hard { 1, 0 };
            setsockopt (fd, SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
            close (fd);
            logLine ("reset %s", channelName[c]);
            return;
        }
        // Example: 1,000,000 bytes per second asks for a 20,000-byte buffer. Rates below about
        // 819,200 get the floor of 16,384, and very high ones stop at 4 MiB.
        if (m_s.slowReadBytesPerSecond > 0 && c == packageChannel)
        {
            // About two reads' worth, so the sender feels the slowness soon.
            const int small = static_cast<int> (std::clamp (m_s.slowReadBytesPerSecond / 50, 16384L, 4L << 20));
            setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
        }
        Connection conn;
        conn.fd = fd;
        conn.channel = c;
        // Kept as the last choice of host for the reports, see answerRequest.
        conn.peer = text;
        conn.stalled = m_s.stall[c];
        conn.lastHeard = Clock::now();
        if (conn.stalled)
            logLine ("stall %s", channelName[c]);
        m_connections.push_back (std::move (conn));
    }

    // False when the connection has ended.
    bool readFrom (Connection& conn)
    {
        // At most 1 MiB per round, so that one fast sender can't keep the loop from the other
        // channels and the control lines.
        size_t budget = 1 << 20;
        if (m_s.slowReadBytesPerSecond > 0 && conn.channel == packageChannel)
        {
            // A hundredth of the rate every 10 ms.
            budget = static_cast<size_t> (std::max (1L, m_s.slowReadBytesPerSecond / 100));
            // At 500,000 bytes per second this round takes up to 5,000 bytes, and step leaves the
            // connection out of its poll until the 10 ms are over.
            conn.nextRead = Clock::now() + std::chrono::milliseconds (10);
        }
        char buffer[65536];
        while (budget > 0)
        {
            const ssize_t n = recv (conn.fd, buffer, std::min (budget, sizeof (buffer)), 0);
            if (n > 0)
            {
                conn.lastHeard = Clock::now();
                // Only a package is large; any other message has a small bound.
                const size_t bound = conn.channel == packageChannel ? m_s.maxPackageBytes : 4096;
                // Checked before appending, so the stored data can't grow beyond the bound.
                if (conn.data.size() + static_cast<size_t> (n) > bound)
                {
                    logLine ("error %s too large: more than %zu bytes; connection dropped", channelName[conn.channel], bound);
                    // Makes finish close the connection without interpreting the cut-off data.
                    conn.dropped = true;
                    return false;
                }
                conn.data.append (buffer, static_cast<size_t> (n));
                budget -= static_cast<size_t> (n);
                continue;
            }
            // Nothing more to read for now; the connection stays open for a later round.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return true;
            if (n < 0)
                logLine ("error %s %s", channelName[conn.channel], strerror (errno));
            // Reached with n == 0 when the peer has closed its side, which completes the message.
            return false;
        }
        // The budget is used up. What is left stays in the socket's buffer and makes a later poll
        // report it again.
        return true;
    }

    // Closes the socket and acts on the whole message. The caller must erase the entry afterwards,
    // as its descriptor is no longer valid.
    void finish (Connection& conn)
    {
        close (conn.fd);
        if (conn.dropped)
            return;
        switch (conn.channel)
        {
            case packageChannel: finishPackage (conn.data); break;
            case notifyChannel:
                // Replaces any earlier address and applies from the next request on. An empty
                // announcement brings back the fallbacks in answerRequest.
                m_announced = conn.data;
                logLine ("announce %s", conn.data.c_str());
                break;
            case requestChannel:
                logLine ("request %s", conn.data == "request" ? "ok" : "unexpected");
                // The text must match exactly; with a line end added it counts as unexpected and
                // gets no report.
                if (conn.data == "request")
                    answerRequest (conn.peer);
                break;
        }
    }

    void finishPackage (const std::string& data)
    {
        // The file is complete before the log says the package is in.
        if (! m_s.savePath.empty())
        {
            // The package is saved whatever the check says, so a damaged one can be examined.
            if (FILE* f = fopen (m_s.savePath.c_str(), "wb"))
            {
                fwrite (data.data(), 1, data.size(), f);
                fclose (f);
            }
            else
            {
                logLine ("error cannot write %s", m_s.savePath.c_str());
            }
        }
        const PackageVerdict v = checkPackage (data);
        // Data under 16 bytes logs both trailer and crc as bad, since neither could be checked.
        logLine ("package length=%zu trailer=%s crc=%s stored=%08x computed=%08x version=%d", data.size(),
                 v.lengthOk && v.trailerOk ? "ok" : "bad", v.lengthOk && v.crcOk ? "ok" : "bad", v.storedCrc,
                 v.computedCrc, v.version);
    }

    // Builds the report for one request and hands it to a thread of its own, because delay and
    // retries would otherwise stop the main loop.
    void answerRequest (const std::string& requester)
    {
        // Returns before m_reports is raised, so after "never-report off" the steps go on where
        // they had stopped.
        if (m_s.neverReport)
        {
            logLine ("report none");
            return;
        }
        std::string message;
        // With error-after 2 the first two requests get progress reports and the third and later
        // ones the error.
        if (m_s.errorCode >= 0 && m_reports >= m_s.errorAfter)
        {
            message = "error " + std::to_string (m_s.errorCode);
        }
        else
        {
            // The last step repeats once the list is used up: with five steps the seventh request
            // has min(6, 4) = 4 and gets 100 again.
            const size_t index = std::min (static_cast<size_t> (m_reports), m_s.steps.size() - 1);
            const int percent = m_s.steps.empty() ? 100 : m_s.steps[index];
            message = m_s.keyword + " " + std::to_string (percent);
            if (percent >= 100)
                m_completeReported = true;
        }
        // Counted before the limit below is checked, so a dropped report still moves the steps on.
        ++m_reports;
        // The announced address comes first, then the host setting, then the address the request
        // came from.
        const std::string host = ! m_announced.empty() ? m_announced : ! m_s.host.empty() ? m_s.host : requester;
        const std::string from = ! m_s.reportFrom.empty() ? m_s.reportFrom : m_s.address;
        const uint16_t port = m_s.hostPort;
        const int delay = m_s.reportDelayMs;
        // Finished threads are cleared away first, so they don't count towards the limit.
        reapReporters();
        if (static_cast<int> (m_reporters.size()) >= m_s.maxReporters)
        {
            logLine ("report dropped %s: %d reports under way", message.c_str(), m_s.maxReporters);
            return;
        }
        // The lambda copies the local values, not m_s, so a control line that changes the settings
        // can't disturb a report already under way.
        auto done = std::make_shared<std::atomic<bool>> (false);
        m_reporters.push_back ({ std::thread ([=] {
                                     sendReport (host, port, from, message, delay);
                                     *done = true;
                                 }),
                                 done });
    }

    // Runs on a reporter thread. It is static to keep it off the simulator's members: it uses its
    // arguments, quitRequested and logLine.
    static void sendReport (const std::string& host, uint16_t port, const std::string& from,
                            const std::string& message, int delayMs)
    {
        // Waits in slices of 20 ms so that a quit is noticed soon. The delay is rounded up to
        // whole slices: 50 ms becomes 60.
        for (int waited = 0; waited < delayMs && ! quitRequested; waited += 20)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        // The host listens only between two receives: try again for a while.
        for (int attempt = 0; attempt < 50 && ! quitRequested; ++attempt)
        {
            // A fresh socket for each try, as one whose connect has failed can't be relied on for
            // another. The pauses between 50 tries add up to 5 seconds, plus the time connect
            // itself takes.
            const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Port 0 leaves the source port to the system; just the source address is set.
            const sockaddr_in source = makeAddress (from, 0);
            if (bind (fd, reinterpret_cast<const sockaddr*> (&source), sizeof (source)) != 0)
            {
                logLine ("report failed bind %s (%s)", from.c_str(), strerror (errno));
                close (fd);
                return;
            }
            const sockaddr_in to = makeAddress (host, port);
            if (connect (fd, reinterpret_cast<const sockaddr*> (&to), sizeof (to)) == 0)
            {
                // MSG_NOSIGNAL turns a broken connection into an error result instead of SIGPIPE.
                // The close that follows marks the end of the message for the host.
                const bool sent = send (fd, message.data(), message.size(), MSG_NOSIGNAL)
                                  == static_cast<ssize_t> (message.size());
                close (fd);
                logLine ("report %s to %s:%d from %s%s", message.c_str(), host.c_str(), port, from.c_str(),
                         sent ? "" : " (send failed)");
                return;
            }
            close (fd);
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        // Also reached when a quit ends the tries early.
        logLine ("report failed %s to %s:%d", message.c_str(), host.c_str(), port);
    }

    // One read per round, as poll has promised data for one and a second could block. Longer input
    // is picked up in the next round.
    void readControl()
    {
        char buffer[1024];
        const ssize_t n = read (STDIN_FILENO, buffer, sizeof (buffer));
        if (n <= 0)
        {
            // At its end, standard input would stay readable for good and make each poll return at
            // once; the flag makes step leave it out.
            m_stdinOpen = false;   // no control channel; keep running
            return;
        }
        m_control.append (buffer, static_cast<size_t> (n));
        // Takes out the complete lines; a part without a line end waits in m_control for the rest.
        for (size_t eol; (eol = m_control.find ('\n')) != std::string::npos;)
        {
            const std::string line = m_control.substr (0, eol);
            m_control.erase (0, eol + 1);
            command (line);
        }
    }

    void command (const std::string& line)
    {
        // Just the first two words count; anything after them is ignored.
        std::istringstream words (line);
        std::string word, value;
        words >> word >> value;
        if (word.empty())
            return;
        if (word == "quit")
        {
            quitRequested = true;
            return;
        }
        if (word == "status")
        {
            logLine ("status reports=%d announced=%s", m_reports, m_announced.c_str());
            return;
        }
        std::string error;
        if (! applyOption (m_s, word, value, error))
        {
            logLine ("control error %s", error.c_str());
            return;
        }
        // Refusing a port closes its listener; taking it back opens it again.
        for (int c = 0; c < 3; ++c)
        {
            if (m_s.refuse[c])
                closeChannel (static_cast<Channel> (c));
            else
                openChannel (static_cast<Channel> (c));
        }
        // Open connections follow the setting too: "read" wakes a stalled one, and what had piled
        // up in its socket buffer is then read.
        for (auto& conn : m_connections)
            conn.stalled = m_s.stall[conn.channel];
        logLine ("control ok %s", line.c_str());
    }

public:
    // One option word (without dashes) and its value; false with a reason.
    static bool applyOption (Settings& s, const std::string& word, const std::string& value, std::string& error)
    {
        // A channel by its name, else by its port number.
        auto channelOf = [&] (int& channel) {
            // A name converts to 0, and the port > 0 test keeps that from matching a port still
            // left to the system. Numbers are compared with the ports set so far, so --ports must
            // come before a --refuse that uses one of its numbers.
            const int port = atoi (value.c_str());
            for (int c = 0; c < 3 && channel < 0; ++c)
                if (value == channelName[c])
                    channel = c;
            for (int c = 0; c < 3 && channel < 0; ++c)
                if (port > 0 && s.ports[c] == port)
                    channel = c;
            if (channel < 0)
                error = "no such port: " + value;
            return channel >= 0;
        };
        // An empty value means on, which is how the bare command-line flags work.
        auto onOff = [&] (bool& flag) {
            flag = value.empty() || value == "on" || value == "1";
            if (! value.empty() && value != "on" && value != "off" && value != "1" && value != "0")
            {
                error = word + " takes on or off";
                return false;
            }
            return true;
        };
        int channel = -1;
        if (word == "address")
            s.address = value;
        else if (word == "ports")
        {
            int a = 0, b = 0, c = 0;
            if (sscanf (value.c_str(), "%d,%d,%d", &a, &b, &c) != 3)
            {
                error = "ports takes three numbers: P0,P1,P2";
                return false;
            }
            s.ports[0] = static_cast<uint16_t> (a);
            s.ports[1] = static_cast<uint16_t> (b);
            s.ports[2] = static_cast<uint16_t> (c);
        }
        else if (word == "host")
            s.host = value;
        else if (word == "host-port")
            s.hostPort = static_cast<uint16_t> (atoi (value.c_str()));
        else if (word == "report-from")
            s.reportFrom = value;
        else if (word == "save")
            s.savePath = value;
        else if (word == "log")
            s.logPath = value;
        else if (word == "steps")
        {
            s.steps.clear();
            std::istringstream list (value);
            for (std::string item; std::getline (list, item, ',');)
                s.steps.push_back (atoi (item.c_str()));
            // An empty list would leave answerRequest without a step to report, so it becomes the
            // single step 100.
            if (s.steps.empty())
                s.steps.push_back (100);
        }
        else if (word == "keyword")
            s.keyword = value;
        else if (word == "refuse" || word == "accept")
        {
            if (! channelOf (channel))
                return false;
            // The two opposite words share a branch, and the word itself gives the new state.
            s.refuse[channel] = word == "refuse";
        }
        else if (word == "reset" || word == "no-reset")
        {
            if (! channelOf (channel))
                return false;
            s.reset[channel] = word == "reset";
        }
        else if (word == "stall" || word == "read")
        {
            if (! channelOf (channel))
                return false;
            s.stall[channel] = word == "stall";
        }
        else if (word == "slow-read")
            s.slowReadBytesPerSecond = atol (value.c_str());
        else if (word == "error-report")
            s.errorCode = value == "off" ? -1 : atoi (value.c_str());
        else if (word == "error-after")
            s.errorAfter = atoi (value.c_str());
        else if (word == "never-report")
            return onOff (s.neverReport);
        else if (word == "report-delay")
            s.reportDelayMs = atoi (value.c_str());
        else if (word == "timeout")
            s.timeoutSeconds = std::max (1, atoi (value.c_str()));
        else if (word == "max-package")
        {
            const long long bytes = atoll (value.c_str());
            if (bytes <= 0)
            {
                error = "max-package takes a number of bytes";
                return false;
            }
            s.maxPackageBytes = static_cast<size_t> (bytes);
        }
        else if (word == "idle-timeout")
            s.idleSeconds = std::max (1, atoi (value.c_str()));
        else if (word == "max-reports")
            s.maxReporters = std::max (1, atoi (value.c_str()));
        else if (word == "exit-after-complete")
            return onOff (s.exitAfterComplete);
        else
        {
            error = "unknown option " + word;
            return false;
        }
        return true;
    }

private:
    Settings m_s;
    int m_listeners[3] = { -1, -1, -1 };
    // Sockets that hold the port of a refused channel. openChannel and closeChannel each give up
    // one kind before taking the other, so a channel doesn't have both open.
    int m_reserved[3] = { -1, -1, -1 };
    std::vector<Connection> m_connections;
    std::vector<Reporter> m_reporters;
    // The last message on the notify channel; empty until the host announces itself.
    std::string m_announced;
    std::string m_control;
    bool m_stdinOpen = true;
    // Requests answered or dropped so far, which picks the step and decides when errors begin.
    int m_reports = 0;
    bool m_completeReported = false;
};

void usage()
{
    fputs ("usage: qvl-display-sim [options]\n"
           "  --address A          address to listen on (192.168.110.1)\n"
           "  --ports P0,P1,P2     package, notify and request ports (10000,10001,10002)\n"
           "  --host A             host for reports before an address is announced\n"
           "                       (default: the address the request came from)\n"
           "  --host-port P        the host's report port (10002)\n"
           "  --save FILE          write the received package to FILE\n"
           "  --log FILE           log events to FILE instead of standard output\n"
           "  --steps N,N,...      percentages reported, one per request (0,25,50,75,100)\n"
           "  --keyword W          progress keyword: progress or prgress\n"
           "  --timeout S          end after S seconds (600)\n"
           "  --exit-after-complete  end after the 100 %% report\n"
           "  --max-package BYTES  cut off a larger package (268435456)\n"
           "  --idle-timeout S     drop a connection silent for S seconds (30)\n"
           "  --max-reports N      reports under way at once; more are dropped (8)\n"
           "faults (also as standard-input lines without the dashes):\n"
           "  --refuse PORT | --accept PORT    stop or start listening on a port\n"
           "  --reset PORT | --no-reset PORT   reset connections to a port at once\n"
           "  --stall PORT | --read PORT       accept, then stop reading (or read again)\n"
           "  --slow-read BYTES_PER_SECOND     read the package slowly\n"
           "  --error-report CODE | off        answer requests with \"error CODE\"\n"
           "  --error-after N                  ... after N progress reports\n"
           "  --never-report [on|off]          answer no request\n"
           "  --report-delay MS                wait before each report\n"
           "  --report-from A                  send reports from address A\n"
           "control lines also take: status, quit\n",
           stderr);
}
} // namespace

// Options are applied in the order given, so a later one overrides an earlier one. Exit status 2
// means bad options, a log file that can't be opened or a channel that can't be opened.
int main (int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i)
    {
        std::string word = argv[i];
        if (word == "--help" || word == "-h")
        {
            usage();
            return 0;
        }
        if (word.rfind ("--", 0) != 0)
        {
            usage();
            return 2;
        }
        word.erase (0, 2);
        std::string value;
        // These two take no value here and are passed an empty one, which means on. On control
        // lines they can be followed by on or off.
        const bool flag = word == "never-report" || word == "exit-after-complete";
        if (! flag)
        {
            if (i + 1 >= argc)
            {
                fprintf (stderr, "qvl-display-sim: --%s needs a value\n", word.c_str());
                return 2;
            }
            value = argv[++i];
        }
        std::string error;
        if (! DisplaySim::applyOption (settings, word, value, error))
        {
            fprintf (stderr, "qvl-display-sim: %s\n", error.c_str());
            return 2;
        }
    }
    // Opened once all options are known and before a thread can log. Append mode keeps the events
    // of earlier runs.
    if (! settings.logPath.empty())
    {
        logFile = fopen (settings.logPath.c_str(), "a");
        if (logFile == nullptr)
        {
            fprintf (stderr, "qvl-display-sim: cannot open %s\n", settings.logPath.c_str());
            return 2;
        }
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);
    // Writing to a closed pipe or connection then fails with an error instead of ending the
    // simulator.
    signal (SIGPIPE, SIG_IGN);

    DisplaySim sim (settings);
    const int rc = sim.run();
    // run has joined the reporter threads by now, so nobody logs any more.
    if (logFile != stdout)
        fclose (logFile);
    return rc;
}
