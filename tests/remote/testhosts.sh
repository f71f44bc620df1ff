#!/bin/bash
# Test hosts for remote tests: each host is a network namespace on a veth
# link of its own, with its own addresses, running Debian's sshd on keys made
# for this run. Traffic goes only between this machine's root namespace and
# these namespaces. Needs root, iproute2, openssh-server, openssh-client,
# nftables; delay needs vde-switch and vde-wirefilter.
#
# Usage:
#   testhosts.sh serve N DIR   make N hosts (state in DIR, which must not
#                              exist), print "ready DIR" on stdout, then wait
#                              until stdin ends (the caller exited or was
#                              killed) or a signal comes, and remove it all.
#                              This is what tests use: start it with a pipe on
#                              its stdin, read the ready line, close the pipe
#                              at the end. Prints "skip: <reason>" and exits
#                              with 77 where hosts cannot be made here.
#   testhosts.sh run N DIR -- COMMAND...
#                              make the hosts, run COMMAND with
#                              OSTRIM_TESTHOSTS=DIR, remove them again; exits
#                              with COMMAND's status.
#   testhosts.sh up N DIR      make them and return (remove with "down").
#   testhosts.sh down DIR      remove everything that DIR describes.
#   testhosts.sh cut DIR HOST  drop every packet to and from HOST (nftables
#                              in the host's namespace); "heal" undoes it.
#   testhosts.sh heal DIR HOST
#   testhosts.sh delay DIR HOST MS [JITTER]
#                              delay both directions of HOST's link by MS
#                              (+JITTER) milliseconds, through vde_switch and
#                              wirefilter (this kernel has no netem); once per
#                              host.
#   testhosts.sh pids DIR HOST list the processes in HOST's namespace other
#                              than its sshd listener (leftover servers).
#
# What DIR holds for the client (read these; never assume names or
# addresses):
#   DIR/hosts         one line per host: NAME ADDRESS NAMESPACE
#   DIR/ssh_config    for ssh -F: a Host block per NAME (HostName, User root,
#                     IdentityFile DIR/client_key), and for every host,
#                     names and bare addresses alike, IdentitiesOnly,
#                     UserKnownHostsFile DIR/known_hosts, BatchMode
#   DIR/client_key    the key every host accepts (authorized for root)
#   DIR/wrong_key     a key no host accepts
#   DIR/known_hosts   every host's key, by address
# The remote login shell reads no start-up files: sshd sets HOME to an empty
# DIR/home. sshd ends a session whose client stays silent for 3 s
# (ClientAliveInterval 1), so a partition leaves nothing running for long.
# Names (namespaces, links) carry a random id per run; addresses come from
# 198.18.0.0/15, the range set aside for network tests, one /24 per run.
set -u

die() { echo "testhosts: $*" >&2; exit 1; }
skip() { echo "skip: $*"; exit 77; }

# ---------------------------------------------------------------- helpers

host_field() {  # DIR HOST FIELD(2=address 3=namespace)
    awk -v h="$2" -v f="$3" '$1 == h { print $f }' "$1/hosts"
}

# Holds the lock on the address ranges in use while a run picks its own.
lock_ranges() {
    exec 9>/run/ostrim-testhosts.lock || die "cannot open the lock file"
    flock 9
}

range_in_use() {  # PREFIX like 198.18.7.
    ip -4 -o addr show | grep -q " inet $1" && return 0
    ip -4 route show | grep -q "^$1" && return 0
    return 1
}

# ---------------------------------------------------------------- up

cmd_up() {
    local count="$1" dir="$2"
    [ "$(id -u)" -eq 0 ] || skip "test hosts need root"
    for tool in ip sshd ssh ssh-keygen nft; do
        command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
            skip "$tool is not installed"
    done
    [ -e "$dir" ] && die "$dir exists already"
    mkdir -m 0700 -p "$dir" || die "cannot make $dir"
    dir="$(cd "$dir" && pwd)"
    local id
    id="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
    echo "$id" >"$dir/id"
    : >"$dir/hosts"
    mkdir -m 0755 "$dir/home"

    # A probe namespace first: where namespaces cannot be made, skip.
    if ! ip netns add "ostrim-$id-probe" 2>"$dir/probe.err"; then
        local why
        why="$(head -n1 "$dir/probe.err")"
        rm -rf "$dir"
        skip "cannot make network namespaces: $why"
    fi
    ip netns delete "ostrim-$id-probe"

    ssh-keygen -q -t ed25519 -N '' -C ostrim-client -f "$dir/client_key" || die "ssh-keygen failed"
    ssh-keygen -q -t ed25519 -N '' -C ostrim-wrong -f "$dir/wrong_key" || die "ssh-keygen failed"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    : >"$dir/known_hosts"
    # sshd's privilege separation needs its empty directory; on a machine
    # without the sshd service nobody else makes it.
    mkdir -p -m 0755 /run/sshd

    lock_ranges
    local third="" second
    for second in 18 19; do
        for candidate in $(shuf -i 0-255); do
            if ! range_in_use "198.$second.$candidate."; then
                third="$candidate"
                break 2
            fi
        done
    done
    [ -n "$third" ] || die "no free address range"
    local net="198.$second.$third"
    echo "$net" >"$dir/net"

    local i
    for i in $(seq 1 "$count"); do
        local name="h$i" ns="ostrim-$id-h$i" outer="o${id}h$i"
        local local_addr="$net.$((4 * i - 3))" addr="$net.$((4 * i - 2))"
        ip netns add "$ns" || die "cannot add namespace $ns"
        echo "$name $addr $ns" >>"$dir/hosts"
        ip link add "$outer" type veth peer name "i${id}h$i" netns "$ns" || die "cannot add link"
        ip netns exec "$ns" ip link set "i${id}h$i" name eth0
        ip netns exec "$ns" ip link set lo up
        ip netns exec "$ns" ip addr add "$addr/30" dev eth0
        ip netns exec "$ns" ip link set eth0 up
        # No default route: a host reaches this machine's end of its link and
        # nothing else.
        ip addr add "$local_addr/30" dev "$outer"
        ip link set "$outer" up
    done
    flock -u 9
    exec 9>&-

    {
        while read -r name addr ns; do
            echo "Host $name"
            echo "  HostName $addr"
            echo "  IdentityFile $dir/client_key"
        done <"$dir/hosts"
        echo "Host *"
        echo "  User root"
        echo "  IdentitiesOnly yes"
        echo "  UserKnownHostsFile $dir/known_hosts"
        echo "  GlobalKnownHostsFile /dev/null"
        echo "  StrictHostKeyChecking yes"
        echo "  CheckHostIP no"
        echo "  BatchMode yes"
    } >"$dir/ssh_config"

    while read -r name addr ns; do
        local hd="$dir/$name"
        mkdir -m 0700 "$hd"
        ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$hd/host_key" || die "ssh-keygen failed"
        echo "$addr $(cut -d' ' -f1,2 "$hd/host_key.pub")" >>"$dir/known_hosts"
        cat >"$hd/sshd_config" <<EOF
ListenAddress $addr
Port 22
HostKey $hd/host_key
PidFile $hd/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
PrintLastLog no
UseDNS no
MaxSessions 100
MaxStartups 200:30:400
ClientAliveInterval 1
ClientAliveCountMax 3
SetEnv HOME=$dir/home
LogLevel INFO
EOF
        ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$hd/sshd_config" </dev/null >"$hd/sshd.log" 2>&1 &
        echo $! >"$hd/sshd.launch"
    done <"$dir/hosts"
    # Ready once every sshd has written its pid file, which it does after
    # binding its socket.
    while read -r name addr ns; do
        local waited=0
        until [ -s "$dir/$name/sshd.pid" ]; do
            kill -0 "$(cat "$dir/$name/sshd.launch")" 2>/dev/null ||
                die "sshd on $name did not start: $(cat "$dir/$name/sshd.log")"
            waited=$((waited + 1))
            [ "$waited" -lt 1600 ] || die "sshd on $name did not start in 40 s"
            sleep 0.025
        done
    done <"$dir/hosts"
}

# ---------------------------------------------------------------- down

cmd_down() {
    local dir="$1"
    [ -f "$dir/id" ] || return 0
    local id
    id="$(cat "$dir/id")"
    # wirefilter and vde_switch of delayed links.
    for pidfile in "$dir"/*/delay.pids; do
        [ -f "$pidfile" ] || continue
        while read -r pid; do kill -9 -- "$pid" 2>/dev/null; done <"$pidfile"
    done
    if [ -f "$dir/hosts" ]; then
        while read -r name addr ns; do
            # Everything in the namespace came from its sshd: the listener,
            # sessions, servers.
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
            [ -f "$dir/$name/sshd.launch" ] && kill -9 "$(cat "$dir/$name/sshd.launch")" 2>/dev/null
            ip netns delete "$ns" 2>/dev/null
            for link in "o${id}$name" "a${id}$name" "b${id}$name" "r${id}$name"; do
                ip link delete "$link" 2>/dev/null
            done
        done <"$dir/hosts"
    fi
    ip netns delete "ostrim-$id-probe" 2>/dev/null
    rm -rf "$dir"
}

# ---------------------------------------------------------------- faults

cmd_cut() {
    local ns
    ns="$(host_field "$1" "$2" 3)"
    [ -n "$ns" ] || die "no host $2"
    ip netns exec "$ns" nft -f - <<'EOF'
table inet ostrim_cut {
    chain in { type filter hook input priority -300; policy drop; }
    chain out { type filter hook output priority -300; policy drop; }
}
EOF
}

cmd_heal() {
    local ns
    ns="$(host_field "$1" "$2" 3)"
    [ -n "$ns" ] || die "no host $2"
    ip netns exec "$ns" nft delete table inet ostrim_cut 2>/dev/null
    return 0
}

# The host's link, A side, goes on a bridge with tap A; vde_switch serves
# tap A; wirefilter carries frames between the switch and tap B, delaying
# them both ways; tap B holds this side's address.
cmd_delay() {
    local dir="$1" name="$2" ms="$3" jitter="${4:-0}"
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
        die "vde_switch and wirefilter are needed for a delay"
    local id net addr i
    id="$(cat "$dir/id")"
    [ -n "$(host_field "$dir" "$name" 2)" ] || die "no host $name"
    [ -f "$dir/$name/delay.pids" ] && die "$name has a delay already"
    i="${name#h}"
    net="$(cat "$dir/net")"
    local local_addr="$net.$((4 * i - 3))"
    local outer="o${id}$name" bridge="r${id}$name" tap_a="a${id}$name" tap_b="b${id}$name"
    local vde="$dir/$name/vde"
    ip addr del "$local_addr/30" dev "$outer" || die "cannot move the address"
    ip link add "$bridge" type bridge || die "cannot add bridge"
    ip tuntap add dev "$tap_a" mode tap || die "cannot add tap"
    ip tuntap add dev "$tap_b" mode tap || die "cannot add tap"
    ip link set "$outer" master "$bridge"
    ip link set "$tap_a" master "$bridge"
    ip addr add "$local_addr/30" dev "$tap_b"
    for link in "$bridge" "$tap_a" "$tap_b" "$outer"; do ip link set "$link" up; done
    : >"$dir/$name/delay.pids"
    vde_switch --daemon --hub --tap "$tap_a" --sock "$vde" --pidfile "$dir/$name/vde.pid" \
        </dev/null >"$dir/$name/vde.log" 2>&1 || die "vde_switch failed: $(cat "$dir/$name/vde.log")"
    # The daemon writes its pid file and makes its socket after it forked.
    local waited=0
    until [ -s "$dir/$name/vde.pid" ] && [ -S "$vde/ctl" ]; do
        waited=$((waited + 1))
        [ "$waited" -lt 800 ] || die "vde_switch did not start in 20 s"
        sleep 0.025
    done
    cat "$dir/$name/vde.pid" >>"$dir/$name/delay.pids"
    local delay="$ms"
    [ "$jitter" != 0 ] && delay="$ms+$jitter"
    # wirefilter wants a terminal-like stdin it never reads; a pipe that
    # stays open does. Not through dpipe, which damages packets.
    setsid -f sh -c "echo \$\$ >'$dir/$name/wirefilter.pid'; sleep infinity | wirefilter -v '$vde:tap://$tap_b' -d '$delay'" \
        </dev/null >"$dir/$name/wirefilter.log" 2>&1
    waited=0
    until [ -s "$dir/$name/wirefilter.pid" ]; do
        waited=$((waited + 1))
        [ "$waited" -lt 800 ] || die "wirefilter did not start in 20 s"
        sleep 0.025
    done
    # The shell leads a process group of its own (setsid): the group, with
    # wirefilter and the sleep that feeds it, goes at once.
    echo "-$(cat "$dir/$name/wirefilter.pid")" >>"$dir/$name/delay.pids"
    return 0
}

cmd_pids() {
    local ns listener
    ns="$(host_field "$1" "$2" 3)"
    [ -n "$ns" ] || die "no host $2"
    listener="$(cat "$1/$2/sshd.pid" 2>/dev/null)"
    for pid in $(ip netns pids "$ns"); do
        [ "$pid" = "$listener" ] || echo "$pid $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)"
    done
}

# ---------------------------------------------------------------- main

[ $# -ge 1 ] || die "usage: see the top of $0"
command="$1"
shift
case "$command" in
serve)
    [ $# -eq 2 ] || die "usage: serve N DIR"
    dir="$2"
    trap 'cmd_down "$dir"' EXIT
    trap 'exit 1' INT TERM HUP PIPE
    (cmd_up "$1" "$dir") || { status=$?; [ "$status" -eq 77 ] && trap - EXIT; exit "$status"; }
    dir="$(cd "$dir" && pwd)"
    # Should this script be killed outright together with its caller (a
    # test runner that kills the whole process tree), a watcher outside the
    # tree removes the hosts once the caller is gone.
    owner="$PPID"
    setsid -f sh -c "while kill -0 $owner 2>/dev/null && [ -d '$dir' ]; do sleep 1; done; exec '$0' down '$dir'" \
        </dev/null >/dev/null 2>&1
    echo "ready $dir"
    # Until the caller is gone: its end of our stdin closes even when it is
    # killed.
    cat >/dev/null
    ;;
run)
    [ $# -ge 4 ] && [ "$3" = "--" ] || die "usage: run N DIR -- COMMAND..."
    count="$1" dir="$2"
    shift 3
    trap 'cmd_down "$dir"' EXIT
    trap 'exit 1' INT TERM HUP
    (cmd_up "$count" "$dir") || exit $?
    dir="$(cd "$dir" && pwd)"
    OSTRIM_TESTHOSTS="$dir" "$@"
    exit $?
    ;;
up) [ $# -eq 2 ] || die "usage: up N DIR"; cmd_up "$@" ;;
down) [ $# -eq 1 ] || die "usage: down DIR"; cmd_down "$@" ;;
cut) [ $# -eq 2 ] || die "usage: cut DIR HOST"; cmd_cut "$@" ;;
heal) [ $# -eq 2 ] || die "usage: heal DIR HOST"; cmd_heal "$@" ;;
delay) [ $# -ge 3 ] || die "usage: delay DIR HOST MS [JITTER]"; cmd_delay "$@" ;;
pids) [ $# -eq 2 ] || die "usage: pids DIR HOST"; cmd_pids "$@" ;;
*) die "unknown command $command" ;;
esac
