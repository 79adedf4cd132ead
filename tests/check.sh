# The checks of the shell tests: `check NAME COMMAND...` counts COMMAND's
# success or failure (naming a failure); `checked SUITE` reports the counts
# and ends with a failure if any check failed. Sourced, never run.
passed=0 failed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
checked() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
