#!/usr/bin/env bash
# Installs what building, running and testing the finder needs on Debian 12.
# Uses sudo when not run as root; installs nothing that is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-private-dev qt6-wayland fonts-wine
    libgtest-dev libgmock-dev libbenchmark-dev clang clang-format libclang-rt-14-dev
    iproute2 iputils-ping arping libcap2-bin
    xvfb xauth xdotool x11-utils xclip wmctrl openbox imagemagick
    desktop-file-utils dpkg-dev file libxml2-utils
    lintian appstream mandoc man-db groff-base fonts-dejavu-core
    procps psmisc locales tzdata libxcb1-dev git
    weston dbus-daemon dbus-bin dbus-x11 libglib2.0-bin
    orca at-spi2-core bsdutils qt6-gtk-platformtheme dunst
    nlohmann-json3-dev systemd systemd-container
    network-manager
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

. "$(dirname "$0")/apt.sh"
echo "Installing: ${missing[*]}"
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
