#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
exec ./build/tarsk-index -h
