#!/usr/bin/env bash
# The full fault campaign (campaign.py): each file call of each operation failed with
# ENOSPC, with EIO, and killed, one run each, against build/kerno and build/tools
# (KERNO_BIN / KERNO_TOOLS override). Prints a table of runs and exits non-zero when
# any original or user's file is lost. Extra arguments go to campaign.py, e.g.
# --ops restore, --faults KILL, --calls rename,fsync, --every 3, --record.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v strace >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends strace
fi
exec python3 campaign.py "$@"
