#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, each from a
# scratch copy of its seed corpus (fuzz/corpus/<name>/) so the repository stays
# clean. Targets run in parallel, as many at a time as there are cores. Any
# crash, leak, time-out or sanitizer report fails the run; crash inputs are kept
# in BUILD/fuzz-artifacts/<name>/.
#
#   scripts/fuzz.sh BUILD_DIR [TARGET...]
#   FUZZ_SECONDS=60 (per target), FUZZ_JOBS=number of cores
#
# The build dir comes from: cmake -G Ninja -B BUILD -DZEL_BUILD_FUZZ=ON with clang.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
if [ $# -lt 1 ]; then
  sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
shift
SECONDS_EACH=${FUZZ_SECONDS:-60}
MAX_JOBS=${FUZZ_JOBS:-$(nproc)}

bins=()
if [ $# -gt 0 ]; then
  for t in "$@"; do bins+=("$BUILD/fuzz/$t"); done
else
  for b in "$BUILD"/fuzz/fuzz_*; do [ -x "$b" ] && [ -f "$b" ] && bins+=("$b"); done
fi
if [ "${#bins[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz_* targets in $BUILD/fuzz" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelfuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts=$BUILD/fuzz-artifacts
rm -rf "$artifacts"

# run_one BIN: one bounded fuzzing session; its log goes to the scratch dir.
run_one() {
  local bin=$1 name corpus work
  name=$(basename "$bin")
  corpus=$ROOT/fuzz/corpus/${name#fuzz_}
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$corpus" ]; then cp -R "$corpus"/. "$work/corpus/"; fi
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
  echo $? >"$work/rc"
}

running=0
for b in "${bins[@]}"; do
  if [ ! -x "$b" ]; then
    echo "fuzz.sh: $b is not built" >&2
    exit 1
  fi
  while [ "$running" -ge "$MAX_JOBS" ]; do
    wait -n
    running=$((running - 1))
  done
  run_one "$b" &
  running=$((running + 1))
  echo "fuzz.sh: $(basename "$b") for ${SECONDS_EACH}s"
done

wait
failed=0
passed=0
for b in "${bins[@]}"; do
  name=$(basename "$b")
  work=$scratch/$name
  rc=$(cat "$work/rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  found=$(find "$work/artifacts" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=$((failed + 1))
    echo "fuzz.sh: $name FAILED (exit $rc, $found crash inputs)"
    tail -n 60 "$work/log"
    mkdir -p "$artifacts/$name"
    cp -R "$work/artifacts"/. "$artifacts/$name/" 2>/dev/null
    cp "$work/log" "$artifacts/$name/log"
  else
    passed=$((passed + 1))
    echo "fuzz.sh: $name ok (${runs:-?} runs)"
  fi
done
echo "fuzz.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
