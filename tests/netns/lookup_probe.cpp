// One NeighbourTable::GetMac, for the namespace tests: run in the client's
// namespace as an unprivileged user, it prints the answer and how long the
// lookup took: "00:16:42:01:02:05 1234" (microseconds).
#include <chrono>
#include <cstdio>

#include "core/text_format.h"
#include "net/neighbour_table.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lookup_probe ADDRESS\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const kx::MacAddress mac = kx::NeighbourTable().GetMac(argv[1]);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i)
        text += (i > 0 ? ":" : "") + kx::HexByte(mac[i]);
    std::printf("%s %lld\n", text.c_str(), static_cast<long long>(elapsed.count()));
    return 0;
}
