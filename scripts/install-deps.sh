#!/usr/bin/env bash
# Installs the Debian packages kerno needs to build, run and test, and the
# browser tests' npm packages. Idempotent: only missing packages are installed,
# the package lists are refreshed at most once per call, only when something is
# missing, and npm runs only when tests/browser/node_modules is missing or older
# than its lock file.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev zlib1g-dev libisal-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  pngquant advancecomp gifsicle webp
  python3 python3-websocket curl procps libjpeg-turbo-progs strace
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere than Debian (whose Node 18 also runs the
# browser tests); Debian's are installed only when there are none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ "${#missing[@]}" -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, exactly as tests/browser/package-lock.json pins it
# (npm downloads no browser for it: the tests drive Debian's chromium).
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
   [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund)
fi
