#!/usr/bin/env bash
# Installs what building and running the finder needs (not the tests' tools:
# scripts/test.sh adds those), builds the finder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
# A tree configured before (by scripts/test.sh, say) keeps its options; a new
# one builds the programs alone, which is all the packages above allow.
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build
else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCHMARKS=OFF
fi
cmake --build build -j"$(nproc)" --target KXNet_sniffer
finder=build/ui/KXNet_sniffer

# "Ping all" needs an ICMP socket: allowed to a user whose group lies in
# net.ipv4.ping_group_range, otherwise only with cap_net_raw.
may_ping() {
    [ "$(id -u)" -eq 0 ] && return 0
    local low high group
    read -r low high < <(cat /proc/sys/net/ipv4/ping_group_range 2>/dev/null || echo "1 0")
    for group in $(id -G); do
        [ "$group" -ge "$low" ] && [ "$group" -le "$high" ] && return 0
    done
    getcap "$finder" 2>/dev/null | grep -q cap_net_raw
}
if ! may_ping; then
    . scripts/apt.sh
    echo "The finder needs cap_net_raw for its ICMP socket; granting it with sudo setcap."
    if ! may_run_as_root "setcap cap_net_raw+ep $PWD/$finder" ||
        ! sudo setcap cap_net_raw+ep "$finder"; then
        echo "Could not grant it; see \"Permission for 'Ping all'\" in the README." >&2
    fi
fi
exec "$finder"
