#!/usr/bin/env bash
# scripts/fuzz_spill.sh [SECONDS] [LIBFUZZER_ARGS...]: fuzzes the spill-file
# reader (layout parse and frame opening); see scripts/fuzz.sh.
set -euo pipefail
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" spill_file_fuzz "${@:2}"
