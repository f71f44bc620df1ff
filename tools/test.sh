#!/usr/bin/env bash
# Builds and runs every test; CI runs exactly this. Each stage of
# tools/stages.sh (main, clang, asan, tsan, portable, fuzz) is built once
# in build/<stage>/ and tested from that build, its output in
# build/<stage>.log. Builds run side by side only as far as the cores allow
# (one at a time below 8 cores; OSTRIM_BUILDS_AT_ONCE overrides it), while
# the tests of a built stage run beside the next build: they mostly wait on
# children, pipes and timers. One line per stage says how it went; a failed
# stage's failing tests and the path of its log follow once at the end.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
. "$ostrim_root/tools/stages.sh"
# Every stage's packages at once: apt takes one installer at a time.
ostrim_install_deps $ostrim_packages clang clang-14 libclang-rt-14-dev

builds_at_once="${OSTRIM_BUILDS_AT_ONCE:-$(( $(nproc) / 4 ))}"
[ "$builds_at_once" -ge 1 ] || builds_at_once=1
results="$ostrim_root/build/stages"
rm -rf "$results"
mkdir -p "$results"

# A finished build frees its slot by writing a line to this pipe; the pipe
# is open for both reading and writing here, so that writes never block.
slots="$results/slots"
mkfifo "$slots"
exec 3<> "$slots"

# What a stage's log says in one line: ctest's summary or the fuzzers'.
outcome() {
    local log="$1"
    if [ "$2" = fuzz ]; then
        local count findings
        count=$(grep -c '^== .*_fuzz: ' "$log" || true)
        findings=$(grep -c '^== .*_fuzz: .*FINDING' "$log" || true)
        echo "$count fuzz targets, $findings with findings"
    else
        grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true
    fi
}

run_stage() {
    local name="$1" log="$ostrim_root/build/$1.log" start=$SECONDS built status=0
    if ! "ostrim_${name}_build" > "$log" 2>&1; then
        echo "$name" >&3
        echo "build" > "$results/$name.failed"
        echo "== $name: FAILED to build after $(( SECONDS - start )) s"
        return 1
    fi
    echo "$name" >&3
    built=$SECONDS
    "ostrim_${name}_test" >> "$log" 2>&1 || status=$?
    local step=tests
    [ "$name" = fuzz ] && step=fuzzing
    local times="build $(( built - start )) s, $step $(( SECONDS - built )) s"
    if [ "$status" -eq 0 ]; then
        echo "== $name: passed; $(outcome "$log" "$name") ($times)"
    else
        echo "tests" > "$results/$name.failed"
        echo "== $name: FAILED; $(outcome "$log" "$name") ($times)"
    fi
    return $status
}

start=$SECONDS
running=0
pids=""
for name in $ostrim_stages; do
    if [ "$running" -ge "$builds_at_once" ]; then
        read -r _ <&3
        running=$(( running - 1 ))
    fi
    run_stage "$name" &
    pids="$pids $!"
    running=$(( running + 1 ))
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done

failed=""
for name in $ostrim_stages; do
    [ -f "$results/$name.failed" ] || continue
    failed="$failed $name"
    log="$ostrim_root/build/$name.log"
    echo
    if [ "$(cat "$results/$name.failed")" = build ]; then
        echo "== $name did not build:"
        grep -E 'error|Error' "$log" | head -n 20 || true
    elif [ "$name" = fuzz ]; then
        echo "== $name found:"
        grep '^== .*FINDING' "$log" || true
    else
        echo "== $name failed these tests:"
        sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log"
    fi
    echo "   its log: $log"
done
echo
if [ "$status" -eq 0 ]; then
    echo "== every stage passed in $(( SECONDS - start )) s"
else
    echo "== failed:$failed (after $(( SECONDS - start )) s)"
fi
exit $status
