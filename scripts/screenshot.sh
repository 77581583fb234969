#!/usr/bin/env bash
# Makes the README's picture of the window from a built tree, so that it can
# be made again after the window changes:
#
#   sudo scripts/screenshot.sh [BUILD_TREE [PICTURE]]   # build, docs/finder-window.png
#
# It builds nothing. As root it starts a private X display (Xvfb, managed by
# openbox), a test network of its own (a finder host and four device hosts in
# network namespaces, on one bridged segment 192.0.2.0/24) and the tree's
# beacon simulator on each device host. The finder starts in the finder host;
# the devices come up one after the other (so that device k takes row k),
# "MAC addr." fills in their serial numbers, device 3 falls silent, and two
# seconds after its lamp turned red the window's client area is captured as
# a PNG. The environment is fixed (C.UTF-8, UTC, 96 dpi, no desktop
# settings), and the window draws with the fonts it loads itself. Everything
# it made (processes, namespaces, its temporary folder below $TMPDIR) is
# removed when it ends, also on failure.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tree="$(realpath -m "${1:-$root/build}")"
picture="$(realpath -m "${2:-$root/docs/finder-window.png}")"
finder="$tree/ui/KXNet_sniffer"
simulator="$tree/tools/beacon_simulator/beacon_simulator"

fail() {
    echo "screenshot.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (network namespaces); run it with sudo"
for tool in Xvfb openbox xdotool xprop import identify ip; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for program in "$finder" "$simulator"; do
    [ -x "$program" ] || fail "$program is not built (cmake --build $tree --target KXNet_sniffer beacon_simulator)"
done
[ -d "$(dirname "$picture")" ] || fail "no folder for $picture"

# The namespaces carry this process's id and start time, as the tests' test
# networks do, so a run killed before its clean-up is swept by the next test.
start_time="$(sed 's/.*) //' "/proc/$$/stat" | cut -d' ' -f20)"
prefix="kxshot-$$-$start_time-"
finder_host="${prefix}f"
device_count=4
lost_device=3

work="$(mktemp -d "${TMPDIR:-/tmp}/kxscreenshot.XXXXXX")"
pids=()          # what this script started, ended in reverse order
namespaces=()
cleanup() {
    local status=$? i
    trap - EXIT INT TERM
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        # A process that ignores SIGTERM for 2 s is killed.
        timeout 2 tail --pid="${pids[i]}" -f /dev/null 2>/dev/null || kill -KILL "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do
        ip netns del "${namespaces[i]}" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls `command...` every 100 ms for up to `seconds`; fails with `what`.
wait_for() {   # seconds what command...
    local seconds="$1" what="$2" tries
    shift 2
    for ((tries = seconds * 10; tries > 0; tries--)); do
        "$@" && return 0
        sleep 0.1
    done
    fail "$what did not happen within $seconds s"
}

# No desktop settings of the caller's: only what is given here.
clean_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin LC_ALL=C.UTF-8 TZ=UTC
           HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime")
mkdir -p "$work/home" "$work/config"
mkdir -m 0700 "$work/runtime"

# The X display, on a number Xvfb picks itself.
"${clean_env[@]}" Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 -dpi 96 -noreset \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
display_reported() { grep -q '^[0-9][0-9]*$' "$work/display"; }
wait_for 15 "Xvfb's start" display_reported
display=":$(head -n1 "$work/display")"
x_env=("${clean_env[@]}" DISPLAY="$display")

"${x_env[@]}" openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
managed() { "${x_env[@]}" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 10 "openbox's start" managed

# The test network: the finder's host holds 192.0.2.1 on a bridge; device k
# holds 192.0.2.(10 + k) with a hardware address of the maker's prefix, whose
# last two bytes are its serial number.
serials=(0 1201 1202 1345 2077)
ip netns add "$finder_host"
namespaces+=("$finder_host")
ip -n "$finder_host" link set lo up
ip -n "$finder_host" link add kxbr type bridge
ip -n "$finder_host" addr add 192.0.2.1/24 dev kxbr
ip -n "$finder_host" link set kxbr up
for ((k = 1; k <= device_count; k++)); do
    host="${prefix}d$k"
    ip netns add "$host"
    namespaces+=("$host")
    ip -n "$host" link set lo up
    mac="$(printf '00:16:42:00:%02x:%02x' $((serials[k] / 256)) $((serials[k] % 256)))"
    ip link add "kxp$k" netns "$finder_host" type veth peer name eth0 netns "$host" address "$mac"
    ip -n "$finder_host" link set "kxp$k" master kxbr up
    ip -n "$host" addr add "192.0.2.$((10 + k))/24" dev eth0
    ip -n "$host" link set eth0 up
done
for ((k = 1; k <= device_count; k++)); do
    wait_for 10 "an answer from 192.0.2.$((10 + k))" \
        ip netns exec "$finder_host" ping -c1 -W1 -q "192.0.2.$((10 + k))" >/dev/null
done

# The finder, as a user starts it, in its host.
ip netns exec "$finder_host" "${x_env[@]}" QT_QPA_PLATFORM=xcb "$finder" >"$work/finder.log" 2>&1 &
finder_pid=$!
pids+=("$finder_pid")
window=""
find_window() {
    kill -0 "$finder_pid" 2>/dev/null || fail "the finder ended at start-up"
    window="$("${x_env[@]}" xdotool search --all --onlyvisible --pid "$finder_pid" \
        --name '^KX7300\.NET quick finder$' 2>/dev/null | head -n1)" || true
    [ -n "$window" ]
}
wait_for 15 "the finder's window" find_window

counts_are() {   # "[live/known]": the window's icon name, which the refresh writes
    "${x_env[@]}" xprop -id "$window" _NET_WM_ICON_NAME 2>/dev/null |
        grep -qF "= \"$1 KX.NET quick finder\""
}

simulator_pids=()
for ((k = 1; k <= device_count; k++)); do
    beacon="$(printf '%02X102030405060708090A0B0' "$k")"
    ip netns exec "${prefix}d$k" "$simulator" --plain --no-keys --duration 300s \
        --target 192.0.2.1 --device "192.0.2.$((10 + k))=$beacon" \
        >"$work/simulator$k.log" 2>&1 &
    pids+=($!)
    simulator_pids+=($!)
    wait_for 5 "the discovery of device $k" counts_are "[$k/$k]"
done

# "MAC addr.": the devices' addresses are in the neighbour table since the
# pings above, so the sweep is over in well under a second.
"${x_env[@]}" xdotool mousemove --window "$window" 261 51 click 1
"${x_env[@]}" xdotool mousemove 1020 760   # off the window: no hover, no tooltip
sleep 1

kill "${simulator_pids[lost_device - 1]}"
wait_for 5 "the loss of device $lost_device" counts_are "[$((device_count - 1))/$device_count]"
# Its row then tells "(2 sec ago)" for a second.
sleep 2

"${x_env[@]}" import -window "$window" -depth 8 -strip "png:$work/window.png"
geometry="$("${x_env[@]}" xdotool getwindowgeometry --shell "$window")"
width="$(sed -n 's/^WIDTH=//p' <<<"$geometry")"
height="$(sed -n 's/^HEIGHT=//p' <<<"$geometry")"
size="$(identify -format '%wx%h' "$work/window.png")"
[ "$size" = "${width}x$height" ] || fail "the picture is $size, the window ${width}x$height"

# The picture belongs to whoever owns its folder, not to root.
install -m 0644 -o "$(stat -c %u "$(dirname "$picture")")" -g "$(stat -c %g "$(dirname "$picture")")" \
    "$work/window.png" "$picture"
echo "$picture: the window, $size"
