#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each for a
# bounded time (OSTRIM_FUZZ_SECONDS, default 30), all at once. A crash, a
# sanitizer report, a broken check or an input that takes more than a second
# fails the stage; the input that did it is kept under build/fuzz/findings/.
# The committed seed corpora are only read; what the fuzzers learn goes to
# build/fuzz/corpus/.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_packages="$ostrim_packages clang-14 libclang-rt-14-dev"
ostrim_install_deps

build="$ostrim_root/build/fuzz"
seconds="${OSTRIM_FUZZ_SECONDS:-30}"
targets="xml_unserialize read_string base64 service_loop c_table frame_cursor launch_diff oidl_parse"

CC=clang-14 CXX=clang++-14 cmake -S "$ostrim_root" -B "$build" -DOSTRIM_BUILD_FUZZ=ON \
    -DOSTRIM_BUILD_TESTS=OFF -DOSTRIM_BUILD_EXAMPLES=OFF -DOSTRIM_BUILD_BENCH=OFF -DOSTRIM_BUILD_TOOLS=OFF
cmake --build "$build" -j "${OSTRIM_BUILD_JOBS:-$(nproc)}"

mkdir -p "$build/findings"
pids=""
for what in $targets; do
    mkdir -p "$build/corpus/$what"
    ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/${what}_fuzz" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$what-" \
        "$build/corpus/$what" "$ostrim_root/fuzz/${what}_corpus" > "$build/$what.log" 2>&1 &
    pids="$pids $!"
done

status=0
set -- $pids
for what in $targets; do
    if wait "$1"; then result="ok"; else result="FINDING"; status=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$what.log" | tail -n 1)
    echo "== ${what}_fuzz: ${runs:-?} executions, $result"
    [ "$result" = ok ] || tail -n 60 "$build/$what.log"
    shift
done
exit $status
