#!/usr/bin/env bash
# Builds the library, the application's core and the simulator with ThreadSanitizer (clang 14)
# into build-tsan and runs the unit, feed, client and simulator tests under it. Not part of the
# default test run: the instrumented build and run take several times as long as the plain one.
# A report fails the test that raised it (halt_on_error); tests/tsan.supp names the few reports
# that come from uninstrumented libraries, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD:-build-tsan}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
flags="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARK_BUILD_BENCH=OFF "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null

# Everything is built, so that new tests are never left out; the real program's smoke test is
# not run, as GTK and the web view it drives are not instrumented.
cmake --build "$build" -j "$(nproc)"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^gui_smoke$' --timeout 600
