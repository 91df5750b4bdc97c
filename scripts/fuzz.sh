#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [TARGET] [LIBFUZZER_ARGS...]
# Builds one fuzz target of tests/fuzz with clang's libFuzzer and the address
# and undefined-behaviour sanitizers (LORVIK_FUZZ, build dir build-fuzz) and
# runs it for SECONDS (default 60). TARGET is decode_message_fuzz (default),
# decompress_fuzz, frame_reader_fuzz, spill_file_fuzz or records_blob_fuzz; scripts/fuzz_decompress.sh,
# scripts/fuzz_frames.sh and scripts/fuzz_spill.sh name the other three.
#
# The run starts from tests/fuzz/corpus/TARGET (past findings and seeds) and
# keeps what it learns in build-fuzz/corpus/TARGET. A finding is written to
# build-fuzz/TARGET-crash-* (or leak-, oom-, timeout-) and fails the script;
# once fixed, commit it to tests/fuzz/corpus/TARGET/, where every test run
# replays it (CTest fuzz_replay.TARGET).
#
# Several targets may run at once: the build step takes a lock on the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
TARGET=${2:-decode_message_fuzz}
shift $(($# < 2 ? $# : 2))
BUILD_DIR=${LORVIK_FUZZ_BUILD_DIR:-build-fuzz}
CXX_BIN=${LORVIK_FUZZ_CXX:-clang++-14}

case "$TARGET" in
  decode_message_fuzz) extra=(); helpers=(decode_message_fuzz_seeds) ;;
  decompress_fuzz | spill_file_fuzz | records_blob_fuzz) extra=(-max_len=65536); helpers=() ;;
  # Bodies from 64 KiB take another checksum path on arrival: inputs must reach past it.
  frame_reader_fuzz) extra=(-max_len=300000); helpers=() ;;
  *) echo "unknown fuzz target: $TARGET" >&2; exit 2 ;;
esac

command -v "$CXX_BIN" >/dev/null || FUZZ=1 bash scripts/setup.sh

mkdir -p "$BUILD_DIR"
(
  flock 9
  # Quiet when it works; a failed build shows its errors, not just an exit code.
  if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_BIN" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DLORVIK_FUZZ=ON -DLORVIK_TESTS=OFF -DLORVIK_PYTHON=OFF -DLORVIK_BENCH=OFF &&
    cmake --build "$BUILD_DIR" -j4 --target "$TARGET" "${helpers[@]}"; } >"$BUILD_DIR/fuzz-build.log" 2>&1; then
    tail -n 40 "$BUILD_DIR/fuzz-build.log" >&2
    echo "fuzz build failed; the whole output is in $BUILD_DIR/fuzz-build.log" >&2
    exit 1
  fi
) 9>"$BUILD_DIR/.fuzz-build.lock"

CORPUS="$BUILD_DIR/corpus/$TARGET"
mkdir -p "$CORPUS"
cp -n tests/fuzz/corpus/"$TARGET"/* "$CORPUS"/
if [ "$TARGET" = decode_message_fuzz ]; then
  "$BUILD_DIR/tests/fuzz/decode_message_fuzz_seeds" "$CORPUS"
fi

# A length or count off the wire may reserve at most 1 MiB before the input
# backs it, so any single allocation above 8 MiB is a bug the fuzzer reports.
exec "$BUILD_DIR/tests/fuzz/$TARGET" "$CORPUS" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 \
  -malloc_limit_mb=8 -artifact_prefix="$BUILD_DIR/$TARGET-" -print_final_stats=1 "${extra[@]}" "$@"
