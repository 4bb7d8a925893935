#!/usr/bin/env bash
# Fuzzes every reader of untrusted bytes with libFuzzer (clang 14, ASan + UBSan):
#   frame_fuzz      the frame and field decoders, as either end of the socket
#   depth_fuzz      the depth path: gateway bytes, session, book, aggregation, the page's record
#   recording_fuzz  recordings: reader, summary and dump, session loading, replay at full speed
# Modes:
#   scripts/fuzz.sh short   a bounded run of FUZZ_SECONDS (default 20) per target (part of the test run)
#   scripts/fuzz.sh long    FUZZ_SECONDS (default 600) per target, or FUZZ_RUNS executions each
# FUZZ_TARGETS picks targets (default: all three); FUZZ_ARGS adds libFuzzer options (such as
# "-fork=1 -ignore_crashes=1" to go on past a known finding). Each corpus starts from the
# protocol vectors and grows in build-fuzz/corpus-<target>.
set -euo pipefail
mode=${1:-short}
cd "$(dirname "$0")/.."
case "$mode" in
  short) seconds=${FUZZ_SECONDS:-20} ;;
  long) seconds=${FUZZ_SECONDS:-600} ;;
  *) echo "usage: $0 short|long" >&2; exit 2 ;;
esac
targets=(${FUZZ_TARGETS:-frame_fuzz depth_fuzz recording_fuzz})

build=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARK_FUZZ=ON -DQUILLMARK_BUILD_GUI=OFF -DQUILLMARK_BUILD_TESTS=OFF \
  -DQUILLMARK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

# Seeds: the frames of the protocol vectors for the decoders, and the vectors' sessions written
# as recordings for the recording reader. The depth target's input is a script of its own and
# needs no seeds.
mkdir -p "$build/corpus-frame_fuzz" "$build/corpus-depth_fuzz" "$build/corpus-recording_fuzz"
python3 - "$build" tests/data/protocol/*.json <<'PY'
import json, os, struct, sys
build = sys.argv[1]
frames_dir = os.path.join(build, "corpus-frame_fuzz")
recordings_dir = os.path.join(build, "corpus-recording_fuzz")

def record(kind, session, mono, data):
    return struct.pack("<IBIqq", 21 + len(data), kind, session, mono, mono + 10**18) + data

for path in sys.argv[2:]:
    name = os.path.basename(path)
    doc = json.load(open(path))
    frames = [f for f in doc.get("frames", []) if "hex" in f]
    stream = b""
    for i, frame in enumerate(frames):
        data = bytes.fromhex(frame["hex"])
        stream += data
        # First byte: server version choice and read size; then the frame itself.
        with open(os.path.join(frames_dir, f"{name}.{i}"), "wb") as f:
            f.write(bytes([4, 7]) + data)
    with open(os.path.join(frames_dir, f"{name}.stream"), "wb") as f:
        f.write(bytes([4, 13]) + stream)

    # One recorded session: the client's handshake carries the "API\0" prefix, every other
    # frame a four-byte length, and a recording keeps payloads only.
    version = int(doc.get("negotiatedServerVersion") or 176)
    upstream = b"127.0.0.1:4002"
    header = b"QUILLREC" + struct.pack("<HHiqqH", 1, 34 + len(upstream), version, 10**18, 0,
                                       len(upstream)) + upstream
    body = record(1, 1, 0, b"127.0.0.1:50000")
    for i, frame in enumerate(frames):
        data = bytes.fromhex(frame["hex"])
        data = data[8:] if data.startswith(b"API\0") else data[4:]
        kind = 2 if frame.get("dir", "").startswith("client") else 3
        body += record(kind, 1, (i + 1) * 1_000_000, data)
    body += record(4, 1, (len(frames) + 1) * 1_000_000, b"the client closed the connection")
    with open(os.path.join(recordings_dir, f"{name}.rec"), "wb") as f:
        f.write(header + body)
PY

declare -A max_len=([frame_fuzz]=4096 [depth_fuzz]=1024 [recording_fuzz]=16384)
passed=0
failed=0
for target in "${targets[@]}"; do
  limit=(-max_total_time="$seconds")
  if [ "$mode" = long ] && [ -n "${FUZZ_RUNS:-}" ]; then
    limit=(-runs="$FUZZ_RUNS")
  fi
  echo "Fuzzing $target (${limit[*]})"
  set +e
  # The libraries log to standard output; -close_fd_mask=1 keeps that out of the run's log.
  "$build/tests/fuzz/$target" "$build/corpus-$target" "${limit[@]}" -max_len="${max_len[$target]}" \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/$target-" ${FUZZ_ARGS:-} \
    >"$build/$target.log" 2>&1
  status=$?
  set -e
  tail -n 12 "$build/$target.log"
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "$target failed; the input is in $build/$target-*"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
