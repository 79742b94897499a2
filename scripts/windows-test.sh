#!/usr/bin/env bash
# Builds the Windows programs and unit tests (scripts/windows-build.sh) and
# runs the tests under wine. Extra arguments go to ctest (e.g. -L util). Then,
# with a Linux build at LINUX_BUILD_DIR (default: build): cjpeg-mod.exe against
# the Linux cjpeg-mod, and the portable zip (scripts/windows-package.sh, of this
# unoptimised build) end to end under wine against the Linux service with
# Debian's programs, on the photos of Debian's libjxl-testdata
# (tests/windows/e2e_wine.py; KERNO_E2E=0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-windows}
# Built to be tested, not to be fast: no debug information and no
# optimisation, which makes the Boost-heavy files compile three times as fast.
# (scripts/windows-build.sh alone builds the optimised programs to ship.)
BUILD_DIR=$dir bash scripts/windows-build.sh -DKERNO_TESTS=ON -DKERNO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0
dir=$(cd "$dir" && pwd)

export WINEPREFIX=$dir/wine WINEDEBUG=-all
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# The prefix is made once (about 15 s). The wineserver is started here, with
# its output going nowhere: one started by the first test would inherit
# ctest's output pipe and keep ctest waiting for ever after the last test.
# It must be a persistent one: the server wineboot leaves behind exits when
# its last client does, and a test starting at that moment fails with
# "recvmsg: Connection reset by peer". So whatever server this prefix has is
# stopped first, and the persistent one (which returns once it is ready)
# must start.
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
fi
start_wineserver() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  "$wineserver" -p </dev/null >/dev/null 2>&1
}
start_wineserver || { sleep 1; start_wineserver; } || { echo "windows-test: the wineserver did not start" >&2; exit 1; }
trap '"$wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1  # the session's services, started outside ctest too

(cd "$dir" && ctest --output-on-failure -j2 "$@")

# cjpeg-mod.exe must write the very bytes the Linux build writes.
linux_cjpeg=${LINUX_BUILD_DIR:-build}/tools/cjpeg-mod/cjpeg-mod
if [ -x "$linux_cjpeg" ]; then
  for f in fuzz/corpus/thumbnail/jpeg_*.jpg; do
    args=(-optimize -quality 67 -sample 1x1 -quant-table 3)
    if ! cmp -s <("$linux_cjpeg" "${args[@]}" "$f" 2>/dev/null) \
                <("$wine" "$dir/tools/cjpeg-mod.exe" "${args[@]}" "Z:$(pwd)/$f" 2>/dev/null); then
      echo "windows-test: cjpeg-mod.exe and the Linux cjpeg-mod differ on $f" >&2
      exit 1
    fi
  done
  echo "windows-test: cjpeg-mod.exe output is byte-identical to the Linux build's"
else
  echo "windows-test: no Linux cjpeg-mod at $linux_cjpeg; byte comparison skipped" >&2
fi

# The libraries the build above used, wherever BUILD_DIR put them.
zip=$(BUILD_DIR=$dir KERNO_WINDOWS_DEPS=${KERNO_WINDOWS_DEPS:-$dir/deps} bash scripts/windows-package.sh --no-build | tail -n 1)
echo "windows-test: $zip ($(stat -c %s "$zip") bytes)"
linux=${LINUX_BUILD_DIR:-build}
if [ -d "$linux" ]; then linux=$(cd "$linux" && pwd); fi
if [ "${KERNO_E2E:-1}" = 0 ]; then
  echo "windows-test: KERNO_E2E=0; the zip's end-to-end run is skipped" >&2
elif [ -x "$linux/kerno" ] && [ -e "$linux/tools/cwebp.exe" ]; then
  if ! dpkg-query -W -f='${Status}' libjxl-testdata 2>/dev/null | grep -q "install ok installed"; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 libjxl-testdata >/dev/null
  fi
  (cd tests/windows && KERNO_ZIP=$zip KERNO_WINE=$wine KERNO_LINUX_BIN=$linux/kerno KERNO_LINUX_TOOLS=$linux/tools \
    /usr/bin/python3 -m unittest -v e2e_wine)
else
  echo "windows-test: no Linux kerno and tool folder at $linux; the zip's end-to-end run is skipped" >&2
fi
