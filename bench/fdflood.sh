#!/usr/bin/env bash
# What one user can make every run cost: nobody holds about 1,000,000
# descriptors (50 processes, each with as many dups of one file as its
# descriptor limit allows, up to 20,000), and root's `vumo -g` is timed
# against the one-thread floor (procfloor: a link and a stat per descriptor).
# Needs hyperfine, python3 and setpriv (util-linux); run as root.
# usage: bench/fdflood.sh [PROCESSES]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-50}
tools=../shared/bench-tools
out=build-bench
for tool in hyperfine python3 setpriv; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "bench: run as root (nobody's descriptors are read by root's vumo)" >&2; exit 1; }
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo >/dev/null
gcc -O2 "$tools/procfloor.c" -o "$out/procfloor"

work=$(mktemp -d /tmp/vumo-fdflood-XXXXXX)
chmod 0755 "$work"
echo data > "$work/file"
chmod 0644 "$work/file"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
limit=$(ulimit -Hn)
per=$(( limit < 20010 ? limit - 10 : 20000 ))
for i in $(seq "$n"); do
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import os, resource, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(int(sys.argv[2]) - 1): os.dup(fd)
print("ready", flush=True)
time.sleep(3600)' "$work/file" "$per" > "$work/ready.$i" &
  pids+=($!)
done
for i in $(seq "$n"); do
  until grep -q ready "$work/ready.$i" 2>/dev/null; do sleep 0.1; kill -0 "${pids[$((i - 1))]}"; done
done
total=$(( n * per ))
echo "== $n processes of nobody holding $per descriptors each ($total); $(nproc) cores"
"$out/vumo" -f -n | awk -v f="$work/file" '$NF == f { print "vumo counts the file open " $1 " times" }'
hyperfine -N --warmup 2 --runs 10 --export-json "$work/flood.json" \
  -n "vumo -g" "$out/vumo -g" \
  -n "procfloor" "$out/procfloor" > "$work/hyperfine.txt"
python3 - "$work/flood.json" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
for name, r in runs.items():
    print(f"{name:12s} {r['mean'] * 1000:8.1f} ms (± {r['stddev'] * 1000:.1f}; median {r['median'] * 1000:.1f})")
print(f"vumo -g / procfloor: {runs['vumo -g']['median'] / runs['procfloor']['median']:.2f} (target at most 0.35)")
PY
