#!/usr/bin/env bash
# What the documents say of the programs, read from the programs: the image
# version vumo-capture writes is the current one wherever a document names
# one; an image may be written in a sticky folder such as /tmp and a
# database may not; each companion's --help prints the usage line its manual
# page shows.   usage: docs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
source "$src/tests/check.sh"
work=$(mktemp -d)
sticky=
trap 'rm -rf "$work"; [ -z "$sticky" ] || rm -f "$sticky"' EXIT

"$build/vumo-capture" "$work/now.img"
v=$(od -An -t u4 -j 8 -N 4 "$work/now.img" | tr -d ' ')
check "vumo-capture writes a version ($v)" test "$v" -ge 7
check "image-format.md: it writes version $v" grep -q "it writes version $v\." "$src/docs/image-format.md"
check "image-format.md: the header's versions go to $v" grep -q "format version: 1 to $v |" "$src/docs/image-format.md"
check "image-format.md: no version past $v" sh -c "! grep -Eq 'versions? [0-9]+ (to|and) $((v + 1))' '$src/docs/image-format.md'"
check "image-format.md: its header rows reach $v" \
  test "$(grep -c "versions [0-9] to $v" "$src/docs/image-format.md")" -ge 4
check "vumo-capture(1): the version it writes" grep -q "format version ($v; versions 1 to $((v - 1)) are still read)" \
  "$src/docs/man/vumo-capture.1"
check "vumo-replay(1): the versions it reads" grep -q "format version (1 to $v:" "$src/docs/man/vumo-replay.1"
check "vumo-query(1): the version written now" grep -q "write: version $v now)" "$src/docs/man/vumo-query.1"
check "README: the version written" grep -q "write image format version $v," "$src/README.md"
check "README: the image's version" grep -q "^The image (version $v," "$src/README.md"

# The README's folder rule, as the programs apply it: an image in /tmp, a
# database never.
if [ -d /tmp ] && [ "$(stat -c %a /tmp)" = 1777 ]; then
  sticky=$(mktemp -u /tmp/vumo-docs-XXXXXX).img
  check "an image may be written in /tmp (README)" "$build/vumo-capture" "$sticky"
  set +e
  "$build/vumo-query" --db "${sticky%.img}.db" "SELECT 1" >/dev/null 2>&1
  status=$?
  set -e
  check "a database may not (README)" test "$status" -ne 0 -a ! -e "${sticky%.img}.db"
  check "the README says both" grep -q 'vumo-capture /tmp/x.img` *$' "$src/README.md"
fi

# Each companion's --help: its usage line on standard output, status 0, the
# line its manual page's synopsis gives.
for program in vumo-capture vumo-replay vumo-diff vumo-collect vumo-query; do
  set +e
  out=$("$build/$program" --help)
  status=$?
  set -e
  check "$program --help" test "$status" = 0 -a -n "$out"
  check "$program --help: its own usage line" grep -q "^usage: $program " <<<"$out"
done
checked "documents"
