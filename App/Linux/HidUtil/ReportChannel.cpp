#include "Linux/HidUtil/ReportChannel.h"

#include "Base/UniqueFd.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvl::hid
{
namespace
{
// How long a write waits for room on a socket endpoint; hidraw itself gives
// up after about 5 s.
constexpr int writeRoomTimeoutMs = 5000;
// Bounds one drain so a flooding device cannot hold the message thread.
constexpr int maxReadsPerCallback = 1024;
} // namespace

std::shared_ptr<ReportChannel> ReportChannel::create (int fd, Events events)
{
    return std::make_shared<ReportChannel> (Key {}, fd, std::move (events));
}

ReportChannel::ReportChannel (Key, int fd, Events events)
    : m_fd (fd), m_writeFrame (maxOutputReport + 1), m_events (std::move (events)), m_readBuffer (readBufferSize)
{
    if (m_fd >= 0)
    {
        const int flags = ::fcntl (m_fd, F_GETFL);
        if (flags >= 0)
            ::fcntl (m_fd, F_SETFL, flags | O_NONBLOCK);

        struct stat st {};
        m_isSocket = ::fstat (m_fd, &st) == 0 && S_ISSOCK (st.st_mode);
    }
}

ReportChannel::~ReportChannel()
{
    close();
}

void ReportChannel::schedule()
{
    if (m_fd < 0 || m_registered)
        return;

    // The loop may run the callback after this channel is gone (it keeps its
    // own copy of the function for the current round): hold it weakly.
    std::weak_ptr<ReportChannel> weak = weak_from_this();
    juce::LinuxEventLoop::registerFdCallback (m_fd, [weak] (int) {
        if (auto self = weak.lock())
            self->handleReadableOnce();
    });
    m_registered = true;
}

void ReportChannel::unschedule()
{
    if (m_registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (m_fd);
        m_registered = false;
    }
}

bool ReportChannel::write (const uint8_t* report, size_t length)
{
    if (report == nullptr || length == 0 || length > maxOutputReport)
        return false;

    std::lock_guard<std::mutex> guard (m_writeLock);
    const int fd = m_fd;
    if (fd < 0)
        return false;

    uint8_t* frame = m_writeFrame.data();
    const size_t frameSize = length + 1;
    frame[0] = 0; // report ID: the controller does not number its reports
    std::memcpy (frame + 1, report, length);

    for (;;)
    {
        const ssize_t sent = m_isSocket ? ::send (fd, frame, frameSize, MSG_NOSIGNAL) : ::write (fd, frame, frameSize);
        if (sent >= 0)
            return static_cast<size_t> (sent) == frameSize;

        if (errno == EINTR)
            continue;

        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            pollfd pfd { fd, POLLOUT, 0 };
            const int ready = ::poll (&pfd, 1, writeRoomTimeoutMs);
            if (ready > 0 && (pfd.revents & POLLOUT) != 0)
                continue;
        }

        // ENODEV, EPIPE and the like: the fd's read side reports the removal.
        return false;
    }
}

void ReportChannel::close()
{
    // Taken out of the shared number first, so that no reader starts on it.
    UniqueFd fd (m_fd.exchange (-1));
    if (! fd)
        return;

    // Unregister before closing: the loop would otherwise poll a dead or
    // reused descriptor.
    if (m_registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (fd.get());
        m_registered = false;
    }

    // A write in flight ends (hidraw gives up after about 5 s) before the
    // number is released.
    std::lock_guard<std::mutex> guard (m_writeLock);
    fd.reset();
}

bool ReportChannel::isOpen() const
{
    return m_fd >= 0;
}

void ReportChannel::handleReadable()
{
    // Keeps this channel alive while a callback below lets go of it.
    auto self = shared_from_this();

    for (int reads = 0; reads < maxReadsPerCallback; ++reads)
        if (! readOne())
            return;
}

void ReportChannel::handleReadableOnce()
{
    auto self = shared_from_this();
    readOne();
}

bool ReportChannel::readOne()
{
    for (;;)
    {
        const int fd = m_fd;
        if (fd < 0)
            return false;

        const ssize_t got = ::read (fd, m_readBuffer.data(), m_readBuffer.size());

        if (got > 0)
        {
            if (m_events.report)
                m_events.report (m_readBuffer.data(), static_cast<size_t> (got));
            return true;
        }

        if (got < 0 && errno == EINTR)
            continue;

        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // Nothing queued: a hang-up or error now means the device is gone.
            pollfd pfd { fd, POLLIN, 0 };
            if (::poll (&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                reportRemoval();
            return false;
        }

        // Read 0 (end of file), EIO, ENODEV and any other error: removed.
        reportRemoval();
        return false;
    }
}

void ReportChannel::reportRemoval()
{
    close();

    if (m_removalReported)
        return;

    m_removalReported = true;
    if (m_events.removed)
        m_events.removed();
}
} // namespace qvl::hid
