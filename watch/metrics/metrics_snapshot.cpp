#include "watch/metrics/metrics_snapshot.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace kx::watch {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::vector<ClientMetric::Label> DeviceLabels(const DeviceSample& device) {
    // In the order of their names, as the text format is usually read.
    return {{"address", device.address},
            {"beacon_id", device.beaconId},
            {"hardware_address", device.hardwareAddress},
            {"interface", device.interfaceName},
            {"name", device.name},
            {"serial", device.serial}};
}

ClientMetric Sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return metric;
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
    MetricFamily family;
    family.name = std::move(name);
    family.help = std::move(help);
    family.type = type;
    return family;
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily family = Family(std::move(name), std::move(help), type);
    family.metric.push_back(Sample(type, value));
    return family;
}

}  // namespace

std::vector<MetricFamily> MetricFamilies(const MetricsSnapshot& s) {
    std::vector<MetricFamily> families;
    MetricFamily up = Family("kxnet_device_up",
                             "Whether the device was live (a beacon within the last 300 ms) at "
                             "the watch's latest refresh.",
                             MetricType::Gauge);
    MetricFamily lastSeen = Family("kxnet_device_last_seen_timestamp_seconds",
                                   "When the device's latest beacon arrived, in seconds since "
                                   "the epoch.",
                                   MetricType::Gauge);
    MetricFamily lost =
        Family("kxnet_device_lost_total",
               "Times the device fell silent since the watch took it in.", MetricType::Counter);
    MetricFamily rtt =
        Family("kxnet_ping_rtt_seconds",
               "Round trip of the device's last answered ICMP echo (--ping).", MetricType::Gauge);
    for (const DeviceSample& device : s.devices) {
        const auto labels = DeviceLabels(device);
        up.metric.push_back(Sample(MetricType::Gauge, device.up ? 1 : 0, labels));
        lastSeen.metric.push_back(Sample(MetricType::Gauge, device.lastSeenSeconds, labels));
        lost.metric.push_back(
            Sample(MetricType::Counter, static_cast<double>(device.lostCount), labels));
        if (device.pingRoundTripSeconds)
            rtt.metric.push_back(Sample(MetricType::Gauge, *device.pingRoundTripSeconds, labels));
    }
    // A family without samples is left out, as no device has them yet.
    for (MetricFamily* family : {&up, &lastSeen, &lost, &rtt})
        if (!family->metric.empty()) families.push_back(std::move(*family));

    families.push_back(Single("kxnet_devices_known", "Devices in the watch's table (at most 10).",
                              MetricType::Gauge, s.known));
    families.push_back(Single("kxnet_devices_live", "Devices live at the latest refresh.",
                              MetricType::Gauge, s.live));
    families.push_back(Single("kxnet_beacons_total",
                              "Beacons taken in: 12 bytes from UDP port 9021.", MetricType::Counter,
                              static_cast<double>(s.beacons)));
    families.push_back(Single("kxnet_other_datagrams_total",
                              "Datagrams taken in from any other UDP port.", MetricType::Counter,
                              static_cast<double>(s.otherDatagrams)));

    MetricFamily dropped = Family("kxnet_datagrams_dropped_total",
                                  "Datagrams sent to UDP port 9021 and counted as neither "
                                  "beacons nor other datagrams, by reason: overlong (more than "
                                  "8192 bytes, not delivered), wrong_length (from port 9021 but "
                                  "not 12 bytes long), receive_buffer (dropped by the kernel at "
                                  "the socket, its buffer full).",
                                  MetricType::Counter);
    const auto reason = [&dropped](const char* why, std::uint64_t count) {
        dropped.metric.push_back(
            Sample(MetricType::Counter, static_cast<double>(count), {{"reason", why}}));
    };
    reason("overlong", s.overlong);
    if (s.kernelDrops) reason("receive_buffer", *s.kernelDrops);
    reason("wrong_length", s.wrongLength);
    families.push_back(std::move(dropped));

    families.push_back(Single("kxnet_receive_errors_total",
                              "Failures of the UDP listener to receive.", MetricType::Counter,
                              static_cast<double>(s.receiveErrors)));
    families.push_back(Single("kxnet_output_lines_dropped_total",
                              "Lines of standard output dropped because its reader fell "
                              "behind, logged datagrams' lines first.",
                              MetricType::Counter, static_cast<double>(s.outputLinesDropped)));
    MetricFamily build =
        Family("kxnet_build_info", "The watch's version; always 1.", MetricType::Gauge);
    build.metric.push_back(Sample(MetricType::Gauge, 1, {{"version", s.version}}));
    families.push_back(std::move(build));
    return families;
}

std::string ExpositionText(const MetricsSnapshot& snapshot) {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, MetricFamilies(snapshot));
    return text.str();
}

}  // namespace kx::watch
