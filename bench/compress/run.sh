#!/usr/bin/env bash
# Compression benchmarks in one command: the service against the PNG recipe's
# programs run directly, then the cost of a durable backup copy.
#
# Usage: bash bench/compress/run.sh [compare.py options...]
#   e.g. --rounds 5, --count 20, --tmp DIR (where the images and the cache live)
# Environment: BUILD_DIR (default build-bench), SKIP_BUILD=1 to use that build as it is,
# BACKUP_ONLY=1 / COMPARE_ONLY=1 to run one half.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-bench}

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  mkdir -p "$build"
  BUILD_DIR=$build bash scripts/build.sh -DKERNO_TESTS=OFF -DKERNO_BENCH=ON -DKERNO_WERROR=OFF >"$build/compress-bench-build.log" 2>&1 ||
    { tail -40 "$build/compress-bench-build.log"; exit 1; }
fi

if [ "${BACKUP_ONLY:-0}" != 1 ]; then
  echo "== service against direct runs of pngquant + advpng/advdef"
  python3 bench/compress/compare.py --kerno "$build/kerno" --bin-dir "$build/tools" \
    --make-pngs "$build/bench/compress/kerno_bench_make_pngs" "$@"
fi

if [ "${COMPARE_ONLY:-0}" != 1 ]; then
  echo "== durable backup cost, system temp folder"
  "$build/bench/compress/kerno_bench_backup" --dir "${TMPDIR:-/tmp}"
  echo "== durable backup cost, working directory's file system"
  "$build/bench/compress/kerno_bench_backup" --dir .
fi
