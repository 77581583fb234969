#!/usr/bin/env bash
# The firewall definitions kxnet-finder-firewall installs, read by the tools that use
# them: firewalld's service kxnet-finder (firewall-offline-cmd --info-service)
# and ufw's application profile kxnet-finder (ufw app info), each naming UDP
# port 9021. Each tool reads a configuration folder of this script's own
# (the stock one beside the file under test), so the machine's firewall
# settings are neither read nor changed.
#   verify_firewall_files.sh --build BUILD   # the build's firewall files, installed by it
#   verify_firewall_files.sh ROOT            # the files installed under ROOT (/ for the package)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: ufw and firewall-offline-cmd run for root alone"
    exit 0
fi
for tool in firewall-offline-cmd ufw; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = "--build" ]; then
    root="$work/installed"
    DESTDIR="$root" cmake --install "$2" --component firewall --prefix /usr >/dev/null
else
    root="${1:?usage: $0 --build BUILD | ROOT}"
    root="${root%/}"
fi
service="$root/usr/lib/firewalld/services/kxnet-finder.xml"
profile="$root/etc/ufw/applications.d/kxnet-finder"
for file in "$service" "$profile"; do
    [ -f "$file" ] || { echo "FAIL: $file was not installed" >&2; exit 1; }
done
failed=0

# firewalld: the stock default configuration with the service beside it.
cp -a /usr/lib/firewalld "$work/default"
cp "$service" "$work/default/services/"
mkdir "$work/system"
cp /etc/firewalld/firewalld.conf "$work/system/"
if info="$(firewall-offline-cmd --system-config "$work/system" --default-config "$work/default" \
               --info-service=kxnet-finder 2>&1)" &&
   grep -qx '  ports: 9021/udp' <<<"$info"; then
    echo "ok: firewalld reads $service: ports 9021/udp"
else
    echo "FAIL: firewalld does not read $service as UDP port 9021:" >&2
    echo "$info" >&2
    failed=1
fi

# ufw: its settings copied into a data folder of ours, the profile alone
# among the applications.
ufw_root="$work/ufw"
mkdir -p "$ufw_root/etc/ufw/applications.d" "$ufw_root/etc/default" "$ufw_root/lib/ufw"
cp /etc/default/ufw "$ufw_root/etc/default/"
cp /etc/ufw/ufw.conf /etc/ufw/*.rules "$ufw_root/etc/ufw/"
cp "$profile" "$ufw_root/etc/ufw/applications.d/"
if info="$(ufw --datadir="$ufw_root" app info kxnet-finder 2>&1)" &&
   grep -qx 'Profile: kxnet-finder' <<<"$info" && grep -qx '  9021/udp' <<<"$info"; then
    echo "ok: ufw reads $profile: 9021/udp"
else
    echo "FAIL: ufw does not read $profile as UDP port 9021:" >&2
    echo "$info" >&2
    failed=1
fi
exit "$failed"
