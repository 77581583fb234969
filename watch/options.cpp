#include "watch/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/device_table.h"

namespace kx::watch {

namespace {

enum LongOnly : int {
    kJson = 256,
    kLogPackets,
    kLogOther,
    kPing,
    kMac,
    kSettle,
    kSeconds,
    kUntilLive,
    kList,
    kNames,
    kVersion,
    kMetricsListen,
    kMetricsFile,
};

const option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"log-packets", no_argument, nullptr, kLogPackets},
    {"log-other", no_argument, nullptr, kLogOther},
    {"ping", no_argument, nullptr, kPing},
    {"mac", no_argument, nullptr, kMac},
    {"settle", required_argument, nullptr, kSettle},
    {"seconds", required_argument, nullptr, kSeconds},
    {"until-live", required_argument, nullptr, kUntilLive},
    {"list", no_argument, nullptr, kList},
    {"names", required_argument, nullptr, kNames},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"metrics-listen", required_argument, nullptr, kMetricsListen},
    {"metrics-file", required_argument, nullptr, kMetricsFile},
    {nullptr, 0, nullptr, 0},
};

// At most a year (of 366 days), so that a deadline stays far inside the
// clock's range.
constexpr double kMaxSeconds = 366.0 * 24 * 3600;
const std::string kMaxSecondsText = "31622400 (366 days)";

// A number of seconds: decimal, finite, not negative (zero only when allowed),
// at most kMaxSeconds.
std::optional<double> ParseSeconds(const char* text, bool zeroAllowed) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    if (value < 0 || (value == 0 && !zeroAllowed) || value > kMaxSeconds) return std::nullopt;
    return value;
}

std::optional<unsigned> ParseDeviceCount(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return std::nullopt;
    if (value < 1 || value > static_cast<long>(kSlotCount)) return std::nullopt;
    return static_cast<unsigned>(value);
}

}  // namespace

ParsedOptions ParseOptions(int argc, char* const argv[]) {
    ParsedOptions parsed;
    WatchOptions& o = parsed.options;
    optind = 0;  // start afresh, also when called more than once (tests)
    opterr = 0;  // the messages are ours
    for (;;) {
        const int c = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (c == -1) break;
        const char* argument = optarg;
        // The word at fault: a short option by its letter, a long one as written.
        const std::string given = optopt > 0 && optopt < 256 ? std::string{'-', char(optopt)}
                                  : optind > 0               ? argv[optind - 1]
                                                             : "";
        switch (c) {
            case kJson: o.json = true; break;
            case kLogPackets: o.logPackets = true; break;
            case kLogOther: o.logOther = true; break;
            case kPing: o.ping = true; break;
            case kMac: o.mac = true; break;
            case kList: o.list = true; break;
            case kNames:
            case kMetricsFile:
                // A file: any text but the empty one.
                if (*argument == '\0') {
                    parsed.error =
                        std::string(c == kNames ? "--names" : "--metrics-file") + " wants a file";
                    return parsed;
                }
                (c == kNames ? o.namesPath.emplace() : o.metricsFile) = argument;
                break;
            case 'h': o.help = true; break;
            case kVersion: o.version = true; break;
            case kSettle:
                if (auto value = ParseSeconds(argument, true)) {
                    o.settleSeconds = *value;
                } else {
                    parsed.error = "--settle wants a number of seconds from 0 to " +
                                   kMaxSecondsText + ", not '" + std::string(argument) + "'";
                    return parsed;
                }
                break;
            case kSeconds:
                if (auto value = ParseSeconds(argument, false)) {
                    o.seconds = *value;
                } else {
                    parsed.error = "--seconds wants a number of seconds above 0 and up to " +
                                   kMaxSecondsText + ", not '" + std::string(argument) + "'";
                    return parsed;
                }
                break;
            case kUntilLive:
                if (auto value = ParseDeviceCount(argument)) {
                    o.untilLive = *value;
                } else {
                    parsed.error = "--until-live wants a number of devices from 1 to 10, not '" +
                                   std::string(argument) + "'";
                    return parsed;
                }
                break;
            case kMetricsListen:
                if (auto where = ParseListenAddress(argument)) {
                    o.metricsListen = *where;
                } else {
                    parsed.error =
                        "--metrics-listen wants ADDRESS:PORT, an IPv4 address (none for every "
                        "address) and a port from 1 to 65535, not '" +
                        std::string(argument) + "'";
                    return parsed;
                }
                break;
            case ':': parsed.error = "option '" + given + "' needs a value"; return parsed;
            default: parsed.error = "unknown option '" + given + "'"; return parsed;
        }
    }
    if (optind < argc) {
        parsed.error = "unexpected argument '" + std::string(argv[optind]) + "'";
        return parsed;
    }
    // --list prints one table and ends: what only a watching run does is refused.
    if (o.list && (o.logPackets || o.logOther || o.ping || o.seconds || o.untilLive))
        parsed.error =
            "--list takes only --json, --settle, --mac and --names (--log-packets, --log-other, "
            "--ping, "
            "--seconds and --until-live are for watching)";
    return parsed;
}

std::string UsageText(const std::string& programName) {
    return "Usage: " + programName + R"( [OPTION]...
Watch for KX7300.NET devices on UDP port 9021 and write one line per event
to standard output: discoveries, lost and re-established connections, and
what "Ping all" and "MAC addr." find. Ends on SIGINT or SIGTERM with a summary.

  --json            one JSON object per line instead of the log texts
  --log-packets     also log the bytes of every beacon
  --log-other       also log the bytes of every other datagram
  --ping            ping every device once the table has settled
  --mac             read every device's hardware address once it has settled
  --settle SECONDS  how long no new device must turn up before --ping and
                    --mac run (default 2)
  --seconds SECONDS stop after this long
  --until-live N    stop as soon as N devices are live (1 to 10)
  --list            print who is there now, one tab-separated line per device
                    under a header (with --json one JSON array), as a running
                    watch tells it; with none running, listen for --settle
                    seconds first (with --mac, then read the hardware addresses)
  --names FILE      the devices' names: lines of KEY NAME, KEY a serial number,
                    a hardware address or an IPv4 address
  --metrics-listen ADDRESS:PORT
                    serve Prometheus metrics at http://ADDRESS:PORT/metrics
                    (ADDRESS alone: port 10020; :PORT: every address)
  --metrics-file PATH
                    write the same metrics to PATH for node_exporter's
                    textfile collector, at each change and every 15 s
  -h, --help        print this help and exit
      --version     print the version and exit

Exit status: 0 when done as asked, 1 when it could not start (the port is
taken, or --ping may not send ICMP echo requests; for --list: no watch
answered and the port is taken), 2 for bad usage, 3 when --until-live was not
reached within --seconds.
)";
}

}  // namespace kx::watch
