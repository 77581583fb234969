#!/usr/bin/env bash
# Installing without the package. `cmake --install` of a build tree to a
# prefix of a user's choice (one with a space, as a home folder may have)
# and, staged, to /usr as the Debian package installs: the desktop entry's
# Exec line names the installed program by its full path, or alone under
# /usr, each entry passes desktop-file-validate, and the program it names
# starts (--version). Then scripts/run.sh for a user without root and
# without sudo: one line says what to run as root, and it exits 1.
#   tests/package/install_test.sh <build tree> <application id>
set -euo pipefail
readonly build="$1" app_id="$2"
top="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/kxinstall.XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
readonly entry="share/applications/$app_id.desktop"

# exec_line <installed root> <prefix>: the entry's Exec line, once it validated.
exec_line() {
    desktop-file-validate "$1$2/$entry" || fail "$1$2/$entry does not validate"
    grep '^Exec=' "$1$2/$entry"
}

prefix="$work/a prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
line="$(exec_line "" "$prefix")"
[ "$line" = "Exec=\"$prefix/bin/KXNet_sniffer\"" ] || fail "under $prefix: $line"
"$prefix/bin/KXNet_sniffer" --version | grep -q '^KXNet_sniffer [0-9]' ||
    fail "the installed program did not answer --version"

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
line="$(exec_line "$work/stage" /usr)"
[ "$line" = "Exec=KXNet_sniffer" ] || fail "under /usr: $line"

# A user's PATH with what the scripts use but sudo, and a dpkg-query that
# finds none of the packages, so that installing them is due.
tools="$work/tools"
mkdir "$tools"
for tool in bash env dirname id grep cat; do
    ln -s "$(command -v "$tool")" "$tools/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$tools/dpkg-query"
chmod 755 "$tools/dpkg-query"
# The scripts are copied where any user may read them (a clone may not be).
mkdir -p "$work/tree/scripts"
cp "$top"/scripts/{run,install-deps,apt}.sh "$work/tree/scripts/"
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
status=0
said="$(cd "$work/tree" && "${as_user[@]}" env -i PATH="$tools" bash scripts/run.sh 2>&1)" ||
    status=$?
[ "$status" -eq 1 ] || fail "scripts/run.sh without sudo ended with $status: $said"
expected="scripts/install-deps.sh: this needs root, and sudo is not installed; as root, run: "
expected+="apt-get update && apt-get install -y --no-install-recommends "
[[ "$said" == "$expected"build-essential\ cmake* ]] || fail "scripts/run.sh without sudo said: $said"
[ "$(printf '%s\n' "$said" | wc -l)" -eq 1 ] || fail "more than one line: $said"
echo "PASS"
