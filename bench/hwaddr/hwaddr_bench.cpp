// Hardware-address lookups in a test network of network namespaces, next to
// the system's own tools doing the same: a cached lookup beside
// `ip neigh get`, an uncached one (a real ARP exchange) beside `arping -c1`.
// Needs root; without it every benchmark reports why it was skipped.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "neighbour_table.h"
#include "two_host_network.h"

namespace {

using kx::test::kPeerAddress;

std::unique_ptr<kx::test::TwoHostNetwork> network;
std::string skipReason;

// Runs a program to its end with its output thrown away; the wall time of
// this is what a user of the tool pays.
bool RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Usable(benchmark::State& state) {
    if (!skipReason.empty()) state.SkipWithError(skipReason.c_str());
    return skipReason.empty();
}

bool ForgetPeer() {
    return RunProgram({"ip", "neigh", "flush", "dev", network->ClientInterface()});
}

bool RememberPeer() {
    return RunProgram({"ip", "neigh", "replace", kPeerAddress, "lladdr",
                       kx::test::MacText(kx::test::kPeerMac), "nud", "permanent", "dev",
                       network->ClientInterface()});
}

void BM_GetMacCached(benchmark::State& state) {
    if (!Usable(state) || !RememberPeer()) return state.SkipWithError("could not fill the cache");
    kx::NeighbourTable table;
    for (auto _ : state) {
        const auto mac = table.GetMac(kPeerAddress);
        if (mac != kx::test::kPeerMac) return state.SkipWithError("wrong answer");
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
        if (mac != kx::test::kPeerMac) return state.SkipWithError("wrong answer");
    }
}
BENCHMARK(BM_GetMacUncached)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// arping's own report of the request-reply time, next to its process time.
double ArpingReportedMicroseconds(const std::string& interfaceName) {
    const std::string command = "arping -C1 -c1 -i " + interfaceName + " " + kPeerAddress;
    const std::string output = kx::test::CommandOutput(command);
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
    benchmark::Initialize(&argc, argv);
    network = std::make_unique<kx::test::TwoHostNetwork>();
    skipReason = network->Problem();
    if (skipReason.empty()) {
        // The whole run happens inside the client's namespace; the programs
        // it starts inherit it.
        const int fd =
            open(("/run/netns/" + network->ClientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            skipReason = "could not join the test namespace";
        if (fd >= 0) close(fd);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    network.reset();  // the namespaces are removed by name, from any namespace
    return 0;
}
