#!/usr/bin/env bash
# Builds the library, its tests and examples with every portable fallback in
# place of the Linux-only paths (-DOSTRIM_PORTABLE=ON: fork, a pipe as
# wake-up descriptor, polling for a child's end, default pipe sizes) and runs
# the whole suite. Called by tools/test.sh; OSTRIM_BUILD_JOBS and
# OSTRIM_TEST_JOBS share a busy machine more gently.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps $ostrim_packages
build="$ostrim_root/build/portable"
build_jobs="${OSTRIM_BUILD_JOBS:-$(nproc)}"
jobs="${OSTRIM_TEST_JOBS:-$(( $(nproc) * 2 ))}"
[ "$jobs" -lt 8 ] && jobs=8
cmake -S "$ostrim_root" -B "$build" -DOSTRIM_PORTABLE=ON \
    -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=OFF
cmake --build "$build" -j "$build_jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
