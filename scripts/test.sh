#!/usr/bin/env bash
# Installs what is missing, builds everything once into build/, and runs every
# test: the C++ suites under CTest, then the Python suite against that build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR=${LORVIK_BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
PYTHON=${PYTHON:-python3}
# Clones in other folders share cached objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DLORVIK_TESTS=ON -DLORVIK_PYTHON=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 300

LORVIK_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest -q tests/python
