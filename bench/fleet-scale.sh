#!/usr/bin/env bash
# A fleet's history at scale: databases of 1,000 and 10,000 snapshots of 100
# hosts of the standard load (each host's first snapshot one capture under
# loadgen 1000 3 4, readings kept as a capture keeps them, each next one
# grown from its previous by fleetgen: 2% of processes replaced and 20%
# running every five minutes), and of 100,000 snapshots of 100 hosts of a
# small machine (a capture in a PID namespace of its own: a few processes),
# loaded 10,000 images a run. For each: the load's time and peak memory, the
# database's bytes for a host's first snapshot and for each later one, the
# time of `latest`, of each example of vumo-query(1) over the database, and
# of deleting the oldest day (an hour where less than a day is kept) and
# the oldest 10% (with sqlite3, whose trigger deletes the rows). Then the same
# images into a PostgreSQL server started here (its data beside the images),
# through vumo-query --postgresql and psql: the load, its bytes a snapshot,
# `latest`, the examples, and dropping the oldest day.
# Needs python3, sqlite3 and unshare, and PostgreSQL's server for its part;
# run as root (the small machine's PID namespace; the server runs as nobody).
# Takes about an hour and 60 GB of disk.
# usage: [EXAMPLES=no|snapshots] [ENGINES="sqlite postgresql"] [WORKDIR=DIR] bench/fleet-scale.sh [SIZES...]
#   (default: 1000 10000 100000)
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
# WORKDIR: where the images and the databases go (/var/tmp unless said; a
# filesystem of its own shows what the disk's way of freeing costs a drop).
work=$(mktemp -d "${WORKDIR:-/var/tmp}/vumo-fleet-XXXXXX")
chmod 0755 "$work"
engines=${ENGINES:-sqlite postgresql}
load= pgbin=
stop() {
  [ -n "$load" ] && kill $load 2>/dev/null
  [ -n "$pgbin" ] && [ -f "$work/pg/data/postmaster.pid" ] &&
    (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$pgbin/pg_ctl" -D "$work/pg/data" -m fast stop >/dev/null 2>&1)
  wait 2>/dev/null
  rm -rf "$work" /tmp/loadgen.*
}
trap stop EXIT
if [[ $engines == *postgresql* ]]; then
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$pgbin" ] || { echo "bench: PostgreSQL's server is needed (or ENGINES=sqlite)" >&2; exit 1; }
  mkdir "$work/pg" && chown 65534:65534 "$work/pg"
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  (cd / && "${as[@]}" "$pgbin/initdb" -D "$work/pg/data" -A trust -U vumo -E SQL_ASCII --locale=C >/dev/null)
  # A server set for loading: a quarter of the memory for its buffers, room
  # for the write-ahead log between checkpoints; commits still wait for the disk.
  (cd / && "${as[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w start \
    -o "-k $work/pg -c listen_addresses='' -c shared_buffers=2GB -c max_wal_size=16GB -c checkpoint_timeout=30min \
        -c work_mem=64MB -c maintenance_work_mem=512MB" >/dev/null)
fi
psql=(psql -X -q -h "$work/pg" -U vumo -v ON_ERROR_STOP=1)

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

size() {  # the database's bytes, its write-ahead log folded in
  sqlite3 "$1" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  stat -c %s "$1"
}
# EXAMPLES=snapshots: only the examples about one snapshot or each host's
# latest (those over every snapshot take minutes at 10,000).
wanted() {
  [ "${EXAMPLES:-yes}" != snapshots ] || [[ $1 == *"snapshot = "* || $1 == *latest* ]]
}

# SQLite: a database of vumo-query's own.
sqlite_part() {
  # Every host's first snapshot, then the rest 10,000 images a run (a
  # command line holds no more), time by time as a collector adds them.
  start=$(date +%s.%N) peak=0
  batches=("${all[@]:0:hosts}")
  kib=$(cd "$work/fleet" && "$root/$out/peakrss" "$root/$out/vumo-query" --db "$work/fleet.db" "SELECT 1" "${batches[@]}")
  peak=$kib
  first=$(size "$work/fleet.db")
  for ((at = hosts; at < ${#all[@]}; at += 10000)); do
    batch=("${all[@]:at:10000}")
    kib=$(cd "$work/fleet" && "$root/$out/peakrss" "$root/$out/vumo-query" --db "$work/fleet.db" "SELECT 1" "${batch[@]}")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  end=$(date +%s.%N)
  bytes=$(size "$work/fleet.db")
  # What one snapshot costs a database alone.
  rm -f "$work/one.db"*
  "$out/vumo-query" --db "$work/one.db" "SELECT 1" "$work/fleet/${all[0]}" >/dev/null
  one=$(size "$work/one.db")
  rm -f "$work/one.db"*
  "$out/vumo-query" --db "$work/one.db" "SELECT 1" >/dev/null
  empty=$(size "$work/one.db" 2>/dev/null || echo 0)
  rm -f "$work/one.db"*
  python3 -c 'import sys; n, h, t, peak, first, b, one, empty = map(float, sys.argv[1:]); one -= empty; later = (b - first) / max(n - h, 1); share = f"{later / one * 100:.1f}% of one alone" if one > 0 else "one alone takes no page more than an empty database"; print(f"load: {t:.1f} s, peak memory {peak / 1024:.0f} MiB, database {b / 1e9:.3f} GB; a snapshot alone: {one / 1024:.0f} KiB; each host'"'"'s first: {(first - empty) / h / 1024:.0f} KiB; each later one: {later / 1024:.1f} KiB ({share})")' \
    "$n" "$hosts" "$(python3 -c "print($end - $start)")" "$peak" "$first" "$bytes" "$one" "$empty"
  q() { best "$out/vumo-query" --cut ignore --db "$work/fleet.db" "$1"; }
  echo "latest: $(ms "$(q "SELECT host, processes FROM latest")") ms"
  # EXAMPLES=no leaves the examples out (the load, its size and the deletes alone).
  [ "${EXAMPLES:-yes}" = no ] || while IFS= read -r sql; do
    wanted "$sql" && echo "$(ms "$(q "$sql")") ms  ${sql:0:110}"
  done <<<"$examples"
  # The documented retention, with sqlite3 (whose trigger takes each
  # snapshot's rows with it): the oldest tenth, then the oldest day where
  # more than two days are kept, else the oldest hour. As vumo-query(1)
  # has it, by time (`WHERE taken < ...`, the time found first): one
  # statement that names the snapshots by a subquery of their own table
  # (`id IN (SELECT ... LIMIT n)`) costs more than linear time in SQLite,
  # 65 s against 2 s for 28,800 small snapshots.
  deletion() {
    python3 - "$work/fleet.db" "$1" <<'PY'
import subprocess, sys, time
db, n = sys.argv[1], int(sys.argv[2])
cut = subprocess.run(["sqlite3", db, f"SELECT taken FROM snapshots ORDER BY taken, id LIMIT 1 OFFSET {n}"],
                     capture_output=True, text=True, check=True).stdout.strip()
t = time.perf_counter()
done = subprocess.run(["sqlite3", db, f"DELETE FROM snapshots WHERE taken < '{cut}'; SELECT changes();"],
                      capture_output=True, text=True, check=True).stdout.strip()
t = time.perf_counter() - t
if done != str(n):
    sys.exit(f"bench: {done} snapshots were taken before {cut}, not {n}")
print(t)
PY
  }
  tenth=$((n / 10))
  echo "delete the oldest 10% ($tenth snapshots): $(ms "$(deletion "$tenth")") ms"
  left=$((n - tenth)) span=day count=$((hosts * 288))  # a day: 288 snapshots of each host
  [ $((2 * count)) -ge "$left" ] && span=hour count=$((hosts * 12))
  [ "$count" -lt "$left" ] && echo "delete the oldest $span ($count snapshots): $(ms "$(deletion "$count")") ms"
  echo "database after: $(python3 -c "print(f'{$(size "$work/fleet.db") / 1e9:.3f} GB')")"
}

# PostgreSQL: the same images, through the script, 10,000 a run.
pgq() { best "${psql[@]}" -d fleet -c "$1"; }
# The best of three runs of a query in one session, as the server's client
# sees it (psql's \timing: from sending the query to its last row), in
# seconds: what a program that keeps its connection pays, without psql's
# start and a new server process of its own (about 40 ms here).
pgq_session() {
  printf '\\o /dev/null\n\\timing on\n%s;\n%s;\n%s;\n' "$1" "$1" "$1" | "${psql[@]}" -d fleet |
    sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | sort -g | head -n 1 | python3 -c 'import sys; print(float(sys.stdin.read()) / 1000)'
}
pgsize() { "${psql[@]}" -d fleet -Atc "CHECKPOINT" -c "SELECT pg_database_size('fleet')"; }
postgresql_part() {
  "${psql[@]}" -d postgres -c "DROP DATABASE IF EXISTS fleet" -c \
    "CREATE DATABASE fleet TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C'" >/dev/null
  local empty first bytes start end peak kib at batch
  empty=$(pgsize)
  start=$(date +%s.%N)
  batch=("${all[@]:0:hosts}")
  peak=$(cd "$work/fleet" && "$root/$out/peakrss" bash -o pipefail -c \
    '"$0" --postgresql "$@" | '"${psql[*]}"' -d fleet' "$root/$out/vumo-query" "${batch[@]}")
  first=$(pgsize)
  for ((at = hosts; at < ${#all[@]}; at += 10000)); do
    batch=("${all[@]:at:10000}")
    kib=$(cd "$work/fleet" && "$root/$out/peakrss" bash -o pipefail -c \
      '"$0" --postgresql "$@" | '"${psql[*]}"' -d fleet' "$root/$out/vumo-query" "${batch[@]}")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  end=$(date +%s.%N)
  "${psql[@]}" -d fleet -c "ANALYZE" >/dev/null
  bytes=$(pgsize)
  python3 -c 'import sys; n, h, t, peak, empty, first, b = map(float, sys.argv[1:]); later = (b - first) / max(n - h, 1); print(f"postgresql: load {t:.1f} s, peak memory of vumo-query and psql {peak / 1024:.0f} MiB, database {b / 1e9:.3f} GB; each host'"'"'s first: {(first - empty) / h / 1024:.0f} KiB; each later one: {later / 1024:.1f} KiB")' \
    "$n" "$hosts" "$(python3 -c "print($end - $start)")" "$peak" "$empty" "$first" "$bytes"
  echo "postgresql latest: $(ms "$(pgq "SELECT host, processes FROM latest")") ms; in one session: $(ms "$(pgq_session "SELECT host, processes FROM latest")") ms"
  [ "${EXAMPLES:-yes}" = no ] || while IFS= read -r sql; do
    [[ $sql == *pragma_table_info* || $sql == *json_each* ]] && continue
    wanted "$sql" && echo "postgresql $(ms "$(pgq "$sql")") ms (in one session $(ms "$(pgq_session "$sql")") ms)  ${sql:0:110}"
  done <<<"$examples"
  local day count t
  day=$("${psql[@]}" -d fleet -Atc "SELECT min(day) FROM snapshot_rows")
  count=$("${psql[@]}" -d fleet -Atc "SELECT count(*) FROM snapshot_rows WHERE day = '$day'")
  # (the day named: a query that reads the day's tables to find it would
  # hold them open, and a table in use is not dropped)
  local before after freed
  before=$(pgsize)
  # The drop in one session, timed from psql's start and by \timing.
  t=$(python3 - "$day" "${psql[@]}" <<'PY'
import re, subprocess, sys, time
t = time.perf_counter()
out = subprocess.run(sys.argv[2:] + ["-d", "fleet"], check=True, capture_output=True, text=True,
                     input=f"\\timing on\nSELECT vumo_drop_day('{sys.argv[1]}');\n").stdout
t = time.perf_counter() - t
print(t, float(re.search(r"^Time: ([0-9.]+) ms", out, re.M).group(1)) / 1000)
PY
)
  after=$(pgsize)
  echo "postgresql drop the oldest day ($day, $count snapshots): $(ms "${t% *}") ms, of which the query $(ms "${t#* }") ms; database after: $(python3 -c "print(f'{$after / 1e9:.3f} GB')")"
  # What the filesystem takes to free as many bytes as the day held (where
  # it discards each freed block at once, as this machine's root does, that
  # is most of a drop's time).
  freed=$(( (before - after) / 1048576 ))
  if [ "$freed" -gt 0 ]; then
    dd if=/dev/zero of="$work/freed" bs=1M count="$freed" conv=fsync status=none
    t=$(python3 -c 'import os, sys, time; t = time.perf_counter(); os.unlink(sys.argv[1]); os.sync(); print(time.perf_counter() - t)' "$work/freed")
    echo "postgresql: removing a file of the day's $freed MiB on the same filesystem ($(findmnt -no OPTIONS -T "$work" | grep -o discard || echo 'no discard')): $(ms "$t") ms"
  fi
}

for n in ${@:-1000 10000 100000}; do
  image=$work/standard.img hosts=100
  [ "$n" -gt 10000 ] && image=$work/small.img
  rm -rf "$work/fleet" "$work/fleet.db"*
  mkdir "$work/fleet"
  # Each host's next snapshot grown from its previous one, five minutes on:
  # 2% of its processes replaced and 20% running each time.
  "$out/fleetgen" "$image" "$work/fleet" "$n" "$hosts" 2 20 >/dev/null
  echo "== $n snapshots of $hosts hosts (each first a $(stat -c %s "$image")-byte image, then 2% of processes replaced and 20% running every five minutes); $(nproc) cores"
  mapfile -t all < <(ls "$work/fleet" | sort -t- -k2,2 -k1,1)
  if [[ $engines == *sqlite* ]]; then sqlite_part; fi
  if [[ $engines == *postgresql* ]]; then postgresql_part; fi
done
