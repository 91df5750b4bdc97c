#!/usr/bin/env bash
# A long quiet run: a TCP scheduler, four worker processes and one client
# submitting and releasing maps, graphs and scattered arrays in a loop. Each
# minute it prints the resident memory, open descriptors and threads of the
# scheduler and of every worker; at the end, their growth since the first
# minute and the error lines the processes wrote. It fails when resident
# memory grows by 5% or more, a descriptor or thread count moves, or a
# process wrote an error line.
# Usage: scripts/soak.sh [MINUTES] [--allocator-default]  (default 10 minutes).
# The processes run with an allocator trim threshold of 128 KiB unless the
# caller sets one or passes --allocator-default (soak_cluster.py says why).
# LORVIK_BUILD_DIR picks the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=${1:-10}
shift || true
source scripts/build_module.sh
python3 tests/python/soak_cluster.py --minutes "$MINUTES" "$@"
