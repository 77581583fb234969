// What the watch tells Prometheus, as plain values taken on the watch's loop
// thread at a refresh, and its rendering as metric families: one place that
// names every metric, for the /metrics endpoint and the textfile alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace kx::watch {

struct DeviceSample {
    // The labels: who the device is and where it was heard. `beaconId` (the
    // beacon's twelve bytes) keeps two devices at one address apart.
    std::string address;
    std::string beaconId;
    std::string serial;           // empty while none is known
    std::string hardwareAddress;  // empty while none is known
    std::string interfaceName;    // empty while unknown
    std::string name;             // empty when none is given
    bool up = false;              // live at the refresh
    double lastSeenSeconds = 0;   // wall clock, seconds since the epoch
    std::uint64_t lostCount = 0;
    std::optional<double> pingRoundTripSeconds;  // the last echo's, when it was answered
};

struct MetricsSnapshot {
    std::vector<DeviceSample> devices;  // slot order
    unsigned known = 0;
    unsigned live = 0;
    std::uint64_t beacons = 0;
    std::uint64_t otherDatagrams = 0;
    // Datagrams that did not count: over-long ones the listener did not
    // deliver, ones of the wrong length from the beacon port, and those the
    // kernel dropped at the socket (nothing when it can't say).
    std::uint64_t overlong = 0;
    std::uint64_t wrongLength = 0;
    std::optional<std::uint64_t> kernelDrops;
    std::uint64_t receiveErrors = 0;
    std::uint64_t outputLinesDropped = 0;
    std::string version;

    bool operator==(const MetricsSnapshot&) const = default;
};

std::vector<prometheus::MetricFamily> MetricFamilies(const MetricsSnapshot& snapshot);

// The text exposition format of `snapshot`, as /metrics serves it.
std::string ExpositionText(const MetricsSnapshot& snapshot);

}  // namespace kx::watch
