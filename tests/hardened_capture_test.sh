#!/usr/bin/env bash
# vumo-capture under the service's confinement must see what a plain root run
# sees. Without a running systemd the confinement is reproduced from the unit
# file itself: its capability bounding set and no new privileges (setpriv);
# ProtectSystem=strict with the state folder writable, PrivateTmp= and a
# PrivateDevices= /dev that holds the machine's /dev/shm (unshare and mounts).
# Its system calls are held to the unit's filter by syscall_filter_test.sh.
# Only what the test itself set up is compared: every other process of the
# machine may change between the two captures.
#   usage: hardened_capture_test.sh BUILD_DIR CHILD UNIT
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
  [ -n "${hostpid:-}" ] && kill "$hostpid" 2>/dev/null || true
  [ -n "${ownpid:-}" ] && kill "$ownpid" 2>/dev/null || true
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
# Sockets: listeners, a connection and unix sockets, in the machine's network
# namespace and in one of their own.
# (bash warns of each coproc while another lives: said once, here)
exec 3>&2 2>/dev/null
coproc HOSTNET { exec "$child" 0 "sockets:$work/host.sock" 2>&3 3>&-; }
exec 2>&3
hostpid=$HOSTNET_PID
read -r ready <&"${HOSTNET[0]}"
[ "$ready" = ready ] || { echo "the child with sockets did not start"; exit 1; }
exec 2>/dev/null
coproc OWNNET { exec "$child" 0 netns "sockets:$work/own.sock" 2>&3 3>&-; }
exec 2>&3 3>&-
ownpid=$OWNNET_PID
read -r ready <&"${OWNNET[0]}" || true
[ "$ready" = ready ] || { echo "no network namespace may be made here: skipped"; exit 77; }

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
rows() {  # image: the rows of what the test set up, handles cut off (a handle is
          # the row's place among everyone's, which others change)
  replay "$1" -l -n | grep "^$pid "
  replay "$1" -m -n | grep " $secret/lib.so\$" | cut -c6-
  replay "$1" -f -n | grep " $secret/data\$"
  replay "$1" -h -n | grep -e " /vumo-hardened-$$\$" -e "id $segment\]\$" | cut -c6-
}
sockets() {  # image pid: that process's sockets, each as the kernel's tables give it
  "$build/vumo-query" -o csv "SELECT fd, family, protocol, local_address, local_port, remote_address, remote_port,
    state, inode, net_ns, peer FROM sockets WHERE pid = $2 ORDER BY fd" "$1" | tr -d '\r'
}
check "both captures replay" replay "$work/state/hardened.img" -g -n >/dev/null
check "the same rows" diff <(rows "$work/plain.img") <(rows "$work/state/hardened.img")
check "the other user's program is named" grep -q " $child\$" <(replay "$work/state/hardened.img" -l -n | grep "^$pid ")
check "its module was read" grep -q '^0203 ' <(replay "$work/state/hardened.img" -m -n | grep " $secret/lib.so\$" | cut -c6-)
check "its open file is listed" grep -q " $secret/data\$" <(replay "$work/state/hardened.img" -f -n)
check "/dev/shm is seen" grep -q " /vumo-hardened-$$\$" <(replay "$work/state/hardened.img" -h -n)
check "the SysV segment is seen" grep -q "id $segment\]\$" <(replay "$work/state/hardened.img" -h -n)
# Sockets: in the machine's own network namespace, exactly what a plain
# capture sees (the unit's capture reads the kernel's socket tables over
# netlink, as a plain one does); in another, all but a unix socket's peer,
# which only the socket tables of that namespace say and the unit may not
# enter it (no CAP_SYS_ADMIN): its /proc tables are read instead.

check "the sockets in the machine's namespace" diff <(sockets "$work/plain.img" "$hostpid") <(sockets "$work/state/hardened.img" "$hostpid")
check "all six of them" test "$(sockets "$work/state/hardened.img" "$hostpid" | wc -l)" = 7
check "the sockets in a namespace of their own, but for unix peers" \
  diff <(sockets "$work/plain.img" "$ownpid" | cut -d, -f1-10) <(sockets "$work/state/hardened.img" "$ownpid" | cut -d, -f1-10)
check "all six of them" test "$(sockets "$work/state/hardened.img" "$ownpid" | wc -l)" = 7
# What another user's process consumed, its I/O too (which only who may
# trace it reads: the unit's CAP_SYS_PTRACE).
check "another user's I/O counters are read" test "$("$build/vumo-query" -o csv \
  "SELECT read_bytes IS NOT NULL AND write_bytes IS NOT NULL FROM process_stats WHERE pid = $childpid" \
  "$work/state/hardened.img" | tr -d '\r' | tail -n 1)" = 1
check "and the machine's figures" test "$("$build/vumo-query" -o csv "SELECT count(*) FROM host_stats" \
  "$work/state/hardened.img" | tr -d '\r' | tail -n 1)" = 1
check "where the unix pair's peers are not known" \
  test "$(sockets "$work/state/hardened.img" "$ownpid" | awk -F, '$2 == "unix" && $11 != "" {n++} END {print n + 0}')" = 0
check "which a plain capture knows" \
  test "$(sockets "$work/plain.img" "$ownpid" | awk -F, '$2 == "unix" && $11 != "" {n++} END {print n + 0}')" = 2

checked "hardened capture"
