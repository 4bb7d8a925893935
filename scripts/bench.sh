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

  # CPU of the viewer, its WebKit processes and the X server: default rates, a busy stock, no feed.
  echo "== viewer CPU, default rates (gui/app/tools/measure.py) =="
  /usr/bin/python3 gui/app/tools/measure.py --build "$build" --runs 3 --repeat 3
  echo "== viewer CPU, --rate 2000 --trade-rate 100 =="
  /usr/bin/python3 gui/app/tools/measure.py --build "$build" --runs 0 --repeat 3 \
    --sim-arg=--rate=2000 --sim-arg=--trade-rate=100
  echo "== viewer CPU, no feed =="
  /usr/bin/python3 gui/app/tools/measure.py --build "$build" --runs 0 --repeat 3 --idle

  # What each update repaints: the default rates, and a quiet book whose updates stay small.
  echo "== repaints, default rates (gui/app/tools/repaints.py) =="
  /usr/bin/python3 gui/app/tools/repaints.py --build "$build"
  echo "== repaints, --rate 20 --trade-rate 2 =="
  /usr/bin/python3 gui/app/tools/repaints.py --build "$build" --sim-arg=--rate=20 --sim-arg=--trade-rate=2

  # Gateway-to-page latency, on the machine as it is and with a busy loop on every core.
  echo "== latency (gui/app/tools/latency.py) =="
  /usr/bin/python3 gui/app/tools/latency.py --build "$build"
  echo "== latency under a busy loop per core =="
  /usr/bin/python3 gui/app/tools/latency.py --build "$build" --hog "$(nproc)"
  # The memory soak takes an hour and is not run here:
  #   /usr/bin/python3 gui/app/tools/soak.py --build "$build" --minutes 60
fi
