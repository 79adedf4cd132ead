#!/usr/bin/env bash
# The fair cut at full size, against the real buffer: an unprivileged user
# (nobody) floods the machine as an adversary would, and root's `vumo -a`
# must still list every process and open file of root's and of a third user
# (65533), and root's and that user's semaphores and shared memory.
#   borrowed:  4,500 set-user-ID root processes of nobody's (copies of sleep
#              standing for `su` waiting for a password) and 10 processes of
#              1,000 threads
#   programs:  2,500 one-off programs under paths of about 210 bytes
#   mixed:     both, with 20,000 SysV semaphore sets, 23,000 POSIX objects,
#              3,000 open files under 250-byte names and 10,000 mapped files
# It runs in PID, IPC and mount namespaces of its own, so that what it makes
# ends with it, and prints what each section cut and whether every bystander
# row is there. Then the plan alone is timed (plancost).
# Needs root, setpriv, unshare (util-linux) and g++.
# usage: bench/floods.sh [borrowed|programs|mixed ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-bench
if [ -z "${VUMO_FLOODS_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench: run as root" >&2; exit 1; }
  for tool in setpriv unshare g++; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
  done
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$out" -j "$(nproc)" --target vumo plancost >/dev/null
  g++ -O2 -pthread tests/helpers/child.cpp -o "$out/floodchild" -ldl
  VUMO_FLOODS_INSIDE=1 unshare --pid --fork --mount --ipc --mount-proc bash "$0" "$@"
  echo "== the plan alone"
  "$out/plancost"
  exit 0
fi

mount -t tmpfs -o mode=1777 tmpfs /dev/shm
work=$(mktemp -d /tmp/vumo-floods-XXXXXX)
chmod 0755 "$work"
mkfifo "$work/hold"
chmod 0666 "$work/hold"
exec 9<>"$work/hold"   # the children wait on it; closing it ends them
trap 'exec 9>&-; pkill -KILL -U 65534 2>/dev/null; pkill -KILL -U 65533 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
child=$PWD/$out/floodchild
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
third=(setpriv --reuid=65533 --regid=65533 --clear-groups)

ready() {  # FILE...: wait until each says ready
  for f in "$@"; do
    until grep -q ready "$f" 2>/dev/null; do sleep 0.1; done
  done
}

# The bystanders, there before any flood: a root daemon of 4 threads with 10
# files, a SysV set and a POSIX object; the third user's process of 2 threads
# with a file and a set.
files=()
for i in $(seq 10); do : > "$work/root-file-$i"; files+=("$work/root-file-$i"); done
: > "$work/third-file"; chmod 0644 "$work/third-file"
"$child" 4 "${files[@]}" sem:1 shm:/vumo-root-:1 < "$work/hold" > "$work/root.ready" &
root=$!
"${third[@]}" "$child" 2 "$work/third-file" sem:1 < "$work/hold" > "$work/third.ready" &
third_pid=$!
ready "$work/root.ready" "$work/third.ready"



borrowed() {
  cp /bin/sleep "$work/setuid-sleep"; chmod 4755 "$work/setuid-sleep"
  for i in $(seq 10); do ("${nobody[@]}" "$child" 1000 < "$work/hold" > "$work/threads.$i" &); done
  ("${nobody[@]}" bash -c "for i in \$(seq 4500); do '$work/setuid-sleep' 600 </dev/null & done; wait" &)
  ready "$work"/threads.*
  until [ "$(pgrep -c -f "$work/setuid-sleep" || true)" -ge 4500 ]; do sleep 0.2; done
}
programs() {
  local dir="$work/$(printf 'p%.0s' $(seq 180))"
  mkdir -p "$dir"
  for i in $(seq 2500); do cp /bin/sleep "$dir/$(printf %024d "$i")"; done
  chmod -R a+rX "$dir"
  ("${nobody[@]}" bash -c "for i in \$(seq 2500); do '$dir'/\$(printf %024d \$i) 600 </dev/null & done; wait" &)
  until [ "$(pgrep -c -f "$dir/" || true)" -ge 2500 ]; do sleep 0.2; done
}
ipc() {
  mkdir -m 0777 "$work/open" "$work/maps"
  ("${nobody[@]}" "$child" 0 "open:$work/open:3000:250" "maps:$work/maps:10000" semroot:20000 shm:/vumo-flood-:23000 \
    < "$work/hold" > "$work/ipc.ready" &)
  ready "$work/ipc.ready"
}

# Every bystander row in vumo's listing `$1`; prints what is missing.
check() {
  local text=$1 missing=0
  local processes
  processes=$(sed -n '/-== Processes list ==-/,/-== 16-bit Semaphores ==-/p' "$text")
  for pid in 1 "$root" "$third_pid"; do
    grep -q "^$(printf %04x "$pid") " <<<"$processes" || { echo "   missing: process $pid"; missing=1; }
  done
  for f in "${files[@]}" "$work/third-file"; do
    grep -qF " $f" "$text" || { echo "   missing: file $f"; missing=1; }
  done
  # the libraries root's daemon maps
  while read -r lib; do
    grep -qF " $lib" "$text" || { echo "   missing: module $lib"; missing=1; }
  done < <(awk '$2 ~ /x/ && $6 ~ /^\// {print $6}' "/proc/$root/maps" | sort -u)
  grep -q "/vumo-root-0$" "$text" || { echo "   missing: root's shared memory"; missing=1; }
  while read -r _ id _ _ _ _ creator _; do  # by creator: nobody hands its sets to root
    [ "$creator" = 0 ] || [ "$creator" = 65533 ] || continue
    grep -q " id $id]" "$text" || { echo "   missing: semaphore set $id of $creator"; missing=1; }
  done < <(tail -n +2 /proc/sysvipc/sem)
  [ $missing = 0 ] && echo "   every bystander row is there"
  return 0
}

run() {
  local name=$1 text="$out/floods-$1.txt" start end
  start=$(date +%s%N)
  "$out/vumo" -a > "$text"
  end=$(date +%s%N)
  echo "== $name: $(grep -m1 'Processes:' "$text" | sed 's/^ *//'); vumo -a took $(( (end - start) / 1000000 )) ms"
  grep -o '\[[0-9]* more [a-z ]* not shown\]' "$text" | sort -u | sed 's/^/   /'
  check "$text"
}

end_floods() {
  pkill -KILL -U 65534 2>/dev/null || true
  while pgrep -U 65534 >/dev/null; do sleep 0.2; done
  rm -rf "$work"/threads.* "$work/setuid-sleep" "$work"/p* "$work/open" "$work/maps" "$work/ipc.ready"
  awk '$7 == 65534 {print "-s", $2}' /proc/sysvipc/sem | xargs -r -n 2000 ipcrm 2>/dev/null || true
  find /dev/shm -user 65534 -delete
}

for scenario in "${@:-borrowed programs mixed}"; do
  for s in $scenario; do
    case $s in
      borrowed) borrowed; run borrowed; end_floods ;;
      programs) programs; run programs; end_floods ;;
      mixed) borrowed; programs; ipc; run mixed; end_floods ;;
      *) echo "bench: no scenario $s" >&2; exit 2 ;;
    esac
  done
done
