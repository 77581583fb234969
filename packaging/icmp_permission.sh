# The ICMP permission of one program, shared by the packages' postinst
# scripts: where net.ipv4.ping_group_range admits every group, any user may
# open an unprivileged (datagram) ICMP socket and the program needs nothing;
# elsewhere it gets cap_net_raw so that it can fall back to a raw ICMP socket.
# Never setuid. Set PACKAGE and PROGRAM, then call set_icmp_permission.
everyone_may_ping() {
    # Read in one go with cat: the kernel gives nothing for a read of this
    # file past its first byte, which is how the shell's read builtin reads.
    range=$(cat /proc/sys/net/ipv4/ping_group_range 2> /dev/null) || return 1
    # The two numbers, split at blanks with file name expansion off.
    set -f
    # shellcheck disable=SC2086
    set -- $range
    set +f
    [ $# -eq 2 ] || return 1
    low=$1
    high=$2
    case "$low" in '' | *[!0-9]*) return 1 ;; esac
    case "$high" in '' | *[!0-9]*) return 1 ;; esac
    # 2147483647 is the largest group the kernel accepts in the range.
    [ "$low" -eq 0 ] && [ "$high" -ge 2147483647 ]
}

grant_raw_icmp() {
    if ! command -v setcap > /dev/null 2>&1; then
        echo "$PACKAGE: setcap is not installed, so $PROGRAM gets no cap_net_raw;" \
             "install libcap2-bin and run dpkg-reconfigure $PACKAGE, or allow" \
             "unprivileged ICMP with net.ipv4.ping_group_range" >&2
        return 0
    fi
    if ! setcap cap_net_raw+ep "$PROGRAM"; then
        echo "$PACKAGE: setcap failed on $PROGRAM (does this file system keep" \
             "file capabilities?); allow unprivileged ICMP with net.ipv4.ping_group_range" \
             "instead" >&2
    fi
    return 0
}

drop_raw_icmp() {
    # An earlier configuration may have granted it; nothing needs it now.
    if command -v getcap > /dev/null 2>&1 && command -v setcap > /dev/null 2>&1 \
            && [ -n "$(getcap "$PROGRAM" 2> /dev/null)" ]; then
        setcap -r "$PROGRAM" 2> /dev/null || true
    fi
    return 0
}

set_icmp_permission() {
    if everyone_may_ping; then
        drop_raw_icmp
    else
        grant_raw_icmp
    fi
}
