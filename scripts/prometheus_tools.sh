#!/usr/bin/env bash
# Puts Debian's `promtool` and `prometheus` binaries into a cache folder and
# prints the folder. The package is only unpacked, never installed: its
# install scripts would start a Prometheus daemon on this machine.
set -euo pipefail

dest=${LORVIK_PROMETHEUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvik/prometheus}
if [ -x "$dest/promtool" ] && [ -x "$dest/prometheus" ]; then
  echo "$dest"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(ls /var/cache/apt/archives/prometheus_*_amd64.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  (cd "$work" && apt-get download prometheus >/dev/null 2>&1) ||
    { apt-get update -qq && (cd "$work" && apt-get download prometheus >/dev/null); }
  deb=$(ls "$work"/prometheus_*.deb | head -n 1)
fi
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$dest"
install -m 0755 "$work/root/usr/bin/promtool" "$work/root/usr/bin/prometheus" "$dest/"
echo "$dest"
