#!/usr/bin/env bash
# Installs lorvik and runs the examples: a cluster inside one process, then a
# scheduler on TCP with workers in separate processes.
set -euo pipefail
cd "$(dirname "$0")/.."
# The examples bind to this machine only: no cloud metadata probe.
export LORVIK_CLOUD_DETECT=0
export LORVIK_CLOUD_METADATA_ENDPOINT=127.0.0.1:9

bash scripts/setup.sh
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check .
# Run from outside the checkout so the installed package is the one imported.
examples="$PWD/examples"
cd /tmp
"$PYTHON" "$examples/local_cluster.py"
"$PYTHON" "$examples/tcp_cluster.py"
