#!/usr/bin/env bash
# Benchmark of vumo-query: the load of 1,000 full images (one image of this
# machine under the standard load of loadgen, kept under 1,000 host names, as
# vumo-collect keeps a fleet's) into a new database, a query over a database
# already built, 840,000 rows as CSV and JSON beside the sqlite3 shell's own
# output of the same rows, and vumo-replay -a of the same images one by one.
# Needs hyperfine, python3 and sqlite3.   usage: bench/query.sh [IMAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000}
tools=../shared/bench-tools
out=build-bench
for tool in hyperfine python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine python3 sqlite3)" >&2; exit 1; }
done
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo-capture vumo-query vumo-replay fleetgen >/dev/null
gcc -O2 -pthread "$tools/loadgen.c" -o "$out/loadgen"

work=$(mktemp -d)
load=
trap '[ -n "$load" ] && kill $load 2>/dev/null; wait 2>/dev/null; rm -rf "$work" /tmp/loadgen.*' EXIT
"$out/loadgen" 1000 3 4 600 > "$work/loadgen.out" &
load=$!
until grep -q ready "$work/loadgen.out" 2>/dev/null; do sleep 0.2; done
sleep 1
"$out/vumo-capture" "$work/one.img"
kill $load; wait $load 2>/dev/null || true; load=
mkdir "$work/fleet"
"$out/fleetgen" "$work/one.img" "$work/fleet" "$n"
echo "== $n images of $(stat -c %s "$work/one.img") bytes each; $(nproc) cores"
"$out/vumo-query" -o csv "SELECT (SELECT count(*) FROM processes) AS processes, (SELECT count(*) FROM threads) AS threads,
  (SELECT count(*) FROM modules) AS modules, (SELECT count(*) FROM imports) AS imports,
  (SELECT count(*) FROM files) AS files" "$work/one.img"

db=$work/fleet.db
images=$(echo "$work"/fleet/*.img)  # hyperfine -N runs the command without a shell
hyperfine -N --warmup 1 --runs 10 --export-json "$work/query.json" \
  --prepare "rm -f $db" \
  -n "load $n into a new database" "$out/vumo-query --db $db \"SELECT count(*) FROM snapshots\" $images" \
  > "$work/hyperfine.txt"
"$out/vumo-query" --db "$db" "SELECT count(*) AS snapshots FROM snapshots" "$work"/fleet/*.img
hyperfine -N --warmup 2 --runs 20 --export-json "$work/ask.json" \
  -n "processes per host" "$out/vumo-query --db $db \"SELECT s.host, count(*) FROM processes p JOIN snapshots s ON s.id = p.snapshot GROUP BY s.host\"" \
  -n "a deleted library" "$out/vumo-query --db $db \"SELECT DISTINCT s.host FROM modules m JOIN snapshots s ON s.id = m.snapshot WHERE m.path LIKE '% (deleted)'\"" \
  -n "largest open files" "$out/vumo-query --db $db \"SELECT path, size FROM files ORDER BY size DESC LIMIT 10\"" \
  > "$work/hyperfine-ask.txt"
rows="SELECT snapshot, pid, tid, priority, state, sys_time, user_time FROM threads LIMIT 840000"
hyperfine -N --warmup 1 --runs 10 --export-json "$work/rows.json" \
  -n "840,000 rows: vumo-query -o csv" "$out/vumo-query -o csv --db $db \"$rows\"" \
  -n "840,000 rows: sqlite3 -csv" "sqlite3 -csv -header $db \"$rows\"" \
  -n "840,000 rows: vumo-query -o json" "$out/vumo-query -o json --db $db \"$rows\"" \
  -n "840,000 rows: sqlite3 -json" "sqlite3 -json $db \"$rows\"" \
  > "$work/hyperfine-rows.txt"
hyperfine --warmup 1 --runs 5 --export-json "$work/replay.json" \
  -n "vumo-replay -a of each" "for f in $work/fleet/*.img; do $out/vumo-replay \$f -a; done > /dev/null" \
  > "$work/hyperfine-replay.txt"
python3 - "$work/query.json" "$work/ask.json" "$work/rows.json" "$work/replay.json" <<'PY'
import json, sys
means = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        means[r['command']] = r['mean']
        print(f"{r['command']:36s} {r['mean'] * 1000:9.1f} ms (± {r['stddev'] * 1000:.1f})")
for fmt, shell in (("csv", "csv"), ("json", "json")):
    ours = means[f"840,000 rows: vumo-query -o {fmt}"]
    theirs = means[f"840,000 rows: sqlite3 -{shell}"]
    print(f"{fmt}: vumo-query / sqlite3 shell = {ours / theirs:.2f} (target at most 1.5)")
PY
