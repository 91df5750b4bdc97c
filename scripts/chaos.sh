#!/usr/bin/env bash
# Runs the cluster-under-faults test over many more seeds than CI does: for
# each seed a TCP scheduler, four worker processes behind fault-injecting
# proxies and a client running a mixed workload while workers are killed,
# frozen and cut off; one line per seed, then the totals.
# Usage: scripts/chaos.sh [SEEDS] [FIRST]  (default 20 seeds from 1).
# CHAOS_DURATION sets the seconds of faults per seed (default 8);
# CHAOS_JOBS the seeds run at once, each in a process of its own (default 1,
# at most 8: every seed is a cluster of six processes);
# CHAOS_WORKER_LOG a log filter for the workers (their logs, and a failed
# seed's diagnosis, stay in the folder its line names). A seed during which
# the host stalled for memory says so on its line (host_mem_stall, oom_kills).
# LORVIK_BUILD_DIR picks the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

SEEDS=${1:-20}
FIRST=${2:-1}
source scripts/build_module.sh
# Worker death dumps of the killed workers go with the run, not to the user's folder.
if [ -z "${LORVIK_DEATH_DUMP_DIR:-}" ]; then
  LORVIK_DEATH_DUMP_DIR=$(mktemp -d -t lorvik-chaos-dumps-XXXXXX)
  export LORVIK_DEATH_DUMP_DIR
  trap 'rm -rf "$LORVIK_DEATH_DUMP_DIR"' EXIT
fi
python3 tests/python/chaos_cluster.py --seeds "$SEEDS" --first "$FIRST" --duration "${CHAOS_DURATION:-8}" \
  --jobs "${CHAOS_JOBS:-1}"
