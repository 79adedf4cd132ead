#!/usr/bin/env bash
# The bash completion offers vumo's options, never a file whose name happens
# to match one of them taken as a pattern ("-?" matches "-1").
#   usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
completion=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch -- -1 -x
passed=0 failed=0
check() {  # name, command word, words so far..., expected completions
  local name=$1 expected=$2; shift 2
  local got
  got=$(bash -c 'source "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ));
                 f=$(complete -p "${COMP_WORDS[0]}" | sed -n "s/.*-F \([^ ]*\).*/\1/p"); "$f"; echo "${COMPREPLY[*]}"' \
        "$completion" "$@")
  if [ "$got" = "$expected" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "$name: got '$got', wanted '$expected'"; fi
}
check "every option" "-? -a -d -f -g -h -l -m -n -p -s -t" vumo -
check "one option" "-l" vumo -l
check "replay options" "-? -a -d -f -g -h -l -m -n -p -s -t" vumo-replay img -
check "replay's first word" "- --version --help" vumo-replay -
check "replay's version" "--version" vumo-replay --v
check "capture's words" "- --version --help" vumo-capture -
check "diff's images" "-" vumo-diff old.img -
check "diff's options" "-? -a -d -f -g -h -l -m -n -p -s -t" vumo-diff old.img new.img -
check "diff's long options" "--listeners --usage" vumo-diff old.img new.img --
check "diff's usage" "--usage" vumo-diff old.img new.img --u
check "query's formats" "json jsonl" vumo-query -o js
check "query's options" "-o --db --cut --version --help -" vumo-query -
check "query's policies on cut snapshots" "fail" vumo-query --cut f
check "collect's options" "-j -c -t -o -F -r --db --version --help -" vumo-collect -
check "collect's database option" "--db" vumo-collect --d
check "top's options" "-d -n --db --host -b -e --version --help" vumo-top -
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
