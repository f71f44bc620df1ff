#!/usr/bin/env bash
# Builds the library and the generator and runs the examples: the Calculator
# client calling its server in process and as a child process, the phone book
# built from its description (in C++ and in Python), and the rest of the
# guide's examples. The build's progress goes to build/example.log, so that
# what follows is the examples' own output; each example's first line says
# what it shows.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
ostrim_install_deps $ostrim_library_packages $ostrim_gen_packages
build="$ostrim_root/build/example"
log="$ostrim_root/build/example.log"
mkdir -p "$ostrim_root/build"
echo "Building the library and the examples in $build (its output: $log)"
if ! ostrim_configure_and_build "$build" -DOSTRIM_BUILD_TESTS=OFF -DOSTRIM_BUILD_BENCH=OFF \
    > "$log" 2>&1; then
    tail -n 30 "$log"
    echo "error: the build failed; its whole output is in $log" >&2
    exit 1
fi
for example in "$build"/examples/*_example; do
    # It needs hosts to reach over ssh; the test suite runs it against test
    # hosts of its own.
    [ "$(basename "$example")" = pool_ssh_example ] && continue
    echo
    echo "== $(basename "$example")"
    "$example"
done
# The phone book in Python, from the same description: its module made by
# the generator's Python emitter; the same calls against the C++ example's
# server and a Python one.
echo
echo "== phonebook_example.py"
ostrim_install_deps python3
"$build/gen/ostrim-gen" --lang python --out "$build/python" "$ostrim_root/examples/phonebook/phonebook.oidl"
PYTHONPATH="$build/python:$ostrim_root/python" python3 -B \
    "$ostrim_root/examples/phonebook/phonebook_example.py" "$build/examples/phonebook_example"
