#!/usr/bin/env bash
# A fleet's history at scale: databases of 1,000 and 10,000 snapshots of the
# standard load (one capture under loadgen 1000 3 4, made a fleet of 14 hosts
# taken hourly by fleetgen, readings kept as a capture keeps them), and of
# 100,000 snapshots of a small machine (a capture in a PID namespace of its
# own: a few processes), loaded 10,000 images a run. For each: the load's
# time and peak memory, the database's bytes per snapshot, the time of
# `latest`, of each example of vumo-query(1) over the database, and of
# deleting the oldest day and the oldest 10% (with sqlite3, whose trigger
# deletes the rows).
# Needs python3, sqlite3 and unshare; run as root (the small machine's PID
# namespace). Takes about half an hour and 30 GB of disk.
# usage: bench/fleet-scale.sh [SIZES...]   (default: 1000 10000 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
tools=../shared/bench-tools
out=build-bench
for tool in python3 sqlite3 unshare; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo-capture vumo-query fleetgen >/dev/null
gcc -O2 -pthread "$tools/loadgen.c" -o "$out/loadgen"
gcc -O2 bench/peakrss.c -o "$out/peakrss"
root=$PWD
work=$(mktemp -d /var/tmp/vumo-fleet-XXXXXX)
load=
trap '[ -n "$load" ] && kill $load 2>/dev/null; wait 2>/dev/null; rm -rf "$work" /tmp/loadgen.*' EXIT

"$out/loadgen" 1000 3 4 600 > "$work/loadgen.out" &
load=$!
until grep -q ready "$work/loadgen.out" 2>/dev/null; do sleep 0.2; done
sleep 1
"$out/vumo-capture" "$work/standard.img"
kill $load; wait $load 2>/dev/null || true; load=
unshare --pid --fork --mount-proc "$out/vumo-capture" "$work/small.img"

ms() { python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:.1f}")' "$1"; }
# The best of three runs of a command, in seconds.
best() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    t = time.perf_counter() - t
    best = t if best is None or t < best else best
print(best)
PY
}
examples=$(awk '/^\.EX$/ {on = 1; next} /^\.EE$/ {on = 0; next} on' docs/man/vumo-query.1 |
  sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g' | grep '^vumo-query ' | grep -v -- '--postgresql\|--db' |
  python3 -c '
import shlex, sys
for line in sys.stdin:
    words = shlex.split(line)
    sql = [w for i, w in enumerate(words[1:], 1) if not w.startswith("-") and words[i - 1] not in ("-o", "--cut")][0]
    print(sql)')

for n in "${@:-1000 10000 100000}"; do
  image=$work/standard.img hosts=14
  [ "$n" -gt 10000 ] && image=$work/small.img hosts=100
  rm -rf "$work/fleet" "$work/fleet.db"*
  mkdir "$work/fleet"
  "$out/fleetgen" "$image" "$work/fleet" "$n" "$hosts" >/dev/null
  echo "== $n snapshots of $(stat -c %s "$image")-byte images, $hosts hosts; $(nproc) cores"
  # 10,000 images a run (a command line holds no more), as a collector adds them.
  start=$(date +%s.%N) peak=0
  mapfile -t all < <(ls "$work/fleet" | sort -t- -k2,2 -k1,1)  # hour by hour, as collected
  for ((at = 0; at < ${#all[@]}; at += 10000)); do
    batch=("${all[@]:at:10000}")
    kib=$(cd "$work/fleet" && "$root/$out/peakrss" "$root/$out/vumo-query" --db "$work/fleet.db" "SELECT 1" "${batch[@]}")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  end=$(date +%s.%N)
  bytes=$(( $(stat -c %s "$work/fleet.db") + $(stat -c %s "$work/fleet.db-wal" 2>/dev/null || echo 0) ))
  python3 -c 'import sys; n, t, peak, b = map(float, sys.argv[1:]); print(f"load: {t:.1f} s, peak memory {peak / 1024:.0f} MiB, database {b / n / 1024:.0f} KiB a snapshot ({b / 1e9:.2f} GB)")' \
    "$n" "$(python3 -c "print($end - $start)")" "$peak" "$bytes"
  q() { best "$out/vumo-query" --cut ignore --db "$work/fleet.db" "$1"; }
  echo "latest: $(ms "$(q "SELECT host, processes FROM latest")") ms"
  while IFS= read -r sql; do
    echo "$(ms "$(q "$sql")") ms  ${sql:0:110}"
  done <<<"$examples"
  day=$((hosts * 24)) tenth=$((n / 10))
  t=$(python3 - "$work/fleet.db" "$day" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(["sqlite3", sys.argv[1], f"DELETE FROM snapshots WHERE id IN (SELECT id FROM snapshots ORDER BY taken, id LIMIT {sys.argv[2]})"], check=True)
print(time.perf_counter() - t)
PY
)
  echo "delete the oldest day ($day snapshots): $(ms "$t") ms"
  t=$(python3 - "$work/fleet.db" "$tenth" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(["sqlite3", sys.argv[1], f"DELETE FROM snapshots WHERE id IN (SELECT id FROM snapshots ORDER BY taken, id LIMIT {sys.argv[2]})"], check=True)
print(time.perf_counter() - t)
PY
)
  echo "delete the oldest 10% ($tenth snapshots): $(ms "$t") ms"
done
