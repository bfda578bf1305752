#!/usr/bin/env bash
# Runs libzelcast's quality gates, each stage in a build directory of its own
# under build-ci/, and prints a summary with the time each stage took. Any
# failing stage fails the run (exit 1); the remaining stages still run.
#
#   scripts/test.sh                 every stage (what CI runs)
#   scripts/test.sh --quick         stage gcc only: the developer's loop
#   scripts/test.sh asan fuzz       the named stages only
#   scripts/test.sh --list          the stage names
#
# Stages:
#   gcc    g++ 12, -Werror, RelWithDebInfo: everything built, every test run
#          (unit and, as root, the end-to-end suite against a real receiver)
#   clang  clang 14, -Werror: everything built (compile check), unit tests run
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer: unit tests
#   tsan   ThreadSanitizer: unit tests
#   fuzz   every libFuzzer target for FUZZ_SECONDS (default 60) from its seeds
#   arm64  aarch64 cross build, unit tests under qemu-user
#
# Environment: JOBS (default: number of cores), ZEL_CI_DIR (default build-ci),
# FUZZ_SECONDS, ZEL_SKIP_DEPS=1 to skip scripts/install-deps.sh.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
CI_DIR=${ZEL_CI_DIR:-$ROOT/build-ci}
ALL_STAGES=(gcc clang asan tsan fuzz arm64)

usage() {
  sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

stages=()
for a in "$@"; do
  case "$a" in
    --quick) stages+=(gcc) ;;
    --list) printf '%s\n' "${ALL_STAGES[@]}"; exit 0 ;;
    -h|--help) usage 0 ;;
    gcc|clang|asan|tsan|fuzz|arm64) stages+=("$a") ;;
    *) echo "test.sh: unknown stage or option '$a'" >&2; usage 2 ;;
  esac
done
[ "${#stages[@]}" -eq 0 ] && stages=("${ALL_STAGES[@]}")

want_arm64=0
for s in "${stages[@]}"; do [ "$s" = arm64 ] && want_arm64=1; done

log() { printf '\n=== %s\n' "$*"; }

if [ "${ZEL_SKIP_DEPS:-0}" != 1 ]; then
  log "dependencies"
  if [ "$want_arm64" -eq 1 ]; then
    scripts/install-deps.sh --arm64 || { echo "test.sh: installing dependencies failed" >&2; exit 1; }
  else
    scripts/install-deps.sh || { echo "test.sh: installing dependencies failed" >&2; exit 1; }
  fi
fi
mkdir -p "$CI_DIR"

# configure DIR [cmake options...]: a Ninja build tree, warnings as errors
# unless the options say otherwise.
configure() {
  local dir=$1
  shift
  cmake -G Ninja -S "$ROOT" -B "$dir" -DZEL_WERROR=ON "$@"
}

# The sanitizer stages are for run-time faults; the gcc and clang stages are
# the warning gates. g++ 12 warns falsely (-Wstringop-overflow, -Warray-bounds)
# on standard containers once sanitizer instrumentation is in, so warnings are
# shown but not fatal there. The exports test is left out too: instrumented
# libraries export the sanitizer's own markers (__odr_asan.*) beside our names.
SANITIZER_CMAKE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=OFF -DZEL_BUILD_BENCH=OFF)
SANITIZER_CTEST=(-L unit -E '^exports\.')

# run_ctest DIR [ctest options...]: every selected test, failures shown in full.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error "$@"
}

# A short smoke pass over every benchmark: they must start and finish, their
# figures are not judged here (scripts/bench.sh measures them). Benchmarks
# that stream in real time shorten their runs when ZEL_BENCH_QUICK is set; one
# that still runs after BENCH_SMOKE_SECONDS is stopped, which is not a failure.
bench_smoke() {
  local dir=$1 b rc=0 r limit=${BENCH_SMOKE_SECONDS:-120}
  for b in "$dir"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "bench smoke: $(basename "$b")"
    ZEL_BENCH_QUICK=1 timeout "$limit" "$b" --benchmark_min_time=0.01 >/dev/null
    r=$?
    if [ "$r" -eq 124 ]; then
      echo "bench smoke: $(basename "$b") still running after ${limit}s, stopped"
    elif [ "$r" -ne 0 ]; then
      echo "bench smoke: $(basename "$b") failed (exit $r)" >&2
      rc=1
    fi
  done
  return $rc
}

stage_gcc() {
  local d=$CI_DIR/gcc
  # The end-to-end tests run after the rest, on a quiet machine: a real
  # receiver plays in real time.
  CC=gcc CXX=g++ configure "$d" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    ninja -C "$d" -j "$JOBS" &&
    run_ctest "$d" -LE e2e &&
    run_ctest "$d" -L e2e &&
    bench_smoke "$d"
}

stage_clang() {
  local d=$CI_DIR/clang
  CC=clang CXX=clang++ configure "$d" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    ninja -C "$d" -j "$JOBS" &&
    run_ctest "$d" -L unit
}

stage_asan() {
  local d=$CI_DIR/asan
  CC=gcc CXX=g++ configure "$d" "${SANITIZER_CMAKE[@]}" -DZEL_SANITIZE=address &&
    ninja -C "$d" -j "$JOBS" &&
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ZEL_TEST_TIME_SCALE=3 run_ctest "$d" "${SANITIZER_CTEST[@]}"
}

stage_tsan() {
  local d=$CI_DIR/tsan
  CC=gcc CXX=g++ configure "$d" "${SANITIZER_CMAKE[@]}" -DZEL_SANITIZE=thread &&
    ninja -C "$d" -j "$JOBS" || return 1
  # ThreadSanitizer's shadow memory layout does not fit every address-space
  # randomisation setting of newer kernels; running without randomisation
  # (setarch -R, inherited by every test process) avoids that start-up failure.
  local norand=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ZEL_TEST_TIME_SCALE=4 "${norand[@]}" \
    ctest --test-dir "$d" -j "$JOBS" --output-on-failure --no-tests=error "${SANITIZER_CTEST[@]}"
}

stage_fuzz() {
  local d=$CI_DIR/fuzz
  CC=clang CXX=clang++ configure "$d" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_FUZZ=ON \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=OFF || return 1
  local targets
  targets=$(ninja -C "$d" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  [ -n "$targets" ] || { echo "fuzz: no fuzz_* targets" >&2; return 1; }
  # shellcheck disable=SC2086
  ninja -C "$d" -j "$JOBS" $targets && scripts/fuzz.sh "$d"
}

stage_arm64() {
  local d=$CI_DIR/arm64
  configure "$d" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_BENCH=OFF &&
    ninja -C "$d" -j "$JOBS" &&
    ZEL_TEST_TIME_SCALE=5 run_ctest "$d" -L unit
}

names=()
results=()
times=()
for s in "${stages[@]}"; do
  log "stage $s"
  t0=$(date +%s)
  if "stage_$s"; then r=passed; else r=FAILED; fi
  t=$(($(date +%s) - t0))
  names+=("$s")
  results+=("$r")
  times+=("$t")
  log "stage $s $r in $((t / 60))m$((t % 60))s"
done

passed=0
failed=0
echo
echo "=== summary"
for i in "${!names[@]}"; do
  printf '  %-6s %-7s %4ds\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
  if [ "${results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "test.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
