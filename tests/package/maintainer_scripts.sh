#!/usr/bin/env bash
# The watch package's maintainer scripts with a real systemd: a container
# (systemd-nspawn) boots this machine's systemd on a throw-away overlay of its
# root (writes go to a tmpfs and vanish with it) and there, as root, a
# scenario installs, upgrades, removes and purges the .deb with dpkg and asks
# systemd after each step what it knows of the unit. Installing must tell
# systemd to reload and leave the unit disabled and stopped; an
# upgrade keeps an enabled service enabled and restarts it; removing stops
# it and makes systemd forget it; purging removes the links of an enabled
# service.
#   maintainer_scripts.sh WATCH_DEB
# Needs root, systemd-nspawn and overlayfs. Prints ok:/FAIL: lines and exits
# 1 on any failure.
set -euo pipefail
readonly deb="$(realpath "$1")"
readonly unit=kxnet-finder-watch.service

[ "$(id -u)" -eq 0 ] || { echo "FAIL: the maintainer scripts' test needs root" >&2; exit 1; }
command -v systemd-nspawn >/dev/null || { echo "FAIL: systemd-nspawn is missing" >&2; exit 1; }

tmp="$(mktemp -d /tmp/kx-maint.XXXXXX)"
trap 'rmdir /run/systemd/nspawn/propagate/kxmaint-"$$" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir "$tmp/in" "$tmp/out" "$tmp/root"
cp "$deb" "$tmp/in/watch.deb"

# Run as a oneshot service in the container, after the boot's basic set-up.
cat >"$tmp/in/scenario.sh" <<'EOF'
#!/bin/bash
set -u
unit=kxnet-finder-watch.service
results=/kx-out/results
check() {   # what, shell test
    if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1 (state: $(state))"; fi >>"$results"
}
state() {
    echo "load=$(systemctl show -P LoadState "$unit") active=$(systemctl is-active "$unit")" \
         "enabled=$(systemctl is-enabled "$unit" 2>/dev/null) pid=$(systemctl show -P MainPID "$unit")"
}
load_state() { systemctl show -P LoadState "$unit"; }
step() { echo "== $*" >>/kx-out/dpkg.log; "$@" >>/kx-out/dpkg.log 2>&1; }

check "systemd runs the container" '[ -d /run/systemd/system ]'
# What systemd says in the journal of each daemon-reload.
reloads() { journalctl --sync; journalctl -q -b _PID=1 | grep -c 'Reloading' || true; }
check "before the install systemd knows no $unit" '[ "$(load_state)" = not-found ]'
before="$(reloads)"
check "dpkg installs the package" 'step dpkg -i /kx-in/watch.deb'
check "the install reloaded systemd" '[ "$(reloads)" -gt "$before" ]'
check "systemd knows the unit after the install" '[ "$(load_state)" = loaded ]'
check "the install left the service disabled" '[ "$(systemctl is-enabled "$unit")" = disabled ]'
check "the install left the service stopped" '! systemctl --quiet is-active "$unit"'

check "the administrator enables and starts it" 'systemctl enable --now "$unit" >>/kx-out/dpkg.log 2>&1'
sleep 1
check "the service runs" 'systemctl --quiet is-active "$unit"'
before="$(systemctl show -P MainPID "$unit")"
check "dpkg upgrades it (the same .deb again)" 'step dpkg -i /kx-in/watch.deb'
sleep 1
check "the upgrade kept the service enabled" '[ "$(systemctl is-enabled "$unit")" = enabled ]'
check "the upgrade restarted the running service" \
    'systemctl --quiet is-active "$unit" && [ "$(systemctl show -P MainPID "$unit")" != "$before" ]'

before="$(reloads)"
check "dpkg removes the package" 'step dpkg -r kxnet-finder-watch'
check "the removal stopped the service" '! systemctl --quiet is-active "$unit"'
check "the removal reloaded systemd" '[ "$(reloads)" -gt "$before" ]'
check "systemd forgot the unit after the removal" '[ "$(load_state)" = not-found ]'
check "dpkg purges the package" 'step dpkg --purge kxnet-finder-watch'
check "the purge removed the enabled service's links" \
    '[ -z "$(find /etc/systemd/system -name "$unit")" ]'
check "the purge removed what deb-systemd-helper kept of it" \
    '[ -z "$(find /var/lib/systemd/deb-systemd-helper-enabled -name "$unit*" 2>/dev/null)" ]'
echo done >>"$results"
EOF
chmod 755 "$tmp/in/scenario.sh"
cat >"$tmp/in/kx-scenario.service" <<'EOF'
[Unit]
Description=the watch package's maintainer scripts
SuccessAction=exit
FailureAction=exit
[Service]
Type=oneshot
ExecStart=/kx-in/scenario.sh
StandardOutput=file:/kx-out/scenario.log
StandardError=file:/kx-out/scenario.log
EOF

# The overlay in a mount namespace of its own, so that it goes with this
# script however it ends. policy-rc.d (which apt.sh places while apt runs)
# would keep deb-systemd-invoke from acting: it is hidden in the overlay.
status=0
timeout -k 10 "${KX_MAINT_TIMEOUT:-300}" unshare --mount --propagation private bash -c '
    set -e
    tmp="$1"
    mkdir "$tmp/fs"
    mount -t tmpfs -o mode=0755 kx-maint "$tmp/fs"
    mkdir "$tmp/fs/upper" "$tmp/fs/work"
    mount -t overlay -o "lowerdir=/,upperdir=$tmp/fs/upper,workdir=$tmp/fs/work" kx-maint "$tmp/root"
    rm -f "$tmp/root/usr/sbin/policy-rc.d"
    cp "$tmp/in/kx-scenario.service" "$tmp/root/etc/systemd/system/"
    exec systemd-nspawn --quiet --register=no --keep-unit --machine="kxmaint-$2" \
        --directory="$tmp/root" --private-network --bind-ro="$tmp/in:/kx-in" --bind="$tmp/out:/kx-out" \
        --console=pipe --boot -- systemd.unit=kx-scenario.service systemd.firstboot=no \
        systemd.mask=network-online.target
' kx-maint "$tmp" "$$" </dev/null >"$tmp/container.log" 2>&1 || status=$?

cat "$tmp/out/results" 2>/dev/null || true
if [ "$status" -ne 0 ] || ! grep -qx done "$tmp/out/results" 2>/dev/null \
        || grep -q '^FAIL' "$tmp/out/results"; then
    echo "-- container (exit $status):" >&2; tail -n 30 "$tmp/container.log" >&2
    echo "-- dpkg:" >&2; cat "$tmp/out/dpkg.log" >&2 2>/dev/null
    echo "-- scenario:" >&2; cat "$tmp/out/scenario.log" >&2 2>/dev/null
    echo "FAIL: the watch package's maintainer scripts under systemd (above)" >&2
    exit 1
fi
