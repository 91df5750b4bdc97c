#!/usr/bin/env bash
# Fuzzes the stream frame readers (message frames, compressed message frames
# and data-transfer frames) with libFuzzer, address and undefined-behaviour
# sanitizers, for a bounded time.
#   scripts/fuzz_frames.sh [SECONDS]   default 60
# Builds in build-fuzz-frames/; the corpus is kept in build-fuzz-frames/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz-frames
CXX=${CXX:-clang++-14}

# clang 14 cannot emit UBSan's function-type checks for coroutines ("Cannot
# represent a difference across sections"), so the sanitizer flags are given
# here, with that one check off, instead of through LORVIK_FUZZ.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" \
  -DLORVIK_FUZZ=OFF -DLORVIK_TESTS=OFF -DLORVIK_BENCH=OFF -DLORVIK_PYTHON=OFF >/dev/null
cmake --build "$build" --target lorvik_comm lorvik_runtime lorvik_core -j4 >/dev/null

"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -DBOOST_ASIO_NO_DEPRECATED -Isrc \
  tests/fuzz/frame_reader_fuzz.cc "$build/src/comm/liblorvik_comm.a" "$build/src/runtime/liblorvik_runtime.a" \
  "$build/src/core/liblorvik_core.a" $(pkg-config --libs libzstd liblz4 zlib libdeflate) -lpthread -o "$build/frame_reader_fuzz"

# Seeds: a frame of each type.
corpus="$build/corpus"
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
  python3 - "$corpus" <<'PY'
import struct, sys, zlib, os
d = sys.argv[1]
def w(name, b):
    open(os.path.join(d, name), "wb").write(b)
# Message::ToScheduler(ClientClosed { client: "c" })
body = struct.pack("<IIQ", 0, 13, 1) + b"c"
w("message", b"\0" + b"\0" + struct.pack(">I", len(body)) + body)
raw = b"LORVIK_RAW_V3\0\0\0" + struct.pack("<QI", len(body), zlib.crc32(body)) + body
w("compressed", b"\1" + b"\2" + struct.pack(">I", len(raw)) + raw)
buf = b"LORVIK_RAW_V3\0\0\0" + struct.pack("<QI", 3, zlib.crc32(b"abc")) + b"abc"
frame = b"\1" + struct.pack(">I", 3) + b"dst" + struct.pack(">I", 3) + b"src" + struct.pack(">QQI", 1, 2, 1)
frame += struct.pack(">I", 1) + b"k" + struct.pack(">I", 1) + b"h" + struct.pack(">qI", 5, 1)
frame += struct.pack(">Q", len(buf)) + buf
w("transfer", b"\0" + frame)
w("transfer-raw", b"\1" + frame)
PY
fi
"$build/frame_reader_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=64 \
  -artifact_prefix="$build/" "$corpus"
