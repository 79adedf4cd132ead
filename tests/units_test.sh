#!/usr/bin/env bash
# The systemd units as systemd itself reads them (skipped where
# systemd-analyze is not installed).   usage: units_test.sh UNIT...
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$@" "$dir/"
cd "$dir"
systemd-analyze verify --man=no ./*.service ./*.timer
echo "units: 1 passed, 0 failed"
