#!/usr/bin/env bash
# What front ends feel over a long session, in one command: (a) 2,000 idle
# kept-alive connections beside 100 active clients, (b) a WebSocket through a
# 10-minute compression run, (c) GET /images during include, restore and remove.
# Targets and figures: bench/session/README.md.
#
#   bash bench/session/run.sh [BUILD_DIR] [session.py options...]
#     e.g. bash bench/session/run.sh build-bench --parts b -t 60
# BUILD_DIR (default build-bench) is configured as a Release build when it has no
# configuration yet; an existing one keeps its own. SKIP_BUILD=1 uses it as it is.
# SESSION_SECONDS sets the length of the compression run (default 600).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERNO_BENCH=ON -DKERNO_TESTS=OFF \
      -DKERNO_WERROR=OFF >/dev/null
  fi
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  [ "$src" -ef . ] || echo "note: $build builds the sources in $src, not this checkout" >&2
  cmake --build "$build" -j2 --target kerno tools >/dev/null
fi
# The generator is a target of builds with KERNO_BENCH; any other build gets it
# compiled on its own beside the data.
gen="$build/bench/session/make_session_images"
if [ ! -x "$gen" ] || [ bench/session/make_session_images.cpp -nt "$gen" ]; then
  if grep -q '^KERNO_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake --build "$build" -j2 --target make_session_images >/dev/null
  else
    mkdir -p "$(dirname "$gen")"
    c++ -O2 -std=c++20 -Ibench bench/session/make_session_images.cpp -ljpeg -lpng -o "$gen"
  fi
fi

# Both the client and the service it starts get the hard open-files limit.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/session/session.py --kerno "$build/kerno" --tools "$build/tools" --make-images "$gen" \
  --data "$build/session-data" --run "$build/session-run" "$@"
