#!/usr/bin/env bash
# Makes the portable Windows zip, kerno-VERSION-windows-x64.zip, in BUILD_DIR
# (default: build-windows-release): one folder holding kerno.exe, tools\ (the
# eight programs kerno runs), README.txt for Windows users and the licence
# texts of everything bundled. VERSION is KERNO_VERSION, else what
# `git describe --tags --always` says.
#
#   bash scripts/windows-package.sh             # builds the optimised programs first
#   BUILD_DIR=build-windows bash scripts/windows-package.sh --no-build
#                                               # packs what that build folder holds
#
# The libraries and the tool programs come from build-windows/deps (built
# there once; KERNO_WINDOWS_DEPS names another place), so a release build
# beside the test build compiles only kerno itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${BUILD_DIR:-build-windows-release}
build=1
if [ "${1:-}" = "--no-build" ]; then build=0; fi
export KERNO_WINDOWS_DEPS=${KERNO_WINDOWS_DEPS:-$root/build-windows/deps}
if [ "$build" = 1 ]; then
  BUILD_DIR=$dir KERNO_WINDOWS_TARGETS="kerno tools" bash scripts/windows-build.sh -DKERNO_TESTS=OFF
fi
dir=$(cd "$dir" && pwd)
deps=$KERNO_WINDOWS_DEPS
src=$deps/src

version=${KERNO_VERSION:-$(git describe --tags --always 2>/dev/null || echo unknown)}
name=kerno-$version-windows-x64
stage=$dir/package/$name
rm -rf "$dir/package"
mkdir -p "$stage/tools" "$stage/licences"

programs=(cjpeg-mod pngquant-mod pngquant advpng advdef gifsicle cwebp gif2webp)
x86_64-w64-mingw32-strip -o "$stage/kerno.exe" "$dir/kerno.exe"
for p in "${programs[@]}"; do
  [ -f "$dir/tools/$p.exe" ] || { echo "windows-package: $dir/tools/$p.exe is missing" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$stage/tools/$p.exe" "$dir/tools/$p.exe"
done

# The Debian version of a fetched source package, from its .dsc.
version_of() { sed -n 's/^Version: //p' "$(ls "$src/$1"_*.dsc | sort -V | tail -n 1)"; }
# Windows' Notepad of old shows a file with bare LF line ends as one line.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" > "$2"; }

sed -e "s/@VERSION@/$version/" -e "s/@ADVANCECOMP@/$(version_of advancecomp)/" \
    -e "s/@GIFSICLE@/$(version_of gifsicle)/" -e "s/@LIBWEBP@/$(version_of libwebp)/" \
    -e "s/@LIBPNG@/$(version_of libpng1.6)/" -e "s/@LIBJPEG@/$(version_of libjpeg-turbo)/" \
    -e "s/@GIFLIB@/$(version_of giflib)/" -e "s/@MUSL@/$(version_of musl)/" \
    tools/windows/README.txt > "$dir/package/README.txt"
crlf "$dir/package/README.txt" "$stage/README.txt"

# Each package's Debian copyright file: every licence of its source, with
# the full texts of those that are not in Debian's common-licenses...
for p in libimagequant advancecomp gifsicle libwebp libpng1.6 libjpeg-turbo giflib musl; do
  crlf "$(ls -d "$src/$p"-*/ | sort -V | tail -n 1)debian/copyright" "$stage/licences/$p.txt"
done
# ...and the GPL texts they refer to.
crlf /usr/share/common-licenses/GPL-3 "$stage/licences/GPL-3.txt"
crlf /usr/share/common-licenses/GPL-2 "$stage/licences/GPL-2.txt"
tar -xzOf third_party/pngquant_2.17.0.orig.tar.gz pngquant-2.17.0/COPYRIGHT > "$dir/package/pngquant.txt"
crlf "$dir/package/pngquant.txt" "$stage/licences/pngquant.txt"
crlf /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licences/zlib.txt"
crlf /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime.txt"
# Boost's copyright file runs to megabytes; its licence is one text.
awk '/^License: BSL-1.0$/{getline; if ($0 ~ /Boost Software License - Version 1.0/) on=1} on&&/^$/{exit} on' \
  /usr/share/doc/libboost1.81-dev/copyright | sed -e 's/^ //' -e 's/^\.$//' > "$dir/package/boost.txt"
[ -s "$dir/package/boost.txt" ] || { echo "windows-package: no Boost licence text found" >&2; exit 1; }
crlf "$dir/package/boost.txt" "$stage/licences/boost.txt"

# Same inputs, same zip: fixed times and order, no extra attributes.
find "$stage" -exec touch -h -d "2000-01-01 00:00:00 UTC" {} +
rm -f "$dir/$name.zip"
(cd "$dir/package" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -9 "$dir/$name.zip" -@)
echo "$dir/$name.zip"
