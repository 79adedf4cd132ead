#!/usr/bin/env bash
# Benchmark of a question over images without a database: N captures of
# this machine (200 unless said) asked `SELECT count(*) FROM processes`
# (hyperfine, the program's start included), and one capture alone. Given
# another build's folder (an older one, say), the captures are its own,
# which this build reads too, and its vumo-query is timed beside this one's.
# Needs hyperfine.   usage: bench/nodb.sh [N [OTHER_BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
other=${2:-}
out=build-bench
command -v hyperfine >/dev/null || { echo "bench: hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target vumo-capture vumo-query >/dev/null
capture=$out/vumo-capture
[ -n "$other" ] && capture=$other/vumo-capture

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq -w 1 "$n"); do "$capture" "$work/$i.img"; done
first=$(ls "$work"/*.img | head -1)
echo "== $n captures of about $(stat -c %s "$first") bytes by $capture; $(nproc) cores"
sql="SELECT count(*) FROM processes"
images=$(echo "$work"/*.img)  # hyperfine -N runs the command without a shell
runs=(-n "$n images" "$out/vumo-query '$sql' $images" -n "one image" "$out/vumo-query '$sql' $first")
[ -n "$other" ] && runs+=(-n "$n images, $other" "$other/vumo-query '$sql' $images"
                        -n "one image, $other" "$other/vumo-query '$sql' $first")
hyperfine -N --warmup 3 --runs 40 "${runs[@]}"
