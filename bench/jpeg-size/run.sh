#!/usr/bin/env bash
# JPEG size benchmark: cjpeg-mod with the recipe's settings (quality 67, 4:4:4,
# table 3, optimised, progressive) against MozJPEG at the same settings (npm
# @jsquash/jpeg, its WebAssembly build, run under Node), on a set of photos,
# smooth pictures and graphics of several kinds (see make_set below). Prints per
# image and per kind of image the size ratio (ours / MozJPEG, both without
# metadata segments), butteraugli distance, PSNR and SSIM of each output
# against the decoded input, and encode times; every output must decode with
# libjpeg without a warning and with the service's preview decoder.
#
#   bash bench/jpeg-size/run.sh                  # BUILD_DIR=build-bench RUNS=3
#   BASE=REF bash bench/jpeg-size/run.sh         # also times cjpeg-mod as of git REF
#   FILES="a.jpg b.jpg" bash bench/jpeg-size/run.sh
#   KINDS="smooth graphics" bash bench/jpeg-size/run.sh   # only these kinds of the set
#
# Our time is the fastest of RUNS runs of the whole program (decode included);
# MozJPEG's is one encode() call of pixels already in memory, measured once per
# input (its outputs, times and distances are cached in the build folder).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
JSQUASH_VERSION=1.6.0

need=()
for pkg in libjxl-testdata butteraugli; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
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

# The set, as "KIND NAME FILE" lines in $data/set.txt:
# - the generated pictures: camera-like photos with sensor noise (quality 92,
#   4:2:0), smooth ones and screens of text and charts (quality 90, 4:2:0);
# - the JPEGs of libjxl-testdata above 100 kB (one photo in twelve encodings
#   and a crop of it);
# - every photo-like PNG of libjxl-testdata in 8-bit sRGB, each saved twice: at
#   quality 98, 4:4:4 (the picture itself, as near as a JPEG gets) and as a
#   camera or phone writes it (quality 85, 90 or 95 in turn, 4:2:0, with an
#   Exif segment). Left out: the wide-gamut test pictures and the same photos
#   in wide-gamut or linear 16-bit encodings (their sRGB versions are in), the
#   copies with an alpha channel, and the icon-sized test patterns.
data="$BUILD/jpeg-size-data"
testdata=/usr/share/libjxl-testdata
SET_VERSION=3
make_set() {
  mkdir -p "$data"
  echo "making the image set in $data ..." >&2
  "$TOOL" gen "$data"
  local set="$data/set.txt.new" q=0 qualities=(85 90 95)
  : >"$set"
  for i in 1 2 3 4 5 6; do echo "noisy camera-$i.jpg $data/camera-$i.jpg" >>"$set"; done
  for i in 1 2; do echo "smooth smooth-$i.jpg $data/smooth-$i.jpg" >>"$set"; done
  for i in 1 2; do echo "graphics graphics-$i.jpg $data/graphics-$i.jpg" >>"$set"; done
  while IFS= read -r f; do
    [ "$(stat -c %s "$f")" -ge 100000 ] && echo "detailed $(basename "$f") $f" >>"$set"
  done < <(dpkg -L libjxl-testdata | grep -Ei '\.jpe?g$' | sort)
  local pngs=(
    "detailed jxl/flower/flower.png"
    "detailed external/wesaturate/500px/cvo9xd_keong_macan_srgb8.png"
    "detailed external/wesaturate/500px/cvo9xd_keong_macan_grayscale.png"
    "smooth external/wesaturate/500px/u76c0g_bliznaca_srgb8.png"
    "smooth external/wesaturate/500px/tmshre_riaphotographs_srgb8.png"
    "indoor jxl/hdr_room.png"
    "graphics jxl/grayscale_patches.png"
    "graphics dots/ellipses.png"
  )
  for f in "$testdata"/external/wesaturate/64px/*_srgb8.png "$testdata"/external/raw.pixls/*_srgb8*.png; do
    pngs+=("small ${f#"$testdata"/}")  # named with a 64px- prefix: the 500 px photos have the same names
  done
  for entry in "${pngs[@]}"; do
    local kind=${entry%% *} rel=${entry#* } name
    name=$(basename "$rel" .png)
    [ "$kind" = small ] && name="64px-$name"
    "$TOOL" save "$testdata/$rel" "$data/$name-q98-444.jpg" 98 444
    echo "$kind $name-q98-444.jpg $data/$name-q98-444.jpg" >>"$set"
    local quality=${qualities[$((q++ % 3))]}
    "$TOOL" save "$testdata/$rel" "$data/$name-q$quality-420.jpg" "$quality" 420
    echo "$kind $name-q$quality-420.jpg $data/$name-q$quality-420.jpg" >>"$set"
  done
  echo "$SET_VERSION" >"$data/set.version"
  mv "$set" "$data/set.txt"
}
if [ ! -s "$data/set.txt" ] || [ "$(cat "$data/set.version" 2>/dev/null)" != "$SET_VERSION" ]; then make_set; fi

base_bin=""
if [ -n "${BASE:-}" ]; then
  base_src="$BUILD/cjpeg-mod-base"
  rm -rf "$base_src" && mkdir -p "$base_src"
  git archive "$BASE" tools/cjpeg-mod | tar -x -C "$base_src"
  g++ -std=c++20 -O3 -DNDEBUG -o "$base_src/cjpeg-mod" "$base_src"/tools/cjpeg-mod/*.cpp -ljpeg
  base_bin="$base_src/cjpeg-mod"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
list="$work/list"
if [ -n "${FILES:-}" ]; then
  for f in $FILES; do echo "given $(basename "$f") $f"; done >"$list"
elif [ -n "${KINDS:-}" ]; then
  for k in $KINDS; do grep "^$k " "$data/set.txt" || true; done >"$list"
else
  cp "$data/set.txt" "$list"
fi

mozcache="$BUILD/jpeg-size-mozjpeg"
mkdir -p "$mozcache"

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

# An output that libjpeg decodes only with a warning, or the service's preview
# decoder refuses, is counted and named.
decodes() {
  "$TOOL" decode "$1" 2>"$work/err" && "$TOOL" preview "$1" 2>>"$work/err"
}

printf "%-9s %-44s %5s %9s %9s %6s %6s %6s %7s %7s %8s %8s %6s %6s %s\n" kind image MP ours_B moz_B ratio ba_us \
  ba_mz psnr_us psnr_mz ssim_us ssim_mz us_ms mz_ms "${BASE:+base_ms}"
rows="$work/rows"
: >"$rows"
broken=0
i=0
while read -r kind name f; do
  i=$((i + 1))
  ref="$work/$i-ref.jpg"
  cp "$f" "$ref"
  # MozJPEG's output, time and distance are kept per input (name, size and date), since they never change.
  key="$mozcache/$name-$(stat -c %s-%Y "$f")"
  if [ ! -s "$key.jpg" ] || [ ! -s "$key.ms" ] || [ ! -s "$key.ba" ]; then
    read -r w h comps < <("$TOOL" rgb "$ref" "$work/$i.rgb")
    gray=""; [ "$comps" = 1 ] && gray=gray
    echo "$work/$i.rgb $w $h $key.jpg $gray" | node bench/jpeg-size/mozjpeg_encode.mjs "$module" >"$key.ms"
    butteraugli "$ref" "$key.jpg" >"$key.ba" </dev/null
    rm -f "$work/$i.rgb"
  fi
  cp "$key.jpg" "$work/$i-moz.jpg"
  mz_ms=$(cat "$key.ms")
  ba_mz=$(cat "$key.ba")
  us_ms=$(fastest_ms "$OURS" "$ref" "$work/$i-ours.jpg" </dev/null)
  base_ms=""
  [ -n "$base_bin" ] && base_ms=$(fastest_ms "$base_bin" "$ref" "$work/$i-base.jpg" </dev/null)
  for out in "$work/$i-ours.jpg" "$work/$i-moz.jpg"; do
    if ! decodes "$out" </dev/null; then
      broken=$((broken + 1))
      echo "does not decode: $name ($(basename "$out")): $(cat "$work/err")" >&2
    fi
  done
  read -r w h comps < <("$TOOL" rgb "$ref" /dev/null)
  read -r p_us s_us < <("$TOOL" compare "$ref" "$work/$i-ours.jpg")
  read -r p_mz s_mz < <("$TOOL" compare "$ref" "$work/$i-moz.jpg")
  ba_us=$(butteraugli "$ref" "$work/$i-ours.jpg" </dev/null)
  b_us=$("$TOOL" bytes "$work/$i-ours.jpg")
  b_mz=$("$TOOL" bytes "$work/$i-moz.jpg")
  mp=$(echo "$w * $h / 1000000" | bc -l)
  printf "%-9s %-44s %5.2f %9d %9d %6.3f %6.3f %6.3f %7.2f %7.2f %8.5f %8.5f %6d %6.0f %s\n" "$kind" "$name" "$mp" \
    "$b_us" "$b_mz" "$(echo "$b_us / $b_mz" | bc -l)" "$ba_us" "$ba_mz" "$p_us" "$p_mz" "$s_us" "$s_mz" "$us_ms" \
    "$mz_ms" "$base_ms"
  echo "$b_us $b_mz $p_us $p_mz $s_us $s_mz $us_ms $mz_ms ${base_ms:-0} $ba_us $ba_mz $kind" >>"$rows"
  rm -f "$work/$i"-*.jpg
done <"$list"

echo
awk -v base="${BASE:-}" -v broken="$broken" '
  function row(label, k) {
    printf "%-9s %3d %10.3f %10.3f %9.3f %9.3f %+10.3f %+11.5f\n", label, n[k], exp(lr[k] / n[k]), max[k],
      exp(lu[k] / n[k]), exp(lz[k] / n[k]), dp[k] / n[k], ds[k] / n[k]
  }
  function add(k) {
    n[k]++; lr[k] += log($1 / $2); dp[k] += $3 - $4; ds[k] += $5 - $6; lu[k] += log($10); lz[k] += log($11)
    if ($1 / $2 > max[k]) max[k] = $1 / $2
  }
  { add($12); add("all"); if ($12 != "small") add("larger")
    if (!($12 in seen)) { seen[$12] = 1; order[++kinds] = $12 }
    lt += log($7 > 0 ? $7 : 1); lm += log($8); if (base != "") lb += log($9 > 0 ? $9 : 1) }
  END {
    printf "%-9s %3s %10s %10s %9s %9s %10s %11s\n", "kind", "n", "size_gmean", "size_max", "ba_us", "ba_mz", "psnr_diff", "ssim_diff"
    for (i = 1; i <= kinds; i++) row(order[i], order[i])
    # Every kind but the 64-pixel crops, where the headers are a large part of each file.
    if (n["larger"] > 0 && n["larger"] < n["all"]) row("larger", "larger")
    row("all", "all")
    N = n["all"]
    printf "\ngeometric mean size ratio (ours / MozJPEG, without metadata): %.3f   (target <= 0.95)\n", exp(lr["all"] / N)
    printf "largest size ratio: %.3f   (target <= 1.05)\n", max["all"]
    printf "geometric mean butteraugli distance: ours %.3f, MozJPEG %.3f   (target: ours <= MozJPEG)\n", exp(lu["all"] / N), exp(lz["all"] / N)
    printf "mean PSNR difference (ours - MozJPEG): %+.3f dB; mean SSIM difference: %+.5f\n", dp["all"] / N, ds["all"] / N
    printf "outputs that do not decode (libjpeg or the preview decoder): %d   (target 0)\n", broken
    printf "geometric mean encode time: ours %.0f ms, MozJPEG %.0f ms\n", exp(lt / N), exp(lm / N)
    if (base != "") printf "geometric mean encode time of cjpeg-mod as of %s: %.0f ms; ours / base %.2f (target <= 2)\n", base, exp(lb / N), exp((lt - lb) / N)
  }' "$rows"
