#!/usr/bin/env bash
# Builds the Debian packages of a build tree (the one named on the command
# line, as ctest runs it, or else build-package, configured for the product
# alone): kxnet-finder (the window), kxnet-finder-watch (no window, no Qt)
# and kxnet-finder-firewall (the firewalld and ufw definitions both
# recommend). Runs Debian's checks on them
# (lintian, the manual pages' lint, AppStream validation), installs them with
# apt-get (the watch first, its recommends from a repository of this test's
# own), checks what they installed (files, firewall definitions, desktop entry, icons, the ICMP
# permission each postinst grants, the watch's service left disabled; the
# watch's maintainer scripts under a real systemd in a container) and
# that the installed finder starts for an unprivileged user under Xvfb, then
# removes the packages. Everything it makes (the package's
# installation, network namespaces, Xvfb, the finder, temporary files) is
# removed on the way out, also on failure. Needs root: it installs a package.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the package test installs and removes a .deb, which needs root"
    exit 0
fi
scripts/install-deps.sh
. scripts/apt.sh

readonly package=kxnet-finder
readonly watch_package=kxnet-finder-watch
readonly firewall_package=kxnet-finder-firewall
readonly watch_program=/usr/bin/kxnet-finder-watch
readonly watch_unit=kxnet-finder-watch.service
readonly program=/usr/bin/KXNet_sniffer
readonly app_id=org.example.kxnet_finder
readonly desktop=/usr/share/applications/$app_id.desktop
readonly metainfo=/usr/share/metainfo/$app_id.metainfo.xml
readonly manual=/usr/share/man/man1/KXNet_sniffer.1.gz
readonly changelog=/usr/share/doc/$package/changelog.gz
readonly caption="KX7300.NET quick finder"
readonly build="${1:-build-package}"
# Named as the test networks name theirs (kx<tag>-<pid>-<start time>-<role>), so
# that when this script is killed before its trap runs, the next test network
# made on the machine removes them.
owner="$$-$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)"
readonly netns_closed="kxpkg-$owner-closed"   # ICMP for root only: needs the capability
readonly netns_open="kxpkg-$owner-open"       # ICMP for every group: needs nothing

for p in "$package" "$watch_package" "$firewall_package"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        echo "FAIL: $p is already installed; this test installs and then removes it," \
             "so remove it first (apt-get purge $p)" >&2
        exit 1
    fi
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

tmp="$(mktemp -d /tmp/kx-package.XXXXXX)"
chmod 755 "$tmp"   # the unprivileged run reads its home below it
installed=0
xvfb_pid=""
finder_pid=""
netns_made=()

stop_pid() {   # pid: TERM, up to 5 s, then KILL; reaps it
    local pid="$1"
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    set +e
    [ -n "$finder_pid" ] && stop_pid "$finder_pid"
    [ -n "$xvfb_pid" ] && stop_pid "$xvfb_pid"
    for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ "$installed" -eq 1 ]; then
        apt_get purge -y -q "$package" "$watch_package" "$firewall_package" >/dev/null 2>&1 \
            || dpkg --purge "$package" "$watch_package" "$firewall_package" >/dev/null 2>&1
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- build
echo "== building the package in $build"
jobs="${KX_JOBS:-$(nproc)}"
if [ $# -eq 0 ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCHMARKS=OFF -DKX_BUILD_TOOLS=OFF >/dev/null
fi
rm -f "$build"/"$package"_*.deb "$build"/"$watch_package"_*.deb "$build"/"$firewall_package"_*.deb
# The packages hold only what is installed: the product, whatever else the tree builds.
cmake --build "$build" -j"$jobs" --target package
the_deb() {   # package: its one .deb in the build tree
    local debs=("$build"/"$1"_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single $1 .deb in $build" >&2; exit 1; }
    realpath "${debs[0]}"
}
deb="$(the_deb "$package")"
watch_deb="$(the_deb "$watch_package")"
firewall_deb="$(the_deb "$firewall_package")"

# The files "cmake --install" puts under any prefix, and the package under /usr.
expected_files=(
    bin/KXNet_sniffer
    "share/applications/$app_id.desktop"
    "share/doc/$package/changelog.gz"
    "share/doc/$package/copyright"
    share/icons/hicolor/128x128/apps/kxnet-finder.png
    share/icons/hicolor/32x32/apps/kxnet-finder.png
    share/icons/hicolor/scalable/apps/kxnet-finder.svg
    share/man/man1/KXNet_sniffer.1.gz
    "share/metainfo/$app_id.metainfo.xml"
)
# The firewall's definitions, in their own package.
readonly firewall_files=(
    lib/firewalld/services/kxnet-finder.xml
    "share/doc/$firewall_package/changelog.gz"
    "share/doc/$firewall_package/copyright"
)
# Installed below /etc by the package, below the prefix otherwise.
readonly firewall_etc_files=(etc/ufw/applications.d/kxnet-finder)
# The watch's, with the examples packaging/ gives it.
watch_files=(
    bin/kxnet-finder-watch
    lib/systemd/system/kxnet-finder-watch.service
    share/man/man1/kxnet-finder-watch.1.gz
    "share/doc/$watch_package/changelog.gz"
    "share/doc/$watch_package/copyright"
)
if [ -d packaging/prometheus ]; then
    while IFS= read -r f; do
        watch_files+=("share/doc/$watch_package/examples/prometheus/$f")
    done < <(cd packaging/prometheus && find . -type f -printf '%P\n')
fi
printf '%s\n' "${expected_files[@]}" "${firewall_files[@]}" "${firewall_etc_files[@]}" "${watch_files[@]}" \
    | sort >"$tmp/expected"

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
(cd "$tmp/prefix" && find . -type f -printf '%P\n' | sort) >"$tmp/got"
if diff -u "$tmp/expected" "$tmp/got"; then
    pass "cmake --install --prefix installs exactly the programs, desktop entry, icons, service, firewall definitions, metadata and documents"
else
    fail "cmake --install --prefix installs other files than expected (diff above)"
fi

package_files() {   # .deb: its files under /usr and /etc, sorted
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub("^\\./(usr/)?", "", $6); print $6 }' | sort
}
package_files "$deb" >"$tmp/got"
if diff -u <(printf '%s\n' "${expected_files[@]}" | sort) "$tmp/got"; then
    pass "$package holds exactly the window's files under /usr"
else
    fail "$package holds other files than expected (diff above)"
fi
package_files "$watch_deb" >"$tmp/got"
if diff -u <(printf '%s\n' "${watch_files[@]}" | sort) "$tmp/got"; then
    pass "$watch_package holds exactly the watch's files under /usr"
else
    fail "$watch_package holds other files than expected (diff above)"
fi
package_files "$firewall_deb" >"$tmp/got"
if diff -u <(printf '%s\n' "${firewall_files[@]}" "${firewall_etc_files[@]}" | sort) "$tmp/got"; then
    pass "$firewall_package holds exactly the firewall's files under /usr and /etc"
else
    fail "$firewall_package holds other files than expected (diff above)"
fi
# The ufw profile is the administrator's to edit: a conffile, kept on upgrades.
if [ "$(dpkg-deb --ctrl-tarfile "$firewall_deb" | tar -xO ./conffiles)" = "/${firewall_etc_files[0]}" ]; then
    pass "$firewall_package's ufw profile is its one conffile"
else
    fail "$firewall_package's conffiles are not exactly /${firewall_etc_files[0]}"
fi
same_source=1
for d in "$deb" "$watch_deb" "$firewall_deb"; do
    [ "$(dpkg-deb -f "$d" Source)" = "$package" ] \
        && [ "$(dpkg-deb -f "$d" Version)" = "$(dpkg-deb -f "$deb" Version)" ] || same_source=0
done
[ "$same_source" -eq 1 ] && pass "the three packages come from source $package, at one version" \
    || fail "the packages' Source or Version fields differ"
# Data alone: one package for every architecture, which needs nothing.
[ "$(dpkg-deb -f "$firewall_deb" Architecture)" = all ] && [ -z "$(dpkg-deb -f "$firewall_deb" Depends)" ] \
    && pass "$firewall_package is for every architecture and depends on nothing" \
    || fail "$firewall_package is for '$(dpkg-deb -f "$firewall_deb" Architecture)', depends on '$(dpkg-deb -f "$firewall_deb" Depends)'"
for d in "$deb" "$watch_deb"; do
    [[ ", $(dpkg-deb -f "$d" Recommends)," =~ ,\ $firewall_package, ]] \
        && pass "$(dpkg-deb -f "$d" Package) recommends $firewall_package" \
        || fail "$(dpkg-deb -f "$d" Package) does not recommend $firewall_package"
done
# 1.0.0's single package held the watch's program: the watch takes it over.
[ "$(dpkg-deb -f "$watch_deb" Breaks)" = "$package (<< 1.1.0)" ] \
    && [ "$(dpkg-deb -f "$watch_deb" Replaces)" = "$package (<< 1.1.0)" ] \
    && pass "$watch_package breaks and replaces the $package that held its program" \
    || fail "$watch_package lacks Breaks/Replaces: $package (<< 1.1.0)"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for dep in fonts-wine libqt6core6 libqt6gui6 libqt6widgets6; do
    if [[ ", $depends," =~ ,\ $dep[\ ,] ]]; then
        pass "depends on $dep"
    else
        fail "Depends lacks $dep"
    fi
done
# The Qt dependencies come from dpkg-shlibdeps, so they carry its versions.
[[ "$depends" =~ libqt6widgets6\ \(\>=\ [0-9] ]] && pass "Qt versions come from dpkg-shlibdeps" \
    || fail "libqt6widgets6 has no version bound: Depends not taken from shlibdeps?"
[[ ", $depends," =~ ,\ $watch_package[\ ,] ]] && fail "$package depends on $watch_package: they stand alone"

# The watch depends on what it links, from dpkg-shlibdeps, and on nothing
# that brings a toolkit or fonts, not even through other packages.
watch_depends="$(dpkg-deb -f "$watch_deb" Depends)"
echo "$watch_package Depends: $watch_depends"
[[ "$watch_depends" =~ libc6\ \(\>=\ [0-9] ]] && [[ "$watch_depends" =~ libstdc\+\+6\ \(\>=\ [0-9] ]] \
    && pass "$watch_package's Depends come from dpkg-shlibdeps" \
    || fail "$watch_package's Depends lack libc6 or libstdc++6 with shlibdeps' versions"
[[ ", $watch_depends," =~ ,\ $package[\ ,] ]] && fail "$watch_package depends on $package"
closure="$(sed 's/([^)]*)//g; s/|/,/g; s/,/ /g' <<<"$watch_depends" | xargs apt-cache depends --recurse \
    --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    | awk '/^[^ <]/ { print $1 }' | sort -u)"
if [ -z "$closure" ]; then
    fail "apt-cache knows none of $watch_package's dependencies"
elif grep -E '^(libqt|qt6|fonts-|libx11|libxcb|libwayland|libgl)' <<<"$closure"; then
    fail "$watch_package pulls a toolkit, a display library or fonts (above)"
else
    pass "$watch_package's dependencies close over $(wc -l <<<"$closure") packages, none of Qt, X, Wayland or fonts"
fi

# ---------------------------------------------------------------- lintian
# Debian's package checker: no error and no warning; informational tags show.
for d in "$deb" "$watch_deb" "$firewall_deb"; do
    if out="$(lintian --fail-on error,warning --display-info "$d" 2>&1)"; then
        [ -n "$out" ] && echo "$out"
        pass "lintian reports no error and no warning for $(basename "$d")"
    else
        echo "$out" >&2
        fail "lintian reports errors or warnings for $(basename "$d") (above)"
    fi
done

# ---------------------------------------------------------------- maintainer scripts
# The watch's, with a real systemd in a container, before anything is
# installed here.
if tests/package/maintainer_scripts.sh "$watch_deb"; then
    pass "$watch_package's maintainer scripts reload, keep disabled, restart, stop and purge as debhelper's"
else
    fail "$watch_package's maintainer scripts under systemd (above)"
fi

# ---------------------------------------------------------------- install
echo "== installing $watch_deb with its recommends, then $deb"
installed=1
# The watch alone, as a server gets it: apt-get finds its recommends in a
# repository that holds the firewall's package (and only apt's own lists of
# this test are used, so the machine's sources are neither read nor changed).
repo="$tmp/repo"
mkdir -p "$repo/lists/partial"
cp "$firewall_deb" "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
echo "deb [trusted=yes] file:$repo ./" >"$repo/sources.list"
local_repo=(-o Dir::Etc::SourceList="$repo/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o Dir::State::Lists="$repo/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
            -o APT::Install-Recommends=true)
apt_get "${local_repo[@]}" update -q >/dev/null
apt_get "${local_repo[@]}" install -y -q "$watch_deb"
if dpkg-query -W -f='${Status}' "$firewall_package" 2>/dev/null | grep -q "ok installed" \
        && [ "$(apt-mark showauto "$firewall_package")" = "$firewall_package" ]; then
    pass "installing $watch_package with its recommends brings $firewall_package, as automatically installed"
else
    fail "installing $watch_package with its recommends did not bring $firewall_package"
fi
# The firewall definitions as firewalld and ufw read them where they were
# installed, with the watch alone.
tests/package/verify_firewall_files.sh / || fail "the firewall definitions are not read as UDP 9021"
# Recommended, not required: it goes alone.
removes="$(apt-get -s remove "$firewall_package" | awk '/^Remv / { print $2 }')"
[ "$removes" = "$firewall_package" ] && pass "$firewall_package can be removed without $watch_package" \
    || fail "removing $firewall_package would remove: $removes"
apt_get install -y -q "$deb"

for f in "${expected_files[@]}" "${watch_files[@]}" "${firewall_files[@]}"; do
    [ -f "/usr/$f" ] || fail "/usr/$f is not installed"
done
for f in "${firewall_etc_files[@]}"; do
    [ -f "/$f" ] || fail "/$f is not installed"
done
[ -x "$program" ] && pass "$program is installed and executable" || fail "$program is not executable"
[ "$(command -v KXNet_sniffer)" = "$program" ] || fail "KXNet_sniffer is not found on PATH as $program"
if [ -u "$program" ] || [ -g "$program" ]; then fail "$program is setuid or setgid"; fi

# ---------------------------------------------------------------- desktop entry
if out="$(desktop-file-validate "$desktop" 2>&1)"; then
    [ -n "$out" ] && echo "$out"
    if grep -qiE '^[^:]*: (error|warning)' <<<"$out"; then
        fail "desktop-file-validate warns about $desktop"
    else
        pass "desktop-file-validate accepts $desktop"
    fi
else
    echo "$out" >&2
    fail "desktop-file-validate rejects $desktop"
fi

entry_value() {   # key: its value in the [Desktop Entry] group
    awk -v key="$1" -F= '
        /^\[/ { group = $0; next }
        group == "[Desktop Entry]" && $1 == key { sub("^[^=]*=", ""); print; exit }
    ' "$desktop"
}
check_entry() {   # key, extended regex the whole value must match
    local value
    value="$(entry_value "$1")"
    if [[ "$value" =~ ^($2)$ ]]; then pass "desktop entry $1=$value"
    else fail "desktop entry $1 is '$value'"; fi
}
check_entry Type "Application"
check_entry Name "KX7300\\.NET quick finder"
check_entry Comment ".+"
check_entry Terminal "false"
check_entry Icon "kxnet-finder"
check_entry Categories "(.*;)?Network;(.*;)?Monitor;(.*;)?"
exec_cmd="$(entry_value Exec)"
[ "$(command -v "${exec_cmd%% *}")" = "$program" ] && pass "Exec=$exec_cmd runs $program" \
    || fail "Exec=$exec_cmd does not run $program"

# ---------------------------------------------------------------- manual page
# Clean under both formatters, and in man-db as lintian runs it.
zcat "$manual" >"$tmp/KXNet_sniffer.1"
if out="$(mandoc -T lint -W style "$tmp/KXNet_sniffer.1" 2>&1)" && [ -z "$out" ]; then
    pass "mandoc -T lint finds nothing in $manual"
else
    echo "$out" >&2
    fail "mandoc -T lint complains about $manual"
fi
if out="$(groff -man -ww -z "$tmp/KXNet_sniffer.1" 2>&1)" && [ -z "$out" ]; then
    pass "groff -ww gives no warning for $manual"
else
    echo "$out" >&2
    fail "groff -ww warns about $manual"
fi
if out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$manual" 2>&1 >"$tmp/manual.txt")" \
        && [ -z "$out" ]; then
    pass "man -l renders $manual without warnings"
else
    echo "$out" >&2
    fail "man -l warns about $manual"
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS PERMISSIONS NETWORK SIGNALS "EXIT STATUS" \
        ENVIRONMENT FILES; do
    grep -q "^$section\$" "$tmp/manual.txt" || fail "the manual page has no $section section"
done
for text in "UDP port 9021" "ping_group_range" "setcap cap_net_raw+ep" "discard" \
        QT_QPA_PLATFORM QT_SCALE_FACTOR LC_TIME LC_NUMERIC; do
    tr -s ' \n' ' ' <"$tmp/manual.txt" | grep -qF -- "$text" || fail "the manual page never says '$text'"
done

# ---------------------------------------------------------------- kxnet-finder-watch
# The program without a window, its manual page and its example service.
watch_manual=/usr/share/man/man1/kxnet-finder-watch.1.gz
zcat "$watch_manual" >"$tmp/kxnet-finder-watch.1"
if out="$( (mandoc -T lint -W style "$tmp/kxnet-finder-watch.1"; groff -man -ww -z "$tmp/kxnet-finder-watch.1"
            LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$watch_manual" >/dev/null) 2>&1)" && [ -z "$out" ]; then
    pass "mandoc, groff and man find nothing in $watch_manual"
else
    echo "$out" >&2
    fail "$watch_manual has formatting problems (above)"
fi
[ "$(kxnet-finder-watch --version)" = "kxnet-finder-watch $(dpkg-deb -f "$watch_deb" Version)" ] \
    && pass "kxnet-finder-watch is on PATH and tells the package's version" \
    || fail "kxnet-finder-watch --version does not tell the package's version"
if out="$(systemd-analyze verify /usr/lib/systemd/system/kxnet-finder-watch.service 2>&1)" && [ -z "$out" ]; then
    pass "systemd-analyze verify accepts the installed kxnet-finder-watch.service"
else
    echo "$out" >&2
    fail "systemd-analyze verify rejects the installed kxnet-finder-watch.service"
fi
! ldd /usr/bin/kxnet-finder-watch | grep -q libQt && pass "kxnet-finder-watch links no Qt library" \
    || fail "kxnet-finder-watch links Qt"
# Installed, never enabled: no link to the unit, nothing deb-systemd-helper
# would enable again on an upgrade.
links="$(find /etc/systemd/system -name "$watch_unit" 2>/dev/null)"
if [ -z "$links" ] && ! deb-systemd-helper --quiet was-enabled "$watch_unit"; then
    pass "installing $watch_package leaves $watch_unit disabled"
else
    fail "installing $watch_package enabled $watch_unit: $links"
fi

# ---------------------------------------------------------------- changelog
if [ "$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version)" = "$(dpkg-deb -f "$deb" Version)" ]; then
    pass "$changelog begins with this version's entry"
else
    fail "the newest entry of $changelog is not version $(dpkg-deb -f "$deb" Version)"
fi
cmp -s "$changelog" "/usr/share/doc/$watch_package/changelog.gz" \
    && pass "$watch_package carries the source's changelog" \
    || fail "$watch_package's changelog is not the source's"

# ---------------------------------------------------------------- AppStream
# The metadata alone, and together with the desktop entry it names.
if out="$(appstreamcli validate --no-net --explain "$metainfo" 2>&1)" \
        && ! grep -qE '^[EW]:' <<<"$out"; then
    pass "appstreamcli validate accepts $metainfo"
else
    echo "$out" >&2
    fail "appstreamcli validate finds errors or warnings in $metainfo"
fi
mkdir -p "$tmp/tree/usr/share/metainfo" "$tmp/tree/usr/share/applications"
cp "$metainfo" "$tmp/tree/usr/share/metainfo/"
cp "$desktop" "$tmp/tree/usr/share/applications/"
if out="$(appstreamcli validate-tree --no-net --explain "$tmp/tree" 2>&1)" \
        && ! grep -qE '^ *[EW]:' <<<"$out"; then
    pass "appstreamcli validate-tree accepts the metadata with its desktop entry"
else
    echo "$out" >&2
    fail "appstreamcli validate-tree finds errors or warnings"
fi
xpath() { xmllint --xpath "string($1)" "$metainfo"; }
[ "$(xpath /component/id)" = "$app_id" ] && [ "$(xpath /component/@type)" = desktop-application ] \
    && [ "$(xpath "/component/launchable[@type='desktop-id']")" = "$(basename "$desktop")" ] \
    && [ "$(xpath /component/provides/binary)" = "$(basename "$program")" ] \
    && pass "the metadata names the desktop entry and the program" \
    || fail "the metadata's id, launchable or binary do not match $desktop and $program"

# ---------------------------------------------------------------- icons
icon="$(entry_value Icon)"
check_icon() {   # size folder, expected geometry, source file
    local file="/usr/share/icons/hicolor/$1/apps/$icon.png"
    local size
    size="$(identify -format '%wx%h' "$file" 2>/dev/null || true)"
    [ "$size" = "$2" ] && pass "icon $file is $2" || fail "icon $file is '${size:-unreadable}', not $2"
    cmp -s "$file" "$3" || fail "icon $file differs from $3"
}
check_icon 32x32 32x32 ui/window/icons/kxnet-finder-32.png
check_icon 128x128 128x128 ui/window/icons/kxnet-finder-128.png
svg="/usr/share/icons/hicolor/scalable/apps/$icon.svg"
if xmllint --noout "$svg" && grep -q '<svg' "$svg" && cmp -s "$svg" ui/window/icons/kxnet-finder.svg; then
    pass "scalable icon $svg is the tree's SVG"
else
    fail "scalable icon $svg is missing, not well-formed or not the tree's SVG"
fi
# The larger size shows the same picture as the window's 32 x 32 icon.
convert "/usr/share/icons/hicolor/128x128/apps/$icon.png" -resize 32x32 "$tmp/scaled.png"
rmse="$(compare -metric RMSE "$tmp/scaled.png" "/usr/share/icons/hicolor/32x32/apps/$icon.png" \
        null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p')" || true
if awk -v e="${rmse:-1}" 'BEGIN { exit !(e < 0.02) }'; then
    pass "the 128 x 128 icon scaled down matches the 32 x 32 one (RMSE $rmse)"
else
    fail "the 128 x 128 and 32 x 32 icons show different pictures (RMSE ${rmse:-unknown})"
fi

# ---------------------------------------------------------------- ICMP permission
# Every group may ping when the range is "0 2147483647" (2147483647 being the
# kernel's largest group); then no capability is needed.
all_groups_may_ping() {   # [netns]
    local range
    if [ -n "${1:-}" ]; then range="$(ip netns exec "$1" sysctl -n net.ipv4.ping_group_range)"
    else range="$(sysctl -n net.ipv4.ping_group_range)"; fi
    read -r low high <<<"$range"
    [ "$low" -eq 0 ] && [ "$high" -ge 2147483647 ]
}
check_caps() {   # expected getcap text (empty: none), what the case is[, program]
    local caps
    caps="$(getcap "${3:-$program}" | sed 's/^[^ ]* //')"
    [ "$caps" = "$1" ] && pass "$2: getcap shows '${caps:-nothing}'" \
        || fail "$2: getcap shows '${caps:-nothing}', expected '${1:-nothing}'"
}
postinst="/var/lib/dpkg/info/$package.postinst"
watch_postinst="/var/lib/dpkg/info/$watch_package.postinst"

if all_groups_may_ping; then
    check_caps "" "after install, where every group may ping"
    check_caps "" "$watch_package after install, where every group may ping" "$watch_program"
else
    check_caps "cap_net_raw=ep" "after install, where ICMP is not open to every group"
    check_caps "cap_net_raw=ep" "$watch_package after install, where ICMP is not open to every group" \
        "$watch_program"
fi

# The postinst decides by the ping_group_range of the network namespace it runs
# in, so two fresh namespaces give both cases whatever this machine's is.
for ns in "$netns_closed" "$netns_open"; do
    ip netns add "$ns"
    netns_made+=("$ns")
    ip -n "$ns" link set lo up
done
ip netns exec "$netns_closed" sysctl -q -w net.ipv4.ping_group_range="1 0"
ip netns exec "$netns_open" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"

ip netns exec "$netns_open" "$postinst" configure
check_caps "" "postinst where every group may ping (drops the capability)"
ip netns exec "$netns_closed" "$postinst" configure
check_caps "cap_net_raw=ep" "postinst where only root may ping"
# The watch's postinst, the same way; with the capability an unprivileged
# user's --ping opens its socket where only root may ping.
ip netns exec "$netns_open" "$watch_postinst" configure
check_caps "" "$watch_package postinst where every group may ping" "$watch_program"
ip netns exec "$netns_closed" "$watch_postinst" configure
check_caps "cap_net_raw=ep" "$watch_package postinst where only root may ping" "$watch_program"
if out="$(ip netns exec "$netns_closed" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        "$watch_program" --ping --seconds 1 2>&1)"; then
    pass "the installed watch's --ping starts for nobody where only root may ping"
else
    echo "$out" >&2
    fail "the installed watch's --ping does not start for nobody where only root may ping"
fi

# Without setcap, or with a setcap that fails (no file capabilities), the
# postinst says so, succeeds and leaves the program as it was: never setuid.
mkdir -p "$tmp/no-setcap" "$tmp/failing-setcap"
printf '#!/bin/sh\necho "Failed to set capabilities on file" >&2\nexit 1\n' >"$tmp/failing-setcap/setcap"
chmod 755 "$tmp/failing-setcap/setcap"
ln -s "$(command -v cat)" "$tmp/no-setcap/cat"
ln -s "$(command -v cat)" "$tmp/failing-setcap/cat"
for case in no-setcap failing-setcap; do
    setcap -r "$program" 2>/dev/null || true
    if out="$(ip netns exec "$netns_closed" env PATH="$tmp/$case" /bin/sh "$postinst" configure 2>&1)"; then
        [ -n "$out" ] && pass "postinst with $case succeeds and says: $out" \
            || fail "postinst with $case says nothing"
    else
        fail "postinst with $case fails: $out"
    fi
    [ -u "$program" ] && fail "postinst with $case made $program setuid"
    check_caps "" "postinst with $case"
done
ip netns exec "$netns_closed" "$postinst" configure

# ---------------------------------------------------------------- start as nobody
# Start Xvfb on a free display; it writes the display's number when ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" \
    >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; echo "FAIL: Xvfb did not start" >&2; exit 1; }
display=":$(tr -d '[:space:]' <"$tmp/display")"
home="$tmp/home"
mkdir -m 700 "$home"
chown nobody:nogroup "$home"

run_as_nobody() {   # netns, what the case is, expect cap_net_raw in effect (1/0)
    local ns="$1" what="$2" want_cap="$3" window="" log="$tmp/finder-$1.log"
    ip netns exec "$ns" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env -i DISPLAY="$display" HOME="$home" XDG_RUNTIME_DIR="$home" \
        PATH=/usr/bin:/bin QT_QPA_PLATFORM=xcb "$program" >"$log" 2>&1 &
    finder_pid=$!
    for _ in $(seq 150); do
        window="$(DISPLAY="$display" xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null \
                  | head -n 1)" || true
        [ -n "$window" ] && break
        kill -0 "$finder_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        fail "$what: the installed finder shows no window '$caption' within 15 s"
        echo "-- its output:" >&2; cat "$log" >&2
        echo "-- windows on $display:" >&2
        DISPLAY="$display" xdotool search --name '.' getwindowname %@ >&2 2>/dev/null || true
    else
        local uid cap_eff owner
        uid="$(awk '/^Uid:/ { print $2 }' "/proc/$finder_pid/status")"
        cap_eff="$(awk '/^CapEff:/ { print $2 }' "/proc/$finder_pid/status")"
        owner="$(DISPLAY="$display" xdotool getwindowpid "$window" 2>/dev/null || true)"
        [ "$uid" = "$(id -u nobody)" ] && [ "$owner" = "$finder_pid" ] \
            && pass "$what: the finder runs as nobody and shows its window" \
            || fail "$what: window $window belongs to pid '$owner' (finder $finder_pid, uid $uid)"
        # cap_net_raw is capability 13.
        local has_cap=$(( (16#${cap_eff:-0} >> 13) & 1 ))
        [ "$has_cap" = "$want_cap" ] && pass "$what: cap_net_raw in effect: $has_cap" \
            || fail "$what: cap_net_raw in effect is $has_cap, expected $want_cap"
    fi
    stop_pid "$finder_pid"
    finder_pid=""
}

run_as_nobody "$netns_closed" "only root may ping, binary has cap_net_raw" 1
ip netns exec "$netns_open" "$postinst" configure
run_as_nobody "$netns_open" "every group may ping, binary has no capability" 0

stop_pid "$xvfb_pid"
xvfb_pid=""

# ---------------------------------------------------------------- remove
echo "== removing $package, $watch_package and $firewall_package"
apt_get purge -y -q "$package" "$watch_package" "$firewall_package"
installed=0
for p in "$package" "$watch_package" "$firewall_package"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed\|config-files"; then
        fail "$p is still installed after purge"
    fi
done
for f in "${expected_files[@]}" "${watch_files[@]}" "${firewall_files[@]}"; do
    [ -e "/usr/$f" ] && fail "/usr/$f is left after purge"
done
for f in "${firewall_etc_files[@]}"; do
    [ -e "/$f" ] && fail "/$f is left after purge"
done

if [ "$failures" -ne 0 ]; then
    echo "Package test: $failures check(s) failed" >&2
    exit 1
fi
echo "Package test: all checks passed"
