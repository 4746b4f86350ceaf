// qvl-bench-device: the answering device of BenchDevice as a program, for
// timing the whole updater against it.
//
//   qvl-bench-device --bus PATH [--timeout SECONDS]
//       serves the bus until the first status poll has been answered (the
//       end of a transfer), then prints the figures as one JSON line.
//   qvl-bench-device --bus PATH --host PACKAGE [--runs N]
//       the same device, with the minimal host sending PACKAGE's reports N
//       times (default 5); prints the medians of the runs' figures.

#include "BenchDevice.h"
#include "BenchFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
double median (std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

void print (const qvl::bench::DeviceFigures& f)
{
    std::printf ("{\"reports\": %zu, \"data_reports\": %zu, \"round_trip_us\": %.2f, \"turnaround_us\": %.2f, "
                 "\"boundaries_ms\": %.3f, \"faults\": %s}\n",
                 f.reports, f.dataReports, f.roundTripUs, f.turnaroundUs, f.boundariesMs, f.faults ? "true" : "false");
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    std::string bus, package;
    int runs = 5, timeout = 600;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--bus")
            bus = argv[i + 1];
        else if (name == "--host")
            package = argv[i + 1];
        else if (name == "--runs")
            runs = std::clamp (std::atoi (argv[i + 1]), 1, 100);
        else if (name == "--timeout")
            timeout = std::clamp (std::atoi (argv[i + 1]), 1, 3600);
        else
        {
            std::fprintf (stderr, "qvl-bench-device: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (bus.empty())
    {
        std::fprintf (stderr, "usage: qvl-bench-device --bus PATH [--timeout S] [--host PACKAGE [--runs N]]\n");
        return 2;
    }

    qvl::bench::BenchDevice device;
    std::string reason;
    if (! device.start (bus, reason))
    {
        std::fprintf (stderr, "qvl-bench-device: %s\n", reason.c_str());
        return 2;
    }
    std::printf ("{\"ready\": true}\n");
    std::fflush (stdout);

    if (package.empty())
    {
        for (int tenths = 0; tenths < timeout * 10 && device.pollsAnswered() == 0; ++tenths)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const auto figures = device.take();
        device.stop();
        print (figures);
        return figures.reports > 0 && ! figures.faults ? 0 : 1;
    }

    const auto reports = qvl::bench::packageReports (qvl::bench::readWhole (package));
    const int fd = qvl::bench::connectMinimalHost (bus, 2000);
    if (reports.empty() || fd < 0)
    {
        std::fprintf (stderr, "qvl-bench-device: no package reports or no device endpoint\n");
        return 2;
    }
    std::vector<double> roundTrip, turnaround, boundaries;
    qvl::bench::DeviceFigures last;
    for (int r = 0; r < runs; ++r)
    {
        if (! qvl::bench::runMinimalHost (fd, reports))
            return 1;
        last = device.take();
        roundTrip.push_back (last.roundTripUs);
        turnaround.push_back (last.turnaroundUs);
        boundaries.push_back (last.boundariesMs);
    }
    ::close (fd);
    device.stop();
    last.roundTripUs = median (roundTrip);
    last.turnaroundUs = median (turnaround);
    last.boundariesMs = median (boundaries);
    print (last);
    return 0;
}
