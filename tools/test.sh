#!/usr/bin/env bash
# Builds the library, its tests, examples and benchmarks, and runs every test
# (the slow ones, labelled "slow", in parallel with the rest). Then, side by
# side: the library and fast tests built with clang (tools/test-clang.sh), the
# suite under the sanitizers (tools/test-sanitizers.sh), the whole suite over
# the portable fallbacks (tools/test-portable.sh) and the fuzz targets for a
# bounded time (tools/fuzz.sh).
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
# Every stage's packages at once: the stages below run in parallel and apt
# takes one installer at a time.
ostrim_install_deps $ostrim_packages clang clang-14 libclang-rt-14-dev
build="$ostrim_root/build/all"
ostrim_configure_and_build "$build" -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=ON
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure

mkdir -p "$ostrim_root/build"
stage() {
    local name="$1" log="$ostrim_root/build/$1.log" start=$SECONDS
    shift
    if "$@" > "$log" 2>&1; then
        echo "== $name: passed in $(( SECONDS - start )) s"
    else
        echo "== $name: FAILED after $(( SECONDS - start )) s; its log:"
        cat "$log"
        return 1
    fi
}
stage clang bash "$ostrim_root/tools/test-clang.sh" & clang=$!
stage sanitizers bash "$ostrim_root/tools/test-sanitizers.sh" & sanitizers=$!
stage portable bash "$ostrim_root/tools/test-portable.sh" & portable=$!
stage fuzz bash "$ostrim_root/tools/fuzz.sh" & fuzz=$!
status=0
for pid in $clang $sanitizers $portable $fuzz; do
    wait "$pid" || status=1
done
tail -n 3 "$ostrim_root/build/clang.log"
tail -n 3 "$ostrim_root/build/portable.log"
grep -h "^== " "$ostrim_root/build/sanitizers.log" "$ostrim_root/build/fuzz.log" || true
exit $status
