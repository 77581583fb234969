#!/usr/bin/env bash
# Installs what building, running and testing the finder needs on Debian 12.
# Uses sudo when not run as root; installs nothing that is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-private-dev qt6-wayland fonts-wine
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
    iproute2 iputils-ping arping libcap2-bin
    xvfb xauth xdotool x11-utils xclip wmctrl openbox imagemagick
    desktop-file-utils dpkg-dev file libxml2-utils
    lintian appstream mandoc man-db groff-base fonts-dejavu-core
    procps psmisc locales tzdata libxcb1-dev
    weston dbus-daemon dbus-bin nlohmann-json3-dev systemd
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
