#!/usr/bin/env bash
# vumo-query --postgresql against a real PostgreSQL server, started here in a
# folder of its own (a socket, no port) and stopped however the test ends:
# every example of vumo-query(1) asks the same images of both engines and
# must get the same answer; every table holds exactly what SQLite holds,
# whatever the order of the loads, twice or two at once; a day goes by
# dropping its tables and leaves the others exact; a database that cannot
# keep the machine's bytes, or one of the layout before pieces, is refused
# with a message; deleting a snapshot takes its rows.
#   usage: pgsql_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/check.sh"
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] && [ -x "$bin/initdb" ] && command -v psql >/dev/null ||
  { echo "PostgreSQL's server is not installed (apt-get install postgresql): skipped"; exit 77; }
# initdb refuses root: the server runs as nobody, in a folder that nobody owns.
as=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || { echo "setpriv is needed to run the server as nobody: skipped"; exit 77; }
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
work=$(mktemp -d)
chmod 0755 "$work"
pg="$work/pg"
mkdir "$pg"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$pg"
stop() {
  [ -f "$pg/data/postmaster.pid" ] && (cd / && "${as[@]}" "$bin/pg_ctl" -D "$pg/data" -m immediate stop >/dev/null 2>&1) || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap stop EXIT
(cd / && "${as[@]}" "$bin/initdb" -D "$pg/data" -A trust -U vumo -E SQL_ASCII --locale=C >"$work/initdb.log" 2>&1) ||
  { cat "$work/initdb.log"; echo "initdb failed"; exit 1; }
# (the server's cleaning looks every second: a day's drop meets it)
(cd / && "${as[@]}" "$bin/pg_ctl" -D "$pg/data" -o "-k $pg -c listen_addresses='' -c autovacuum_naptime=1" \
  -l "$pg/log" -w start >/dev/null) ||
  { cat "$pg/log"; echo "the server did not start"; exit 1; }
psql=(psql -X -q -h "$pg" -U vumo -v ON_ERROR_STOP=1)
export PGOPTIONS="-c client_min_messages=warning"
fresh() {  # a new database of that name, as vumo-query(1) says to make it
  "${psql[@]}" -d postgres -c "DROP DATABASE IF EXISTS \"$1\"" -c \
    "CREATE DATABASE \"$1\" TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C'" >/dev/null
}
load() {  # DATABASE IMAGE...
  local db=$1; shift
  "$build/vumo-query" --postgresql "$@" | "${psql[@]}" -d "$db"
}

mkdir "$work/fleet" "$work/app1"
cp "$here"/images/fleet/*.img "$work/fleet/"
cp "$here"/images/app1/*.img "$work/app1/"

# Every example of the page, on both engines. vumo-query is a function here:
# it runs the example's question with the real vumo-query, as CSV, and again
# in PostgreSQL over the same images (a fresh database, or the one that
# stands for --db FILE), and the answers must be the same, byte for byte.
examples=$(awk '/^\.EX$/ {on = 1; next} /^\.EE$/ {on = 0; next} on' "$here/../docs/man/vumo-query.1" |
  sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g')
n=0
vumo-query() {
  local db="" sql="" images=() a
  while [ $# -gt 0 ]; do
    case $1 in
      -o|--cut) shift 2 ;;
      --db) db=$2; shift 2 ;;
      *) if [ -z "$sql" ]; then sql=$1; else images+=("$1"); fi; shift ;;
    esac
  done
  n=$((n + 1))
  local name="example$n"
  if [ -n "$db" ]; then name="db_${db//[^a-z0-9]/_}"; "${psql[@]}" -d "$name" -c "" 2>/dev/null || fresh "$name"
  else fresh "$name"; fi
  [ ${#images[@]} -eq 0 ] || load "$name" "${images[@]}"
  local lite pgs
  # (vumo-query's CSV ends its lines as RFC 4180 does, with CR LF)
  if [ -n "$db" ]; then lite=$("$build/vumo-query" --cut ignore -o csv --db "$work/$db" "$sql" "${images[@]}" | tr -d '\r')
  else lite=$("$build/vumo-query" --cut ignore -o csv "$sql" "${images[@]}" | tr -d '\r'); fi
  pgs=$("${psql[@]}" -d "$name" --csv -c "$sql")
  # Byte for byte: names, order and all (each example sets a total order).
  [ "$lite" = "$pgs" ] || { echo "  differs: $sql"; diff <(echo "$lite") <(echo "$pgs") | head -n 20; return 1; }
}
count=0
while IFS= read -r line; do
  # (the page's own load, into PostgreSQL, is how every example here loads)
  [[ $line == vumo-query* && $line != *"| psql"* ]] || continue
  count=$((count + 1))
  # The examples of what vumo-query's own engine lets a query use (SQLite's
  # table-valued functions) have no meaning in another engine.
  if [[ $line == *pragma_table_info* || $line == *json_each* ]]; then
    echo "on SQLite alone (its own table-valued functions): ${line:0:100}"
    continue
  fi
  check "the same answer on both engines: ${line:0:100}" eval "cd '$work' && $line"
done <<<"$examples"
check "the page has its examples" test "$count" -ge 12

# Every table, byte for byte (each text as hex, the snapshot by its image's
# content), as a database holds it: sorted lines, one a row.
dump_sqlite() {  # DB
  local t cols q
  for t in snapshots processes threads args users modules import_rows semaphores shared_memory files fd_rows map_rows sockets \
      process_stats host_stats cpu_stats disk_stats net_stats cgroup_stats; do
    cols=$("$build/vumo-query" -o csv --db "$1" "SELECT name FROM pragma_table_info('$t') WHERE name NOT IN ('id', 'snapshot')" |
      tr -d '\r' | tail -n +2)
    q="SELECT '$t'"
    [ "$t" = snapshots ] || q+=" || ' ' || (SELECT sha256 FROM snapshots s WHERE s.id = r.snapshot)"
    # (a real as both engines print one to 15 digits: the same double)
    for c in $cols; do q+=" || ' ' || CASE WHEN r.\"$c\" IS NULL THEN '-' WHEN typeof(r.\"$c\") = 'real'
      THEN hex(printf('%.15g', r.\"$c\")) ELSE hex(r.\"$c\") END"; done
    "$build/vumo-query" --cut ignore -o csv --db "$1" "$q AS line FROM $t r" | tr -d '\r' | tail -n +2
  done | LC_ALL=C sort
}
dump_pgsql() {  # DATABASE
  local t cols q
  for t in snapshots processes threads args users modules import_rows semaphores shared_memory files fd_rows map_rows sockets \
      process_stats host_stats cpu_stats disk_stats net_stats cgroup_stats; do
    cols=$("${psql[@]}" -d "$1" -Atc "SELECT column_name FROM information_schema.columns WHERE table_name = '$t'
             AND table_schema = 'public' AND column_name NOT IN ('id', 'snapshot') ORDER BY ordinal_position")
    q="SELECT '$t'"
    [ "$t" = snapshots ] || q+=" || ' ' || (SELECT sha256 FROM snapshots s WHERE s.id = r.snapshot)"
    for c in $cols; do q+=" || ' ' || coalesce(upper(encode(convert_to(r.\"$c\"::text, 'SQL_ASCII'), 'hex')), '-')"; done
    "${psql[@]}" -d "$1" -At -c "SET extra_float_digits = 0" -c "$q FROM $t r"
  done | LC_ALL=C sort
}

# An image with a NUL in a text that no engine keeps alike (a user's name,
# control groups, a socket's path, a file's exact path), anywhere in a batch
# of sound ones: refused before a byte is written (status 13, as vumo-replay
# refuses it), so psql adds nothing; the sound ones alone are then added
# exactly as SQLite keeps them, byte for byte.
sound=("$work/app1/app1-20261216T030000Z.img" "$work/fleet/db1-20261216T030500Z.img" "$work/fleet/web1-20261216T100000Z.img")
for kind in user cgroup unix file; do
  "$build/tests/craft_image" "$work/app1/app1-20261216T040000Z.img" "$work/nul-$kind.img" "$kind"
  for at in 0 1 2 3; do
    batch=("${sound[@]:0:$at}" "$work/nul-$kind.img" "${sound[@]:$at}")
    set +e
    "$build/vumo-query" --postgresql "${batch[@]}" > "$work/script.sql" 2> "$work/err"
    status=$?
    set -e
    check "a NUL in $kind, image $((at + 1)) of 4: refused as corrupt" test "$status" = 13
    check "a NUL in $kind, image $((at + 1)) of 4: named" grep -q "nul-$kind.img" "$work/err"
    check "a NUL in $kind, image $((at + 1)) of 4: no script" test ! -s "$work/script.sql"
  done
  for program in vumo-replay vumo-diff; do
    set +e
    if [ $program = vumo-replay ]; then "$build/$program" "$work/nul-$kind.img" -a >/dev/null 2>&1
    else "$build/$program" "${sound[0]}" "$work/nul-$kind.img" >/dev/null 2>&1; fi
    status=$?
    set -e
    check "$program refuses a NUL in $kind" test "$status" = 13
  done
done
fresh exact
load exact "${sound[@]}"
"$build/vumo-query" --db "$work/exact.db" "SELECT 1" "${sound[@]}" >/dev/null
dump_sqlite "$work/exact.db" > "$work/exact.sqlite"
dump_pgsql exact > "$work/exact.pgsql"
check "every sound image is added as SQLite keeps it, byte for byte" cmp "$work/exact.sqlite" "$work/exact.pgsql"
check "and that is every row" test "$(wc -l < "$work/exact.pgsql")" -gt 100

# Every table as SQLite keeps it, however the images come: all at once,
# reversed, one at a time backwards, in two loads that give some twice, and
# two loads at once; an image of no known time among them.
cp "$here/images/sample.img" "$work/sample.img"
all=("$work/app1/"*.img "$work/fleet/"*.img "$work/sample.img")
reversed=()
for ((i = ${#all[@]} - 1; i >= 0; i--)); do reversed+=("${all[$i]}"); done
"$build/vumo-query" --db "$work/all.db" "SELECT 1" "${all[@]}" >/dev/null
dump_sqlite "$work/all.db" > "$work/all.sqlite"
fresh order0; load order0 "${all[@]}"
fresh order1; load order1 "${reversed[@]}"
fresh order2; for image in "${reversed[@]}"; do load order2 "$image"; done
fresh order3; load order3 "${all[@]:1:3}"; load order3 "${all[@]}" "${all[@]:2:2}"
fresh order4
( load order4 "${all[@]}" ) & first=$!
( load order4 "${reversed[@]}" ) & second=$!
check "two loads at once: the first succeeds" wait "$first"
check "two loads at once: the second succeeds" wait "$second"
for db in order0 order1 order2 order3 order4; do
  dump_pgsql $db > "$work/$db.pgsql"
  check "loaded as $db: every table as SQLite keeps it" cmp "$work/all.sqlite" "$work/$db.pgsql"
done
check "and that is every image" test "$("${psql[@]}" -d order4 -Atc "SELECT count(*) FROM snapshots")" = ${#all[@]}

# Days: a snapshot holds what the one before it on its day held by
# reference; a day goes by dropping its tables, and the other days stay
# exact; vumo_keep_days keeps the last days alone.
mkdir "$work/days"
"$build/fleetgen" "$work/app1/app1-20261216T040000Z.img" "$work/days" 6 2 2 20 43200
fresh days
load days "$work/days/"*.img
check "each day has its tables" test "$("${psql[@]}" -d days -Atc \
  "SELECT string_agg(relname, ' ' ORDER BY relname) FROM pg_class WHERE relname LIKE 'snapshot\_rows\_%' AND relkind = 'r'")" = \
  "snapshot_rows_20261101 snapshot_rows_20261102"
check "a day's later snapshots refer to what did not change" test "$("${psql[@]}" -d days -Atc \
  "SELECT (SELECT count(*) FROM process_rows_20261101) * 4 < (SELECT count(*) FROM processes p
     JOIN snapshots s ON s.id = p.snapshot WHERE s.taken < '2026-11-02') * 3")" = t
check "a day holds all it needs on its own" test "$("${psql[@]}" -d days -Atc \
  "SELECT (SELECT count(*) FROM process_rows_20261102) = (SELECT count(*) FROM processes p
     JOIN snapshots s ON s.id = p.snapshot WHERE s.taken >= '2026-11-02')")" = t
check "dropping a day says how many snapshots went" \
  test "$("${psql[@]}" -d days -Atc "SELECT vumo_drop_day('2026-11-01')")" = 4
check "and leaves none of its tables" \
  test "$("${psql[@]}" -d days -Atc "SELECT count(*) FROM pg_class WHERE relname LIKE '%\_20261101%'")" = 0
"$build/vumo-query" --db "$work/days.db" "SELECT 1" "$work/days/"*20261102T*.img >/dev/null
dump_sqlite "$work/days.db" > "$work/days.sqlite"
dump_pgsql days > "$work/days.pgsql"
check "and the other day as SQLite keeps it" cmp "$work/days.sqlite" "$work/days.pgsql"
fresh keep
load keep "$work/days/"*.img "$work/sample.img"
check "keeping the days from 2026-11-02 drops the day before" test "$("${psql[@]}" -d keep -Atc \
  "SELECT vumo_keep_days((now() AT TIME ZONE 'UTC')::date - DATE '2026-11-02' + 1)")" = 4
check "and keeps the rest, undated too" test "$("${psql[@]}" -d keep -Atc \
  "SELECT string_agg(coalesce(taken, '-'), ' ' ORDER BY taken NULLS FIRST) FROM snapshots")" = \
  "- 2026-11-02T00:00:00Z 2026-11-02T00:00:00Z"

# A day goes while the server's cleaning is on one of its tables: it does
# not wait the server's deadlock_timeout (an hour here) for the cleaning to
# be cancelled. The cleaning is made slow, on a table made large, and the
# drop starts once it is there.
fresh cleaning
load cleaning "$work/days/"*20261101T*.img
"${psql[@]}" -d cleaning -c "ALTER DATABASE cleaning SET deadlock_timeout = '1h'" -c \
  "INSERT INTO user_rows_20261101 SELECT '2026-11-01', -1, g, 'x' FROM generate_series(1, 200000) g" -c \
  "ALTER TABLE user_rows_20261101 SET (autovacuum_vacuum_cost_delay = 100, autovacuum_vacuum_cost_limit = 1,
     autovacuum_vacuum_insert_threshold = 1, autovacuum_vacuum_insert_scale_factor = 0)"
cleaned() {
  for _ in $(seq 600); do
    [ "$("${psql[@]}" -d cleaning -Atc "SELECT count(*) FROM pg_stat_activity
       WHERE backend_type = 'autovacuum worker' AND query LIKE '%user_rows_20261101%'")" = 1 ] && return 0
    sleep 0.1
  done
  return 1
}
check "the server's cleaning is on a day's table" cleaned
check "and the day goes all the same" \
  test "$(timeout 120 "${psql[@]}" -d cleaning -Atc "SELECT vumo_drop_day('2026-11-01')")" = 4
# A role that may not change deadlock_timeout drops its own days, waiting as
# the server says.
"${psql[@]}" -d postgres -c "DROP ROLE IF EXISTS keeper" -c "CREATE ROLE keeper LOGIN"
"${psql[@]}" -d postgres -c "DROP DATABASE IF EXISTS kept" -c \
  "CREATE DATABASE kept OWNER keeper TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C'" >/dev/null
"$build/vumo-query" --postgresql "$work/days/"*.img | psql -X -q -h "$pg" -U keeper -v ON_ERROR_STOP=1 -d kept
check "a role of no privilege drops a day of its own" \
  test "$(psql -X -q -h "$pg" -U keeper -v ON_ERROR_STOP=1 -d kept -Atc "SELECT vumo_drop_day('2026-11-01')")" = 4

# A load of many images counts its rows back with its days' statistics taken
# first (a few are counted through the indexes): the same tables either way.
mkdir "$work/many"
"$build/fleetgen" "$work/app1/app1-20261216T040000Z.img" "$work/many" 70 2 10 30
fresh many
load many "$work/many/"*.img
"$build/vumo-query" --db "$work/many.db" "SELECT 1" "$work/many/"*.img >/dev/null
dump_sqlite "$work/many.db" > "$work/many.sqlite"
dump_pgsql many > "$work/many.pgsql"
check "a load of 70 images: every table as SQLite keeps it" cmp "$work/many.sqlite" "$work/many.pgsql"

# A database of the layout that kept every row of every snapshot is refused,
# with why, and left as it was.
fresh earlier
"${psql[@]}" -d earlier -c "CREATE TABLE processes (snapshot bigint)"
set +e
out=$(load earlier "$work/sample.img" 2>&1)
status=$?
set -e
check "a database of the earlier layout is refused" test "$status" -ne 0
check "and the message says so" grep -q 'keeps every row of every snapshot' <<<"$out"
check "and nothing is made in it" \
  test "$("${psql[@]}" -d earlier -Atc "SELECT count(*) FROM pg_class WHERE relname = 'snapshot_rows'")" = 0

# A script that psql does not read as it was written (here: a line of a COPY
# block lost) fails with the image's name and adds nothing.
fresh short
"$build/vumo-query" --postgresql "${sound[@]}" | awk '/^COPY vumo_arg_rows/ {copy = 1} copy && !/^COPY/ && !cut {cut = 1; next} {print}' > "$work/short.sql"
set +e
out=$("${psql[@]}" -d short -f "$work/short.sql" 2>&1)
status=$?
set -e
check "a script read short fails" test "$status" -ne 0
check "and says what was short" grep -q "not read as written (arg_rows: " <<<"$out"
check "and adds nothing" test "$("${psql[@]}" -d short -Atc "SELECT count(*) FROM snapshots")" = 0

# Snapshots loaded out of order, in two loads, pair as they were taken.
fresh pairs
load pairs "$work/app1/app1-20261216T040000Z.img"
load pairs "$work/app1/app1-20261216T030000Z.img" "$work/app1/app1-20261216T040000Z.img"
check "snapshots loaded out of order pair as they were taken" test "$("${psql[@]}" -d pairs -Atc \
  "SELECT string_agg(a.taken || '>' || b.taken || ':' || u.pid, ' ' ORDER BY u.pid) FROM usage u
   JOIN snapshots a ON a.id = u.previous JOIN snapshots b ON b.id = u.snapshot")" = \
  "2026-12-16T03:00:00Z>2026-12-16T04:00:00Z:1 2026-12-16T03:00:00Z>2026-12-16T04:00:00Z:500"

# An image loaded twice, and a load that brings a new one beside an old one.
fresh twice
load twice "$work/fleet/db1-20261216T030500Z.img"
load twice "$work/fleet/db1-20261216T030500Z.img" "$work/fleet/db1-20261216T030500Z.img" "$work/app1/"*.img
check "an image loaded twice is one snapshot" \
  test "$("${psql[@]}" -d twice -Atc "SELECT count(*) FROM snapshots")" = 3

# Two loads at once of the same images: one snapshot each, nothing failed.
fresh together
( load together "$work/fleet/"*.img "$work/app1/"*.img ) & first=$!
( load together "$work/app1/"*.img "$work/fleet/"*.img ) & second=$!
check "the first of two loads at once succeeds" wait "$first"
check "the second of two loads at once succeeds" wait "$second"
check "two loads at once leave each image once" \
  test "$("${psql[@]}" -d together -Atc "SELECT count(*) || ' ' || count(DISTINCT sha256) FROM snapshots")" = "5 5"
lite=$("$build/vumo-query" --cut ignore -o csv "SELECT count(*) FROM processes" "$work/fleet/"*.img "$work/app1/"*.img |
  tr -d '\r' | tail -n 1)
check "and each image's rows once" \
  test "$("${psql[@]}" -d together -Atc "SELECT count(*) FROM processes")" = "$lite"

# Deleting a snapshot takes its rows with it.
"${psql[@]}" -d together -c "DELETE FROM snapshots WHERE host = 'web1'"
check "deleting snapshots deletes their rows" \
  test "$("${psql[@]}" -d together -Atc "SELECT count(*) FROM processes p LEFT JOIN snapshots s ON s.id = p.snapshot WHERE s.id IS NULL")" = 0

# A database that would change the machine's bytes is refused, with why.
"${psql[@]}" -d postgres -c "CREATE DATABASE utf8 TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C'" >/dev/null
set +e
out=$(load utf8 "$work/fleet/"*.img 2>&1)
status=$?
set -e
check "a database that cannot keep any byte is refused" test "$status" -ne 0
check "and the message says how to make one" grep -q 'createdb -E SQL_ASCII --locale=C -T template0' <<<"$out"
check "and nothing is made in it" \
  test "$("${psql[@]}" -d utf8 -Atc "SELECT count(*) FROM pg_class WHERE relname IN ('snapshots', 'snapshot_rows')")" = 0

# The README's PostgreSQL section, as it is written, against this server.
readme=$(awk '/^### Beyond one machine: PostgreSQL/ {on = 1; next} /^##/ {on = 0}
              on && /^    / {sub(/^    /, ""); print}' "$here/../README.md")
check "the README shows the load" grep -q -- '--postgresql' <<<"$readme"
mkdir "$work/bin"
ln -s "$build/vumo-query" "$work/bin/vumo-query"
set +e
out=$(cd "$work" && PATH="$work/bin:$PATH" PGHOST="$pg" PGUSER=vumo bash -e -o pipefail -c "$readme" 2>&1)
status=$?
set -e
[ "$status" = 0 ] || echo "$out"
check "the README's PostgreSQL section runs" test "$status" = 0
check "and answers as vumo-query does" grep -Eq '^ web1 +\| +2$' <<<"$out"

checked "PostgreSQL"
