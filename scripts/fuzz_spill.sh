#!/usr/bin/env bash
# Fuzzes the spill-file reader (layout parse and frame opening) with libFuzzer
# (clang++-14, address and undefined-behaviour sanitizers) for a bounded time.
#   scripts/fuzz_spill.sh [SECONDS]   default 60
# Builds in build-fuzz-spill/; the corpus is kept in build-fuzz-spill/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz-spill
CXX=${CXX:-clang++-14}
CC=${CC:-clang-14}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
  -DLORVIK_FUZZ=ON -DLORVIK_TESTS=OFF -DLORVIK_BENCH=OFF -DLORVIK_PYTHON=OFF >/dev/null
cmake --build "$build" --target lorvik_worker_spill -j4 >/dev/null

"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -Isrc \
  tests/fuzz/spill_file_fuzz.cc "$build/src/worker/spill/liblorvik_worker_spill.a" \
  "$build/src/comm/liblorvik_comm.a" "$build/src/runtime/liblorvik_runtime.a" "$build/src/core/liblorvik_core.a" \
  $(pkg-config --libs libzstd liblz4 zlib libdeflate) -lpthread -o "$build/spill_file_fuzz"

# Seeds: a file with a raw frame, one with no frames, one with trailing bytes.
corpus="$build/corpus"
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
  python3 - "$corpus" <<'PY'
import struct, sys, zlib, os
d = sys.argv[1]
def w(name, b):
    open(os.path.join(d, name), "wb").write(b)
data = b"hello hello hello hello"
raw = b"LORVIK_RAW_V3\0\0\0" + struct.pack("<QI", len(data), zlib.crc32(data)) + data
w("one-raw-frame", struct.pack("<Q", 3) + b"hdr" + struct.pack("<QQ", 1, len(raw)) + raw)
w("no-frames", struct.pack("<Q", 1) + b"h" + struct.pack("<Q", 0))
w("trailing", struct.pack("<Q", 0) + struct.pack("<QQ", 1, 5) + b"\0\0\0\0\0" + b"junk")
PY
fi
"$build/spill_file_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$corpus"
