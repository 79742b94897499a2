#!/usr/bin/env bash
# Batch thumbnail benchmark in one command: 100 generated photos of 8 to 16
# megapixels (two thirds JPEG, one third PNG), every thumbnail requested from
# the service over 6 keep-alive connections, against
# `ls | xargs -P2 -n 25 vipsthumbnail -s 120` on the same files, in the same run.
#
#   bash bench/batch/run.sh [batch.py options...]   # e.g. --rounds 5, --connections 6
# Environment: BUILD_DIR (default build-bench), SKIP_BUILD=1 to use that build as it is,
# COUNT (default 100) pictures to generate.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-bench}

if ! dpkg-query -W -f='${Status}' libvips-tools 2>/dev/null | grep -q "install ok installed"; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 libvips-tools >/dev/null
fi
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERNO_BENCH=ON -DKERNO_TESTS=OFF \
    -DKERNO_WERROR=OFF >/dev/null
  cmake --build "$build" -j2 --target kerno tools make_batch_images >/dev/null
fi

data="$build/batch-data"
count=${COUNT:-100}
if [ "$(ls "$data" 2>/dev/null | wc -l)" -ne "$count" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  echo "generating $count pictures in $data ..."
  "$build/bench/batch/make_batch_images" "$data" "$count"
fi

python3 bench/batch/batch.py --kerno "$build/kerno" --bin-dir "$build/tools" --data "$data" "$@"
