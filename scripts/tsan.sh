#!/usr/bin/env bash
# The thread sanitizer over the runtime, comm and service tests (scheduler
# service, worker service, client against a real cluster), in its own build
# folder. Too slow for every CI run: run it by hand after changing threads,
# channels or the services' start and stop. Any report fails the run.
#   scripts/tsan.sh               build and run everything listed below
#   scripts/tsan.sh -R Mpsc       only the tests ctest's -R selects
set -euo pipefail
cd "$(dirname "$0")/.."

# As scripts/test.sh: no cloud metadata probe from tests.
export LORVIK_CLOUD_DETECT=0
export LORVIK_CLOUD_METADATA_ENDPOINT=127.0.0.1:9

TSAN_DIR=${LORVIK_TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# -O1 with line tables: the tests run several times faster than unoptimised,
# and reports still name file and line.
cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DLORVIK_TESTS=ON -DLORVIK_PYTHON=OFF -DLORVIK_TSAN=ON >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target runtime_tests comm_tests scheduler_service_tests \
  worker_service_tests client_service_tests

# Labels name folders; the state machines' own tests (no threads) are not
# built here, so the scheduler and worker labels hold the services' tests.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$TSAN_DIR" -j "$JOBS" -L '^(runtime|comm|scheduler|worker|client)$' \
  --output-on-failure --timeout 600 "$@"
