#!/usr/bin/env bash
# Builds the library and the generator and runs the examples: the Calculator
# client calling its server in process and as a child process, and the phone
# book built from its description.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps $ostrim_library_packages $ostrim_gen_packages
build="$ostrim_root/build/example"
ostrim_configure_and_build "$build" -DOSTRIM_BUILD_TESTS=OFF -DOSTRIM_BUILD_BENCH=OFF
for example in "$build"/examples/*_example; do
    # It needs hosts to reach over ssh; the test suite runs it against test
    # hosts of its own.
    [ "$(basename "$example")" = pool_ssh_example ] && continue
    echo "== $(basename "$example")"
    "$example"
done
