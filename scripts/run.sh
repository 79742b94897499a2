#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service with the built tool
# folder. Extra arguments go to kerno (e.g. -port 9000).
# Run through sudo, it installs and builds as root but serves as the user who
# called sudo, with that user's cache: kerno lets in only its own user, and as
# root it could read and overwrite any user's files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DKERNO_TESTS=OFF
args=(build/kerno -binDir "$PWD/build/tools" "$@")
if [ "$(id -u)" -ne 0 ] || [ -z "${SUDO_USER:-}" ] || [ "$SUDO_USER" = root ]; then
  exec "${args[@]}"
fi

user=$SUDO_USER
home=$(getent passwd "$user" | cut -d: -f6)
if [ -z "$home" ]; then
  echo "run.sh: no home folder for $user" >&2
  exit 1
fi
# A restrictive umask of root's would leave the build unreadable to the user.
chmod a+rx build/kerno
chmod -R a+rX build/tools
for f in build/kerno build/tools/*.exe; do
  if ! runuser -u "$user" -- test -x "$f"; then
    echo "run.sh: $user cannot run $PWD/$f; put kerno where $user can read it (e.g. in their home) and run again" >&2
    exit 1
  fi
done
# HOME and XDG_STATE_HOME are the user's own, so the cache is theirs
# (~/.local/state/kerno by default), never root's.
state=${XDG_STATE_HOME:-}
case $state in "$home"/*) ;; *) state=$home/.local/state ;; esac
exec runuser -u "$user" -- env HOME="$home" XDG_STATE_HOME="$state" USER="$user" LOGNAME="$user" "${args[@]}"
