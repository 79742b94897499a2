#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a build with
# AddressSanitizer + UndefinedBehaviorSanitizer (all tests) and one with
# ThreadSanitizer (the registry, dispatcher, HTTP and service tests), then the
# Windows build's tests under wine with the portable zip end to end
# (scripts/windows-test.sh; KERNO_WINDOWS=0 skips them). Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
# System headers and platform conditions stay inside src/platform/ (a grep: first, it is cheap).
bash scripts/check-platform.sh
bash scripts/install-deps.sh

BUILD_DIR=build-asan bash scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DKERNO_WERROR=ON \
  -DKERNO_SANITIZE=address,undefined
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)

# Only what the thread-sanitizer run tests: the service, its tools, the task and
# web units, and of the img units the decoders that put a second thread to work
# (and the decode gate), with pictures past the sizes that start it; the wide
# PNG under a memory limit is left to the build above (it takes minutes here).
BUILD_DIR=build-tsan BUILD_TARGETS="kerno tools cjpeg-mod test_task test_web test_img" bash scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNO_WERROR=ON \
  -DKERNO_SANITIZE=thread
(cd build-tsan && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" &&
  ctest --output-on-failure -j2 -L 'task|web|service' &&
  ctest --output-on-failure -j2 -L img -R '^(PngThumbnailTest|EighthDecodeTest|DecodeGateTest|ThumbnailTest)\.' \
    -E 'WidePngStaysWithinAMemoryLimit')

# The Windows cross build and its tests under wine: its libraries and the tool
# folder's programs are built once and cached in build-windows/deps; cjpeg-mod.exe
# is compared with this build's, and the portable zip runs end to end against
# this build's service with Debian's programs. KERNO_WINDOWS=0 leaves it out.
if [ "${KERNO_WINDOWS:-1}" != 0 ]; then
  LINUX_BUILD_DIR=build-asan bash scripts/windows-test.sh
fi
