#!/usr/bin/env bash
# Installs the Debian packages kerno needs to build, run and test. Idempotent:
# only missing packages are installed, and the package lists are refreshed at
# most once per call, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev zlib1g-dev libisal-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  pngquant advancecomp gifsicle webp
  python3 python3-websocket curl procps libjpeg-turbo-progs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
