// Hardware-address lookups in a test network of network namespaces, next to
// the system's own tools doing the same: a cached lookup beside
// `ip neigh get`, an uncached one (a real ARP exchange) beside `arping -c1`.
// Needs root; without it every benchmark reports why it was skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "net/neighbour_table.h"
#include "tests/support/peer_network.h"
#include "tests/support/process.h"
#include "tests/support/test_network.h"

namespace {

using kx::test::PeerNetwork;
constexpr const char* kPeerAddress = PeerNetwork::kPeerAddress;
constexpr kx::MacAddress kPeerMac{0x00, 0x16, 0x42, 0x01, 0x02, 0x05};  // PeerNetwork::kPeerMac

std::unique_ptr<PeerNetwork> network;
std::string skipReason;

// Runs a program to its end with its output thrown away; the wall time of
// this is what a user of the tool pays.
bool RunProgram(const std::vector<std::string>& arguments) {
    try {
        kx::test::Process child(arguments);
        return child.WaitForExit(kx::test::Millis{20000}) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool Usable(benchmark::State& state) {
    if (!skipReason.empty()) state.SkipWithError(skipReason.c_str());
    return skipReason.empty();
}

bool ForgetPeer() {
    return RunProgram({"ip", "neigh", "flush", "dev", network->ClientInterface()});
}

bool RememberPeer() {
    return RunProgram({"ip", "neigh", "replace", kPeerAddress, "lladdr", PeerNetwork::kPeerMac,
                       "nud", "permanent", "dev", network->ClientInterface()});
}

void BM_GetMacCached(benchmark::State& state) {
    if (!Usable(state) || !RememberPeer()) return state.SkipWithError("could not fill the cache");
    kx::NeighbourTable table;
    for (auto _ : state) {
        const auto mac = table.GetMac(kPeerAddress);
        if (mac != kPeerMac) return state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_GetMacCached)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IpNeighGetProcess(benchmark::State& state) {
    if (!Usable(state) || !RememberPeer()) return state.SkipWithError("could not fill the cache");
    const std::vector<std::string> command{"ip",         "neigh", "get",
                                           kPeerAddress, "dev",   network->ClientInterface()};
    for (auto _ : state) {
        if (!RunProgram(command)) return state.SkipWithError("ip neigh get failed");
    }
}
BENCHMARK(BM_IpNeighGetProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetMacUncached(benchmark::State& state) {
    if (!Usable(state)) return;
    kx::NeighbourTable table;
    for (auto _ : state) {
        state.PauseTiming();
        const bool forgotten = ForgetPeer();
        state.ResumeTiming();
        if (!forgotten) return state.SkipWithError("could not empty the cache");
        const auto mac = table.GetMac(kPeerAddress);
        if (mac != kPeerMac) return state.SkipWithError("wrong answer");
    }
}
BENCHMARK(BM_GetMacUncached)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// arping's own report of the request-reply time, next to its process time.
double ArpingReportedMicroseconds(const std::string& interfaceName) {
    const std::vector<std::string> command = {"arping", "-C1",         "-c1",
                                              "-i",     interfaceName, kPeerAddress};
    const std::string output = kx::test::RunToEnd(command).out;
    const auto at = output.find("time=");
    if (at == std::string::npos) return -1;
    double value = std::stod(output.substr(at + 5));
    if (output.find("msec", at) < output.find('\n', at)) value *= 1000;
    return value;
}

void BM_ArpingProcess(benchmark::State& state) {
    if (!Usable(state)) return;
    const std::vector<std::string> command{
        "arping", "-q", "-C1", "-c1", "-i", network->ClientInterface(), kPeerAddress};
    double reported = 0;
    int reports = 0;
    for (auto _ : state) {
        if (!RunProgram(command)) return state.SkipWithError("arping got no answer");
        state.PauseTiming();
        const double rtt = ArpingReportedMicroseconds(network->ClientInterface());
        if (rtt >= 0) {
            reported += rtt;
            ++reports;
        }
        state.ResumeTiming();
    }
    if (reports > 0) state.counters["arping_reported_us"] = reported / reports;
}
BENCHMARK(BM_ArpingProcess)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    kx::bench::ErrorCountingReporter reporter;
    // Without the network every benchmark that needs it reports why.
    const auto setUp = [] {
        try {
            network = std::make_unique<PeerNetwork>();
            // The whole run happens inside the client's namespace; the programs
            // it starts inherit it. Leaving it is not needed: the namespaces are
            // removed by name, from any namespace.
            kx::test::EnterNamespace(network->Client());
        } catch (const std::exception& error) {
            skipReason = error.what();
        }
        return std::string();
    };
    return kx::bench::BenchmarkMain(argc, argv, reporter, setUp, [] { network.reset(); });
}
