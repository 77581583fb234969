#!/usr/bin/env bash
# Installs what the finder needs on Debian 12, and nothing that is already there.
#   scripts/install-deps.sh          building, running and testing it (scripts/test.sh)
#   scripts/install-deps.sh --run    building and running it alone (scripts/run.sh)
# Needs root, or sudo (scripts/apt.sh says what to do without either).
set -euo pipefail

# Building the window and the watch, and running them: the compiler and
# CMake, Qt 6 (Widgets, D-Bus, the X11 platform) and the X client library,
# the window's typefaces, Qt's Wayland platform, setcap for the ICMP
# permission that scripts/run.sh grants, and prometheus-cpp for the watch's
# metrics.
run_packages=(
    build-essential cmake
    qt6-base-dev libxcb1-dev fonts-wine qt6-wayland
    libcap2-bin
    prometheus-cpp-dev
)

# What the tests, the benchmarks, the fuzzers and the test command add: one
# line per kind of use, so that a new tool goes on its own line.
test_packages=(
    pkg-config git
    qt6-base-private-dev qt6-gtk-platformtheme
    libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    clang clang-format libclang-rt-14-dev
    iproute2 iputils-ping arping
    xvfb xauth xdotool x11-utils xclip wmctrl openbox imagemagick weston
    dbus-daemon dbus-bin dbus-x11 libglib2.0-bin orca at-spi2-core
    xdg-desktop-portal xdg-desktop-portal-gtk gsettings-desktop-schemas
    desktop-file-utils dpkg-dev file libxml2-utils lintian appstream mandoc man-db groff-base
    fonts-dejavu-core procps psmisc locales tzdata bsdutils systemd systemd-container
    dunst network-manager
    prometheus prometheus-node-exporter
    firewalld ufw
)

case "${1:-}" in
    "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    --run) packages=("${run_packages[@]}") ;;
    *)
        echo "usage: $0 [--run]" >&2
        exit 2
        ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

. "$(dirname "$0")/apt.sh"
may_run_as_root "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" ||
    exit 1
echo "Installing: ${missing[*]}"
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
