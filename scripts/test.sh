#!/usr/bin/env bash
# Installs what is missing, builds everything once into build/ (the
# benchmarks too, compiled so they cannot rot, not run), and runs every test:
# the C++ suites under CTest, then the Python suite against that build.
# Warnings in the libraries under src/ fail the build. Then a pass of the
# runtime, comm and worker tests and of every C++ suite that runs services
# (the worker's memory and service tests, the scheduler service, the client
# alone and against a real cluster, the dashboard) under the address and
# undefined-behaviour sanitizers, in its own build folder
# (LORVIK_SANITIZE_TESTS=0 skips it; LORVIK_SANITIZE_SERVICES=0 keeps it to
# the runtime, comm and worker tests). The thread sanitizer is
# scripts/tsan.sh, run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tests bind to 0.0.0.0 now and then: the cloud probe (link-local metadata
# requests) stays off, and its endpoint points at a closed loopback port in
# case something turns it on. Only the probe's own tests enable it, against a
# fake metadata server on 127.0.0.1.
export LORVIK_CLOUD_DETECT=0
export LORVIK_CLOUD_METADATA_ENDPOINT=127.0.0.1:9

bash scripts/setup.sh

BUILD_DIR=${LORVIK_BUILD_DIR:-build}
SANITIZE_DIR=${LORVIK_SANITIZE_BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}
PYTHON=${PYTHON:-python3}
# Clones in other folders share cached objects: paths under the clone are
# hashed relative to it, and the working directory (which -g would otherwise
# hash) is left out.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DLORVIK_TESTS=ON -DLORVIK_PYTHON=ON -DLORVIK_WERROR=ON -DLORVIK_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 300

LORVIK_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest -q tests/python

if [ "${LORVIK_SANITIZE_TESTS:-1}" = 1 ]; then
  # Only these test binaries, the fuzz-corpus replays (labelled comm) and the
  # libraries they link are built; the state machines' own suites (no
  # threads, no I/O) are not, so with the services the scheduler label holds
  # the scheduler service's tests here.
  targets=(runtime_tests comm_tests worker_tests fuzz_replays)
  labels='runtime|comm|worker'
  if [ "${LORVIK_SANITIZE_SERVICES:-1}" = 1 ]; then
    targets+=(worker_memory_tests worker_service_tests scheduler_service_tests client_tests client_service_tests
              dashboard_tests)
    labels="$labels|scheduler|client|dashboard"
  fi
  cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DLORVIK_TESTS=ON -DLORVIK_PYTHON=OFF -DLORVIK_SANITIZE=ON >/dev/null
  cmake --build "$SANITIZE_DIR" -j "$JOBS" --target "${targets[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$SANITIZE_DIR" -j "$JOBS" -L "^($labels)\$" \
    --output-on-failure --timeout 300
fi
