#!/usr/bin/env bash
# POST /include of a generated 100,000-file tree against `find -type f -printf %s`
# (which stats every file), and the service's memory holding the list.
#
# Usage: bash bench/include/run.sh [--files N] [--rounds R]
# Environment: BUILD_DIR (default build), SKIP_BUILD=1 to use that build as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  BUILD_DIR=$build bash scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
python3 bench/include/include_bench.py --kerno "$build/kerno" --tree "$build/bench-include-tree" "$@"
