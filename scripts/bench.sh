#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs every bench_* binary, then prints
# one table of all their figures, with the machine they ran on. Then the
# sender CPU benchmark (bench/sender_cpu.py) streams in 8 modes from a sender
# process of its own to a receiver in another process and prints the sender's
# CPU per streamed second beside its floor. Benchmarks measure; they never
# fail on a figure.
#
#   scripts/bench.sh [BENCHMARK_OPTIONS...]    e.g. --benchmark_filter=Alac
#   ZEL_BENCH_DIR=build-bench (build dir), ZEL_BENCH_OUT=<dir> (JSON results,
#   default BUILD/bench-results), JOBS=number of cores
#   ZEL_BENCH_OLD=<commit or build dir>: the sender benchmark also runs that
#     build's library beside this one (a commit is built in a temporary git
#     worktree, removed afterwards), e.g. ZEL_BENCH_OLD=d5e8d16
#   ZEL_BENCH_SECONDS (default 20), ZEL_BENCH_REPEAT (default 3): the sender
#     benchmark's window per run and runs per mode; ZEL_BENCH_SENDER=0 skips it
#   ZEL_BENCH_RECEIVER=auto|real|fake: the sender's receiver (auto: the real
#     one when the machine allows, else the fake speaker as a process)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
BUILD=${ZEL_BENCH_DIR:-$ROOT/build-bench}
OUT=${ZEL_BENCH_OUT:-$BUILD/bench-results}
JOBS=${JOBS:-$(nproc)}

cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF >/dev/null
targets=$(ninja -C "$BUILD" -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "bench.sh: no benchmarks in bench/" >&2
  exit 1
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "$JOBS" $targets zelcast zelcast-bench-sender zelcast-bench-fake-speaker

rm -rf "$OUT"
mkdir -p "$OUT"
status=0
for t in $targets; do
  echo "bench.sh: running $t" >&2
  # The benchmarks' own console output goes to stderr; the table is built
  # from their JSON.
  if ! "$BUILD/bench/$t" --benchmark_out="$OUT/$t.json" --benchmark_out_format=json "$@" >&2; then
    echo "bench.sh: $t failed" >&2
    status=1
  fi
done

python3 - "$OUT" <<'EOF'
import glob, json, os, sys

rows = []
context = None
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        continue
    context = context or data.get("context", {})
    binary = os.path.basename(path)[: -len(".json")]
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
            continue
        skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
                "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
                "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}
        figures = []
        for k, v in b.items():
            if k in skip:
                continue
            if isinstance(v, float):
                figures.append(f"{k}={v:.4g}")
            elif isinstance(v, int):
                figures.append(f"{k}={v}")
        if b.get("label"):
            figures.append(b["label"])
        if b.get("error_occurred"):
            figures.append("ERROR: " + b.get("error_message", ""))
        unit = b.get("time_unit", "ns")
        rows.append((binary, b["name"], f"{b.get('real_time', 0):.4g} {unit}", f"{b.get('cpu_time', 0):.4g} {unit}",
                     " ".join(figures)))

ctx = context or {}
cpus = ctx.get("num_cpus", "?")
mhz = ctx.get("mhz_per_cpu", "?")
print()
print(f"Machine: {os.uname().machine}, {cpus} CPUs at {mhz} MHz, host {ctx.get('host_name', '?')}, "
      f"{ctx.get('date', '')}, Release build")
print()
header = ("binary", "benchmark", "real time", "CPU time", "figures")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(4)]
print("| " + " | ".join(h.ljust(widths[i]) if i < 4 else h for i, h in enumerate(header)) + " |")
print("|" + "|".join("-" * (w + 2) for w in widths) + "|---|")
for r in rows:
    print("| " + " | ".join(str(c).ljust(widths[i]) if i < 4 else str(c) for i, c in enumerate(r)) + " |")
EOF

# The older build for the sender benchmark: a build directory holding
# libzelcast.so.1 as it is, or a commit built in a temporary git worktree that
# is removed on exit.
OLD_TMP=
cleanup_old() {
  if [ -n "$OLD_TMP" ]; then
    git -C "$ROOT" worktree remove --force "$OLD_TMP/src" >/dev/null 2>&1 || true
    rm -rf "$OLD_TMP"
  fi
}
trap cleanup_old EXIT
# build_old REV DIR: builds the library of commit REV in DIR/src, DIR/build.
build_old() {
  echo "bench.sh: building $1 in $2" >&2
  git -C "$ROOT" worktree add --detach "$2/src" "$1" >&2 &&
    cmake -G Ninja -S "$2/src" -B "$2/build" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=OFF \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF >/dev/null &&
    ninja -C "$2/build" -j "$JOBS" zelcast >&2
}

if [ "${ZEL_BENCH_SENDER:-1}" != 0 ]; then
  sender_args=(--build "$BUILD" --seconds "${ZEL_BENCH_SECONDS:-20}" --repeat "${ZEL_BENCH_REPEAT:-3}"
    --receiver "${ZEL_BENCH_RECEIVER:-auto}" --json "$OUT/sender_cpu.json")
  if [ -n "${ZEL_BENCH_OLD:-}" ]; then
    if [ -e "$ZEL_BENCH_OLD/libzelcast.so.1" ]; then
      sender_args+=(--old "$ZEL_BENCH_OLD")
    else
      OLD_TMP=$(mktemp -d /tmp/zelcast-old-XXXXXX)
      if build_old "$ZEL_BENCH_OLD" "$OLD_TMP"; then
        sender_args+=(--old "$OLD_TMP/build")
      else
        echo "bench.sh: could not build $ZEL_BENCH_OLD; the sender benchmark runs this build only" >&2
        status=1
      fi
    fi
  fi
  python3 "$ROOT/bench/sender_cpu.py" "${sender_args[@]}" || status=1
fi
exit $status
