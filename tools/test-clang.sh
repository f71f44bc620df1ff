#!/usr/bin/env bash
# Builds the library, its tests and examples with clang, warnings as errors,
# and runs the fast tests (all but those labelled "slow"). One of the stages
# of tools/test.sh; runs on its own as well.
set -euo pipefail
ostrim_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ostrim_root/tools/deps.sh"
. "$ostrim_root/tools/stages.sh"
ostrim_install_deps $ostrim_packages clang
ostrim_clang_build
ostrim_clang_test
