#!/usr/bin/env bash
# Cross-builds kerno.exe, the tool folder (BUILD_DIR/tools: cjpeg-mod.exe and
# the image programs, see scripts/windows-tools.sh) and the unit tests for
# 64-bit Windows into BUILD_DIR (default: build-windows) with Debian's
# mingw-w64, after installing the toolchain and wine when missing. The Windows
# static libraries (libjpeg-turbo, libpng, giflib) and the image programs are
# built from Debian's own source packages, fetched through a private apt state,
# and kept in BUILD_DIR/deps; delete that folder to build them again. Extra
# arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${BUILD_DIR:-build-windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# KERNO_WINDOWS_DEPS lets a second build folder share the first one's libraries.
deps=${KERNO_WINDOWS_DEPS:-$dir/deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix nasm wine64 libz-mingw-w64-dev dpkg-dev autoconf automake make zip)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ "${#missing[@]}" -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# apt-get source through a private state: the system's own package sources
# with their deb-src twins, nothing of the system's configuration changed.
fetch_source() {
  local pkg=$1 apt=$deps/apt
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
  if [ ! -f "$apt/updated" ]; then
    : > "$apt/sources/deb-src.sources"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$apt/sources/deb-src.sources"
      echo >> "$apt/sources/deb-src.sources"
    done
    : > "$apt/sources.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n -e 's/^deb \(.*\)/deb-src \1/p' "$f" >> "$apt/sources.list"
    done
  fi
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources"
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  if [ ! -f "$apt/updated" ]; then
    apt-get "${opts[@]}" update
    touch "$apt/updated"
  fi
  # The newest version first; a mirror that lists a source it does not serve
  # (seen with security updates) makes way for the next one.
  local v
  for v in $(apt-cache "${opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -ruV); do
    if (cd "$deps/src" && apt-get "${opts[@]}" source "$pkg=$v"); then return 0; fi
  done
  echo "windows-build: no source of $pkg could be fetched" >&2
  return 1
}

# The source folder of a fetched package (its name and upstream version).
source_dir() { find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | sort | tail -n 1; }

# The libraries at -O2: libjpeg-turbo's Huffman encoder alone takes 20 s at
# its default -O3 here, for no gain a thumbnail would notice. Their code is
# integer arithmetic, so the level does not change a single output byte.
cross_cmake() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" -DZLIB_USE_STATIC_LIBS=ON "$@"
}

if [ ! -f "$prefix/lib/libjpeg.a" ]; then
  [ -n "$(source_dir libjpeg-turbo)" ] || fetch_source libjpeg-turbo
  src=$(source_dir libjpeg-turbo)
  cross_cmake -S "$src" -B "$deps/build-jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF
  cmake --build "$deps/build-jpeg" -j2 --target jpeg-static
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$deps/build-jpeg/libjpeg.a" "$prefix/lib/"
  cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$deps/build-jpeg/jconfig.h" "$prefix/include/"
fi

if [ ! -f "$prefix/lib/libpng.a" ]; then
  [ -n "$(source_dir libpng1.6)" ] || fetch_source libpng1.6
  src=$(source_dir libpng1.6)
  cross_cmake -S "$src" -B "$deps/build-png" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DPNG_BUILD_ZLIB=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON
  cmake --build "$deps/build-png" -j2 --target png_static
  cmake --install "$deps/build-png" >/dev/null
  [ -f "$prefix/lib/libpng.a" ] || cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"
fi

if [ ! -f "$prefix/lib/libgif.a" ]; then
  [ -n "$(source_dir giflib)" ] || fetch_source giflib
  src=$(source_dir giflib)
  mkdir -p "$deps/build-gif" "$prefix/lib" "$prefix/include"
  objs=()
  for c in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $triple-gcc-posix -O2 -c "$src/$c.c" -o "$deps/build-gif/$c.o"
    objs+=("$deps/build-gif/$c.o")
  done
  rm -f "$prefix/lib/libgif.a"
  $triple-ar rcs "$prefix/lib/libgif.a" "${objs[@]}"
  cp "$src/gif_lib.h" "$prefix/include/"
fi

# The image programs of the tool folder (pngquant-mod, pngquant, advpng,
# advdef, gifsicle, cwebp, gif2webp), built once per source version.
source "$root/scripts/windows-tools.sh"

# Boost is header-only here (Asio, Beast; JSON is compiled into kerno from its
# headers); Debian's copy is linked in by itself, so that no other header of the
# build machine shadows the mingw-w64 ones.
mkdir -p "$prefix/include"
ln -sfn /usr/include/boost "$prefix/include/boost"

cross_cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$dir/install" "$@"
cmake --build "$dir" -j2 --target ${KERNO_WINDOWS_TARGETS:-all}
