#!/usr/bin/env bash
# Builds the finder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
    echo "The finder needs cap_net_raw for its ICMP socket; granting it with sudo setcap."
    sudo setcap cap_net_raw+ep "$finder" ||
        echo "Could not grant it; see \"Permission for 'Ping all'\" in the README." >&2
fi
exec "$finder"
