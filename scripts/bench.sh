#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs every bench_* binary, then prints
# one table of all their figures, with the machine they ran on. Benchmarks
# measure; they never fail on a figure.
#
#   scripts/bench.sh [BENCHMARK_OPTIONS...]    e.g. --benchmark_filter=Alac
#   ZEL_BENCH_DIR=build-bench (build dir), ZEL_BENCH_OUT=<dir> (JSON results,
#   default BUILD/bench-results), JOBS=number of cores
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
ninja -C "$BUILD" -j "$JOBS" $targets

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
exit $status
