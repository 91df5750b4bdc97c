# Sourced by the scripts that run the development build's Python package:
# configures the build directory when it is new, builds the extension module
# and exports LORVIK_BUILD_DIR (default build) for the Python side.
BUILD_DIR=${LORVIK_BUILD_DIR:-build}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DLORVIK_PYTHON=ON \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$BUILD_DIR" --target _lorvik >/dev/null
export LORVIK_BUILD_DIR="$BUILD_DIR"
