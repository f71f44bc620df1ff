#!/usr/bin/env bash
# Builds the tests under the address and undefined-behaviour sanitizers and
# runs all of them, and under the thread sanitizer runs the concurrency,
# process and bridge tests. Every report stops its test at once and fails the
# stage. The two builds run side by side; `asan` or `tsan` as the argument
# runs only that one.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps

# OSTRIM_BUILD_JOBS and OSTRIM_TEST_JOBS share a busy machine more gently.
build_jobs="${OSTRIM_BUILD_JOBS:-$(nproc)}"
jobs="${OSTRIM_TEST_JOBS:-$(( $(nproc) * 2 ))}"

# Only the tests: examples and benchmarks add build time and no coverage.
sanitized_build() {
    local dir="$ostrim_root/build/$1" sanitizers="$2"
    cmake -S "$ostrim_root" -B "$dir" -DOSTRIM_SANITIZE="$sanitizers" \
        -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=OFF -DOSTRIM_BUILD_BENCH=OFF
    cmake --build "$dir" -j "$build_jobs"
}

run_asan() {
    sanitized_build asan address,undefined
    ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$ostrim_root/build/asan" -j "$jobs" --output-on-failure
}

# Threads meet in the dispatcher, the invoker lock, the registries, the
# events and around child processes. Only the suites of single-threaded
# codecs, trees and in-memory fault devices are left out, so that a new
# concurrency test is covered without being listed.
tsan_skip='^(Base64|XmlData|XmlDataBadInput|XmlDataPrint|SimpleMapData|ParseHandle|EmptyLogger'
tsan_skip+='|Exceptions|ThrowOnErrorEntries|IoDevFraming|IoDevRawText|DeviceFaults|ServiceFaults'
tsan_skip+='|InvokerFaults|install)\.'

run_tsan() {
    sanitized_build tsan thread
    TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$ostrim_root/build/tsan" -j "$jobs" --output-on-failure -E "$tsan_skip"
}

timed() {
    local start=$SECONDS status=0
    "$@" || status=$?
    echo "== $1: $(( SECONDS - start )) s, status $status"
    return $status
}

case "${1:-all}" in
    asan) timed run_asan ;;
    tsan) timed run_tsan ;;
    all)
        timed run_asan > "$ostrim_root/build/asan.log" 2>&1 & asan=$!
        timed run_tsan > "$ostrim_root/build/tsan.log" 2>&1 & tsan=$!
        status=0
        wait $asan || { status=1; cat "$ostrim_root/build/asan.log"; }
        wait $tsan || { status=1; cat "$ostrim_root/build/tsan.log"; }
        tail -n 1 "$ostrim_root/build/asan.log" "$ostrim_root/build/tsan.log"
        exit $status ;;
    *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
