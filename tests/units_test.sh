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
# The capture service: a finite start timeout, old images removed before the
# capture whether or not it succeeds, and an exposure of at most 3.0.
service=$(ls ./*.service)
grep -Eq '^TimeoutStartSec=[0-9]+(min|s)?$' "$service" || { echo "no finite TimeoutStartSec="; exit 1; }
grep -q '^ExecStartPre=-/usr/bin/find /var/lib/vumo ' "$service" || { echo "retention does not run before the capture"; exit 1; }
if grep -q '^ExecStartPost=' "$service"; then echo "retention after the capture never runs when it fails"; exit 1; fi
score=$(systemd-analyze security --offline=yes "$service" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[ -n "$score" ] || { echo "no exposure score"; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || { echo "exposure $score is above 3.0"; exit 1; }
echo "units: 2 passed, 0 failed (exposure $score)"
