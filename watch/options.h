// The command line of kxnet-finder-watch.
#pragma once

#include <optional>
#include <string>

#include "watch/metrics/listen_address.h"

namespace kx::watch {

struct WatchOptions {
    bool json = false;        // JSON Lines instead of the log pane's texts
    bool logPackets = false;  // the "log Veltrane packets" box
    bool logOther = false;    // the "log other packets" box
    bool ping = false;        // "Ping all" once the table has settled
    bool mac = false;         // "MAC addr." once the table has settled
    double settleSeconds = 2;
    std::optional<double> seconds;      // stop after this long
    std::optional<unsigned> untilLive;  // stop with 0 once this many are live
    // Print who is there now: asked of a running watch, or heard for
    // --settle seconds when none answers.
    bool list = false;
    std::optional<std::string> namesPath;        // the names file
    std::optional<ListenAddress> metricsListen;  // serve /metrics there
    std::string metricsFile;                     // write the metrics there; empty: not

    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    WatchOptions options;
    std::string error;  // not empty: bad usage, this says why
};

ParsedOptions ParseOptions(int argc, char* const argv[]);

// What --help prints.
std::string UsageText(const std::string& programName);

}  // namespace kx::watch
