#!/usr/bin/env bash
# scripts/fuzz_pickle_reader.sh [SECONDS] [JOBS]: feeds the executors' readers
# of argument pickles damaged pickles for SECONDS (default 60) in JOBS
# processes (default: the processors), each from its own seed, checking every
# value they take against pickle.loads: odd seeds the reader of small plain
# pickles (tests/python/test_pickle_writer.py, read_damaged_pickles), even
# seeds the reader of large numpy array arguments
# (tests/python/test_large_arguments.py, read_damaged_array_pickles). The reader lives in the extension module, so this is
# a random search in Python rather than a libFuzzer target; it runs against
# the build in LORVIK_BUILD_DIR (default build, made if missing). With
# LORVIK_PICKLE_FUZZ_PRELOAD set to a sanitizer runtime (the module then built
# with -DLORVIK_SANITIZE=ON) memory errors abort the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
JOBS=${2:-$(nproc)}
BUILD_DIR=${LORVIK_BUILD_DIR:-build}
PYTHON=${PYTHON:-python3}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DLORVIK_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
fi
cmake --build "$BUILD_DIR" --target _lorvik >/dev/null

preload=()
[ -n "${LORVIK_PICKLE_FUZZ_PRELOAD:-}" ] && preload=(env LD_PRELOAD="$LORVIK_PICKLE_FUZZ_PRELOAD" ASAN_OPTIONS=detect_leaks=0)

pids=()
for seed in $(seq 1 "$JOBS"); do
  "${preload[@]}" env PYTHONPATH="$BUILD_DIR/python:tests/python" "$PYTHON" -c "
import random, time
if $seed % 2:
    from test_pickle_writer import read_damaged_pickles as read
else:
    from test_large_arguments import read_damaged_array_pickles as read
end = time.monotonic() + $SECONDS_TO_RUN
cases, taken = read(random.Random($seed), lambda n: n % 64 or time.monotonic() < end)
print(f'seed $seed ({read.__name__}): {cases} damaged pickles, {taken} taken by the reader, each as pickle.loads reads it')
" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
