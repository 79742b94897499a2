# Sourced by scripts/windows-build.sh (which sets deps, prefix, root, triple and
# the fetch_source, source_dir and cross_cmake helpers): builds the image
# programs of the Windows tool folder from Debian 12's own sources, statically,
# so that each needs only the system's DLLs, and copies them into
# BUILD_DIR/tools. They are kept in deps/tools/KEY, KEY a hash of the source
# packages' descriptions, the pngquant tarball, the compiler's version and this
# build's own files: a change to any of those builds them again, and nothing
# else does.
#
# The same image must give the same bytes as on Linux with Debian's programs,
# which took three choices of ours beside the sources, none of them a patch:
# - mingw-w64's <math.h> inlines powf as (float)pow(), and msvcrt's pow, log
#   and powf are not glibc's: every program is compiled with -D__CRT__NO_INLINE
#   and linked with musl's pow, powf and log (Debian's musl source package),
#   the algorithms glibc uses too.
# - msvcrt's qsort is not stable, glibc's is: tools/windows/stable_qsort.c.
# - libwebp's CMake reads images through WIC on Windows, which failed grey,
#   16-bit and 4-bit PNGs and grey JPEGs: HAVE_WINCODEC_H=OFF makes it use
#   libpng and libjpeg as on Linux.
# Each program also carries tools/windows/utf8.manifest, so that names outside
# the ANSI code page reach its narrow argv and fopen.

tool_packages=(libimagequant advancecomp gifsicle libwebp musl)
pngquant_tarball=$root/third_party/pngquant_2.17.0.orig.tar.gz
pngquant_sha256=bc1baa43c814b4416bb63d7b2168d4e5395cfc69a00f8997a595361caa507887
tool_programs=(pngquant-mod pngquant advpng advdef gifsicle cwebp gif2webp)

for p in "${tool_packages[@]}"; do
  [ -n "$(source_dir "$p")" ] || fetch_source "$p"
done
echo "$pngquant_sha256  $pngquant_tarball" | sha256sum -c --quiet - ||
  { echo "windows-build: $pngquant_tarball is not the tarball Debian's pngquant 2.17.0-1 names" >&2; exit 1; }

tools_key=$(
  for p in "${tool_packages[@]}" libpng1.6 libjpeg-turbo giflib; do
    cat "$(ls "$deps/src/$p"_*.dsc | sort -V | tail -n 1)"
  done
  echo "$pngquant_sha256"
  $triple-gcc-posix --version | head -n 1
  cat "$root/scripts/windows-tools.sh" "$root"/tools/windows/*.{c,rc,manifest} "$root"/tools/windows/musl-shim/*
  echo "$(cd "$prefix/lib" && sha256sum libpng.a libjpeg.a libgif.a)"
) 2>/dev/null
tools_key=$(echo "$tools_key" | sha256sum | cut -c1-16)
tools_cache=$deps/tools/$tools_key

build_tools() {
  local work=$deps/build-tools out=$1
  rm -rf "$work"
  mkdir -p "$work" "$out"
  local cc=$triple-gcc-posix cxx=$triple-g++-posix
  local win=$root/tools/windows
  # Debian's optimisation level: -O2, and -O3 where the package's own build
  # asks for it (libimagequant and pngquant).
  # Their warnings are their maintainers' business: -w.
  local cflags="-O2 -D__CRT__NO_INLINE -w"

  # musl's maths and the stable sort: one object linked into every program.
  local musl
  musl=$(source_dir musl)
  local objs=()
  for f in pow pow_data powf powf_data log log_data exp_data exp2f_data \
           __math_oflow __math_uflow __math_xflow __math_invalid __math_divzero \
           __math_oflowf __math_uflowf __math_xflowf __math_invalidf __math_divzerof; do
    $cc -O2 -std=c99 -w -fno-builtin -D__CRT__NO_INLINE -Dhidden= -I"$win/musl-shim" -I"$musl/src/internal" \
      -I"$musl/arch/generic" -c "$musl/src/math/$f.c" -o "$work/$f.o"
    objs+=("$work/$f.o")
  done
  $cc -O2 -c "$win/stable_qsort.c" -o "$work/stable_qsort.o"
  $triple-windres "$win/utf8.rc" -O coff -o "$work/utf8.res.o"
  $triple-ld -r -o "$work/compat.o" "${objs[@]}" "$work/stable_qsort.o" "$work/utf8.res.o"
  local compat=$work/compat.o

  # libimagequant and pngquant, with the flags their configure scripts give
  # Debian's build on amd64 (SSE, -O3); OpenMP is left out, as one thread is
  # all the Linux build is run with (OMP_NUM_THREADS=1).
  local liq pq
  liq=$(source_dir libimagequant)
  mkdir -p "$work/pngquant"
  tar -xzf "$pngquant_tarball" -C "$work/pngquant" --strip-components=1
  pq=$work/pngquant
  local qflags=(-std=c99 -O3 -DNDEBUG -DUSE_SSE=1 -msse -mfpmath=sse -fexcess-precision=fast -D__CRT__NO_INLINE -w)
  local qobjs=()
  for c in pam mediancut blur mempool kmeans nearest libimagequant; do
    $cc "${qflags[@]}" -I"$liq" -c "$liq/$c.c" -o "$work/liq_$c.o"
    qobjs+=("$work/liq_$c.o")
  done
  for c in pngquant pngquant_opts rwpng; do
    $cc "${qflags[@]}" -I"$liq" -I"$prefix/include" -c "$pq/$c.c" -o "$work/pq_$c.o"
    qobjs+=("$work/pq_$c.o")
  done
  $cc -static -o "$out/pngquant.exe" "${qobjs[@]}" "$compat" "$prefix/lib/libpng.a" -lz

  $cc -O2 -municode -c "$win/pngquant_mod.c" -o "$work/pngquant_mod.o"
  $cc -static -municode -o "$out/pngquant-mod.exe" "$work/pngquant_mod.o" "$work/utf8.res.o" -lshell32

  # advancecomp and gifsicle: autotools, regenerated as Debian's build does.
  local adv gs
  adv=$(source_dir advancecomp)
  gs=$(source_dir gifsicle)
  for s in "$adv" "$gs"; do
    if [ ! -f "$s/.kerno-autoreconf" ]; then
      (cd "$s" && autoreconf -fi >/dev/null) || { echo "windows-build: autoreconf failed in $s" >&2; exit 1; }
      touch "$s/.kerno-autoreconf"
    fi
  done
  mkdir -p "$work/advancecomp" "$work/gifsicle"
  (cd "$work/advancecomp" && "$adv/configure" --host=$triple CC=$cc CXX=$cxx CFLAGS="$cflags" \
     CXXFLAGS="$cflags" CPPFLAGS="-I$prefix/include" LDFLAGS="-static" LIBS="$compat" >/dev/null &&
   make -j2 advpng.exe advdef.exe >/dev/null)
  cp "$work/advancecomp/advpng.exe" "$work/advancecomp/advdef.exe" "$out/"
  (cd "$work/gifsicle" && "$gs/configure" --host=$triple CC=$cc CFLAGS="$cflags" --disable-gifview \
     --disable-gifdiff LDFLAGS="-static" LIBS="$compat" >/dev/null &&
   make -j2 >/dev/null)
  cp "$work/gifsicle/src/gifsicle.exe" "$out/"

  # libwebp's cwebp and gif2webp, reading PNG, JPEG and GIF with the libraries
  # built above (Debian's own, as its cwebp does).
  local webp
  webp=$(source_dir libwebp)
  cross_cmake -S "$webp" -B "$work/libwebp" -DCMAKE_C_FLAGS="-D__CRT__NO_INLINE -w" \
    -DCMAKE_C_STANDARD_LIBRARIES="$compat" -DCMAKE_EXE_LINKER_FLAGS=-static -DHAVE_WINCODEC_H=OFF \
    -DWEBP_BUILD_CWEBP=ON -DWEBP_BUILD_GIF2WEBP=ON \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF >/dev/null
  cmake --build "$work/libwebp" -j2 --target cwebp gif2webp >/dev/null
  cp "$work/libwebp/cwebp.exe" "$work/libwebp/gif2webp.exe" "$out/"

  for p in "${tool_programs[@]}"; do $triple-strip "$out/$p.exe"; done
  rm -rf "$work"
}

if [ ! -f "$tools_cache/complete" ]; then
  echo "windows-build: building the image programs for Windows (cached in $tools_cache)"
  rm -rf "$tools_cache"
  build_tools "$tools_cache.part"
  touch "$tools_cache.part/complete"
  mv "$tools_cache.part" "$tools_cache"
fi
# Only the current key's programs are kept.
find "$deps/tools" -mindepth 1 -maxdepth 1 ! -name "$tools_key" -exec rm -rf {} +
mkdir -p "$dir/tools"
for p in "${tool_programs[@]}"; do cp "$tools_cache/$p.exe" "$dir/tools/"; done
