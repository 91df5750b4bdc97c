#!/usr/bin/env bash
# Installs lorvik and runs a demonstration of what is built so far.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check .
cd /tmp && "$PYTHON" -m lorvik.demo
