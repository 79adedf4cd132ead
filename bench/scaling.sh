#!/usr/bin/env bash
# Scaling: the time of `vumo -g` as state that any unprivileged user can make
# grows 1x, 2x and 4x. It must grow no faster than the state (linearly).
#   libs: one process that maps N copies of a library with 256 imports
#         (250, 500, 1000; at the last the modules no longer fit and are cut)
#   sems: N semaphore sets of 32,000 semaphores each (25, 50, 100)
# usage: bench/scaling.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=build-bench
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo >/dev/null
gcc -O2 bench/hoststate.c -o "$out/hoststate"
work=$(mktemp -d /tmp/vumo-scaling-XXXXXX)
state=
trap '[ -n "$state" ] && kill $state 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# A 64-bit ELF shared object with 256 DT_NEEDED entries and nothing else.
python3 - "$work/lib.so" <<'PY'
import struct, sys
names = [f"libneed{i:03d}.so".encode() for i in range(256)]
strtab = b"\0" + b"".join(n + b"\0" for n in names)
offsets, at = [], 1
for n in names:
    offsets.append(at); at += len(n) + 1
dyn_off = 64 + 2 * 56
dyn = b"".join(struct.pack("<qQ", 1, o) for o in offsets)
str_off = dyn_off + len(dyn) + 3 * 16
dyn += struct.pack("<qQ", 5, str_off) + struct.pack("<qQ", 10, len(strtab)) + struct.pack("<qQ", 0, 0)
size = str_off + len(strtab)
eh = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 2, 64, 0, 0)
load = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, size, size, 4096)
dynamic = struct.pack("<IIQQQQQQ", 2, 4, dyn_off, dyn_off, dyn_off, len(dyn), len(dyn), 8)
open(sys.argv[1], "wb").write((eh + load + dynamic + dyn + strtab).ljust(4096, b"\0"))
PY

measure() {  # prints the mean wall time of `vumo -g` in ms, and its status
  python3 - "$out/vumo" "$runs" <<'PY'
import subprocess, sys, time
times, status = [], 0
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    status = subprocess.run([sys.argv[1], "-g"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    times.append(time.perf_counter() - t)
times.sort()
print(f"{times[len(times) // 2] * 1000:8.1f} ms (status {status})")
PY
}

hold() {  # starts hoststate with the arguments and waits until it is ready
  "$out/hoststate" "$@" > "$work/ready" &
  state=$!
  until grep -q ready "$work/ready" 2>/dev/null; do sleep 0.1; kill -0 $state; done
}

release() { kill $state; wait $state 2>/dev/null || true; state=; }

echo "nothing extra:        $(measure)"
for copies in 250 500 1000; do
  files=()
  for i in $(seq "$copies"); do cp "$work/lib.so" "$work/lib$i.so"; files+=("$work/lib$i.so"); done
  hold libs "${files[@]}"
  echo "libs x $copies:$(printf '%*s' $((10 - ${#copies})) '')$(measure)"
  release
  rm -f "${files[@]}"
done
for sets in 25 50 100; do
  hold sems "$sets"
  echo "sems x $sets:$(printf '%*s' $((11 - ${#sets})) '')$(measure)"
  release
done
