#!/usr/bin/env bash
# Fuzzes the compression-container reader with libFuzzer (clang++-14, address
# and undefined-behaviour sanitizers) for a bounded time.
#   scripts/fuzz_decompress.sh [SECONDS]   default 60
# Builds in build-fuzz-decompress/; the corpus is kept in build-fuzz-decompress/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz-decompress
CXX=${CXX:-clang++-14}
CC=${CC:-clang-14}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
  -DLORVIK_FUZZ=ON -DLORVIK_TESTS=OFF -DLORVIK_BENCH=OFF -DLORVIK_PYTHON=OFF >/dev/null
cmake --build "$build" --target lorvik_comm -j4 >/dev/null

"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
  tests/fuzz/decompress_fuzz.cc "$build/src/comm/liblorvik_comm.a" "$build/src/core/liblorvik_core.a" \
  $(pkg-config --libs libzstd liblz4 zlib libdeflate) -lpthread -o "$build/decompress_fuzz"

# Seeds: one container of every form.
corpus="$build/corpus"
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
  "$build/decompress_fuzz" -runs=0 "$corpus" >/dev/null 2>&1 || true
  python3 - "$corpus" <<'PY'
import struct, sys, zlib, os
d = sys.argv[1]
def w(name, b):
    open(os.path.join(d, name), "wb").write(b)
data = b"hello hello hello hello"
w("raw", b"LORVIK_RAW_V3\0\0\0" + struct.pack("<QI", len(data), zlib.crc32(data)) + data)
w("zstd-empty", b"LORVIK_ZSTD_V1\0\0" + struct.pack("<I", 0))
w("lz4-empty", b"\0\0\0\0\0")
w("shuf", b"LORVIK_SHUF_V1\0\0\0\4" + b"\0\0\0\0\0")
w("legacy", struct.pack("<I", 5) + b"hello")
PY
fi
"$build/decompress_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 "$corpus"
