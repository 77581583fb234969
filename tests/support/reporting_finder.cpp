// The finder as its program entry starts it, with a probe attached: after the
// window has closed it writes what the probe saw, the counters and the UDP
// datagrams the system delivered to this process's network namespace, to
// the file named by --report. --log-packets ticks both packet-logging boxes;
// --steady names a device whose lamp is sampled at every refresh;
// --pane-unwatched leaves the pane's text unread (see FinderProbe).
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "tests/support/finder_probe.h"
#include "tests/support/test_network.h"
#include "ui/program/program_entry.h"
#include "ui/window/KXNet_sniffer_main.h"

int main(int argc, char* argv[]) {
    std::string reportPath;
    std::string steadyAddress;
    bool logPackets = false;
    bool watchPane = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            reportPath = argv[++i];
        else if (std::strcmp(argv[i], "--steady") == 0 && i + 1 < argc)
            steadyAddress = argv[++i];
        else if (std::strcmp(argv[i], "--log-packets") == 0)
            logPackets = true;
        else if (std::strcmp(argv[i], "--pane-unwatched") == 0)
            watchPane = false;
    }
    if (reportPath.empty()) {
        std::cerr << "usage: reporting_finder --report FILE [--log-packets] [--steady ADDRESS] "
                     "[--pane-unwatched]\n";
        return 2;
    }

    // The kernel counts a datagram here when the finder's socket hands it over.
    const std::uint64_t deliveredBefore = kx::test::UdpCounter("InDatagrams");
    // ... and here when it drops one at the socket's full buffer.
    const std::uint64_t droppedBefore = kx::test::UdpCounter("RcvbufErrors");

    std::unique_ptr<kx::test::FinderProbe> probe;
    kx::ProgramHooks hooks;
    hooks.windowBuilt = [&](kx::TForm1& Form1) {
        probe = std::make_unique<kx::test::FinderProbe>(Form1, steadyAddress, watchPane);
        if (logPackets) {
            Form1.Controls().cbLogPackets->setChecked(true);
            Form1.Controls().cbLogOtherPackets->setChecked(true);
        }
    };
    hooks.loopEnded = [&](kx::TForm1& Form1) {
        // Closing the window has stopped the listener: every datagram it took
        // in has been handled by now, or dropped from its queue at the close.
        const std::uint64_t delivered = kx::test::UdpCounter("InDatagrams") - deliveredBefore;
        const std::uint64_t dropped = kx::test::UdpCounter("RcvbufErrors") - droppedBefore;
        std::ofstream report(reportPath);
        report << "listener_active " << (Form1.Session().Running() ? 1 : 0) << "\n"
               << "in_datagrams " << delivered << "\n"
               << "rcvbuf_errors " << dropped << "\n"
               << "discarded_at_close " << Form1.Session().Listener().DiscardedAtDeactivation()
               << "\n";
        probe->WriteReport(report);
        report.close();
        probe.reset();
        return report ? 0 : 3;
    };
    return kx::RunFinder(argv[0], hooks);
}
