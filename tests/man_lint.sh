#!/usr/bin/env bash
# The manual pages render without a single warning.   usage: man_lint.sh PAGE...
set -euo pipefail
status=0
for page in "$@"; do
  out=$(groff -man -ww -Tutf8 "$page" 2>&1 >/dev/null)
  if command -v mandoc >/dev/null; then out+=$(mandoc -Tlint "$page" 2>&1 || true); fi
  if [ -n "$out" ]; then echo "$page:"; echo "$out"; status=1; fi
done
exit $status
