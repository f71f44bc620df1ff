#!/usr/bin/env bash
# Writes the generator's output for every description under tests/gen/golden/
# over the checked-in golden files, and the Python of the phone book over
# tests/python/golden/, with the ostrim-gen of build/all (built first).
# Review the diff it leaves: it is the change to the emitted code.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$ostrim_root/build/all}"
cmake --build "$build" --target ostrim-gen
"$build/gen/ostrim-gen" --out "$ostrim_root/tests/gen/golden" "$ostrim_root"/tests/gen/golden/*.oidl
"$build/gen/ostrim-gen" --lang python --out "$ostrim_root/tests/python/golden" \
    "$ostrim_root/examples/phonebook/phonebook.oidl"
git -C "$ostrim_root" status --short tests/gen/golden tests/python/golden
