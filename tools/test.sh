#!/usr/bin/env bash
# Builds the library, its tests, examples and benchmarks, and runs every test
# (the slow ones, labelled "slow", in parallel with the rest).
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps
build="$ostrim_root/build/all"
ostrim_configure_and_build "$build" -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=ON
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure
# Reliability stages side by side: the suite under the sanitizers, then the
# fuzz targets for a bounded time (tools/test-sanitizers.sh, tools/fuzz.sh).
bash "$ostrim_root/tools/test-sanitizers.sh" & sanitizers=$!
bash "$ostrim_root/tools/fuzz.sh" & fuzz=$!
reliability=0
wait "$sanitizers" || reliability=1
wait "$fuzz" || reliability=1
[ "$reliability" -eq 0 ]
