#!/usr/bin/env bash
# Benchmark: vumo against ps, lsof and the least /proc reading that the same
# data needs, under the standard load of loadgen (1,000 processes, 3 extra
# threads and 4 open files each), then under 3,000 processes. vumo reads with
# one worker per processor it may use: `taskset -c 0 vumo` reads with one.
# The floors: procfloor (shared, one thread) and procfloor_mt (bench/, the
# same reading on as many threads as this machine has cores).
# Needs hyperfine, lsof, procps and python3.
# usage: bench/run.sh [THREADS FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
t=${1:-3} f=${2:-4}
tools=../shared/bench-tools
out=build-bench
for tool in hyperfine lsof ps python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine lsof procps python3 util-linux)" >&2; exit 1; }
done
cores=$(nproc)

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$cores" --target vumo snapsize >/dev/null
gcc -O2 -pthread "$tools/procfloor.c" -o "$out/procfloor"
gcc -O2 -pthread bench/procfloor_mt.c -o "$out/procfloor_mt"
gcc -O2 -pthread "$tools/loadgen.c" -o "$out/loadgen"
gcc -O2 bench/peakrss.c -o "$out/peakrss"

load=
trap '[ -n "$load" ] && kill $load 2>/dev/null; wait 2>/dev/null; rm -f /tmp/loadgen.*' EXIT
for n in 1000 3000; do
  "$out/loadgen" "$n" "$t" "$f" 600 > "$out/loadgen.out" &
  load=$!
  until grep -q ready "$out/loadgen.out" 2>/dev/null; do sleep 0.2; done
  sleep 1
  echo "== $n processes, $t extra threads and $f files each; $cores cores"
  "$out/snapsize"
  extra=()
  if [ "$n" = 1000 ]; then
    extra=(-n "vumo" "$out/vumo"
           -n "ps -eLo" "ps -eLo pid,ppid,sid,stat,nlwp,tid,pri,time,comm"
           -n "ps -e" "ps -e -o pid,sid,comm"
           -n "lsof -n" "lsof -n")
  fi
  hyperfine -N --warmup 3 --runs 30 --export-json "$out/bench-$n.json" \
    -n "vumo -a" "$out/vumo -a" \
    -n "vumo -a, 1 worker" "taskset -c 0 $out/vumo -a" \
    -n "procfloor" "$out/procfloor" \
    -n "procfloor_mt $cores" "$out/procfloor_mt $cores" \
    "${extra[@]}" > "$out/hyperfine-$n.txt"

  python3 - "$out/bench-$n.json" "$out/vumo" "$out/peakrss" "$cores" <<'PY'
import json, subprocess, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
# Wall time by the median (this machine's runs have long tails), processor
# time (user + system) by the mean, as hyperfine gives it.
runs = {name: r["median"] for name, r in results.items()}
cpu = {name: r["user"] + r["system"] for name, r in results.items()}
cores = sys.argv[4]
for name, wall in runs.items():
    print(f"{name:20s} {wall * 1000:9.2f} ms wall (median), {cpu[name] * 1000:9.2f} ms processor")
mt = "procfloor_mt " + cores
print(f"vumo -a / procfloor:           {runs['vumo -a'] / runs['procfloor']:.2f}  (target at most 0.8)")
print(f"vumo -a, 1 worker / procfloor: {runs['vumo -a, 1 worker'] / runs['procfloor']:.2f}  (target at most 1.05)")
print(f"vumo -a / {mt}, wall:      {runs['vumo -a'] / runs[mt]:.2f}  (target at most 1.0)")
print(f"vumo -a / {mt}, processor: {cpu['vumo -a'] / cpu[mt]:.2f}  (target at most 1.0)")
if "lsof -n" in runs:
    print(f"vumo -a / lsof -n:             {runs['vumo -a'] / runs['lsof -n']:.3f} (target at most 0.2)")
    print(f"vumo / ps -e:                  {runs['vumo'] / runs['ps -e']:.2f}")
# Measured by a small C parent: a child's peak also counts what its parent had.
for label, cmd in (("all workers", [sys.argv[2], "-a"]), ("1 worker", ["taskset", "-c", "0", sys.argv[2], "-a"])):
    peak = int(subprocess.run([sys.argv[3]] + cmd, capture_output=True, text=True, check=True).stdout)
    print(f"vumo -a peak memory, {label}: {peak / 1024:.2f} MiB")
PY
  kill $load; wait $load 2>/dev/null || true; load=
  rm -f /tmp/loadgen.*
done
