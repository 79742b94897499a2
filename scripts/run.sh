#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service with the built tool
# folder. Extra arguments go to kerno (e.g. -port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DKERNO_TESTS=OFF
exec build/kerno -binDir "$PWD/build/tools" "$@"
