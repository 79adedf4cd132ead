#!/usr/bin/env bash
# The examples of vumo-query's manual page, run as they stand there, in a
# folder whose fleet/ holds the committed version-2 images and app1/ the
# version-4 ones; their output must
# be the expected one (VUMO_UPDATE_EXPECTED=1 rewrites it).
#   usage: query_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fleet" "$work/app1" "$work/bin"
cp "$here"/images/fleet/*.img "$work/fleet/"
cp "$here"/images/app1/*.img "$work/app1/"
ln -s "$build/vumo-query" "$work/bin/vumo-query"

# Every line between .EX and .EE, with the page's escapes undone.
examples=$(awk '/^\.EX$/ {on = 1; next} /^\.EE$/ {on = 0; next} on' "$here/../docs/man/vumo-query.1" |
  sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g')
check "the page has its examples" test "$(grep -c '^vumo-query ' <<<"$examples")" -ge 12
out=$(cd "$work" && while IFS= read -r line; do
  echo "\$ $line"
  # What needs a PostgreSQL server runs in pgsql_test.sh, against its own.
  case $line in createdb\ *|*"| psql"*) echo "(a PostgreSQL server: the PostgreSQL test)"; continue ;; esac
  PATH="$work/bin:$PATH" bash -c "$line" 2>&1 || echo "(status $?)"
done <<<"$examples")
expected="$here/query/examples.out"
[ -z "${VUMO_UPDATE_EXPECTED:-}" ] || printf '%s\n' "$out" > "$expected"
check "every example prints what it should" diff -u "$expected" <(printf '%s\n' "$out")
checked "query examples"
