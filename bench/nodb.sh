#!/usr/bin/env bash
# Benchmark of a question over images without a database: N captures of
# this machine (200 unless said) asked `SELECT count(*) FROM processes`
# (hyperfine, the program's start included), and one capture alone; beside
# another build's vumo-query where one is named (an older build, say).
# Needs hyperfine.   usage: bench/nodb.sh [N [OTHER_VUMO_QUERY]]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
other=${2:-}
out=build-bench
command -v hyperfine >/dev/null || { echo "bench: hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo-capture vumo-query >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq -w 1 "$n"); do "$out/vumo-capture" "$work/$i.img"; done
first=$(ls "$work"/*.img | head -1)
echo "== $n captures of about $(stat -c %s "$first") bytes; $(nproc) cores"
sql="SELECT count(*) FROM processes"
images=$(echo "$work"/*.img)  # hyperfine -N runs the command without a shell
runs=(-n "$n images" "$out/vumo-query '$sql' $images" -n "one image" "$out/vumo-query '$sql' $first")
[ -n "$other" ] && runs+=(-n "$n images, $other" "$other '$sql' $images" -n "one image, $other" "$other '$sql' $first")
hyperfine -N --warmup 3 --runs 40 "${runs[@]}"
