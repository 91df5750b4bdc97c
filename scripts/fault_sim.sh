#!/usr/bin/env bash
# Runs the scheduler's randomised fault simulator over many more seeds than
# CI does. Usage: scripts/fault_sim.sh [N] [FIRST]  (default 20000 seeds from 1).
# LORVIK_BUILD_DIR picks the build directory (default build).
# LORVIK_FAULT_CROSSING=0 or 1 makes workers' reports never or always cross
# drop orders on the wire (default: every other pair of seeds);
# LORVIK_FAULT_SPECULATIVE=0 or 1 has workers never or always drop inputs
# named in release_on_complete (default: every other seed);
# LORVIK_FAULT_TRACE and LORVIK_FAULT_WATCH=<key> make a failing seed's trace
# longer and follow one key.
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-20000}
FIRST=${2:-1}
BUILD_DIR=${LORVIK_BUILD_DIR:-build}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DLORVIK_TESTS=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target scheduler_tests >/dev/null

export LORVIK_FAULT_SEEDS=$N LORVIK_FAULT_FIRST_SEED=$FIRST
# The sweep is split in four shards; run them side by side.
pids=()
for shard in 0 1 2 3; do
  "$BUILD_DIR/tests/scheduler_tests" --gtest_brief=1 \
    --gtest_filter="Shards/FaultSweep.*/shard$shard" >"$BUILD_DIR/fault_sim.shard$shard.log" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1 2 3; do
  if ! wait "${pids[$i]}"; then
    status=1
    cat "$BUILD_DIR/fault_sim.shard$i.log"
  fi
done
if [ "$status" -eq 0 ]; then
  echo "fault simulator: seeds $FIRST..$((FIRST + N - 1)) passed"
fi
exit "$status"
