#!/usr/bin/env bash
# The watch's service run by a real systemd, with its --ping line
# uncommented: a container (systemd-nspawn) boots this machine's systemd on a
# throw-away tmpfs root with /usr from this machine, read-only, and starts the
# unit as systemd reads it, every sandbox setting in force (dynamic user,
# capability sets, system call filter, namespaces, read-only file system).
# The container lives in a test network's namespace where ICMP is closed to
# every group, so the pings the watch writes can only come from the raw
# socket that the unit's CAP_NET_RAW opens, and another user's --list is
# answered on the service's control socket. Also: with the line left
# commented --ping is refused; the file capability the postinst may give the
# program leaves the service working, both ways; `systemd-analyze security`
# rates both forms of the unit 2.0 or better.
#   service_sandbox.sh UNIT WATCH BEACON_SIMULATOR
# Needs root and systemd-nspawn. Everything it makes (namespaces, the
# container, temporary files) is removed on the way out, also on failure.
set -euo pipefail

readonly unit="$1" built_watch="$2" simulator="$3"
readonly name=kxnet-finder-watch.service
readonly threshold=2.0

skip_or_fail() {   # why
    echo "SKIP: $1"
    [ -n "${CI:-}" ] && exit 1   # under CI nothing may be skipped
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip_or_fail "starting a container and test networks needs root"
for tool in systemd-nspawn systemd-analyze ip setcap; do
    command -v "$tool" >/dev/null \
        || skip_or_fail "$tool is missing (scripts/install-deps.sh installs it)"
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Named as the test networks name theirs (kx<tag>-<pid>-<start time>-<role>),
# so that the next test network made on the machine removes them when this
# script is killed before its trap runs.
owner="$$-$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)"
readonly host_ns="kxsbx-$owner-watch" device_ns="kxsbx-$owner-device"
readonly watch_address=10.83.1.1 device_address=10.83.1.2
tmp="$(mktemp -d /tmp/kx-sandbox.XXXXXX)"
simulator_pid=""
netns_made=()

cleanup() {
    set +e
    if [ -n "$simulator_pid" ]; then
        kill "$simulator_pid" 2>/dev/null
        wait "$simulator_pid" 2>/dev/null
    fi
    for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
    # What systemd-nspawn leaves where /run is no tmpfs.
    rmdir /run/systemd/nspawn/propagate/kxsbx-*-"$$" 2>/dev/null
    [ -n "${KX_KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- the unit's score
# Offline: systemd reads the unit file alone, as it would load it.
security() {   # unit file: prints its exposure, fails above the threshold
    local out
    out="$(systemd-analyze security --offline=yes --threshold=20 --no-pager "$1" 2>&1)" \
        || { echo "$out" >&2; return 1; }
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$out"
}
mkdir "$tmp/default" "$tmp/ping"
cp "$unit" "$tmp/default/$name"
# As the unit's comment tells an administrator: its line uncommented, --ping added.
sed -e 's/^#AmbientCapabilities=CAP_NET_RAW$/AmbientCapabilities=CAP_NET_RAW/' \
    -e 's/^\(ExecStart=kxnet-finder-watch .*\)$/\1 --ping/' "$unit" >"$tmp/ping/$name"
grep -qx 'AmbientCapabilities=CAP_NET_RAW' "$tmp/ping/$name" \
    && grep -q '^ExecStart=kxnet-finder-watch .* --ping$' "$tmp/ping/$name" \
    || fail "the unit has no commented --ping line or no ExecStart of kxnet-finder-watch"
for form in default ping; do
    if score="$(security "$tmp/$form/$name")" \
            && awk -v s="$score" -v t="$threshold" 'BEGIN { exit !(s != "" && s <= t) }'; then
        pass "systemd-analyze security rates the $form unit $score (at most $threshold)"
    else
        fail "systemd-analyze security rates the $form unit ${score:-unknown}, above $threshold"
    fi
done

# ---------------------------------------------------------------- the test network
# The watch's host, ICMP closed to every group; one device host that beacons.
ip netns add "$host_ns"
netns_made+=("$host_ns")
ip netns add "$device_ns"
netns_made+=("$device_ns")
ip -n "$host_ns" link add kxw0 type veth peer name kxd0 netns "$device_ns"
ip -n "$host_ns" addr add "$watch_address/24" dev kxw0
ip -n "$device_ns" addr add "$device_address/24" dev kxd0
for ns in "$host_ns" "$device_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$host_ns" link set kxw0 up
ip -n "$device_ns" link set kxd0 up
ip netns exec "$host_ns" sysctl -q -w net.ipv4.ping_group_range="1 0"
ip netns exec "$device_ns" "$simulator" --plain --no-keys --target "$watch_address" \
    --device "$device_address=0102030405060708090A0B0C" --duration 300s \
    >"$tmp/simulator.log" 2>&1 &
simulator_pid=$!

# ---------------------------------------------------------------- the service in a container
# Boots the unit (as the default unit) in a container of this machine's root
# on a volatile overlay: nothing it writes reaches the machine, but the out
# folder. The build's program stands first on systemd's PATH; a drop-in only
# sends the output to that folder, bounds the run and ends the container
# with the service. The test network is up already, so network-online.target
# (which could start a network manager in the container) is masked.
run_service() {   # form (default/ping), extra ExecStart options, program: its exit status
    local form="$1" extra="$2" program="$3" out="$tmp/out-$1"
    mkdir -p "$out" "$tmp/$form/$name.d"
    sed -i "s/^\(ExecStart=kxnet-finder-watch .*\)$/\1 $extra/" "$tmp/$form/$name"
    cat >"$tmp/$form/$name.d/test.conf" <<'EOF'
[Unit]
SuccessAction=exit
FailureAction=exit
[Service]
StandardOutput=file:/kx-out/stdout
StandardError=file:/kx-out/stderr
Restart=no
# Unconfined (+), from outside: how the kernel sees the service's process.
ExecStartPost=+/bin/sh -c 'cat /proc/$MAINPID/status >/kx-out/status'
# Any local user asks the service who is there, on its control socket in its
# runtime folder; --settle 0: no answer, no listening of its own either.
ExecStartPost=+/bin/sh -c 'sleep 2; setpriv --reuid=65534 --regid=65534 --clear-groups kxnet-finder-watch --list --settle 0 >/kx-out/list 2>&1 || true'
EOF
    mkdir -p "$tmp/bin-$form"
    cp --preserve=mode,xattr "$program" "$tmp/bin-$form/kxnet-finder-watch"
    local status=0
    timeout -k 10 "${KX_SANDBOX_TIMEOUT:-180}" systemd-nspawn --quiet --register=no --keep-unit --machine="kxsbx-$form-$$" --directory=/ --volatile=yes \
        --network-namespace-path="/run/netns/$host_ns" \
        --bind-ro="$tmp/$form/$name:/etc/systemd/system/$name" \
        --bind-ro="$tmp/$form/$name.d:/etc/systemd/system/$name.d" \
        --bind-ro="$tmp/bin-$form:/usr/local/bin" \
        --bind="$out:/kx-out" \
        --console=pipe --boot -- systemd.unit="$name" systemd.firstboot=no \
        systemd.mask=network-online.target <"/dev/null" >"$tmp/container-$form.log" 2>&1 || status=$?
    return "$status"
}
event_count() {   # form, JSON event name, status: how many such lines
    grep -c "\"event\":\"$2\".*\"status\":\"$3\"" "$tmp/out-$1/stdout" 2>/dev/null || true
}
show() {   # form: what the run left
    echo "-- container:" >&2; tail -n 30 "$tmp/container-$1.log" >&2
    echo "-- stdout:" >&2; cat "$tmp/out-$1/stdout" >&2 2>/dev/null
    echo "-- stderr:" >&2; cat "$tmp/out-$1/stderr" >&2 2>/dev/null
}

status=0
run_service ping "--settle 1 --seconds 6" "$built_watch" || status=$?
if [ "$status" -eq 0 ] && [ "$(event_count ping ping OK)" -ge 1 ]; then
    pass "with its --ping line uncommented the service pings $device_address from its sandbox"
else
    show ping
    fail "the service with --ping ended with $status and $(event_count ping ping OK) ping OK lines"
fi
if grep -q "$device_address" "$tmp/out-ping/list" 2>/dev/null; then
    pass "another user's --list is answered by the service on its control socket"
else
    cat "$tmp/out-ping/list" >&2 2>/dev/null
    fail "another user's --list got no answer from the service (above)"
fi
# The process ran as a dynamic user, with no new privileges, under a system
# call filter, and with CAP_NET_RAW (bit 13) its only capability.
field() { awk -v key="$1:" '$1 == key { print $2 }' "$tmp/out-ping/status" 2>/dev/null; }
uid="$(field Uid)"
if [ -n "$uid" ] && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && [ "$(field NoNewPrivs)" = 1 ] \
        && [ "$(field Seccomp)" = 2 ] && [ "$(field CapBnd)" = 0000000000002000 ] \
        && [ "$(field CapAmb)" = 0000000000002000 ] && [ "$(field CapEff)" = 0000000000002000 ]; then
    pass "the service ran as dynamic user $uid, no new privileges, filtered, CAP_NET_RAW alone"
else
    cat "$tmp/out-ping/status" >&2 2>/dev/null
    fail "the service's process was not sandboxed as its unit says (status above)"
fi

# Left commented, the lines give nothing: --ping may not open its socket.
status=0
run_service default "--ping --settle 1 --seconds 6" "$built_watch" || status=$?
if [ "$status" -eq 1 ] && grep -q "may not send ICMP echo requests" "$tmp/out-default/stderr" 2>/dev/null; then
    pass "with the line commented the service's --ping is refused (exit 1): no capability leaks in"
else
    show default
    fail "the service without CAP_NET_RAW ended with $status, not 1 with the ping handle error"
fi

# Where ping_group_range leaves a group out, the postinst gives the program
# cap_net_raw as a file capability. In the container a capable copy runs as a
# plain one (file capabilities do not reach through its bind mounts), so
# these cases take the unit's credentials (a user of the dynamic range, its
# bounding and ambient sets, no new privileges) from setpriv, on a capable
# copy of the program in the same network. That no_new_privs then keeps the
# capability from the default service is the kernel's documented rule, left
# unchecked: some kernels (the one this test was written on) grant it anyway.
cp --preserve=mode "$built_watch" "$tmp/watch-with-capability"
setcap cap_net_raw+ep "$tmp/watch-with-capability"
as_service() {   # what it shows, expected status, bounding set, ambient set, options...
    local what="$1" want="$2" bounding="$3" ambient="$4" status=0
    shift 4
    ip netns exec "$host_ns" setpriv --reuid=61184 --regid=61184 --clear-groups --no-new-privs \
        --bounding-set="$bounding" --inh-caps="$ambient" --ambient-caps="$ambient" \
        "$tmp/watch-with-capability" "$@" >"$tmp/as-service.log" 2>&1 || status=$?
    if [ "$status" -eq "$want" ]; then
        pass "$what (exit $status)"
    else
        cat "$tmp/as-service.log" >&2
        fail "$what: exit $status, expected $want"
    fi
}
as_service "the capable program runs as the service" 0 -all,+net_raw -all --seconds 1
as_service "with its --ping line uncommented the service pings with the capable program" 0 \
    -all,+net_raw +net_raw --json --ping --settle 0.5 --seconds 3
grep -q '"event":"ping".*"status":"OK"' "$tmp/as-service.log" \
    || fail "the capable program as the --ping service wrote no ping OK line"
# Why the bounding set holds CAP_NET_RAW: empty, the kernel would not run the
# capable program at all.
as_service "an empty bounding set keeps the capable program from starting" 126 -all -all --seconds 1

if [ "$failures" -ne 0 ]; then
    echo "Service sandbox test: $failures check(s) failed" >&2
    exit 1
fi
echo "Service sandbox test: all checks passed"
