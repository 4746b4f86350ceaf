#include "BenchDevice.h"

#include "Base/BuildConfig.h"
#include "Common/Package/PackageCheck.h"
#include "Common/Package/Reports.h"
#include "SimBus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvl::bench
{
namespace pkg = qvl::package;

namespace
{
// Takes its own copy because nth_element reorders the values. An even count gives the upper of the
// two middle values, so 1, 2, 3, 4 gives index 2, which is 3.
double median (std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t> (values.size() / 2);
    std::nth_element (values.begin(), middle, values.end());
    return *middle;
}

double microseconds (Clock::duration d)
{
    return std::chrono::duration<double, std::micro> (d).count();
}

uint32_t le32 (const uint8_t* p)
{
    return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24;
}

} // namespace

BenchDevice::BenchDevice()
{
    // Room for 1,048,576 entries up front, so that appending in answerLoop does not reallocate
    // while a transfer is being timed.
    m_record.reserve (1 << 20);
}

BenchDevice::~BenchDevice()
{
    stop();
}

bool BenchDevice::start (const std::string& path, std::string& reason)
{
    m_listenFd = qvl::sim::listenOnBus (path, 4, reason);
    if (m_listenFd < 0)
        return false;
    m_path = path;
    m_running = true;
    m_acceptThread = std::thread ([this] { acceptLoop(); });
    return true;
}

void BenchDevice::stop()
{
    // The exchange lets one caller through per successful start. A second stop, such as the
    // destructor's after an explicit one, returns here, as does a stop when start failed.
    if (! m_running.exchange (false))
        return;
    ::shutdown (m_listenFd, SHUT_RDWR);
    // Shutting the listening socket down makes a blocked accept4 fail, which ends acceptLoop. Once
    // it is joined, no further endpoints or answer threads can be added.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close (m_listenFd);
    m_listenFd = -1;

    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        for (int fd : m_endpoints)
            ::shutdown (fd, SHUT_RDWR);
        // The threads are moved out so that the joins below run without m_lock. answerLoop takes
        // that lock to record an entry, so joining under it could deadlock.
        threads.swap (m_answerThreads);
    }
    for (auto& t : threads)
        t.join();
    // Closed after the joins: until then an answer thread may still be using its descriptor, whose
    // number could be reused once closed.
    for (int fd : m_endpoints)
        ::close (fd);
    m_endpoints.clear();
    ::unlink (m_path.c_str());
}

void BenchDevice::acceptLoop()
{
    int nextId = 1;
    while (m_running)
    {
        const int connection = ::accept4 (m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // SOCK_SEQPACKET keeps message boundaries, so one recv in answerLoop yields one report.
        int pair[2];
        if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        {
            ::close (connection);
            continue;
        }
        char text[128];
        std::snprintf (text, sizeof (text), "attach id=%d vendor=0x%04x product=0x%04x version=0x0100", nextId++,
                       unsigned (qvl::config::controllerVendorId), unsigned (qvl::config::controllerProductId));
        // The attach message carries pair[1] to the client. The local copy is closed afterwards,
        // so that the client closing its end makes recv on pair[0] return 0 and ends that answer
        // thread.
        qvl::sim::sendBusMessage (connection, text, pair[1]);
        ::close (pair[1]);
        qvl::sim::sendBusMessage (connection, "sync");

        std::lock_guard<std::mutex> guard (m_lock);
        // The bus connection stays open as long as the device is present.
        m_endpoints.push_back (connection);
        m_endpoints.push_back (pair[0]);
        // The descriptor is captured by value, since pair goes out of scope with this pass of the
        // loop.
        m_answerThreads.emplace_back ([this, fd = pair[0]] { answerLoop (fd); });
    }
}

void BenchDevice::answerLoop (int fd)
{
    std::array<uint8_t, pkg::reportSize + 1> datagram {};
    std::array<uint8_t, 64> answer {};
    std::array<uint32_t, pkg::sectionCount> sizes {};
    uint32_t section = 0, chunk = 0;

    while (m_running)
    {
        const ssize_t got = ::recv (fd, datagram.data(), datagram.size(), 0);
        // Taken before the report is examined, so the device's own work falls between in and out
        // and stays out of the host's turnaround.
        const auto in = Clock::now();
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;

        bool fault = got != static_cast<ssize_t> (datagram.size()) || datagram[0] != 0;
        const uint8_t* report = datagram.data() + 1;
        answer.fill (0);
        switch (report[0])
        {
            case pkg::CMD_UPDATE_START:
                // The start report lists a little-endian size for each section, five bytes into
                // its info record. They are kept to tell which data report is a section's last.
                for (size_t i = 0; i < sizes.size(); ++i)
                    sizes[i] = le32 (report + pkg::ucomInfoOffset + i * pkg::ucomInfoSize + 5);
                answer[0] = pkg::RSP_START_OK;
                break;
            case pkg::CMD_SECTION_START:
                // Sections are numbered from 1 in the report. A 0 wraps to a huge unsigned value,
                // and the minimum turns that or a too high number into the last section, so
                // indexing sizes stays in range.
                section = std::min<uint32_t> (report[1] - 1u, pkg::sectionCount - 1);
                chunk = 0;
                answer[0] = pkg::RSP_NEXT;
                break;
            case pkg::CMD_SECTION_DATA:
            {
                const auto chunks = pkg::chunkCount (sizes[section]);
                ++chunk;
                // With four chunks, the first three answers are RSP_NEXT with 25, 50 and 75
                // percent, and the fourth is RSP_SECTION_END with 100. A chunk count of zero ends
                // the section at once and avoids the division.
                answer[0] = chunk >= chunks ? pkg::RSP_SECTION_END : pkg::RSP_NEXT;
                answer[1] = static_cast<uint8_t> (chunks > 0 ? chunk * 100 / chunks : 100);
                break;
            }
            case pkg::CMD_STATUS_POLL:
                answer[0] = pkg::RSP_DONE;
                answer[1] = 100;
                break;
            default:
                // An unknown command is still answered, so the host is not left blocked in its
                // receive; the fault shows up in the figures.
                fault = true;
                answer[0] = 0xEE;
        }
        if (::send (fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
            return;
        const auto out = Clock::now();

        // Recording comes after the answer has gone out, which keeps the lock out of the in-to-out
        // time. The poll count grows under the same lock as the record, so a thread that sees it
        // grow and then calls take() waits until this entry has been handled.
        std::lock_guard<std::mutex> guard (m_lock);
        if (m_record.size() < m_record.capacity())
            m_record.push_back ({ in, out, report[0] });
        m_faults = m_faults || fault;
        if (report[0] == pkg::CMD_STATUS_POLL)
            ++m_polls;
    }
}

DeviceFigures BenchDevice::take()
{
    std::vector<Entry> record;
    DeviceFigures figures;
    {
        std::lock_guard<std::mutex> guard (m_lock);
        record.swap (m_record);
        // The swap leaves m_record without capacity, and answerLoop drops entries once size
        // reaches capacity. Without this reserve nothing more would be recorded.
        m_record.reserve (1 << 20);
        figures.faults = m_faults;
        m_faults = false;
    }

    std::vector<double> roundTrips, turnarounds;
    roundTrips.reserve (record.size());
    turnarounds.reserve (record.size());
    bool firstSectionStart = true;
    figures.reports = record.size();
    for (size_t i = 0; i < record.size(); ++i)
    {
        const auto& e = record[i];
        if (e.command == pkg::CMD_SECTION_DATA)
            ++figures.dataReports;
        if (i == 0)
            continue;
        const auto& before = record[i - 1];
        // Just neighbouring data reports count. One in at 100 µs and answered at 104, with the
        // next in at 130, gives a round trip of 30 and a turnaround of 26.
        if (e.command == pkg::CMD_SECTION_DATA && before.command == pkg::CMD_SECTION_DATA)
        {
            roundTrips.push_back (microseconds (e.in - before.in));
            turnarounds.push_back (microseconds (e.in - before.out));
        }
        if (e.command == pkg::CMD_SECTION_START)
        {
            if (! firstSectionStart)
                figures.boundariesMs += microseconds (e.in - before.out) / 1000.0;
            firstSectionStart = false;
        }
    }
    figures.roundTripUs = median (std::move (roundTrips));
    figures.turnaroundUs = median (std::move (turnarounds));
    return figures;
}

int connectMinimalHost (const std::string& path, int timeoutMs)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, so a path exactly as long as the array is
    // refused too.
    if (path.size() >= sizeof (address.sun_path))
        return -1;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    const int bus = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (bus < 0)
        return -1;
    if (::connect (bus, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (bus);
        return -1;
    }

    int endpoint = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (endpoint < 0 && Clock::now() < deadline)
    {
        pollfd pfd { bus, POLLIN, 0 };
        // Waiting in slices of 100 ms brings the loop back to check the deadline, which can be
        // overrun by about one slice.
        if (::poll (&pfd, 1, 100) <= 0)
            continue;
        char text[256];
        alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int) * 4)];
        iovec io { text, sizeof (text) };
        msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        if (::recvmsg (bus, &message, MSG_CMSG_CLOEXEC) <= 0)
            break;
        // The first descriptor received becomes the endpoint. Messages without one, such as
        // "sync", leave it at -1 and the loop goes on.
        for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && endpoint < 0)
                std::memcpy (&endpoint, CMSG_DATA (c), sizeof (int));
    }
    // The endpoint stays usable once received; the device keeps its side of
    // the bus connection.
    ::close (bus);
    return endpoint;
}

std::vector<std::vector<uint8_t>> packageReports (const std::vector<uint8_t>& package)
{
    std::array<uint16_t, pkg::sectionCount> codes {}, crcs {};
    std::array<uint8_t, pkg::sectionCount> writes {};
    std::array<uint32_t, pkg::sectionCount> sizes {};
    std::array<size_t, pkg::sectionCount> offsets {};

    size_t p = pkg::fileHeaderSize;
    for (size_t i = 0; i < pkg::sectionCount; ++i)
    {
        if (p + pkg::sectionHeaderSize > package.size())
            return {};
        const uint8_t* header = package.data() + p;
        writes[i] = header[pkg::writeFlagOffset] == pkg::writeFlagByte ? 1 : 0;
        sizes[i] = le32 (header + pkg::sizeOffset);
        offsets[i] = p + pkg::sectionHeaderSize;
        // The data and its trailing CRC must both lie inside the file before either is read;
        // otherwise the result is an empty list.
        if (offsets[i] + sizes[i] + pkg::sectionCrcSize > package.size())
            return {};
        // The CRC is stored low byte first: 0x34 0x12 reads as 0x1234.
        crcs[i] = static_cast<uint16_t> (package[offsets[i] + sizes[i]] | package[offsets[i] + sizes[i] + 1] << 8);
        p = offsets[i] + sizes[i] + pkg::sectionCrcSize;
    }
    uint64_t total = 0;
    for (auto s : sizes)
        total += s;

    std::vector<std::vector<uint8_t>> reports;
    pkg::Report report {};
    pkg::buildStartReport (report, 102, static_cast<int> (total), codes, writes, sizes, crcs);
    reports.emplace_back (report.begin(), report.end());
    for (int i = 0; i < pkg::sectionCount; ++i)
    {
        // An unmarked section gets no reports of its own, though its size, flag and CRC are still
        // in the start report and its size in the total.
        if (writes[static_cast<size_t> (i)] != 1)
            continue;
        pkg::buildSectionStartReport (report, i);
        reports.emplace_back (report.begin(), report.end());
        const std::span<const uint8_t> data (package.data() + offsets[static_cast<size_t> (i)], sizes[static_cast<size_t> (i)]);
        for (uint32_t k = 0; k < pkg::chunkCount (sizes[static_cast<size_t> (i)]); ++k)
        {
            pkg::buildSectionDataReport (report, i, data, k);
            reports.emplace_back (report.begin(), report.end());
        }
    }
    pkg::buildPollReport (report);
    reports.emplace_back (report.begin(), report.end());

    // Each with its report ID in front, as the endpoint takes it.
    for (auto& r : reports)
        r.insert (r.begin(), uint8_t { 0 });
    return reports;
}

bool runMinimalHost (int fd, const std::vector<std::vector<uint8_t>>& reports)
{
    uint8_t answer[64];
    // One report is in flight at a time: the next is not sent until the previous answer has
    // arrived. A receive of 0 means the device closed its end and counts as failure.
    for (const auto& r : reports)
    {
        if (::send (fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t> (r.size()))
            return false;
        ssize_t got;
        do
            got = ::recv (fd, answer, sizeof (answer), 0);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
    }
    return true;
}
} // namespace qvl::bench
