#!/usr/bin/env bash
# Installs the dependencies, builds everything, checks the locking annotations
# with clang and runs the whole test suite.
#
# TARSK_SKIP_THREAD_SAFETY=1 skips the annotation check (quick local runs only:
# CI runs it, and a finding fails the command).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
if [ "${TARSK_SKIP_THREAD_SAFETY:-0}" != 1 ]; then
  bash scripts/thread-safety.sh build
fi
ctest --test-dir build --output-on-failure -j2 --timeout 600
