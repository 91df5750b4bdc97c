#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds the message-decoder fuzz target with
# clang's libFuzzer, address and undefined-behaviour sanitizers (build dir
# build-fuzz) and runs it for a bounded time (default 60 s). A crash leaves its
# input in build-fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BUILD_DIR=${LORVIK_FUZZ_BUILD_DIR:-build-fuzz}
CXX_BIN=${LORVIK_FUZZ_CXX:-clang++-14}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_BIN" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVIK_FUZZ=ON -DLORVIK_PYTHON=OFF -DLORVIK_TESTS=OFF >/dev/null

if cmake --build "$BUILD_DIR" --target help | grep -q '^decode_message_fuzz:'; then
  cmake --build "$BUILD_DIR" -j4 --target decode_message_fuzz decode_message_fuzz_seeds
  FUZZ_BIN="$BUILD_DIR/tests/fuzz/decode_message_fuzz"
  SEEDS_BIN="$BUILD_DIR/tests/fuzz/decode_message_fuzz_seeds"
else
  # The fuzz folder is not wired into the build: link it against the core library by hand.
  cmake --build "$BUILD_DIR" -j4 --target lorvik_core
  FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Isrc -Itests)
  "$CXX_BIN" "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined tests/fuzz/decode_message_fuzz.cc \
    "$BUILD_DIR/src/core/liblorvik_core.a" -lpthread -o "$BUILD_DIR/decode_message_fuzz"
  "$CXX_BIN" "${FLAGS[@]}" -fsanitize=address,undefined tests/fuzz/make_seeds.cc \
    "$BUILD_DIR/src/core/liblorvik_core.a" -lpthread -o "$BUILD_DIR/decode_message_fuzz_seeds"
  FUZZ_BIN="$BUILD_DIR/decode_message_fuzz"
  SEEDS_BIN="$BUILD_DIR/decode_message_fuzz_seeds"
fi

CORPUS="$BUILD_DIR/corpus/decode_message"
mkdir -p "$CORPUS"
"$SEEDS_BIN" "$CORPUS"
# A length or count off the wire may reserve at most 1 MiB before the input backs
# it, so any single allocation above a few MiB is a bug the fuzzer should report.
exec "$FUZZ_BIN" "$CORPUS" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=1024 -malloc_limit_mb=8 \
  -artifact_prefix="$BUILD_DIR/" -print_final_stats=1
