#!/usr/bin/env bash
# After a CTest run: each test that did not run, with the reason it gave
# (the line of its output that says it was skipped, or GoogleTest's message),
# so that the suite's own summary says what was not tested and why.
#   usage: skipped.sh BUILD_DIR CTEST_OUTPUT
set -uo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] && [ -f "$2" ] || exit 0
names=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$2")
[ -n "$names" ] || exit 0
echo "Skipped, and why:"
while IFS= read -r name; do
  why=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); next }
    inside && /^<end of output>/ { inside = 0 }
    inside && (/skipped/ || /Skipped/ || /SKIPPED/) { line = $0 }
    END { print line }' "$log")
  echo "  $name: ${why:-(no reason given)}"
done <<< "$names"
