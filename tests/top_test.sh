#!/usr/bin/env bash
# vumo-top as a person uses it: without a terminal, each snapshot's screen
# once as plain text; under tmux (a real terminal, 80x24 and 200x50), over a
# pair of images, keys sent and the screen read back with capture-pane.
#   usage: top_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/check.sh"
work=$(mktemp -d)
socket="$work/tmux.sock"
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
early=$here/images/app1/app1-20261216T030000Z.img late=$here/images/app1/app1-20261216T040000Z.img
# The later image again, its app's command line holding terminal controls.
"$build/tests/craft_image" "$late" "$work/app1-escape.img" escape

# Without a terminal: each snapshot once, the busiest first where there is an interval.
out=$(COLUMNS=120 "$build/vumo-top" "$late" "$early" </dev/null)
check "plain text: both snapshots, in the order taken" \
  test "$(grep -c '^vumo-top  app1' <<<"$out")" = 2 -a "$(grep -n 'T03:00:00Z' <<<"$out" | cut -d: -f1)" = 1
check "plain text: the busiest process first" \
  test "$(awk '/interval 3600.0 s/ {on = 1} on && /^ +[0-9]+ / {print $1; exit}' <<<"$out")" = 500
check "plain text: an older image's figures are absent, not 0" \
  grep -q '^CPU -' <(COLUMNS=120 "$build/vumo-top" "$here/images/app1-v6/app1-20261216T040000Z.img" </dev/null)
esc=$(COLUMNS=120 "$build/vumo-top" "$early" "$work/app1-escape.img" </dev/null)
noControl() { ! printf '%s' "$1" | LC_ALL=C grep -qP '[\x01-\x08\x0b-\x1f\x7f]'; }
check "plain text: no control byte of an image reaches the output" noControl "$esc"
check "and that check sees one where there is one" bash -c 'printf "a\033[2Jb" | LC_ALL=C grep -qP "[\x01-\x08\x0b-\x1f\x7f]"'
check "plain text: the controls shown cleaned" grep -q -- '--name=?\[2J?\]0;owned?x' <<<"$esc"

# From a database: the snapshots of one host, the same screen.
"$build/vumo-query" --db "$work/fleet.db" "SELECT 1" "$early" "$late" >/dev/null
out=$(COLUMNS=120 "$build/vumo-top" --db "$work/fleet.db" --host app1 -b 2026-12-16T04 </dev/null)
check "--db: the snapshots asked for" test "$(grep -c '^vumo-top  app1' <<<"$out")" = 1
check "--db: the busiest process first, over the interval" \
  test "$(awk '/interval 3600.0 s/ {on = 1} on && /^ +[0-9]+ / {print $1; exit}' <<<"$out")" = 500

command -v tmux >/dev/null || { echo "tmux is missing (apt-get install tmux): the full-screen checks are skipped"; checked "vumo-top"; exit 0; }
screen() { tmux -S "$socket" capture-pane -p -t top; }
waitFor() {  # TEXT: until the screen shows it, or five seconds
  for _ in $(seq 50); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  screen; return 1
}
for size in 80x24 200x50; do
  w=${size%x*} h=${size#*x}
  rm -f "$work/status"
  tmux -S "$socket" -f /dev/null new-session -d -s top -x "$w" -y "$h" \
    "LANG=C.UTF-8 '$build/vumo-top' '$early' '$work/app1-escape.img'; echo \$? > '$work/status'; sleep 30"
  check "$size: the first snapshot" waitFor "snapshot 1 of 2"
  tmux -S "$socket" send-keys -t top t
  check "$size: t moves to the next snapshot (its time at the top)" waitFor "2026-12-16T04:00:00Z  snapshot 2 of 2"
  check "$size: the busiest process at the top" \
    test "$(screen | awk '/^[ >] +[0-9]+ / {print $2; exit}')" = 500
  # (at 80 columns the command line is cut before them)
  [ "$w" -lt 200 ] || check "$size: the controls shown cleaned, none raw" waitFor "--name=?[2J?]0;owned?x"
  check "$size: every line within the width" test "$(screen | awk -v w="$w" 'length($0) > w' | wc -l)" = 0
  tmux -S "$socket" send-keys -t top S
  check "$size: S shows the control groups' own use" waitFor "app.service"
  tmux -S "$socket" send-keys -t top l
  check "$size: l goes back to the list" waitFor "COMMAND"
  tmux -S "$socket" send-keys -t top / i n i t Enter
  check "$size: / keeps only matching rows" waitFor "filter init"
  check "$size: and those rows alone" test "$(screen | awk '/^[ >] +[0-9]+ / {print $2}' | tr '\n' ' ')" = "1 "
  tmux -S "$socket" send-keys -t top T
  check "$size: T goes back" waitFor "snapshot 1 of 2"
  tmux -S "$socket" send-keys -t top '?'
  check "$size: ? shows the keys" waitFor "next snapshot"
  tmux -S "$socket" send-keys -t top q
  for _ in $(seq 50); do [ -s "$work/status" ] && break; sleep 0.1; done
  check "$size: q ends with status 0" test "$(cat "$work/status" 2>/dev/null)" = 0
  tmux -S "$socket" kill-session -t top 2>/dev/null || true
done
checked "vumo-top"
