#!/usr/bin/env bash
# Makes the tool folder: NAME.exe links to Debian's programs and to our own
# cjpeg-mod. Usage: make-tool-dir.sh OUT_DIR [CJPEG_MOD_BINARY]
set -euo pipefail
out=$1
cjpeg=${2:-}
mkdir -p "$out"
link() {  # link NAME PROGRAM
  local target
  if target=$(command -v "$2"); then
    ln -sfn "$target" "$out/$1.exe"
  else
    echo "make-tool-dir: $2 not found; run scripts/install-deps.sh" >&2
    rm -f "$out/$1.exe"
  fi
}
# pngquant-mod is Debian's pngquant behind a small wrapper of ours.
if command -v pngquant >/dev/null; then
  ln -sfn "$(cd "$(dirname "$0")/../tools/pngquant-mod" && pwd)/pngquant-mod" "$out/pngquant-mod.exe"
else
  echo "make-tool-dir: pngquant not found; run scripts/install-deps.sh" >&2
  rm -f "$out/pngquant-mod.exe"
fi
link advpng advpng
link advdef advdef
link gifsicle gifsicle
link cwebp cwebp
link gif2webp gif2webp
if [ -n "$cjpeg" ] && [ -x "$cjpeg" ]; then
  ln -sfn "$(cd "$(dirname "$cjpeg")" && pwd)/$(basename "$cjpeg")" "$out/cjpeg-mod.exe"
fi
