#!/usr/bin/env bash
# Benchmark: vumo-capture, which takes the whole machine (a buffer as large
# as the machine needs) with its readings (owner, command line, memory,
# descriptors and maps per process), against the two-thread /proc floor
# extended by the same extra reads (procfloor_mt CORES readings: a stat of
# each process's folder, its command line, its seven namespaces and its
# control groups, and the socket tables of the load's network namespace over
# netlink) at the same state, under loadgen at 1,000, 3,000 and 20,000
# processes, and under sockload at 1,000 processes of 10 sockets each. The last passes
# vumo's 524,288-byte buffer: this machine's pid_max (32,768 here) allows
# about 20,000 processes of one thread each (64 bytes each, 1.28 MB of
# processes, about 2.5 times the buffer), so that step has no extra threads.
# The image goes to standard output (thrown away): what is measured is the
# snapshot and the image, not the disk's sync; `capture to a file` adds that.
# Peak memory is set against the image's size. Needs hyperfine and python3.
# A step is N:T:F (loadgen: N processes, T extra threads and F files each)
# or N:0:0:S (sockload: N processes that hold S sockets each).
# usage: bench/capture.sh [STEPS...]   (default 1000:3:4 3000:3:4 20000:0:4 1000:0:0:10)
set -euo pipefail
cd "$(dirname "$0")/.."
tools=../shared/bench-tools
out=build-bench
for tool in hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install hyperfine python3)" >&2; exit 1; }
done
cores=$(nproc)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(1000:3:4 3000:3:4 20000:0:4 1000:0:0:10)

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$cores" --target vumo-capture >/dev/null
gcc -O2 -pthread bench/procfloor_mt.c -o "$out/procfloor_mt"
gcc -O2 -pthread "$tools/loadgen.c" -o "$out/loadgen"
gcc -O2 bench/sockload.c -o "$out/sockload"
gcc -O2 bench/peakrss.c -o "$out/peakrss"

load=
trap '[ -n "$load" ] && kill $load 2>/dev/null; wait 2>/dev/null; rm -f /tmp/loadgen.* "$out/capture.img"' EXIT
for step in "${steps[@]}"; do
  IFS=: read -r n t f k <<<"$step"
  k=${k:-0}
  if [ "$k" -gt 0 ]; then
    "$out/sockload" "$n" "$k" 900 > "$out/loadgen.out" &
  else
    "$out/loadgen" "$n" "$t" "$f" 900 > "$out/loadgen.out" &
  fi
  load=$!
  until grep -q ready "$out/loadgen.out" 2>/dev/null; do sleep 0.2; done
  sleep 2
  if [ "$k" -gt 0 ]; then echo "== $n processes, $k sockets each; $cores cores"
  else echo "== $n processes, $t extra threads and $f files each; $cores cores"; fi
  "$out/vumo-capture" - > "$out/capture.img"
  image=$(stat -c %s "$out/capture.img")
  echo "image: $image bytes, version $(od -An -tu4 -j8 -N4 "$out/capture.img" | tr -d ' ')"
  name=$n-$t-$f-$k
  hyperfine -N --warmup 3 --runs 20 --export-json "$out/capture-$name.json" \
    -n "vumo-capture -" "$out/vumo-capture -" \
    -n "capture to a file" "$out/vumo-capture $out/capture.img" \
    -n "procfloor_mt $cores" "$out/procfloor_mt $cores readings" > "$out/hyperfine-capture-$name.txt"
  peak=$("$out/peakrss" "$out/vumo-capture" -)
  python3 - "$out/capture-$name.json" "$cores" "$peak" "$image" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
runs = {name: r["median"] for name, r in results.items()}
cpu = {name: r["user"] + r["system"] for name, r in results.items()}
for name, wall in runs.items():
    print(f"{name:20s} {wall * 1000:9.2f} ms wall (median), {cpu[name] * 1000:9.2f} ms processor")
mt = "procfloor_mt " + sys.argv[2]
print(f"vumo-capture / {mt}, wall:      {runs['vumo-capture -'] / runs[mt]:.2f}  (target at most 1.0)")
print(f"vumo-capture / {mt}, processor: {cpu['vumo-capture -'] / cpu[mt]:.2f}  (target at most 1.0)")
peak, image = int(sys.argv[3]), int(sys.argv[4])
print(f"vumo-capture peak memory: {peak / 1024:.2f} MiB; image {image / 1048576:.2f} MiB; "
      f"peak less image {(peak * 1024 - image) / 1048576:.2f} MiB")
PY
  kill $load; wait $load 2>/dev/null || true; load=
  rm -f /tmp/loadgen.*
done
