#!/usr/bin/env bash
# The figures the README states that a test can hold: the programs' sizes
# (against this build, stripped, within 10%; only in an optimised build
# without sanitizers, whose sizes they are) and the list of manual pages
# (against docs/man).   usage: readme_test.sh SOURCE_DIR BUILD_DIR SIZES(on|off)
set -euo pipefail
src=$1 build=$2 sizes=$3
source "$src/tests/check.sh"
readme="$src/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "Sizes ...: `vumo` 334 KiB, `vumo-capture` 366 KiB, ..." as one line.
para=$(awk '/^Sizes of this build/ {on = 1} on && /^$/ {exit} on' "$readme" | tr '\n' ' ')
stated=$(grep -oE '`vumo[a-z-]*` [0-9,]+ KiB' <<<"$para" | tr -d '`,' | sed 's/ KiB//')
check "the README states seven sizes" test "$(wc -l <<<"$stated")" -eq 7
if [ "$sizes" = on ]; then
  while read -r program kib; do
    strip -o "$work/$program" "$build/$program"
    actual=$(( $(stat -c %s "$work/$program") / 1024 ))
    check "$program: stated $kib KiB, built $actual KiB" \
      test $((actual * 100)) -ge $((kib * 90)) -a $((actual * 100)) -le $((kib * 110))
  done <<<"$stated"
fi

# "The manual pages are `docs/man/vumo.1`, `vumo-capture.1`, ..." as one line.
pages=$(awk '/^The manual pages are/ {on = 1} on && /^$/ {exit} on' "$readme" | tr '\n' ' ' |
  grep -oE '`(docs/man/)?vumo[a-z-]*\.1`' | tr -d '`' | sed 's|docs/man/||' | sort)
check "the README lists every manual page" test "$pages" = "$(cd "$src/docs/man" && ls *.1 | sort)"
checked "README figures"
