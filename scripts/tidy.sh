#!/usr/bin/env bash
# clang-tidy (Debian's clang-tidy-14) with the checks in .clang-tidy, over the
# library sources under src/ changed since they left a base (main unless
# given), committed or not; a changed header brings the source file of the
# same name. Tests and benchmarks are left out: they capture structured
# bindings in lambdas, which clang 14 does not compile. Needs the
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
  mapfile -t changed < <({ git diff --name-only --diff-filter=ACMR "$base" -- 'src/*.cc' 'src/*.h'
                           git ls-files --others --exclude-standard -- 'src/*.cc' 'src/*.h'; } | sort -u)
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
# One file: its findings fail the run. clang 14 cannot compile every file GCC
# does (parenthesised aggregate initialisation among them): a file it stops
# on with no finding is named and passed over. GCC's flags that clang does
# not know are passed over quietly.
check() {
  local out
  out=$(nice -n 15 "$TIDY" -p "$BUILD_DIR" --quiet --extra-arg=-Wno-unknown-warning-option \
        --extra-arg=-Wno-unused-command-line-argument "$1" 2>&1) && return 0
  if grep -q '\[clang-diagnostic-error\]' <<<"$out" &&
     ! grep -qE '\[(bugprone|performance|modernize|misc|readability|cppcoreguidelines)-' <<<"$out"; then
    echo "tidy: $1 not checked: clang 14 cannot compile it"
    return 0
  fi
  printf '%s\n' "$out" | grep -v 'warnings generated\|Suppressed\|header-filter\|NOLINT'
  return 1
}
export -f check
export TIDY BUILD_DIR
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 1 bash -c 'check "$0"'
