#!/usr/bin/env bash
# Builds the tests under the address and undefined-behaviour sanitizers and
# runs all of them, and under the thread sanitizer every suite but the
# single-threaded ones. Every report stops its test at once and fails the
# run. `asan` or `tsan` as the argument runs only that one; without one,
# both run one after the other. Two of the stages of tools/test.sh.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
. "$ostrim_root/tools/stages.sh"
ostrim_install_deps

case "${1:-all}" in
    asan) ostrim_asan_build && ostrim_asan_test ;;
    tsan) ostrim_tsan_build && ostrim_tsan_test ;;
    all)
        status=0
        { ostrim_asan_build && ostrim_asan_test; } || status=1
        { ostrim_tsan_build && ostrim_tsan_test; } || status=1
        exit $status ;;
    *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
