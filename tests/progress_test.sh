#!/usr/bin/env bash
# A load of many images shows how far it has come on standard error where
# that is a terminal (here a pseudo-terminal, by script(1)), and nothing
# extra anywhere else.   usage: progress_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
command -v script >/dev/null || { echo "script(1) is missing (apt-get install bsdutils): skipped"; exit 77; }
source "$here/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=("$here"/images/fleet/*.img "$here"/images/app1/*.img)
"$build/vumo-query" --db "$work/a.db" "SELECT count(*) AS n FROM snapshots" "${images[@]}" > "$work/out" 2> "$work/err"
check "not a terminal: nothing but the note on cut snapshots" sh -c "! grep -q 'images added' '$work/err'"
check "and the answer" grep -q '^ *5 *$' "$work/out"
script -qec "'$build/vumo-query' --db '$work/b.db' 'SELECT count(*) AS n FROM snapshots' ${images[*]}" /dev/null > "$work/tty"
check "a terminal: how many of the images are added" grep -q "vumo-query: 5 of 5 images added" "$work/tty"
check "the line taken away before the answer" grep -q $'\r\033\\[Kn' "$work/tty"
script -qec "'$build/vumo-query' --postgresql ${images[*]} > '$work/script.sql'" /dev/null > "$work/tty2"
check "--postgresql: how many images are written" grep -q "vumo-query: 5 of 5 images written" "$work/tty2"
check "and the script holds none of it" sh -c "! grep -q 'images written' '$work/script.sql'"
checked "progress"
