// Writes the fuzzers' seed inputs, one file per case, into FOLDER/core and
// FOLDER/netlink (FOLDER named on the command line). A core seed is a short,
// readable run of the core fuzzer's operations (see core_fuzzer.cpp for the
// input format) that reaches one behaviour of the core; a netlink seed is a
// datagram of kernel messages as the hardware-address query reads them. The
// fuzzers mutate from there and keep what they find new in the build
// folder's corpus, never in the tree.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include "net/netlink_socket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Run {
public:
    explicit Run(std::uint8_t header) { bytes_.push_back(header); }

    // A 12-byte datagram to the beacon port; pattern 0-3 picks its bytes, so
    // address and pattern together make its identity.
    Run& Beacon(std::uint8_t address, std::uint8_t pattern, std::uint8_t flags = 0,
                std::uint8_t clockStep = 10) {
        return Append({0, address, 0, 0, pattern, flags, clockStep});
    }
    // To another port: a choice of 192-197 picks one of six fixed ports.
    Run& Other(std::uint8_t address, std::uint8_t portChoice, std::uint8_t flags) {
        return Append({0, address, portChoice, 0, 1, flags, 1});
    }
    // To an arbitrary port, given as a word.
    Run& OtherAt(std::uint8_t address, std::uint16_t port, std::uint8_t flags) {
        return Append({0, address, 160, static_cast<std::uint8_t>(port),
                       static_cast<std::uint8_t>(port >> 8), 0, 2, flags, 1});
    }
    // To the beacon port with the given bytes (any length up to 55).
    Run& Raw(std::uint8_t address, const Bytes& payload, std::uint8_t flags) {
        Append({0, address, 0, static_cast<std::uint8_t>(200 + payload.size()), 200});
        Append(payload);
        return Append({flags, 1});
    }
    // The clock moves by step << (scale x 7) ms, then a refresh.
    Run& Refresh(std::uint16_t step, std::uint8_t scale = 0) {
        return Append({static_cast<std::uint8_t>(160 + scale), static_cast<std::uint8_t>(step),
                       static_cast<std::uint8_t>(step >> 8)});
    }
    Run& Clear() { return Append({250}); }

    const Bytes& bytes() const { return bytes_; }

private:
    Run& Append(const Bytes& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    Bytes bytes_;
};

constexpr std::uint8_t kLogBoth = 3;

bool Write(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", file.c_str());
    return static_cast<bool>(out);
}

// One kernel message: header, body, attributes, as NetlinkRequest lays them out.
template <typename Body>
Bytes Message(std::uint16_t type, const Body& body,
              const std::vector<std::pair<std::uint16_t, Bytes>>& attributes) {
    kx::NetlinkRequest message(type, 0, &body, sizeof body);
    for (const auto& [attributeType, data] : attributes)
        message.AddAttribute(attributeType, data.data(), data.size());
    const auto bytes = message.Bytes();
    return Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                 reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

Bytes Neighbour(std::uint16_t type, std::uint16_t state, bool withHardwareAddress) {
    ndmsg body{};
    body.ndm_family = AF_INET;
    body.ndm_ifindex = 3;
    body.ndm_state = state;
    std::vector<std::pair<std::uint16_t, Bytes>> attributes = {{NDA_DST, {10, 0, 0, 5}}};
    if (withHardwareAddress) attributes.push_back({NDA_LLADDR, {0x00, 0x16, 0x42, 1, 2, 5}});
    return Message(type, body, attributes);
}

bool WriteNetlinkSeeds(const std::filesystem::path& folder) {
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_dst_len = 32;
    route.rtm_type = RTN_UNICAST;
    ifinfomsg link{};
    link.ifi_index = 4;
    link.ifi_flags = IFF_UP | IFF_LOWER_UP | IFF_BROADCAST;
    const Bytes reachable = Neighbour(RTM_NEWNEIGH, NUD_REACHABLE, true);
    Bytes twoMessages = reachable;
    const Bytes failed = Neighbour(RTM_NEWNEIGH, NUD_FAILED, false);
    twoMessages.insert(twoMessages.end(), failed.begin(), failed.end());
    return Write(folder / "neighbour_reachable", reachable) &&
           Write(folder / "neighbour_failed_after_reachable", twoMessages) &&
           Write(folder / "neighbour_deleted", Neighbour(RTM_DELNEIGH, NUD_STALE, true)) &&
           Write(
               folder / "route_on_link",
               Message(RTM_NEWROUTE, route, {{RTA_DST, {10, 0, 0, 5}}, {RTA_OIF, {4, 0, 0, 0}}})) &&
           Write(folder / "route_through_gateway",
                 Message(RTM_NEWROUTE, route,
                         {{RTA_OIF, {4, 0, 0, 0}}, {RTA_GATEWAY, {10, 0, 0, 1}}})) &&
           Write(folder / "link_up", Message(RTM_NEWLINK, link,
                                             {{IFLA_IFNAME, {'v', 'e', 't', 'h', '0', 0}},
                                              {IFLA_ADDRESS, {0, 0x16, 0x42, 1, 2, 5}},
                                              {IFLA_OPERSTATE, {IF_OPER_UP}}}));
}

bool WriteCoreSeeds(const std::filesystem::path& folder) {
    // Three devices found, gone quiet past the live window, back again.
    Run discovery(0);
    discovery.Beacon(0, 0).Beacon(1, 1).Beacon(2, 2).Refresh(100).Refresh(400);
    discovery.Beacon(1, 1).Refresh(50).Refresh(500);

    // Eleven identities: the eleventh finds every row taken, twice.
    Run full(0);
    for (std::uint8_t k = 0; k < 11; ++k)
        full.Beacon(k % 6, k / 6);
    full.Beacon(5, 3).Refresh(20);

    // Both counters at their limit: the next datagram of each overflows.
    Run limit(0x03);
    limit.Beacon(0, 0).Other(1, 192, 0).Beacon(0, 0).Other(1, 193, kLogBoth).Refresh(10);

    // Other ports and wrong lengths, every one logged.
    Run others(0);
    others.Other(0, 192, kLogBoth).Other(1, 195, kLogBoth).OtherAt(2, 9020, kLogBoth);
    others.OtherAt(3, 65535, kLogBoth).Raw(4, {}, kLogBoth).Raw(4, {0x00}, kLogBoth);
    others.Raw(5, Bytes(13, 0xFF), kLogBoth).Beacon(5, 0, kLogBoth).Refresh(10);

    // Clock steps of minutes and days: ages in minutes, and a wrap of TickCount.
    Run clock(0);
    clock.Beacon(0, 0).Refresh(0xFFFF, 1).Beacon(1, 1).Refresh(0xFFFF, 2);
    clock.Refresh(0xFFFF, 3).Refresh(0xFFFF, 3).Beacon(0, 0).Refresh(1);

    // The clear command between two runs of beacons.
    Run clear(0);
    clear.Beacon(0, 0, 1).Beacon(1, 1).Refresh(400).Clear().Beacon(1, 1).Beacon(2, 2).Refresh(10);

    return Write(folder / "discovery_loss_return", discovery.bytes()) &&
           Write(folder / "full_table", full.bytes()) &&
           Write(folder / "counters_at_limit", limit.bytes()) &&
           Write(folder / "other_ports_wrong_lengths", others.bytes()) &&
           Write(folder / "clock_minutes_days_wrap", clock.bytes()) &&
           Write(folder / "clear_between_runs", clear.bytes());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    for (const char* fuzzer : {"core", "netlink"}) {
        std::error_code error;
        std::filesystem::create_directories(folder / fuzzer, error);
        if (error) {
            std::fprintf(stderr, "fuzz_seeds: cannot create %s: %s\n", (folder / fuzzer).c_str(),
                         error.message().c_str());
            return 1;
        }
    }
    return WriteCoreSeeds(folder / "core") && WriteNetlinkSeeds(folder / "netlink") ? 0 : 1;
}
