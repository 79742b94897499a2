#!/usr/bin/env bash
# Fails when code under src/ outside src/platform/ includes a system header or
# asks which platform it is built for: every system call belongs behind the
# platform seam (src/platform/), one _posix.cpp and one _windows.cpp for each
# concern. The files below are the only ones still allowed to; the list only
# shrinks, and a file on it that no longer needs its place fails the check too.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed=(
  src/img/exec.cpp              # the tool runner's child processes, until they move into the seam
  src/img/exec_windows.cpp      # the same runner's Windows side
)

headers='sys/|unistd\.h|fcntl\.h|dirent\.h|signal\.h|pthread\.h|poll\.h|sched\.h|semaphore\.h|spawn\.h|dlfcn\.h|pwd\.h|grp\.h|termios\.h|syslog\.h|netdb\.h|netinet/|arpa/|linux/|mach/|libproc\.h|windows\.h|winsock2\.h|ws2tcpip\.h|mswsock\.h|iphlpapi\.h|sddl\.h|aclapi\.h|winioctl\.h|winternl\.h|bcrypt\.h|shlobj\.h|tlhelp32\.h|psapi\.h|io\.h|direct\.h|process\.h|share\.h'
macros='_WIN32|_WIN64|__linux__|__APPLE__|__unix__|__FreeBSD__|__CYGWIN__|_MSC_VER|__MINGW'
pattern="^[[:space:]]*#[[:space:]]*(include[[:space:]]*<($headers)|(if|ifdef|ifndef|elif)\\b.*($macros))"

found=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' "$pattern" src \
          | grep -v '^src/platform/' || true)
status=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  file=${line%%:*}
  ok=0
  for a in "${allowed[@]}"; do [ "$file" = "$a" ] && ok=1; done
  if [ "$ok" = 0 ]; then
    echo "check-platform: $line" >&2
    status=1
  fi
done <<< "$found"
if [ "$status" != 0 ]; then
  echo "check-platform: system headers and platform conditions belong in src/platform/" >&2
fi
for a in "${allowed[@]}"; do
  if ! grep -q "^$a:" <<< "$found"; then
    echo "check-platform: $a no longer needs the platform; take it off the list in scripts/check-platform.sh" >&2
    status=1
  fi
done
exit "$status"
