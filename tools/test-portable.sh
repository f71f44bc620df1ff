#!/usr/bin/env bash
# Builds the library and its tests with every portable fallback in place of
# the Linux-only paths (-DOSTRIM_PORTABLE=ON: fork, a pipe as wake-up
# descriptor, polling for a child's end, default pipe sizes) and runs the
# suite but the package tests. One of the stages of tools/test.sh; runs on
# its own as well.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
. "$ostrim_root/tools/stages.sh"
ostrim_install_deps $ostrim_packages
ostrim_portable_build
ostrim_portable_test
