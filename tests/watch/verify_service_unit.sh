#!/usr/bin/env bash
# The example service as systemd reads it: `systemd-analyze verify` (which
# needs no running systemd) on the unit, with this build's program in place
# of the installed one, and the hardening the service promises.
#   verify_service_unit.sh UNIT PROGRAM
set -euo pipefail
unit="$1"
program="$2"
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is missing (Debian: apt-get install systemd)" >&2
    [ -n "${CI:-}" ] && exit 1   # under CI nothing may be skipped
    exit 77
fi
tmp="$(mktemp -d /tmp/kx-unit.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
copy="$tmp/kxnet-finder-watch.service"
sed "s|^ExecStart=kxnet-finder-watch |ExecStart=$program |" "$unit" >"$copy"
grep -q "^ExecStart=$program --json\$" "$copy" || { echo "no ExecStart of the program in $unit" >&2; exit 1; }
if ! out="$(systemd-analyze verify --man=no "$copy" 2>&1)" || [ -n "$out" ]; then
    echo "systemd-analyze verify rejects $unit:" >&2
    echo "$out" >&2
    exit 1
fi
for setting in DynamicUser=yes ProtectSystem=strict StandardOutput=journal NoNewPrivileges=yes \
        CapabilityBoundingSet=CAP_NET_RAW; do
    grep -qx "$setting" "$unit" || { echo "$unit lacks $setting" >&2; exit 1; }
done
# The capability is there for --ping only: commented out by default.
if grep -q '^AmbientCapabilities=' "$unit"; then
    echo "$unit grants a capability by default" >&2
    exit 1
fi
grep -qx '#AmbientCapabilities=CAP_NET_RAW' "$unit" || { echo "$unit does not say how to allow --ping" >&2; exit 1; }
# Uncommented, the --ping line gives the capability: no later
# CapabilityBoundingSet= may take it out of the bounding set again.
sed 's/^#AmbientCapabilities=CAP_NET_RAW$/AmbientCapabilities=CAP_NET_RAW/' "$copy" >"$tmp/ping.service"
if [ "$(grep '^CapabilityBoundingSet=' "$tmp/ping.service" | tail -n 1)" != CapabilityBoundingSet=CAP_NET_RAW ]; then
    echo "$unit: with the --ping line uncommented, CAP_NET_RAW is not in the bounding set" >&2
    exit 1
fi
if ! out="$(systemd-analyze verify --man=no "$tmp/ping.service" 2>&1)" || [ -n "$out" ]; then
    echo "systemd-analyze verify rejects $unit with its --ping lines uncommented:" >&2
    echo "$out" >&2
    exit 1
fi
echo "systemd-analyze verify accepts $unit"
