#!/usr/bin/env bash
# Builds the library, its tests and examples with every portable fallback in
# place of the Linux-only paths (-DOSTRIM_PORTABLE=ON: fork, a pipe as
# wake-up descriptor, polling for a child's end, default pipe sizes) and runs
# the whole suite. Called by tools/test.sh.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps $ostrim_packages
build="$ostrim_root/build/portable"
ostrim_configure_and_build "$build" -DOSTRIM_PORTABLE=ON \
    -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=OFF
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure
