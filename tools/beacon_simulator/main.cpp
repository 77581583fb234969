// beacon_simulator: emulates beaconing devices for the finder. See --help.
#include "tools/beacon_simulator/datagram_sender.h"
#include "tools/beacon_simulator/key_input.h"
#include "tools/beacon_simulator/options.h"
#include "tools/beacon_simulator/simulation.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

bool InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // No SA_RESTART: a signal wakes the wait, and the loop sees the request.
    return sigaction(SIGINT, &stop, nullptr) == 0 && sigaction(SIGTERM, &stop, nullptr) == 0 &&
           sigaction(SIGHUP, &stop, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kx::sim;
    std::setvbuf(stdout, nullptr, _IOLBF,
                 0);  // event lines show as they happen, even through a pipe

    Options options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "beacon_simulator: %s\nTry 'beacon_simulator --help'.\n",
                     error.what());
        return kExitUsage;
    }
    if (options.showHelp) {
        std::fputs(HelpText().c_str(), stdout);
        return kExitDone;
    }
    if (!InstallSignalHandlers()) {
        std::fprintf(stderr, "beacon_simulator: cannot install signal handlers: %s\n",
                     std::strerror(errno));
        return kExitFailed;
    }

    std::unique_ptr<DatagramSender> sender;
    try {
        sender = options.plain ? MakePlainSender(options.target, options.targetPort)
                               : MakeRawSender(options.target, options.targetPort);
    } catch (const SendFailure& failure) {
        std::fprintf(stderr, "beacon_simulator: %s\n", failure.what());
        return kExitFailed;
    }

    Simulation simulation(options, *sender, options.verbose ? stdout : nullptr);
    int exitCode = kExitDone;
    try {
        simulation.Prepare();
        KeyInput keys(options.readKeys);
        simulation.Run(keys, stopRequested);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "beacon_simulator: %s\n", failure.what());
        exitCode = kExitFailed;
    }
    std::printf("%s\n", SummaryLine(simulation.counts()).c_str());
    return exitCode;
}
