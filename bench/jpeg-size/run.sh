#!/usr/bin/env bash
# JPEG size benchmark: cjpeg-mod with the recipe's settings (quality 67, 4:4:4,
# table 3, optimised, progressive) against MozJPEG at the same settings (npm
# @jsquash/jpeg, its WebAssembly build, run under Node), on generated
# camera-like photos and the JPEGs of Debian's libjxl-testdata. Prints per image
# and as a geometric mean the size ratio (ours / MozJPEG), PSNR and SSIM of each
# output against the decoded input, and encode times.
#
#   bash bench/jpeg-size/run.sh                  # BUILD_DIR=build-bench RUNS=3
#   BASE=REF bash bench/jpeg-size/run.sh         # also times cjpeg-mod as of git REF
#   FILES="a.jpg b.jpg" bash bench/jpeg-size/run.sh
#
# Our time is the fastest of RUNS runs of the whole program (decode included);
# MozJPEG's is one encode() call of pixels already in memory, measured once per
# input (its outputs and times are cached in the build folder).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
JSQUASH_VERSION=1.6.0

need=()
dpkg-query -W -f='${Status}' libjxl-testdata 2>/dev/null | grep -q "install ok installed" || need+=(libjxl-testdata)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ "${#need[@]}" -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends \
    "${need[@]}" >/dev/null
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERNO_BENCH=ON -DKERNO_TESTS=OFF -DKERNO_WERROR=OFF >/dev/null
cmake --build "$BUILD" -j2 --target cjpeg-mod jpeg_size_tool >/dev/null
TOOL="$BUILD/bench/jpeg-size/jpeg_size_tool"
OURS="$BUILD/tools/cjpeg-mod/cjpeg-mod"

# The reference encoder lives in a cache folder of the build, never in the repository.
cache="$BUILD/jsquash-$JSQUASH_VERSION"
module="$cache/node_modules/@jsquash/jpeg"
if [ ! -f "$module/codec/enc/mozjpeg_enc.wasm" ]; then
  mkdir -p "$cache"
  (cd "$cache" && npm install --silent --no-audit --no-fund --no-save "@jsquash/jpeg@$JSQUASH_VERSION" >/dev/null)
fi

data="$BUILD/jpeg-size-data"
if [ ! -s "$data/camera-6.jpg" ]; then
  mkdir -p "$data"
  echo "generating camera-like photos in $data ..."
  "$TOOL" gen "$data"
fi

base_bin=""
if [ -n "${BASE:-}" ]; then
  base_src="$BUILD/cjpeg-mod-base"
  rm -rf "$base_src" && mkdir -p "$base_src"
  git archive "$BASE" tools/cjpeg-mod | tar -x -C "$base_src"
  g++ -std=c++20 -O3 -DNDEBUG -o "$base_src/cjpeg-mod" "$base_src"/tools/cjpeg-mod/*.cpp -ljpeg
  base_bin="$base_src/cjpeg-mod"
fi

if [ -n "${FILES:-}" ]; then
  read -r -a inputs <<<"$FILES"
else
  inputs=("$data"/camera-*.jpg)
  # The photos of the test data (the tiny ones are not photos).
  while IFS= read -r f; do
    [ "$(stat -c %s "$f")" -ge 100000 ] && inputs+=("$f")
  done < <(dpkg -L libjxl-testdata | grep -Ei '\.jpe?g$' | sort)
fi

mozcache="$BUILD/jpeg-size-mozjpeg"
mkdir -p "$mozcache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fastest wall time in milliseconds of RUNS runs of "PROGRAM INPUT > OUTPUT".
fastest_ms() {
  local prog=$1 in=$2 out=$3 best="" t0 t1 ms
  for ((r = 0; r < RUNS; r++)); do
    t0=$(date +%s%N)
    "$prog" -optimize -quality 67 -sample 1x1 -quant-table 3 "$in" >"$out"
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

printf "%-44s %5s %9s %9s %6s %7s %7s %8s %8s %7s %7s %s\n" image MP ours_B moz_B ratio psnr_us psnr_mz ssim_us \
  ssim_mz us_ms mz_ms "${BASE:+base_ms}"
rows="$work/rows"
: >"$rows"
i=0
for f in "${inputs[@]}"; do
  i=$((i + 1))
  ref="$work/$i-ref.jpg"
  cp "$f" "$ref"
  read -r w h comps < <("$TOOL" rgb "$ref" "$work/$i.rgb")
  # MozJPEG's output and time are kept per input (name, size and date), since they never change.
  key="$mozcache/$(basename "$f")-$(stat -c %s-%Y "$f")"
  if [ ! -s "$key.jpg" ] || [ ! -s "$key.ms" ]; then
    gray=""; [ "$comps" = 1 ] && gray=gray
    echo "$work/$i.rgb $w $h $key.jpg $gray" | node bench/jpeg-size/mozjpeg_encode.mjs "$module" >"$key.ms"
  fi
  cp "$key.jpg" "$work/$i-moz.jpg"
  mz_ms=$(cat "$key.ms")
  us_ms=$(fastest_ms "$OURS" "$ref" "$work/$i-ours.jpg")
  base_ms=""
  [ -n "$base_bin" ] && base_ms=$(fastest_ms "$base_bin" "$ref" "$work/$i-base.jpg")
  read -r p_us s_us < <("$TOOL" compare "$ref" "$work/$i-ours.jpg")
  read -r p_mz s_mz < <("$TOOL" compare "$ref" "$work/$i-moz.jpg")
  b_us=$(stat -c %s "$work/$i-ours.jpg")
  b_mz=$(stat -c %s "$work/$i-moz.jpg")
  name=$(basename "$f")
  mp=$(echo "$w * $h / 1000000" | bc -l)
  printf "%-44s %5.1f %9d %9d %6.3f %7.2f %7.2f %8.5f %8.5f %7d %7.0f %s\n" "$name" "$mp" "$b_us" "$b_mz" \
    "$(echo "$b_us / $b_mz" | bc -l)" "$p_us" "$p_mz" "$s_us" "$s_mz" "$us_ms" "$mz_ms" "$base_ms"
  echo "$b_us $b_mz $p_us $p_mz $s_us $s_mz $us_ms $mz_ms ${base_ms:-0}" >>"$rows"
  rm -f "$work/$i.rgb"
done

echo
awk -v base="${BASE:-}" '
  { n++; lr += log($1 / $2); dp += $3 - $4; ds += $5 - $6; lt += log($7 > 0 ? $7 : 1); lm += log($8);
    if (base != "") lb += log($9 > 0 ? $9 : 1) }
  END {
    printf "geometric mean size ratio (ours / MozJPEG): %.3f   (target <= 1.03)\n", exp(lr / n)
    printf "mean PSNR difference (ours - MozJPEG): %+.3f dB   (target >= -0.1)\n", dp / n
    printf "mean SSIM difference (ours - MozJPEG): %+.5f   (target >= 0)\n", ds / n
    printf "geometric mean encode time: ours %.0f ms, MozJPEG %.0f ms\n", exp(lt / n), exp(lm / n)
    if (base != "") printf "geometric mean encode time of cjpeg-mod as of %s: %.0f ms; ours / base %.2f (target <= 3)\n", base, exp(lb / n), exp((lt - lb) / n)
  }' "$rows"
