#!/usr/bin/env bash
# scripts/fuzz_frames.sh [SECONDS] [LIBFUZZER_ARGS...]: fuzzes the stream frame
# readers (message, compressed message and data-transfer frames) and the
# incoming-transfer gauge; see scripts/fuzz.sh.
set -euo pipefail
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" frame_reader_fuzz "${@:2}"
