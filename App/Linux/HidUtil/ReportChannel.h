#pragma once
// A device's report fd, with the semantics of /dev/hidrawN of a device
// without numbered reports: one output report per write, prefixed with
// report ID 0; one input report per read. Both HID backends use it, so the
// simulator build runs the same report, framing and removal code as the real
// program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qvl::hid
{
class ReportChannel : public std::enable_shared_from_this<ReportChannel>
{
public:
    struct Events
    {
        std::function<void (const uint8_t* report, size_t length)> report;
        // Called once, after the fd has been unregistered and closed.
        std::function<void()> removed;
    };

    // Largest report that a write accepts (as hidraw: 16384 bytes with the ID).
    static constexpr size_t maxOutputReport = 16383;
    // Longest input report kept; longer ones are cut by the read.
    static constexpr size_t readBufferSize = 16384;

private:
    // Only create makes one (as a shared object, which the event loop's
    // callbacks follow).
    struct Key
    {
        explicit Key() = default;
    };

public:
    // Takes ownership of fd and makes it non-blocking.
    static std::shared_ptr<ReportChannel> create (int fd, Events events);
    ReportChannel (Key, int fd, Events events);
    ~ReportChannel();

    ReportChannel (const ReportChannel&) = delete;
    ReportChannel& operator= (const ReportChannel&) = delete;

    // Starts and stops delivery through the message thread's event loop.
    void schedule();
    void unschedule();

    // Any thread. Sends report ID 0 and the report in one write; true when
    // the whole of it went out.
    bool write (const uint8_t* report, size_t length);

    // Unregisters the fd from the event loop, then closes it. Idempotent.
    void close();
    bool isOpen() const;

    // Drains the queued reports until EAGAIN and detects removal (read 0,
    // EIO, ENODEV, POLLHUP, POLLERR): what a device sent before it went is
    // delivered before its removal.
    void handleReadable();

    // The event loop's callback: one report, or the removal. The loop polls
    // the fd level-triggered, so a report still queued brings it back at
    // once; one answer costs one read.
    void handleReadableOnce();

private:
    void reportRemoval();
    // Reads one report and delivers it; false when nothing more is to be
    // read now (nothing queued, or the device is gone).
    bool readOne();

    // The fd is read without a lock on the message thread; a close waits
    // for a write in flight on the update thread, so the number is never
    // closed (and reused) under it.
    std::atomic<int> m_fd { -1 };
    std::mutex m_writeLock;
    // The frame of an output report (report ID and bytes), kept so that no
    // report waits on an allocation; guarded by m_writeLock.
    std::vector<uint8_t> m_writeFrame;
    bool m_isSocket = false;
    bool m_registered = false;
    bool m_removalReported = false;
    Events m_events;
    std::vector<uint8_t> m_readBuffer;
};
} // namespace qvl::hid
