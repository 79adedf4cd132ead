#!/usr/bin/env bash
# Benchmark: vumo-top stepping from one snapshot to the next of a machine of
# 10,000 processes (loadgen, one thread each), and opening a database of
# 10,000 snapshots of one host (fleetgen from app1's image) to its first
# screen. A step is the difference between printing two screens and one
# (each screen builds its frame: the image read, checked and its processes
# figured over the interval, sorted and laid out); opening is the whole run
# that prints the first screen (-n 1). Needs hyperfine.
#   usage: bench/top.sh [PROCESSES] [SNAPSHOTS]   (default 10000 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10000} snapshots=${2:-10000}
out=build-bench
command -v hyperfine >/dev/null || { echo "bench: hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo-top vumo-capture vumo-query fleetgen >/dev/null
gcc -O2 -pthread ../shared/bench-tools/loadgen.c -o "$out/loadgen"
work=$(mktemp -d /var/tmp/vumo-top-bench-XXXXXX)
load=
trap '[ -n "$load" ] && kill $load 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
"$out/loadgen" "$n" 0 0 600 > "$work/loadgen.out" &
load=$!
until grep -q ready "$work/loadgen.out" 2>/dev/null; do sleep 0.2; done
"$out/vumo-capture" "$work/a.img"
sleep 2
"$out/vumo-capture" "$work/b.img"
kill $load; wait $load 2>/dev/null || true; load=
echo "== stepping: $(build-bench/vumo-top -n 1 "$work/b.img" | grep -c '^ *[0-9]') processes a screen"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/step.json" \
  -n "one screen" "$out/vumo-top -n 1 $work/a.img $work/b.img" \
  -n "two screens" "$out/vumo-top -n 2 $work/a.img $work/b.img" | grep -E 'Time|one screen|two screens'
python3 - "$work/step.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("a step (two screens less one): %.1f ms (target under 100 ms)" % ((r["two screens"] - r["one screen"]) * 1000))
PY
echo "== opening a database of $snapshots snapshots"
mkdir "$work/fleet"
"$out/fleetgen" tests/images/app1/app1-20261216T040000Z.img "$work/fleet" "$snapshots" 1 >/dev/null
start=$(date +%s)
"$out/vumo-query" --cut ignore --db "$work/fleet.db" "SELECT count(*) AS snapshots FROM snapshots" "$work"/fleet/*.img
echo "loaded in $(( $(date +%s) - start )) s"
hyperfine -N --warmup 2 --runs 10 -n "first screen" "$out/vumo-top --db $work/fleet.db -n 1" | grep -E 'Time|first screen'
