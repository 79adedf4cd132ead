#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on), runs the kept
# regression inputs, then fuzzes each target for SECONDS (default 60).
# A crash is left in build-fuzz/; fix it and keep the input under
# tests/fuzz/regressions/TARGET/.   usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.
       "-DVUMO_SOURCE_DIR=\"$PWD\"")

clang++ "${flags[@]}" tests/fuzz/fuzz_image.cpp platform/image/image.cpp platform/readings/readings.cpp \
  platform/readings/older.cpp \
  platform/safetext.cpp platform/procfs.cpp snapshot/module.cpp snapshot/base.cpp reports/*.cpp \
  query/rows.cpp query/place.cpp query/postgresql/pgsql.cpp query/postgresql/pgschema.cpp query/pieces/pieces.cpp query/pieces/check.cpp query/sha256.cpp platform/progress.cpp -o "$out/fuzz_image"
clang++ "${flags[@]}" tests/fuzz/fuzz_elf.cpp platform/modfile/elf.cpp platform/procfs.cpp -o "$out/fuzz_elf"
clang++ "${flags[@]}" tests/fuzz/fuzz_text.cpp query/jsontext.cpp platform/safetext.cpp -o "$out/fuzz_text"
clang++ "${flags[@]}" tests/fuzz/fuzz_cut.cpp platform/capacity/capacity.cpp tests/fair_cut_rule.cpp -o "$out/fuzz_cut"

for target in image elf text cut; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus" "tests/fuzz/regressions/$target"
  case $target in
    image) cp tests/images/*.img tests/images/fleet/*.img tests/images/app1/*.img "$corpus/"
           cp tests/images/app1-v4/app1-20261216T040000Z.img "$corpus/app1-v4"
           cp tests/images/app1-v5/app1-20261216T040000Z.img "$corpus/app1-v5"
           # The readings of app1 at 04:00 alone, behind the mode byte that
           # puts them beside its snapshot.
           app1=tests/images/app1/app1-20261216T040000Z.img
           length=$(od -An -t u4 -j 16 -N 4 "$app1" | tr -d ' ') facts=$(od -An -t u4 -j 20 -N 4 "$app1" | tr -d ' ')
           { printf '\100'; tail -c +$((24 + facts + length + 4 + 1)) "$app1"; } > "$corpus/readings-app1"
           # The snapshot of a version-1 image (a 20-byte header) as bare
           # bytes in a whole machine's image of vumo's buffer and 1.5 MiB more.
           for f in sample wide; do { printf '\076\0\0\0\0'; tail -c +21 "tests/images/$f.img"; } > "$corpus/whole-$f"; done
           # A capture of this machine, with the readings beside its snapshot.
           if [ -x build/vumo-capture ]; then build/vumo-capture - > "$corpus/this-machine" || rm -f "$corpus/this-machine"; fi ;;
    elf) for f in /bin/true /usr/lib/x86_64-linux-gnu/libc.so.6; do [ -f "$f" ] && head -c 65536 "$f" > "$corpus/$(basename "$f")"; done ;;
    text) printf 'a\033[2J\342\200\250\302\233\377"\\' > "$corpus/seed" ;;
    cut) python3 -c 'import random,sys; random.seed(36); sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(4096)))' > "$corpus/seed" ;;
  esac
  regressions=(tests/fuzz/regressions/$target/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== $target: kept regression inputs"
    "$out/fuzz_$target" "${regressions[@]}"
  fi
  echo "== $target: fuzzing for $seconds s"
  (cd "$out" && "./fuzz_$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "corpus-$target" \
     ../tests/fuzz/regressions/$target 2>&1 | tail -n 12)  # pipefail: a crash fails the run
done
