#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs every one the
# build makes for a bounded time (OSTRIM_FUZZ_SECONDS, default 30), all at
# once; a finding fails it and is kept under build/fuzz/findings/ (see
# ostrim_fuzz_test in tools/stages.sh). One of the stages of tools/test.sh;
# runs on its own as well.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
. "$ostrim_root/tools/stages.sh"
ostrim_install_deps $ostrim_packages clang-14 libclang-rt-14-dev
ostrim_fuzz_build
ostrim_fuzz_test
