#!/usr/bin/env bash
# Runs the micro-benchmarks; figures are recorded in docs/PERFORMANCE.md.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b") =="
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done

# The page's drawing cost, measured inside the viewer's web view under a virtual display.
if [ -x "$build/gui/app/tavrin" ]; then
  echo "== page rendering (tests/e2e/bench_render.py) =="
  /usr/bin/python3 tests/e2e/bench_render.py --build-dir "$build"
fi
