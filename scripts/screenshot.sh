#!/usr/bin/env bash
# Saves docs/screenshot.png: the viewer against the simulator's live market in a virtual display.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for bin in "$build/gui/app/tavrin" "$build/sim/tavrin-sim"; do
  [[ -x "$bin" ]] || { echo "screenshot: $bin is not built" >&2; exit 1; }
done
exec /usr/bin/python3 tests/e2e/screenshot.py --build-dir "$build" --out docs/screenshot.png
