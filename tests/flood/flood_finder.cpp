// The finder as its program entry starts it, with a probe attached: after the
// window has closed it writes what the probe saw, the counters and the UDP
// datagrams the system delivered to this process's network namespace, to
// the file named by --report. --log-packets ticks both packet-logging boxes.
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "KXNet_sniffer_main.h"
#include "finder_probe.h"
#include "program_entry.h"
#include "test_network.h"

int main(int argc, char* argv[]) {
    std::string reportPath;
    bool logPackets = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            reportPath = argv[++i];
        else if (std::strcmp(argv[i], "--log-packets") == 0)
            logPackets = true;
    }
    if (reportPath.empty()) {
        std::cerr << "usage: flood_finder --report FILE [--log-packets]\n";
        return 2;
    }

    // The kernel counts a datagram here when the finder's socket hands it over.
    const std::uint64_t deliveredBefore = kx::test::UdpCounter("InDatagrams");

    std::unique_ptr<kx::test::FinderProbe> probe;
    kx::ProgramHooks hooks;
    hooks.windowBuilt = [&](kx::TForm1& Form1) {
        probe = std::make_unique<kx::test::FinderProbe>(Form1);
        if (logPackets) {
            Form1.cbLogPackets->setChecked(true);
            Form1.cbLogOtherPackets->setChecked(true);
        }
    };
    hooks.loopEnded = [&](kx::TForm1& Form1) {
        // Closing the window has stopped the listener: every datagram it took
        // in has been handled by now.
        const std::uint64_t delivered = kx::test::UdpCounter("InDatagrams") - deliveredBefore;
        std::ofstream report(reportPath);
        report << "listener_active " << (Form1.IdUDPServer1.Active() ? 1 : 0) << "\n"
               << "in_datagrams " << delivered << "\n";
        probe->WriteReport(report);
        report.close();
        probe.reset();
        return report ? 0 : 3;
    };
    return kx::RunFinder(argv[0], hooks);
}
