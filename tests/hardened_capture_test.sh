#!/usr/bin/env bash
# vumo-capture under the service's confinement must see what a plain root run
# sees. Without a running systemd the confinement is reproduced from the unit
# file itself: its capability bounding set and no new privileges (setpriv);
# ProtectSystem=strict with the state folder writable, PrivateTmp= and a
# PrivateDevices= /dev that holds the machine's /dev/shm (unshare and mounts).
# The system calls a capture makes are checked against the unit's filter,
# and for what MemoryDenyWriteExecute= and RestrictAddressFamilies=none forbid
# (strace).   usage: hardened_capture_test.sh BUILD_DIR CHILD UNIT
set -euo pipefail
build=$(realpath "$1") child=$(realpath "$2") unit=$(realpath "$3")
[ "$(id -u)" = 0 ] || { echo "needs root: skipped"; exit 77; }
command -v unshare >/dev/null && command -v setpriv >/dev/null || { echo "no unshare or setpriv: skipped"; exit 77; }

# Neither /tmp nor /var/tmp, which are private inside, as they are for the
# service; the capture itself runs from a copy here, wherever the build lies.
work=$(mktemp -d /var/lib/vumo-hardened-test-XXXXXX)
chmod 0755 "$work"
mkdir "$work/bin"
cp "$build/vumo-capture" "$work/bin/"
shm=/dev/shm/vumo-hardened-$$
segment=
cleanup() {
  [ -n "${childpid:-}" ] && kill "$childpid" 2>/dev/null || true
  [ -n "$segment" ] && ipcrm -m "$segment" 2>/dev/null || true
  rm -f "$shm"
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/check.sh"

# What the capture must see: another user's process, whose module and open
# file lie in a folder only that user may enter, a POSIX shared-memory object
# and a SysV segment.
secret=$work/secret
mkdir "$secret"
cp "$child" "$secret/lib.so"
echo data > "$secret/data"
chown -R 65534:65534 "$secret"
chmod 0700 "$secret"
touch "$shm"
segment=$(ipcmk -M 4096 | sed -n 's/.*: *\([0-9]*\)$/\1/p')
coproc CHILD { exec setpriv --reuid=65534 --regid=65534 --clear-groups "$child" 0 "$secret/data" "map:$secret/lib.so"; }
childpid=$CHILD_PID
read -r ready <&"${CHILD[0]}"
[ "$ready" = ready ] || { echo "the child did not start"; exit 1; }

# The unit's capabilities, as setpriv names them.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr ' ' '\n' | sed 's/^CAP_//' | tr 'A-Z' 'a-z' |
       sed 's/^/+/' | paste -sd, -)
[ -n "$caps" ] || { echo "no CapabilityBoundingSet= in $unit"; exit 1; }
grep -qx 'NoNewPrivileges=yes' "$unit"

"$build/vumo-capture" "$work/plain.img"
mkdir "$work/state" "$work/shm"
unshare -m --propagation private -- sh -c '
  set -e
  work=$1 caps=$2
  mount --bind "$work/state" "$work/state"     # StateDirectory=, writable
  mount --bind /dev/shm "$work/shm"
  mount -o remount,bind,ro /                   # ProtectSystem=strict
  mount -t tmpfs -o mode=1777 tmpfs /tmp       # PrivateTmp=
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  mount -t tmpfs -o mode=755 tmpfs /dev        # PrivateDevices=: the machine/s /dev/shm only
  mkdir /dev/shm
  mount --bind "$work/shm" /dev/shm
  exec setpriv --bounding-set=-all,"$caps" --inh-caps=-all --no-new-privs \
       "$work/bin/vumo-capture" "$work/state/hardened.img"' sh "$work" "$caps"

replay() { "$build/vumo-replay" "$@"; }
pid=$(printf %04x "$childpid")
rows() {  # image: the rows that depend on what was readable, handles cut off
  replay "$1" -l -n | grep "^$pid "
  replay "$1" -m -n | grep " $secret/lib.so\$" | cut -c6-
  replay "$1" -f -n | grep " $secret/data\$"
  replay "$1" -s -h -n
}
check "both captures replay" replay "$work/state/hardened.img" -g -n >/dev/null
check "the same rows" diff <(rows "$work/plain.img") <(rows "$work/state/hardened.img")
check "the other user's program is named" grep -q " $child\$" <(replay "$work/state/hardened.img" -l -n | grep "^$pid ")
check "its module was read" grep -q '^0203 ' <(replay "$work/state/hardened.img" -m -n | grep " $secret/lib.so\$" | cut -c6-)
check "its open file is listed" grep -q " $secret/data\$" <(replay "$work/state/hardened.img" -f -n)
check "/dev/shm is seen" grep -q " /vumo-hardened-$$\$" <(replay "$work/state/hardened.img" -h -n)
check "the SysV segment is seen" grep -q "id $segment\]\$" <(replay "$work/state/hardened.img" -h -n)

# The system calls of a capture, against the unit's filter.
if command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
  expand() {  # a filter set, its groups expanded
    local name names
    names=$(systemd-analyze --no-pager syscall-filter "$1" </dev/null | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p')
    for name in $names; do
      case $name in @*) expand "$name" ;; *) echo "$name" ;; esac
    done
  }
  allowed=$(expand @system-service | sort -u)
  denied=$( (expand @privileged; expand @resources) | sort -u)
  # A sanitizer build's leak checker cannot run under ptrace.
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$work/trace" "$build/vumo-capture" "$work/traced.img"
  used=$(sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u)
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
  check "no socket" sh -c "! grep -q '^[0-9]* *socket(' '$work/trace'"
else
  echo "strace or systemd-analyze missing: the system-call checks are skipped"
fi
checked "hardened capture"
