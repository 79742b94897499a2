#!/usr/bin/env bash
# Configures and builds kerno into BUILD_DIR (default: build) with -j2.
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j2
