#!/usr/bin/env bash
# Starts the gateway simulator on 127.0.0.1:30401 and the viewer on ABAT against it; closing the
# window stops the simulator. Needs a display: run it from a desktop session (or under xvfb-run).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

app="$build/gui/app/tavrin"
sim="$build/sim/tavrin-sim"
for binary in "$app" "$sim"; do
  if [[ ! -x "$binary" ]]; then
    echo "demo: $binary is missing; run 'make build' first" >&2
    exit 1
  fi
done
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "demo: no display (DISPLAY is not set); run it from a desktop session or under xvfb-run" >&2
  exit 1
fi

"$sim" --host 127.0.0.1 --port 30401 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT INT TERM

# The viewer connects at once; it retries nothing, so give the simulator its port first.
for _ in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/30401) 2>/dev/null; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: the simulator did not start (is port 30401 taken?)" >&2
    exit 1
  fi
  sleep 0.1
done

"$app" ABAT --host 127.0.0.1 --port 30401
