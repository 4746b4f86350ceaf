// The HID round trip over the simulated bus: the updater's controller link
// (HidCtrl over the simulated services, answers taken on the message thread
// and handed to a transfer thread, as the updater does) beside the minimal
// host, against the same answering device in the same run. Each iteration
// sends every report of an 8 MiB controller package; the device's medians
// are the figures.

#include "BenchDevice.h"
#include "BenchFiles.h"

#include "Common/HidCtrl.h"
#include "Common/Package/Reports.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace
{
using qvl::bench::BenchDevice;

// Member order matters: dir comes first, so bus can take its path from it, and it is destroyed
// last, after the device that listens there.
struct Bench
{
    Bench()
    {
        std::string reason;
        // The device is started only when the directory was made; running records the outcome and
        // the reason text is dropped, so each benchmark reports its own error.
        running = dir.made() && device.start (bus, reason);
        reports = qvl::bench::packageReports (qvl::bench::readWhole (qvl::bench::controllerPackagePath()));
    }
    ~Bench() { device.stop(); }
    qvl::test::TempDir dir { "qvl-bench-bus" };
    const std::string bus = dir.file ("bus");
    BenchDevice device;
    bool running = false;
    std::vector<std::vector<uint8_t>> reports;
};

Bench& bench()
{
    // Built on the first call and kept until the process exits, so both benchmarks meet the same
    // device and reports, and preparing the package falls outside the timed spans.
    static Bench b;
    return b;
}

// The medians of the iterations' device figures.
struct Figures
{
    std::vector<double> roundTrip, turnaround, perReport;

    void add (benchmark::State& state, const qvl::bench::DeviceFigures& f, double seconds, size_t reports)
    {
        state.SetIterationTime (seconds);
        roundTrip.push_back (f.roundTripUs);
        turnaround.push_back (f.turnaroundUs);
        // Wall time shared over the reports, in microseconds: 0.5 s for 1000 reports gives 500. An
        // empty list gives 0 instead of a division by zero.
        perReport.push_back (reports > 0 ? seconds * 1e6 / double (reports) : 0);
        if (f.faults)
            state.SkipWithError ("the device saw a faulty report");
    }

    static double median (std::vector<double> v)
    {
        if (v.empty())
            return 0;
        // Sorts its own copy, so the caller's order stays. Five values give index 2, the true
        // middle; an even count gives the upper of the two middle values.
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }

    void publish (benchmark::State& state) const
    {
        state.counters["round_trip_us"] = median (roundTrip);
        state.counters["turnaround_us"] = median (turnaround);
        state.counters["per_report_us"] = median (perReport);
    }
};

void BM_HidRoundTripMinimalHost (benchmark::State& state)
{
    auto& b = bench();
    if (! b.running)
        return state.SkipWithError ("the bus could not be started");
    const int fd = qvl::bench::connectMinimalHost (b.bus, 2000);
    if (fd < 0)
        return state.SkipWithError ("no device on the bus");
    Figures figures;
    for (auto _ : state)
    {
        // Empties the device's record, so that the take after the run covers this iteration alone.
        b.device.take();
        const auto t0 = qvl::bench::Clock::now();
        if (! qvl::bench::runMinimalHost (fd, b.reports))
            state.SkipWithError ("the endpoint failed");
        const auto seconds = std::chrono::duration<double> (qvl::bench::Clock::now() - t0).count();
        figures.add (state, b.device.take(), seconds, b.reports.size());
    }
    figures.publish (state);
    ::close (fd);
}

// What the updater's inputCallBack does: keep the answer, wake the transfer.
struct Answers : HidHandler
{
    void removalCallBack() override { event.signal(); }
    void matchingCallBack() override {}
    void inputCallBack (std::span<const uint8_t> report) override
    {
        // A report longer than the buffer is cut to fit; a shorter one leaves the earlier bytes
        // behind it in place. The copy comes before the signal, so the woken thread finds the
        // answer already stored.
        std::memcpy (response, report.data(), std::min (report.size(), sizeof (response)));
        event.signal();
    }
    juce::WaitableEvent event;
    unsigned char response[qvl::config::hidReportSize] {};
};

// One report out, its answer in, as the updater's transfer thread waits.
bool sendAndWait (HidCtrl& ctrl, Answers& answers, std::vector<uint8_t>& report)
{
    // Read before sending, so that an event arriving between the send and the wait still counts as
    // newer than this value.
    const auto seen = ctrl.eventCount();
    // The first byte is left out and the length reduced to match, so a report must hold at least
    // one byte.
    ctrl.setData (report.data() + 1, (unsigned int) (report.size() - 1));
    ctrl.awaitEventBriefly (seen);
    // Waits in slices of 51 ms, 400 at most, so a missing answer fails after about 20.4 seconds.
    for (int slice = 0; slice < 400; ++slice)
        if (answers.event.wait (51))
            return true;
    return false;
}

void BM_HidRoundTripUpdater (benchmark::State& state)
{
    auto& b = bench();
    if (! b.running)
        return state.SkipWithError ("the bus could not be started");
    ::setenv ("QVL_SIM_HID_BUS", b.bus.c_str(), 1);

    HidCtrl ctrl;
    Answers answers;
    if (! ctrl.initialize (&answers, 1) || ctrl.getState() != HidCtrl::stateAttached)
        return state.SkipWithError ("the controller was not found on the bus");

    // A copy of its own, because sendAndWait takes each report by non-const reference and the
    // shared list also serves the other benchmark.
    auto reports = b.reports;
    Figures figures;
    for (auto _ : state)
    {
        b.device.take();
        std::atomic<bool> done { false }, sound { true };
        const auto t0 = qvl::bench::Clock::now();
        std::thread transfer ([&] {
            for (auto& r : reports)
                if (! sendAndWait (ctrl, answers, r))
                {
                    sound = false;
                    break;
                }
            // Set before the message is posted: the other way round, the loop could handle the
            // message, still see done as false and block again with nothing left to wake it.
            done = true;
            juce::MessageManager::callAsync ([] {}); // wakes the loop below
        });
        while (! done)
            juce::dispatchNextMessageOnSystemQueue (false);
        // The thread uses this iteration's locals by reference, so it must end before they go out
        // of scope.
        transfer.join();
        const auto seconds = std::chrono::duration<double> (qvl::bench::Clock::now() - t0).count();
        if (! sound)
            state.SkipWithError ("an answer did not come");
        figures.add (state, b.device.take(), seconds, reports.size());
    }
    figures.publish (state);
    ctrl.finalize();
    // Runs up to 100 messages still queued, without blocking, while ctrl and answers still exist.
    for (int i = 0; i < 100; ++i)
        juce::dispatchNextMessageOnSystemQueue (true);
}
} // namespace

BENCHMARK (BM_HidRoundTripMinimalHost)->Iterations (5)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_HidRoundTripUpdater)->Iterations (5)->UseManualTime()->Unit (benchmark::kMillisecond);
