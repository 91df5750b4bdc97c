#!/usr/bin/env bash
# The thread sanitizer over the runtime, comm and service tests (scheduler
# service, worker service, the client alone and against a real cluster, the
# dashboard), in its own build folder. Too slow for every CI run: run it by
# hand after changing threads, channels or the services' start and stop. Any
# report fails the run.
#   scripts/tsan.sh                          build and run every label below
#   scripts/tsan.sh -R Mpsc                  only the tests ctest's -R selects
#   LORVIK_TSAN_LABELS='comm|client' scripts/tsan.sh
#                                            only those labels (and their builds)
set -euo pipefail
cd "$(dirname "$0")/.."

# As scripts/test.sh: no cloud metadata probe from tests.
export LORVIK_CLOUD_DETECT=0
export LORVIK_CLOUD_METADATA_ENDPOINT=127.0.0.1:9

TSAN_DIR=${LORVIK_TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
LABELS=${LORVIK_TSAN_LABELS:-runtime|comm|scheduler|worker|client|dashboard}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Labels name folders; the state machines' own tests (no threads) are not
# built here, so the scheduler and worker labels hold the services' tests.
targets=()
IFS='|' read -r -a wanted <<<"$LABELS"
for label in "${wanted[@]}"; do
  case "$label" in
    runtime) targets+=(runtime_tests) ;;
    comm) targets+=(comm_tests fuzz_replays) ;;  # the fuzz-corpus replays carry the comm label
    scheduler) targets+=(scheduler_service_tests) ;;
    worker) targets+=(worker_service_tests) ;;
    client) targets+=(client_tests client_service_tests) ;;
    dashboard) targets+=(dashboard_tests) ;;
    *) echo "tsan.sh: no tests for label '$label'" >&2; exit 2 ;;
  esac
done

# -O1 with line tables: the tests run several times faster than unoptimised,
# and reports still name file and line.
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DLORVIK_TESTS=ON -DLORVIK_PYTHON=OFF -DLORVIK_TSAN=ON >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target "${targets[@]}"

TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$TSAN_DIR" -j "$JOBS" -L "^($LABELS)\$" \
  --output-on-failure --timeout 600 "$@"
