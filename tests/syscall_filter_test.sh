#!/usr/bin/env bash
# The system calls of a capture, against the service's unit: each one in its
# filter (SystemCallFilter=), no memory both writable and executable
# (MemoryDenyWriteExecute=), and every socket of a family that
# RestrictAddressFamilies= allows. The test holds sockets of its own, so that
# the capture's way of reading sockets is always taken, whatever else the
# machine runs.   usage: syscall_filter_test.sh BUILD_DIR CHILD UNIT
set -euo pipefail
build=$(realpath "$1") child=$(realpath "$2") unit=$(realpath "$3")
command -v strace >/dev/null || { echo "strace is missing (apt-get install strace): skipped"; exit 77; }
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (apt-get install systemd): skipped"; exit 77; }
work=$(mktemp -d /var/tmp/vumo-syscalls-XXXXXX 2>/dev/null || mktemp -d)
cleanup() {
  [ -n "${childpid:-}" ] && kill "$childpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/check.sh"
coproc CHILD { exec "$child" 0 "sockets:$work/own.sock"; }
childpid=$CHILD_PID
read -r ready <&"${CHILD[0]}"
[ "$ready" = ready ] || { echo "the child with sockets did not start"; exit 1; }

expand() {  # a filter set, its groups expanded
  local name names
  names=$(systemd-analyze --no-pager syscall-filter "$1" </dev/null | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p')
  for name in $names; do
    case $name in @*) expand "$name" ;; *) echo "$name" ;; esac
  done
}
allowed=$(expand @system-service | sort -u)
denied=$( (expand @privileged; expand @resources) | sort -u)
check "the filter's sets are known to systemd-analyze" test -n "$allowed"
# The capture as the unit runs it: as root, with the unit's capabilities
# alone (so that it takes the ways the unit's capture takes: no namespace is
# entered without CAP_SYS_ADMIN). A sanitizer build's leak checker cannot run
# under ptrace.
as=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr ' ' '\n' | sed 's/^CAP_//' | tr 'A-Z' 'a-z' |
         sed 's/^/+/' | paste -sd, -)
  as=(setpriv --bounding-set=-all,"$caps" --inh-caps=-all --no-new-privs)
fi
ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$work/trace" "${as[@]}" "$build/vumo-capture" "$work/traced.img"
used=$(sed -n "/execve(\"[^\"]*vumo-capture\"/,\$p" "$work/trace" | sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' | sort -u)
# Refused ones whose refusal the capture takes in its stride: the descriptor
# limit stays as it is, and the scan uses one worker.
tolerated="prlimit64 setrlimit getrlimit sched_setaffinity"
bad=
for call in $used; do
  if ! grep -qx "$call" <<<"$allowed" || grep -qx "$call" <<<"$denied"; then
    grep -qw "$call" <<<"$tolerated" || bad="$bad $call"
  fi
done
check "every system call is in the unit's filter (${bad:-all are})" test -z "$bad"
check "no memory both writable and executable" sh -c "! grep -q 'PROT_WRITE|PROT_EXEC' '$work/trace'"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' '\n' | grep -v '^none$' || true)
made=$(sed -n 's/^[0-9]* *socket(\([A-Z0-9_]*\),.*/\1/p' "$work/trace" | sort -u)
check "the capture read the test's sockets through the kernel's tables" grep -qx AF_NETLINK <<<"$made"
other=
for family in $made; do grep -qx "$family" <<<"$families" || other="$other $family"; done
check "every socket of a family the unit allows (${other:-all are})" test -z "$other"
checked "system calls"
