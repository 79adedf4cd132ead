#!/usr/bin/env bash
# No vumo program depends on the shell's stack limit: under `ulimit -s 16`
# each runs its work on a thread with a stack of its own size, and ends with
# its own status, never a signal. The environment is emptied so that the
# loader itself fits (with a few KiB of environment, even /bin/true does not).
#   usage: stack_test.sh BUILD_DIR IMAGES_DIR
set -euo pipefail
build=$(realpath "$1") images=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/hosts.txt"
mkdir "$work/out"
runs=20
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
    status=0
    (ulimit -s 16; exec env -i $command) > /dev/null 2>&1 || status=$?
    [ "$status" -lt 128 ] || signalled=$((signalled + 1))
  done
  check "$(basename "${command%% *}"): no run of $runs ends with a signal ($signalled did)" test "$signalled" -eq 0
done
checked "stack limit"
