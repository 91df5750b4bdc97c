#!/usr/bin/env bash
# clang-tidy (Debian's clang-tidy-14) with the checks in .clang-tidy, over the
# C++ files changed since they left a base (main unless given), committed or
# not; a changed header brings the source file of the same name. Needs the
# compile commands of a configured build (build/ by default: every CMake
# configure here writes compile_commands.json). Any finding fails the run.
#   scripts/tidy.sh              files changed against main
#   scripts/tidy.sh HEAD~3       against another base
#   scripts/tidy.sh --all        every source file under src/
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${LORVIK_BUILD_DIR:-build}
JOBS=${JOBS:-2}
TIDY=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$TIDY" ]; then
  echo "clang-tidy not found: apt-get install clang-tidy-14" >&2
  exit 2
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "no $BUILD_DIR/compile_commands.json: configure a build first (cmake --preset dev)" >&2
  exit 2
fi

if [ "${1:-}" = "--all" ]; then
  mapfile -t changed < <(git ls-files 'src/*.cc')
else
  base=$(git merge-base "${1:-main}" HEAD)
  mapfile -t changed < <({ git diff --name-only --diff-filter=ACMR "$base" -- '*.cc' '*.h'
                           git ls-files --others --exclude-standard -- '*.cc' '*.h'; } | sort -u)
fi

# The sources to run on: changed ones the build compiles, and for a changed
# header the source beside it.
files=()
for f in "${changed[@]}"; do
  case "$f" in
    *.h) f="${f%.h}.cc"; f="${f%_internal.cc}.cc" ;;
  esac
  [ -f "$f" ] || continue
  grep -q "\"file\": \"$PWD/$f\"" "$BUILD_DIR/compile_commands.json" || continue
  files+=("$f")
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy: no changed source file to check"
  exit 0
fi
echo "tidy: ${#files[@]} files"
# GCC's flags that clang does not know are passed over quietly.
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 1 nice -n 15 "$TIDY" -p "$BUILD_DIR" --quiet \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument
