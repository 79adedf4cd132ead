#!/usr/bin/env bash
# No vumo program depends on the shell's stack limit: under `ulimit -s 16`
# each runs its work on a thread with a stack of its own size, and ends with
# its own status, never a signal.
#
# Only the program runs under the limit. The limit is set by a shell that
# then executes the program itself, with an empty environment: a helper
# started under the limit with the caller's environment (env -i, as this test
# once did) can overflow in its own loader, and its crash looked like ours.
# The kernel's random offset of the first stack pointer (up to 8 KiB) is
# turned off (setarch -R), so that what the loader and the C library take
# before our code runs is the same in every run. A control program linked as
# ours are, whose main returns at once, runs the same way first: if even it
# cannot start under the limit on this machine, the test says so and is
# skipped; a signal from one of ours then is ours.
#   usage: stack_test.sh BUILD_DIR IMAGES_DIR CONTROL CONTROL_WITH_SQLITE
set -euo pipefail
build=$(realpath "$1") images=$(realpath "$2")
control=$(realpath "$3") controlSqlite=$(realpath "$4")
here=$(dirname "$(realpath "$0")")
source "$here/check.sh"
command -v setarch >/dev/null || { echo "setarch (util-linux) is needed: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/hosts.txt"
mkdir "$work/out"
runs=20
limit=16

# Runs a command under the limit; prints its status.
limited() {
  local status=0
  env -i setarch "$(uname -m)" -R /bin/sh -c "ulimit -s $limit; exec \"\$@\"" sh "$@" > /dev/null 2>&1 || status=$?
  echo "$status"
}

for c in "$control" "$controlSqlite"; do
  for _ in 1 2 3; do
    status=$(limited "$c")
    if [ "$status" -ne 0 ]; then
      echo "the control $(basename "$c") cannot start under a $limit KiB stack on this machine (status $status): the loader itself needs more; skipped"
      exit 77
    fi
  done
done

commands=(
  "$build/vumo -a"
  "$build/vumo-capture $work/machine.img"
  "$build/vumo-replay $images/sample.img -a"
  "$build/vumo-diff $images/diff-before.img $images/diff-after.img"
  "$build/vumo-query SELECT(SELECT(count(*))FROM(processes))"
  "$build/vumo-query --db $work/fleet.db SELECT(1) $images/sample.img"
  "$build/vumo-collect -o $work/out --db $work/collected.db $work/hosts.txt"
)
for command in "${commands[@]}"; do
  signalled=0
  for _ in $(seq $runs); do
    # shellcheck disable=SC2086  # the command's words
    status=$(limited $command)
    [ "$status" -lt 128 ] || signalled=$((signalled + 1))
  done
  check "$(basename "${command%% *}"): no run of $runs ends with a signal ($signalled did)" test "$signalled" -eq 0
done
checked "stack limit"
