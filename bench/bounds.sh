#!/usr/bin/env bash
# Benchmark: what an image costs its readers, against the bytes they read.
# Peak memory (bench/peakrss.c) of vumo-replay, vumo-diff (the image against
# itself: twice the bytes read) and vumo-query --db for: a 24-byte file whose
# header states a 512 MiB snapshot; an image of about 100 MB of SysV segments
# with their readings; an image of about 2 MiB (the largest the image fuzz
# target makes); and vumo-collect -j 16 against 16 hosts (a stand-in for ssh)
# that each send an image of 256 MiB. The targets: every reader at most
# twice what it read and a few MiB (vumo-query: and SQLite's 32 MiB cache);
# the collector within its budget (vumo-collect(1)).
# usage: bench/bounds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-bench
cores=$(nproc)
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j "$cores" --target vumo-replay vumo-diff vumo-query vumo-collect big_images >/dev/null
gcc -O2 bench/peakrss.c -o "$out/peakrss"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"

peak() { "$out/peakrss" "$@" 2>/dev/null || true; }
row() {  # name, file
  local name=$1 file=$2 bytes kib
  bytes=$(stat -c %s "$file")
  kib=$((bytes / 1024))
  rm -f "$work/fleet.db"*
  printf '| %s | %s | %s KiB | %s KiB | %s KiB |\n' "$name" "$(printf "%'d" "$bytes")" \
    "$(peak "$out/vumo-replay" "$file" -h | tail -1)" \
    "$(peak "$out/vumo-diff" "$file" "$file" | tail -1)" \
    "$(peak "$out/vumo-query" --db "$work/fleet.db" "SELECT 1" "$file" | tail -1)"
}

"$out/tests/big_images" claims 0 "$work/claims.img"
"$out/tests/big_images" segments 100000000 "$work/segments.img"
"$out/tests/big_images" threads 2097152 "$work/fuzz-largest.img"
echo "| image | bytes | vumo-replay | vumo-diff (read twice) | vumo-query --db |"
echo "|---|---|---|---|---|"
row "a header that states 512 MiB" "$work/claims.img"
row "SysV segments and their readings" "$work/segments.img"
row "the fuzz target's largest" "$work/fuzz-largest.img"

# The collector: 16 hosts, each sending 256 MiB.
"$out/tests/big_images" threads 268435456 "$work/big.img"
mkdir "$work/bin" "$work/images"
cat > "$work/bin/ssh" <<SSH
#!/bin/sh
exec cat "$work/big.img"
SSH
chmod 0755 "$work/bin/ssh"
seq -f 'host%g' 16 > "$work/hosts.txt"
start=$(date +%s)
collected=$(PATH="$work/bin:$PATH" peak "$out/vumo-collect" -j 16 -t 600 -o "$work/images" "$work/hosts.txt" | tail -1)
echo
echo "vumo-collect -j 16, 16 hosts of $(( $(stat -c %s "$work/big.img") / 1048576 )) MiB each: peak $collected KiB" \
     "($(( $(date +%s) - start )) s; $(ls "$work/images" | wc -l) images kept)"
