#pragma once
// A controller on the simulated HID bus that answers every output report at
// once and timestamps it, for timing the host side of the transfer; and the
// minimal host that the updater is measured against: one thread doing a
// blocking send and a blocking receive per report on the same bus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvl::bench
{
using Clock = std::chrono::steady_clock;

// What the device saw of the reports since the last take.
struct DeviceFigures
{
    size_t reports = 0;
    size_t dataReports = 0;
    // Medians in microseconds: from one data report in to the next one in
    // (the host's round trip), and from an answer out to the next data
    // report in (the host's turnaround).
    double roundTripUs = 0;
    double turnaroundUs = 0;
    // The gaps before each section start but the first, from the previous
    // answer out: the host's section boundaries, summed.
    double boundariesMs = 0;
    // A report the device could not make sense of.
    bool faults = false;
};

class BenchDevice
{
public:
    BenchDevice();
    ~BenchDevice();

    BenchDevice (const BenchDevice&) = delete;
    BenchDevice& operator= (const BenchDevice&) = delete;

    // Listens at path with one controller present (the build's vendor and
    // product ID). False with a reason when it cannot.
    bool start (const std::string& path, std::string& reason);
    void stop();

    // The figures of the reports since the last take; the record starts afresh.
    DeviceFigures take();
    // Number of polls answered so far: a transfer has ended when this grows.
    size_t pollsAnswered() const { return m_polls.load(); }

private:
    struct Entry
    {
        Clock::time_point in, out;
        uint8_t command;
    };

    void acceptLoop();
    void answerLoop (int fd);

    std::string m_path;
    int m_listenFd = -1;
    std::atomic<bool> m_running { false };
    std::thread m_acceptThread;
    std::vector<std::thread> m_answerThreads;
    std::vector<int> m_endpoints;
    std::mutex m_lock; // guards the record and the lists above
    std::vector<Entry> m_record;
    std::atomic<size_t> m_polls { 0 };
    bool m_faults = false;
};

// Connects to the bus and takes the first device's endpoint; -1 when none
// comes within timeoutMs.
int connectMinimalHost (const std::string& path, int timeoutMs);

// The reports of a controller package (start, then per section marked for
// writing its start and data reports, then one poll), from the file's bytes
// without any check.
std::vector<std::vector<uint8_t>> packageReports (const std::vector<uint8_t>& package);

// Sends every report with a blocking send and waits for each answer with a
// blocking receive; false when the endpoint fails.
bool runMinimalHost (int fd, const std::vector<std::vector<uint8_t>>& reports);
} // namespace qvl::bench
