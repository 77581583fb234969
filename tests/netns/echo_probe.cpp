// Test helper: opens a TPing where it is started (inside a test namespace,
// as a chosen user) and sends the echoes its arguments ask for.
//
//   echo_probe [--timeout MS] [--size N] [--flags F] ADDRESS ...
//
// Options apply to the addresses after them. Prints "kind raw" or
// "kind datagram", then per address one line:
//   <replies> <status code> <elapsed ms> <echo requests the namespace sent>
// Exit code 0; 3 with "open-failed <message>" when no socket opens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "net/icmp_echo.h"

namespace {

// Icmp OutEchos of this network namespace, -1 when unreadable.
long OutEchos() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        if (header.rfind("Icmp: ", 0) != 0 || !std::getline(snmp, values)) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == "OutEchos") return std::atol(number.c_str());
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        kx::TPing ping;
        std::printf("kind %s\n", ping.SocketKind() == kx::IcmpSocketKind::Raw ? "raw" : "datagram");
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 < argc && arg == "--timeout") {
                ping.Timeout = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            } else if (i + 1 < argc && arg == "--size") {
                ping.Size = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            } else if (i + 1 < argc && arg == "--flags") {
                ping.Flags = static_cast<std::uint8_t>(std::strtoul(argv[++i], nullptr, 10));
            } else {
                ping.SetAddress(arg);
                const long sentBefore = OutEchos();
                const auto start = std::chrono::steady_clock::now();
                const std::int32_t replies = ping.SendEcho();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                std::printf("%d %u %lld %ld\n", replies, ping.EchoStatusCode(),
                            static_cast<long long>(ms), OutEchos() - sentBefore);
            }
        }
        return 0;
    } catch (const kx::EchoServiceError& e) {
        std::printf("open-failed %s\n", e.what());
        return 3;
    }
}
