#!/usr/bin/env bash
# Thumbnail benchmark: our thumbnail (MakeThumbnail + PNGImageToBytes, one
# process per run) against `vipsthumbnail FILE -s 120` on generated inputs: a
# 24-megapixel JPEG (baseline and progressive), a 24-megapixel PNG and a
# 12-megapixel GIF. Prints the median wall time of RUNS runs, each on a fresh
# copy of the file whose page cache was dropped first, and the peak memory our
# thumbnail adds for the PNG. PROFILE=1 also prints where our time goes (perf).
#
#   bash bench/thumbnail/run.sh            # RUNS=7 BUILD_DIR=build-bench HOT=0 PROFILE=0 MODE=process
#   FILES=photo.png MODE=http bash bench/thumbnail/run.sh   # one input only
#   LIBJPEG=1 FILES=photo-baseline.jpg bash bench/thumbnail/run.sh   # JPEGs by libjpeg alone, as before
#
# MODE=http times the service instead: each fresh copy is added to a running
# kerno with /include, and the time is curl's, from sending
# GET /image/ID/thumbnail to the last byte; the peak memory is the service's
# high-water mark (VmHWM) after the PNG's thumbnail, above the idle service.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-7}
BUILD=${BUILD_DIR:-build-bench}
HOT=${HOT:-0}
PROFILE=${PROFILE:-0}
MODE=${MODE:-process}

need=()
for p in libvips-tools time linux-perf; do
  [ "$p" = linux-perf ] && [ "$PROFILE" != 1 ] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERNO_BENCH=ON -DKERNO_TESTS=OFF -DKERNO_WERROR=OFF >/dev/null
cmake --build "$BUILD" -j2 --target thumb_bench make_bench_images kerno >/dev/null
BENCH="$BUILD/bench/thumbnail/thumb_bench"

data="$BUILD/bench-data"
if [ ! -s "$data/photo.gif" ]; then
  mkdir -p "$data"
  echo "generating inputs in $data ..."
  "$BUILD/bench/thumbnail/make_bench_images" "$data"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"

ours_flags=()
[ "${LIBJPEG:-0}" = 1 ] && ours_flags+=(--libjpeg)
time_ours() { "$BENCH" "${ours_flags[@]}" "$1" >/dev/null; }

if [ "$MODE" = http ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$BUILD/kerno" -port "$port" -cacheDir "$work/cache" -binDir "$BUILD/tools" >"$work/kerno.log" 2>&1 &
  kpid=$!
  trap 'kill $kpid 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/info" >/dev/null && break; sleep 0.1; done
  idle_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$kpid/status")
  # Prints the microseconds from request to last byte; the /include before it is not timed.
  time_ours() {
    local id
    id=$(curl -s -X POST --data "{\"paths\":[\"$1\"]}" "http://127.0.0.1:$port/include" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["files"][0]["id"])')
    curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/image/$id/thumbnail" |
      awk '{printf "%d\n", $1 * 1000000}'
  }
fi
time_vips() { vipsthumbnail "$1" -s 120 -o "$work/out/%s.png"; }

# A new copy of the input; unless HOT=1 its pages are dropped from the cache.
fresh() {
  local dst="$work/in-$RANDOM-$(basename "$1")"
  cp "$1" "$dst"
  if [ "$HOT" != 1 ]; then
    dd if=/dev/null of="$dst" oflag=nocache conv=notrunc,fdatasync count=0 status=none
  fi
  echo "$dst"
}

# Wall microseconds of one run of a timing function on a fresh copy (or the
# function's own figure when it prints one, as the HTTP timing does).
wall_ms() {
  local fn=$1 file t0 t1 own
  file=$(fresh "$2")
  t0=$(date +%s%N)
  own=$("$fn" "$file")
  t1=$(date +%s%N)
  rm -f "$file"
  if [ -n "$own" ]; then echo "$own"; else echo $(((t1 - t0) / 1000)); fi
}

median() { sort -n | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "%.1f", m/1000}'; }

printf "%-24s %9s %10s %10s %7s %s\n" file MB ours_ms vips_ms ratio target
for f in ${FILES:-photo-baseline.jpg photo-progressive.jpg photo.png photo.gif}; do
  src="$data/$f"
  ours=() vips=()
  for ((i = 0; i < RUNS; i++)); do
    # Alternate the order so that neither tool always runs second.
    if ((i % 2)); then
      vips+=("$(wall_ms time_vips "$src")"); ours+=("$(wall_ms time_ours "$src")")
    else
      ours+=("$(wall_ms time_ours "$src")"); vips+=("$(wall_ms time_vips "$src")")
    fi
  done
  o=$(printf "%s\n" "${ours[@]}" | median)
  v=$(printf "%s\n" "${vips[@]}" | median)
  case $f in photo-baseline.jpg) target="<= 0.25" ;; *.png) target="<= 0.35" ;; *) target="-" ;; esac
  printf "%-24s %9.1f %10s %10s %7.2f %s\n" "$f" "$(echo "$(stat -c %s "$src") / 1048576" | bc -l)" "$o" "$v" \
    "$(echo "$o / $v" | bc -l)" "$target"
done

if [ "$MODE" = http ]; then
  busy_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$kpid/status")
  echo
  echo "service peak memory (VmHWM): idle ${idle_hwm} kB, after all thumbnails ${busy_hwm} kB," \
    "added $((busy_hwm - idle_hwm)) kB (target < 65536 kB)"
  exit 0
fi

echo
echo "in-process breakdown (hot cache, 3 runs each):"
for f in photo-baseline.jpg photo-progressive.jpg photo.png photo.gif; do
  "$BENCH" --repeat 3 "$data/$f" | sed "s|$data/||"
done

echo
echo "peak memory for the 24-megapixel PNG (max RSS, /usr/bin/time):"
# The idle baseline: the same program on a 120 × 80 PNG (nothing to reduce).
"$BENCH" "$data/photo.png" >/dev/null  # warm the cache
vipsthumbnail "$data/photo.png" -s 120 -o "$work/out/tiny.png" >/dev/null 2>&1
idle=$(/usr/bin/time -f %M "$BENCH" "$work/out/tiny.png" 2>&1 >/dev/null | tail -1)
busy=$(/usr/bin/time -f %M "$BENCH" "$data/photo.png" 2>&1 >/dev/null | tail -1)
vmem=$(/usr/bin/time -f %M vipsthumbnail "$data/photo.png" -s 120 -o "$work/out/%s.png" 2>&1 >/dev/null | tail -1)
echo "  ours: idle ${idle} kB, PNG ${busy} kB, added $((busy - idle)) kB (target < 65536 kB)"
echo "  vipsthumbnail: ${vmem} kB"

if [ "$PROFILE" = 1 ]; then
  for f in photo-baseline.jpg photo-progressive.jpg photo.png photo.gif; do
    echo
    echo "profile of $f (perf, self time by symbol):"
    perf record -q -o "$work/perf.data" -F 2000 -- "$BENCH" --repeat 5 "$data/$f" >/dev/null 2>&1
    # System libraries carry no symbols here: the split by library tells
    # entropy decoding (libjpeg, libz) from our reduction (thumb_bench).
    perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -6
    perf report -i "$work/perf.data" --no-children --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9].*img::' | head -4
  done
fi
