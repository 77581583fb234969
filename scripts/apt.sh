# Sourced by the scripts that run apt-get: the one way they call it. It waits
# up to ten minutes for the dpkg lock that another apt, dpkg or unattended
# upgrade holds, and says so, instead of failing with "Could not get lock".
# Uses sudo when not run as root; without sudo, may_run_as_root says what to
# run as root instead. Daemons the tests start themselves in test
# networks (a metrics server, a network manager, a firewall) are installed
# but never started by the install: a policy-rc.d that refuses every start
# stands while apt-get runs, unless one is already there.
apt_get() {
    local as_root=() lock policy=/usr/sbin/policy-rc.d placed=0 status=0
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock; do
        if command -v fuser >/dev/null && "${as_root[@]}" fuser "$lock" >/dev/null 2>&1; then
            echo "Another apt or dpkg holds $lock: waiting up to 10 minutes for it" >&2
            break
        fi
    done
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null &&
            "${as_root[@]}" chmod 755 "$policy" && placed=1
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" ||
        status=$?
    [ "$placed" -eq 1 ] && "${as_root[@]}" rm -f "$policy"
    return "$status"
}

# Whether commands may run as root here: as root, or through sudo. Otherwise
# one line says what to run as root (the words given), and it returns 1.
may_run_as_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    command -v sudo >/dev/null && return 0
    echo "$0: this needs root, and sudo is not installed; as root, run: $*" >&2
    return 1
}
