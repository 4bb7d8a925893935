#!/usr/bin/env bash
# Runs every test suite of the default test run and prints each runner's summary.
# The unit and integration tests run under CTest; the end-to-end tests of the real program
# run under pytest inside a virtual X display.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0

echo "== unit and integration tests (ctest) =="
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

echo "== fuzzing of the decoders, the depth path and recordings (libFuzzer, bounded) =="
bash scripts/fuzz.sh short || status=1

# Last, so that pytest's summary ends the run. Without the two binaries every end-to-end test
# reports itself skipped, with the reason, rather than passing.
echo "== end-to-end tests (pytest: the real viewer and simulator under Xvfb) =="
/usr/bin/python3 -m pytest -p no:cacheprovider -rs tests/e2e --build-dir "$build" || status=1

exit $status
