#!/usr/bin/env bash
# Installs everything lorvik needs to build, test and run on a fresh Debian 12 machine.
# Safe to run again: apt and pip skip what is already there.
set -euo pipefail

PYTHON=${PYTHON:-python3}

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libzstd-dev liblz4-dev zlib1g-dev libdeflate-dev libisal-dev libssl-dev
  libgtest-dev libgmock-dev
  # The openssl tool for the TLS interoperability tests; the public trust
  # anchors "wss://" connections verify against.
  openssl ca-certificates
  # The browser the dashboard's page is tested in (driven by Playwright).
  chromium
)
# The fuzz targets need clang; scripts/fuzz*.sh pass FUZZ=1 to add it.
if [ "${FUZZ:-0}" = 1 ]; then
  debian_packages+=(clang-14 libclang-rt-14-dev)
fi

need_apt=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need_apt+=("$p")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need_apt[@]}"
fi

# Playwright drives Debian's chromium above; it must not fetch a browser of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 "$PYTHON" -m pip install -q --disable-pip-version-check \
  'nanobind>=2.0' 'scikit-build-core>=0.10' 'cmake>=3.26' ninja \
  numpy cloudpickle pytest 'playwright>=1.40' \
  orjson prometheus_client  # the peers of bench/run observability

# The /metrics tests check the text with Prometheus's own `promtool` and
# scrape it with a real Prometheus server; both are unpacked from Debian's
# package into a cache folder (scripts/prometheus_tools.sh says why).
bash "$(dirname "$0")/prometheus_tools.sh" >/dev/null
