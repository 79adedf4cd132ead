#!/usr/bin/env bash
# Benchmark: vumo against ps, lsof and the least /proc reading that the same
# data needs (procfloor), under the standard load of loadgen (1,000 processes,
# 3 extra threads and 4 open files each). Needs hyperfine, lsof and procps.
# usage: bench/run.sh [PROCESSES THREADS FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000} t=${2:-3} f=${3:-4}
tools=../shared/bench-tools
out=build-bench
for tool in hyperfine lsof ps python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine lsof procps python3)" >&2; exit 1; }
done

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo snapsize >/dev/null
gcc -O2 -pthread "$tools/procfloor.c" -o "$out/procfloor"
gcc -O2 -pthread "$tools/loadgen.c" -o "$out/loadgen"
gcc -O2 bench/peakrss.c -o "$out/peakrss"

"$out/loadgen" "$n" "$t" "$f" 600 > "$out/loadgen.out" &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null; rm -f /tmp/loadgen.*' EXIT
until grep -q ready "$out/loadgen.out" 2>/dev/null; do sleep 0.2; done
sleep 1

"$out/snapsize"
hyperfine -N --warmup 3 --runs 20 --export-json "$out/bench.json" \
  -n "vumo -a" "$out/vumo -a" \
  -n "vumo" "$out/vumo" \
  -n "procfloor" "$out/procfloor" \
  -n "ps -eLo" "ps -eLo pid,ppid,sid,stat,nlwp,tid,pri,time,comm" \
  -n "ps -e" "ps -e -o pid,sid,comm" \
  -n "lsof -n" "lsof -n" > "$out/hyperfine.txt"

python3 - "$out/bench.json" "$out/vumo" "$out/peakrss" <<'PY'
import json, subprocess, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name, mean in runs.items():
    print(f"{name:10s} {mean * 1000:9.2f} ms")
print(f"vumo -a / procfloor: {runs['vumo -a'] / runs['procfloor']:.2f}  (target at most 1.3)")
print(f"vumo -a / lsof -n:   {runs['vumo -a'] / runs['lsof -n']:.3f} (target at most 0.2)")
print(f"vumo -a / ps -eLo:   {runs['vumo -a'] / runs['ps -eLo']:.2f}")
print(f"vumo / ps -e:        {runs['vumo'] / runs['ps -e']:.2f}")
# Measured by a small C parent: a child's peak also counts what its parent had.
peak = int(subprocess.run([sys.argv[3], sys.argv[2], "-a"], capture_output=True, text=True, check=True).stdout)
print(f"vumo -a peak memory: {peak / 1024:.2f} MiB (target at most 4)")
PY
