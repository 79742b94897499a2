#!/usr/bin/env bash
# Configures and builds kerno into BUILD_DIR (default: build) with -j2.
# Extra arguments go to CMake's configure step; BUILD_TARGETS limits what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja "$@"
# BUILD_TARGETS (space-separated) builds only those targets.
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j2 "${targets[@]}"
