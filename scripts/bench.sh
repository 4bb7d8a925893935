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
