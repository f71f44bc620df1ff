#!/bin/bash
# A Slurm test cluster: one controller on this machine and one slurmd per
# test host (the network namespaces of tests/remote/testhosts.sh, each on a
# link of its own), authenticated by a munged with a key made for this run.
# Ports, names, state folders and the cluster's name are this run's own, so
# it never meets another Slurm; every Slurm command of the run reads
# DIR/slurm.conf (SLURM_CONF). No cgroups: proctrack/linuxproc, task/none.
# Needs root, slurmctld, slurmd, munge and what testhosts.sh needs.
#
# Usage:
#   slurmcluster.sh serve N DIR  make N nodes (state in DIR, which must not
#                                exist), print "ready DIR" once every node is
#                                idle, then wait until stdin ends or a signal
#                                comes, and remove it all: daemons, jobs,
#                                folders. Prints "skip: <reason>" and exits
#                                with 77 where a cluster cannot be made here.
#   slurmcluster.sh down DIR     remove everything that DIR describes.
#   slurmcluster.sh kill DIR NODE
#                                kill NODE's slurmd (SIGKILL) and cut its link.
#   slurmcluster.sh revive DIR NODE
#                                heal NODE's link, start its slurmd again and
#                                wait until the controller has it idle.
#   slurmcluster.sh pids DIR NODE
#                                processes in NODE's namespace other than its
#                                daemons (slurmd, sshd): leftover servers.
#
# What DIR holds for the client:
#   DIR/slurm.conf   the configuration (export SLURM_CONF=DIR/slurm.conf)
#   DIR/nodes        one line per node: NAME ADDRESS NAMESPACE
#   DIR/partitions   one line per partition: NAME MAXMINUTES ACCOUNTS
#                    ("main" the default, "limited" that allows one account)
# Every node has 4 CPUs and 1000 MB.
set -u

here="$(cd "$(dirname "$0")" && pwd)"
testhosts="$here/../remote/testhosts.sh"

die() { echo "slurmcluster: $*" >&2; exit 1; }
skip() { echo "skip: $*"; exit 77; }

node_field() {  # DIR NODE FIELD(2=address 3=namespace)
    awk -v h="$2" -v f="$3" '$1 == h { print $f }' "$1/nodes"
}

# A TCP port no socket holds, from a range of its own below the kernel's
# ephemeral ports (32768 and up), which the outgoing connections of other
# tests would otherwise take from under the controller.
free_port() {
    local port
    for port in $(shuf -i 24000-27999 -n 200); do
        ss -Htan "sport = :$port" | grep -q . || { echo "$port"; return 0; }
    done
    return 1
}

start_slurmd() {  # DIR NODE
    local ns
    ns="$(node_field "$1" "$2" 3)"
    # nsenter, not "ip netns exec": that remounts /sys and hides the cgroup
    # mounts, without which slurmd does not start.
    SLURM_CONF="$1/slurm.conf" nsenter --net="/run/netns/$ns" \
        /usr/sbin/slurmd -D -N "$2" -f "$1/slurm.conf" </dev/null >>"$1/slurmd.$2.out" 2>&1 &
    echo $! >"$1/slurmd.$2.launch"
}

wait_idle() {  # DIR NODE... : until the controller has each one idle
    local dir="$1" waited=0 node state
    shift
    for node in "$@"; do
        while :; do
            state="$(SLURM_CONF="$dir/slurm.conf" sinfo -h -n "$node" -o %T 2>/dev/null)"
            case "$state" in idle | mixed | allocated) break ;; esac
            kill -0 "$(cat "$dir/slurmd.$node.launch")" 2>/dev/null ||
                die "slurmd on $node ended: $(tail -n 5 "$dir/slurmd.$node.out" "$dir/slurmd.$node.log" 2>/dev/null)"
            waited=$((waited + 1))
            [ "$waited" -lt 600 ] || die "$node is not idle after 60 s (state $state)"
            sleep 0.1
        done
    done
}

cmd_up() {
    local count="$1" dir="$2"
    [ "$(id -u)" -eq 0 ] || skip "a test cluster needs root"
    for tool in slurmctld slurmd munged nsenter; do
        command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
            skip "$tool is not installed"
    done
    [ -e "$dir" ] && die "$dir exists already"
    mkdir -m 0755 -p "$dir" || die "cannot make $dir"
    dir="$(cd "$dir" && pwd)"
    # The namespaces and links come from the test hosts' script; their sshd
    # stays unused.
    local out status
    out="$("$testhosts" up "$count" "$dir/hosts")"
    status=$?
    [ "$status" -eq 77 ] && { rm -rf "$dir"; skip "${out#skip: }"; }
    [ "$status" -eq 0 ] || die "test hosts failed"
    local id net
    id="$(cat "$dir/hosts/id")"
    net="$(cat "$dir/hosts/net")"
    local controller="$net.1"
    : >"$dir/nodes"
    local i=0
    while read -r name addr ns; do
        i=$((i + 1))
        echo "n$i $addr $ns" >>"$dir/nodes"
        # The controller listens on every address of this machine; a node
        # reaches the one on the first link through its own.
        [ "$i" -eq 1 ] || ip netns exec "$ns" ip route add "$controller/32" via "$net.$((4 * i - 3))" ||
            die "cannot route n$i to the controller"
    done <"$dir/hosts/hosts"

    mkdir -m 0700 "$dir/munge" || die "cannot make the munge folder"
    dd if=/dev/urandom of="$dir/munge/key" bs=1024 count=1 status=none || die "no munge key"
    chmod 0400 "$dir/munge/key"
    /usr/sbin/munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/key" \
        --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" --seed-file="$dir/munge/seed" \
        --num-threads=4 || die "munged did not start: $(cat "$dir/munge/log" 2>/dev/null)"

    # Clusters made at the same time must not pick the same controller
    # port: the choice holds a lock until this controller has bound it.
    # (slurmd listens in its node's namespace, where no other one does.)
    exec 8>/run/ostrim-slurmcluster.lock || die "cannot open the lock file"
    flock 8
    local cport dport
    cport="$(free_port)" || die "no free port"
    dport="$(free_port)" || die "no free port"
    mkdir -p "$dir/state" "$dir/spool"
    {
        cat <<CONF
ClusterName=ostrim$id
SlurmctldHost=$(hostname -s)($controller)
MailProg=/bin/true
SlurmctldPort=$cport
SlurmdPort=$dport
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/spool/slurmd.%n.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
EnforcePartLimits=ALL
ReturnToService=2
SlurmdTimeout=6
SlurmctldTimeout=10
MessageTimeout=5
KillWait=2
InactiveLimit=0
MinJobAge=2
TreeWidth=65533
CONF
        while read -r name addr ns; do
            echo "NodeName=$name NodeAddr=$addr NodeHostname=$name CPUs=4 RealMemory=1000 State=UNKNOWN"
        done <"$dir/nodes"
        echo "PartitionName=main Nodes=ALL Default=YES MaxTime=10 State=UP"
        echo "PartitionName=limited Nodes=ALL MaxTime=10 AllowAccounts=allowed State=UP"
    } >"$dir/slurm.conf"
    printf 'main 10 -\nlimited 10 allowed\n' >"$dir/partitions"

    SLURM_CONF="$dir/slurm.conf" /usr/sbin/slurmctld -D -i -f "$dir/slurm.conf" \
        </dev/null >"$dir/slurmctld.out" 2>&1 &
    echo $! >"$dir/slurmctld.launch"
    local waited=0
    until SLURM_CONF="$dir/slurm.conf" scontrol ping 2>/dev/null | grep -q UP; do
        kill -0 "$(cat "$dir/slurmctld.launch")" 2>/dev/null ||
            die "slurmctld ended: $(tail -n 5 "$dir/slurmctld.out" "$dir/slurmctld.log" 2>/dev/null)"
        waited=$((waited + 1))
        [ "$waited" -lt 600 ] || die "slurmctld did not answer in 60 s"
        sleep 0.1
    done
    flock -u 8
    exec 8>&-
    local nodes=()
    while read -r name addr ns; do
        start_slurmd "$dir" "$name"
        nodes+=("$name")
    done <"$dir/nodes"
    wait_idle "$dir" "${nodes[@]}"
}

cmd_down() {
    local dir="$1"
    [ -d "$dir" ] || return 0
    if [ -f "$dir/slurm.conf" ] && [ -f "$dir/slurmctld.launch" ]; then
        # Jobs first, while the controller can still end their steps.
        SLURM_CONF="$dir/slurm.conf" timeout 5 scancel --full --quiet --cluster="" 2>/dev/null ||
            SLURM_CONF="$dir/slurm.conf" timeout 5 scancel --quiet -u root 2>/dev/null
    fi
    local launch
    for launch in "$dir"/slurmd.*.launch "$dir/slurmctld.launch"; do
        [ -f "$launch" ] && kill -9 "$(cat "$launch")" 2>/dev/null
    done
    # Every process in a node's namespace goes with the test hosts: slurmd,
    # slurmstepd, servers.
    [ -d "$dir/hosts" ] && "$testhosts" down "$dir/hosts"
    [ -f "$dir/munge/pid" ] && kill -9 "$(cat "$dir/munge/pid")" 2>/dev/null
    rm -rf "$dir"
}

cmd_kill() {
    local dir="$1" node="$2"
    [ -n "$(node_field "$dir" "$node" 2)" ] || die "no node $node"
    "$testhosts" cut "$dir/hosts" "h${node#n}" || die "cannot cut $node"
    kill -9 "$(cat "$dir/slurmd.$node.launch")" 2>/dev/null
    return 0
}

cmd_revive() {
    local dir="$1" node="$2"
    [ -n "$(node_field "$dir" "$node" 2)" ] || die "no node $node"
    "$testhosts" heal "$dir/hosts" "h${node#n}"
    kill -0 "$(cat "$dir/slurmd.$node.launch")" 2>/dev/null || start_slurmd "$dir" "$node"
    wait_idle "$dir" "$node"
}

cmd_pids() {
    local ns
    ns="$(node_field "$1" "$2" 3)"
    [ -n "$ns" ] || die "no node $2"
    local pid comm
    for pid in $(ip netns pids "$ns"); do
        comm="$(cat /proc/"$pid"/comm 2>/dev/null)"
        case "$comm" in slurmd | sshd | "") continue ;; esac
        echo "$pid $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)"
    done
}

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
    # Should this script be killed outright with its caller, a watcher
    # outside the process tree removes the cluster once the caller is gone.
    owner="$PPID"
    setsid -f sh -c "while kill -0 $owner 2>/dev/null && [ -d '$dir' ]; do sleep 1; done; exec '$0' down '$dir'" \
        </dev/null >/dev/null 2>&1
    echo "ready $dir"
    cat >/dev/null
    ;;
down) [ $# -eq 1 ] || die "usage: down DIR"; cmd_down "$@" ;;
kill) [ $# -eq 2 ] || die "usage: kill DIR NODE"; cmd_kill "$@" ;;
revive) [ $# -eq 2 ] || die "usage: revive DIR NODE"; cmd_revive "$@" ;;
pids) [ $# -eq 2 ] || die "usage: pids DIR NODE"; cmd_pids "$@" ;;
*) die "unknown command $command" ;;
esac
