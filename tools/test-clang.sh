#!/usr/bin/env bash
# Builds the library and its tests with clang, warnings as errors, and runs
# the fast tests (all but those labelled "slow"). Called by tools/test.sh.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps $ostrim_packages clang
build="$ostrim_root/build/clang"
ostrim_configure_and_build "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror \
    -DOSTRIM_BUILD_TESTS=ON -DOSTRIM_BUILD_EXAMPLES=ON -DOSTRIM_BUILD_BENCH=OFF
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" -LE slow --output-on-failure
