#!/usr/bin/env bash
# scripts/fuzz_decompress.sh [SECONDS] [LIBFUZZER_ARGS...]: fuzzes the
# compression-container reader; see scripts/fuzz.sh.
set -euo pipefail
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" decompress_fuzz "${@:2}"
