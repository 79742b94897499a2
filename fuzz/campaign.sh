#!/usr/bin/env bash
# A fuzz campaign: builds the libFuzzer targets with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer (build-fuzz/), runs each target
# for the given time, going on after a finding, adds what grew the coverage to
# fuzz/corpus/<target>/ (minimised: only inputs that add coverage to what is
# there), and prints executions, coverage and findings per target.
#
#   bash fuzz/campaign.sh [-t SECONDS] [-j PARALLEL] [TARGET ...]
#
# -t: seconds per target (default 600); -j: targets run at once (default 1;
# each is one process at a time; KERNO_FUZZ_NICE sets their niceness, default 5).
# No TARGET: every target. Findings are kept in
# ${KERNO_FUZZ_WORK:-/tmp/kerno-fuzz}/<target>/findings/; replay one with
# build-fuzz/fuzz/<target>_fuzz FILE, fix the cause, and add it to the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=1
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j PARALLEL] [TARGET ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=(thumbnail thumbnail_threads png_chunk bind router cjpeg_quantise)
targets=("$@")
[ "${#targets[@]}" -eq 0 ] && targets=("${all[@]}")

# Longest input per target: enough for the structures each one parses.
declare -A maxLen=([thumbnail]=4096 [thumbnail_threads]=32768 [png_chunk]=1024 [bind]=1024 [router]=256
                   [cjpeg_quantise]=2048)

if ! command -v clang++ >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends clang
fi
bash scripts/install-deps.sh >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNO_FUZZ=ON \
  -DKERNO_SANITIZE=address,undefined -DKERNO_TESTS=OFF >/dev/null
build=()
for t in "${targets[@]}"; do build+=(--target "${t}_fuzz"); done
cmake --build build-fuzz -j2 "${build[@]}"

work=${KERNO_FUZZ_WORK:-/tmp/kerno-fuzz}
mkdir -p "$work"

run_one() {
  local t=$1 dir=$work/$1
  rm -rf "$dir/corpus"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp fuzz/corpus/"$t"/* "$dir/corpus/"
  # -fork: the fuzzing runs in child processes, so that a finding is saved
  # and the campaign goes on with the corpus grown so far.
  (cd "$dir" && nice -n "${KERNO_FUZZ_NICE:-5}" "$OLDPWD/build-fuzz/fuzz/${t}_fuzz" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 \
    -ignore_ooms=1 -max_total_time="$seconds" -max_len="${maxLen[$t]:-4096}" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1) || true
  # The corpus in the repository becomes the smallest set of inputs with the
  # coverage of both it and the grown one; inputs named by hand (seeds and
  # regression cases, whose names are not digests) always stay.
  local before after min=$dir/minimised
  before=$(ls fuzz/corpus/"$t" | wc -l)
  rm -rf "$min" && mkdir -p "$min"
  "build-fuzz/fuzz/${t}_fuzz" -merge=1 -max_len="${maxLen[$t]:-4096}" -timeout=20 "$min" fuzz/corpus/"$t" \
    "$dir/corpus" >"$dir/merge.log" 2>&1 || true
  if [ -n "$(ls "$min")" ]; then
    find fuzz/corpus/"$t" -regextype egrep -regex '.*/[0-9a-f]{40}' -delete
    # libFuzzer names what it keeps by the SHA-1 of its bytes: an input kept
    # under a hand-given name is not copied again.
    local named
    named=$(find fuzz/corpus/"$t" -type f -exec sha1sum {} + | cut -c1-40)
    for f in "$min"/*; do
      grep -qx "$(basename "$f")" <<<"$named" || cp "$f" fuzz/corpus/"$t"/
    done
  fi
  after=$(ls fuzz/corpus/"$t" | wc -l)
  echo $((after - before)) >"$dir/added"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-18s %12s %8s %8s %9s %9s %s\n' target executions cov ft findings "corpus+" seconds
status=0
for t in "${targets[@]}"; do
  dir=$work/$t
  # The fork mode's last report: "#EXECS: cov: C ft: F corp: ... time: Ts".
  last=$(grep -aE '^#[0-9]+: cov:' "$dir/log" | tail -1 || true)
  execs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  secs=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
  # Slow inputs (slow-unit-*) are noted by libFuzzer but are no finding.
  findings=$(find "$dir/findings" -type f ! -name 'slow-unit-*' | wc -l)
  [ "$findings" -gt 0 ] && status=1
  printf '%-18s %12s %8s %8s %9s %9s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$(cat "$dir/added")" \
    "${secs:-?}"
done
exit $status
