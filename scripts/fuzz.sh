#!/usr/bin/env bash
# Fuzzes the frame and field decoders with libFuzzer (clang 14, ASan + UBSan).
#   scripts/fuzz.sh short   a bounded run of about 30 seconds (part of the test run)
#   scripts/fuzz.sh long    a longer run (FUZZ_SECONDS, default 600)
# The corpus starts from the frames of the protocol vectors and grows in build-fuzz/corpus.
set -euo pipefail
mode=${1:-short}
cd "$(dirname "$0")/.."
case "$mode" in
  short) seconds=${FUZZ_SECONDS:-30} ;;
  long) seconds=${FUZZ_SECONDS:-600} ;;
  *) echo "usage: $0 short|long" >&2; exit 2 ;;
esac

build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARK_FUZZ=ON -DQUILLMARK_BUILD_GUI=OFF -DQUILLMARK_BUILD_TESTS=OFF \
  -DQUILLMARK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target frame_fuzz -j "$(nproc)"

corpus="$build/corpus"
mkdir -p "$corpus"
python3 - "$corpus" tests/data/protocol/*.json <<'PY'
import json, os, sys
out = sys.argv[1]
for path in sys.argv[2:]:
    doc = json.load(open(path))
    frames = doc.get("frames", [])
    stream = b""
    for i, frame in enumerate(frames):
        if "hex" not in frame:
            continue
        data = bytes.fromhex(frame["hex"])
        stream += data
        # First byte: server version choice and read size; then the frame itself.
        with open(os.path.join(out, f"{os.path.basename(path)}.{i}"), "wb") as f:
            f.write(bytes([4, 7]) + data)
    with open(os.path.join(out, f"{os.path.basename(path)}.stream"), "wb") as f:
        f.write(bytes([4, 13]) + stream)
PY

echo "Fuzzing the decoders for ${seconds}s"
set +e
"$build/tests/fuzz/frame_fuzz" "$corpus" -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$build/" >"$build/fuzz.log" 2>&1
status=$?
set -e
tail -n 25 "$build/fuzz.log"
if [ "$status" -eq 0 ]; then
  echo "fuzz: 1 passed, 0 failed"
else
  echo "fuzz: 0 passed, 1 failed"
fi
exit "$status"
