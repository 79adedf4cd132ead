// Our tables in PostgreSQL (pgsql.h): the pieces of SQLite's store
// (store.h), and every table partitioned by the day the snapshot was taken.
//
// A piece is shared by the snapshots of its day alone: each day's tables
// hold the pieces its snapshots hold, so that a day goes by dropping its
// tables, a cost that does not grow with what they held, and no later
// day's snapshot is left holding a piece of a day that went. The first
// snapshot of a host on a day costs what a snapshot alone costs, the
// others what changed since (one in 288, at a snapshot every five minutes).
//
// A day's tables are made by vumo_make_day, which each load calls for the
// days of its images; vumo_drop_day(DAY) drops one, vumo_keep_days(N) every
// day before the last N. A snapshot whose time is unknown (or no day a
// calendar has) is kept in the tables named "undated", below every day.
// Deleting a row of snapshots deletes what the snapshot holds of its own
// (its hold on pieces, its users, IPC objects and the machine's counters);
// the pieces go with their day.
#include "query/postgresql/pgsql.h"

#include <string>

#include "query/pieces/pieces.h"
#include "query/rows.h"
#include "query/views.h"

namespace {
// Every table made a day at a time, and what each table of a snapshot is.
const char* const kDayTables[] = {
    "snapshot_rows", "pieces", "process_rows", "counter_rows", "thread_rows", "arg_rows", "descriptor_rows",
    "mapping_rows", "socket_rows", "process_stat_rows", "module_rows", "module_import_rows", "file_rows",
    "snapshot_processes", "snapshot_modules", "snapshot_files", "user_rows", "semaphore_rows",
    "shared_memory_rows", "host_stat_rows", "cpu_stat_rows", "disk_stat_rows", "net_stat_rows", "cgroup_stat_rows",
};

const char* const kTables = R"(CREATE SEQUENCE IF NOT EXISTS snapshot_ids;
CREATE SEQUENCE IF NOT EXISTS piece_ids;
CREATE TABLE IF NOT EXISTS snapshot_rows (
  day date NOT NULL, id bigint NOT NULL DEFAULT nextval('snapshot_ids'),
  file text, sha256 text NOT NULL, format bigint NOT NULL, host text, taken text, boot_id text,
  kernel text, vumo_version text, processes bigint NOT NULL, threads bigint NOT NULL, modules bigint NOT NULL,
  processes_cut bigint NOT NULL, modules_cut bigint NOT NULL, semaphores_cut bigint NOT NULL,
  shared_memory_cut bigint NOT NULL, files_cut bigint NOT NULL, collected_as text,
  UNIQUE (sha256, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS pieces (
  day date NOT NULL, id bigint NOT NULL DEFAULT nextval('piece_ids'), sha bytea NOT NULL,
  UNIQUE (sha, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS process_rows (
  day date NOT NULL, piece bigint NOT NULL, ppid bigint NOT NULL, sid bigint NOT NULL, type bigint NOT NULL,
  type_name text NOT NULL, module bigint NOT NULL, program text NOT NULL, uid bigint, "user" text, started text,
  start_ticks bigint, args text, ruid bigint, real_user text, identity bigint, cgroup text, unit text,
  container text, pid_ns bigint, mnt_ns bigint, net_ns bigint, uts_ns bigint, ipc_ns bigint, user_ns bigint,
  cgroup_ns bigint, PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS counter_rows (
  day date NOT NULL, piece bigint NOT NULL, status bigint NOT NULL, threads bigint NOT NULL,
  sys_time bigint NOT NULL, user_time bigint NOT NULL, rss bigint, vsz bigint,
  PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS thread_rows (  -- a row a piece: its threads in their order, seven numbers each
  day date NOT NULL, piece bigint NOT NULL, threads bigint[] NOT NULL,  -- (tid, slot, priority, state, block,
  PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);                   --  sys_time, user_time) a thread
CREATE TABLE IF NOT EXISTS arg_rows (
  day date NOT NULL, piece bigint NOT NULL, seq bigint NOT NULL, position bigint NOT NULL, arg text NOT NULL,
  PRIMARY KEY (piece, seq, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS descriptor_rows (
  day date NOT NULL, piece bigint NOT NULL, seq bigint NOT NULL, fd bigint NOT NULL, file_piece bigint,
  file bigint, PRIMARY KEY (piece, seq, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS mapping_rows (
  day date NOT NULL, piece bigint NOT NULL, seq bigint NOT NULL, handle bigint NOT NULL,
  PRIMARY KEY (piece, seq, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS socket_rows (
  day date NOT NULL, piece bigint NOT NULL, seq bigint NOT NULL, fd bigint NOT NULL, family text NOT NULL,
  protocol text, local_address text, local_port bigint, remote_address text, remote_port bigint, state text,
  inode bigint NOT NULL, net_ns bigint, peer bigint, PRIMARY KEY (piece, seq, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS process_stat_rows (
  day date NOT NULL, piece bigint NOT NULL, state text NOT NULL, nice bigint NOT NULL, processor bigint NOT NULL,
  user_ticks bigint NOT NULL, system_ticks bigint NOT NULL, child_user_ticks bigint NOT NULL,
  child_system_ticks bigint NOT NULL, minor_faults bigint NOT NULL, major_faults bigint NOT NULL,
  voluntary_switches bigint, involuntary_switches bigint, read_chars bigint, write_chars bigint, read_calls bigint,
  write_calls bigint, read_bytes bigint, write_bytes bigint, cancelled_write_bytes bigint,
  PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS module_rows (
  day date NOT NULL, piece bigint NOT NULL, type bigint NOT NULL, segments bigint NOT NULL, imports bigint NOT NULL,
  path text NOT NULL, PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS module_import_rows (
  day date NOT NULL, piece bigint NOT NULL, seq bigint NOT NULL, position bigint NOT NULL, handle bigint NOT NULL,
  PRIMARY KEY (piece, seq, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS file_rows (
  day date NOT NULL, piece bigint NOT NULL, path text NOT NULL, open_count bigint NOT NULL, sfn bigint NOT NULL,
  ref_count bigint NOT NULL, flags bigint NOT NULL, access_mode bigint NOT NULL, volume bigint NOT NULL,
  attributes bigint NOT NULL, attrib text NOT NULL, size bigint NOT NULL,
  PRIMARY KEY (piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS snapshot_processes (  -- a row a snapshot: its processes in their order
  day date NOT NULL, snapshot bigint NOT NULL, pids bigint[] NOT NULL, pieces bigint[] NOT NULL,
  descriptors bigint[] NOT NULL, counters bigint[] NOT NULL,
  PRIMARY KEY (snapshot, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS snapshot_modules (
  day date NOT NULL, snapshot bigint NOT NULL, handle bigint NOT NULL, place bigint NOT NULL, piece bigint NOT NULL,
  PRIMARY KEY (snapshot, handle, place, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS snapshot_files (
  day date NOT NULL, snapshot bigint NOT NULL, piece bigint NOT NULL, position bigint,
  PRIMARY KEY (snapshot, piece, day)) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS user_rows (
  day date NOT NULL, snapshot bigint NOT NULL, uid bigint NOT NULL, name text NOT NULL) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS semaphore_rows (
  day date NOT NULL, snapshot bigint NOT NULL, idx bigint NOT NULL, requests bigint NOT NULL, flags bigint NOT NULL,
  ref_count bigint NOT NULL, name text NOT NULL, key bigint, ipc_id bigint, uid bigint, mode bigint, "user" text)
  PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS shared_memory_rows (
  day date NOT NULL, snapshot bigint NOT NULL, handle bigint NOT NULL, selector bigint NOT NULL,
  ref_count bigint NOT NULL, name text NOT NULL, key bigint, ipc_id bigint, uid bigint, mode bigint, "user" text)
  PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS host_stat_rows (
  day date NOT NULL, snapshot bigint NOT NULL,
  host text, boot_id text, uptime_ns bigint, ticks_per_second bigint NOT NULL, cpus bigint NOT NULL,
  user_ticks bigint NOT NULL, nice_ticks bigint NOT NULL, system_ticks bigint NOT NULL, idle_ticks bigint NOT NULL,
  iowait_ticks bigint NOT NULL, irq_ticks bigint NOT NULL, softirq_ticks bigint NOT NULL, steal_ticks bigint NOT NULL,
  guest_ticks bigint NOT NULL, guest_nice_ticks bigint NOT NULL, context_switches bigint NOT NULL, forks bigint NOT NULL,
  running bigint NOT NULL, blocked bigint NOT NULL, load1 double precision NOT NULL, load5 double precision NOT NULL,
  load15 double precision NOT NULL, mem_total bigint NOT NULL, mem_free bigint NOT NULL, mem_available bigint NOT NULL,
  buffers bigint NOT NULL, cached bigint NOT NULL, swap_total bigint NOT NULL, swap_free bigint NOT NULL,
  shmem bigint NOT NULL, slab bigint NOT NULL, swap_in_pages bigint NOT NULL, swap_out_pages bigint NOT NULL,
  major_faults bigint NOT NULL, cpu_some_avg10 double precision, cpu_some_us bigint, memory_some_avg10 double precision,
  memory_some_us bigint, memory_full_us bigint, io_some_avg10 double precision, io_some_us bigint, io_full_us bigint)
  PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS cpu_stat_rows (
  day date NOT NULL, snapshot bigint NOT NULL,
  cpu bigint NOT NULL, user_ticks bigint NOT NULL, nice_ticks bigint NOT NULL, system_ticks bigint NOT NULL,
  idle_ticks bigint NOT NULL, iowait_ticks bigint NOT NULL, irq_ticks bigint NOT NULL, softirq_ticks bigint NOT NULL,
  steal_ticks bigint NOT NULL) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS disk_stat_rows (
  day date NOT NULL, snapshot bigint NOT NULL,
  device text NOT NULL, reads bigint NOT NULL, read_bytes bigint NOT NULL, writes bigint NOT NULL,
  write_bytes bigint NOT NULL, io_ms bigint NOT NULL) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS net_stat_rows (
  day date NOT NULL, snapshot bigint NOT NULL,
  net_ns bigint NOT NULL, interface text NOT NULL, rx_bytes bigint NOT NULL, rx_packets bigint NOT NULL,
  tx_bytes bigint NOT NULL, tx_packets bigint NOT NULL) PARTITION BY RANGE (day);
CREATE TABLE IF NOT EXISTS cgroup_stat_rows (
  day date NOT NULL, snapshot bigint NOT NULL,
  cgroup text NOT NULL, unit text, container text, cpu_us bigint, user_us bigint, system_us bigint, memory bigint,
  io_read_bytes bigint, io_write_bytes bigint, cpu_pressure_us bigint, memory_pressure_us bigint, io_pressure_us bigint)
  PARTITION BY RANGE (day);
CREATE INDEX IF NOT EXISTS snapshot_rows_by_id ON snapshot_rows (id);
CREATE INDEX IF NOT EXISTS snapshots_by_host ON snapshot_rows (host, taken DESC NULLS LAST, id DESC);
CREATE INDEX IF NOT EXISTS user_rows_by_uid ON user_rows (snapshot, uid);
CREATE INDEX IF NOT EXISTS semaphore_rows_by_snapshot ON semaphore_rows (snapshot);
CREATE INDEX IF NOT EXISTS shared_memory_rows_by_snapshot ON shared_memory_rows (snapshot);
CREATE INDEX IF NOT EXISTS host_stats_by_boot ON host_stat_rows (host, boot_id, uptime_ns);
CREATE INDEX IF NOT EXISTS host_stats_by_snapshot ON host_stat_rows (snapshot);
CREATE INDEX IF NOT EXISTS cpu_stats_by_snapshot ON cpu_stat_rows (snapshot);
CREATE INDEX IF NOT EXISTS disk_stats_by_snapshot ON disk_stat_rows (snapshot, device);
CREATE INDEX IF NOT EXISTS net_stats_by_snapshot ON net_stat_rows (snapshot, net_ns, interface);
CREATE INDEX IF NOT EXISTS cgroup_stats_by_snapshot ON cgroup_stat_rows (snapshot, cgroup);
)";

// The documented tables: what the pieces hold, as SQLite's views give it,
// each piece found in its own day's tables.
const char* const kViews = R"(CREATE OR REPLACE VIEW processes AS
  SELECT h.snapshot, m.pid, r.ppid, r.sid, r.type, r.type_name, c.status, c.threads, c.sys_time, c.user_time,
    r.module, r.program, r.uid, r."user", r.started, r.start_ticks, r.args, c.rss, c.vsz, r.ruid, r.real_user,
    r.identity, r.cgroup, r.unit, r.container, r.pid_ns, r.mnt_ns, r.net_ns, r.uts_ns, r.ipc_ns, r.user_ns,
    r.cgroup_ns
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN process_rows r ON r.day = h.day AND r.piece = m.piece
  JOIN counter_rows c ON c.day = h.day AND c.piece = m.counters;
CREATE OR REPLACE VIEW threads AS
  SELECT h.snapshot, m.pid, t.tid, t.slot, t.priority, t.state, t.block, t.sys_time, t.user_time
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN thread_rows r ON r.day = h.day AND r.piece = m.counters CROSS JOIN LATERAL
    (SELECT r.threads[i] AS tid, r.threads[i + 1] AS slot, r.threads[i + 2] AS priority, r.threads[i + 3] AS state,
       r.threads[i + 4] AS block, r.threads[i + 5] AS sys_time, r.threads[i + 6] AS user_time
     FROM generate_series(1, cardinality(r.threads), 7) AS i) t;
CREATE OR REPLACE VIEW args AS
  SELECT h.snapshot, m.pid, a.position, a.arg
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN arg_rows a ON a.day = h.day AND a.piece = m.piece;
CREATE OR REPLACE VIEW fd_rows AS
  SELECT h.snapshot, m.pid, d.fd, coalesce(d.file,
    (SELECT f.position FROM snapshot_files f WHERE f.day = h.day AND f.snapshot = h.snapshot
       AND f.piece = d.file_piece)) AS file
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN descriptor_rows d ON d.day = h.day AND d.piece = m.descriptors;
CREATE OR REPLACE VIEW map_rows AS
  SELECT h.snapshot, m.pid, r.handle
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN mapping_rows r ON r.day = h.day AND r.piece = m.piece;
CREATE OR REPLACE VIEW sockets AS
  SELECT h.snapshot, m.pid, s.fd, s.family, s.protocol, s.local_address, s.local_port, s.remote_address,
    s.remote_port, s.state, s.inode, s.net_ns, s.peer
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN socket_rows s ON s.day = h.day AND s.piece = m.piece;
CREATE OR REPLACE VIEW process_stats AS
  SELECT h.snapshot, m.pid, s.state, s.nice, s.processor, s.user_ticks, s.system_ticks, s.child_user_ticks,
    s.child_system_ticks, s.minor_faults, s.major_faults, s.voluntary_switches, s.involuntary_switches,
    s.read_chars, s.write_chars, s.read_calls, s.write_calls, s.read_bytes, s.write_bytes,
    s.cancelled_write_bytes
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN process_stat_rows s ON s.day = h.day AND s.piece = m.counters;
CREATE OR REPLACE VIEW modules AS
  SELECT m.snapshot, m.handle, r.type, r.segments, r.imports, r.path
  FROM snapshot_modules m JOIN module_rows r ON r.day = m.day AND r.piece = m.piece;
CREATE OR REPLACE VIEW import_rows AS
  SELECT m.snapshot, m.handle AS module, i.position, i.handle
  FROM snapshot_modules m JOIN module_import_rows i ON i.day = m.day AND i.piece = m.piece;
CREATE OR REPLACE VIEW files AS
  SELECT m.snapshot, r.path, r.open_count, r.sfn, r.ref_count, r.flags, r.access_mode, r.volume, r.attributes,
    r.attrib, r.size, m.position
  FROM snapshot_files m JOIN file_rows r ON r.day = m.day AND r.piece = m.piece;
CREATE OR REPLACE VIEW listeners AS
  SELECT * FROM sockets WHERE state = 'LISTEN' OR (protocol = 'udp' AND state = 'CLOSE' AND local_port <> 0);
CREATE OR REPLACE VIEW fds AS
  SELECT h.snapshot, m.pid, d.fd, r.path FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN descriptor_rows d ON d.day = h.day AND d.piece = m.descriptors
  LEFT JOIN snapshot_files f ON f.day = h.day AND f.snapshot = h.snapshot AND f.piece = d.file_piece
  LEFT JOIN file_rows r ON r.day = f.day AND r.piece = f.piece;
CREATE OR REPLACE VIEW maps AS
  SELECT h.snapshot, m.pid, r.handle,
    coalesce((SELECT o.path FROM snapshot_modules s JOIN module_rows o ON o.day = s.day AND o.piece = s.piece
      WHERE s.day = h.day AND s.snapshot = h.snapshot AND s.handle = r.handle ORDER BY s.place LIMIT 1), '???') AS path
  FROM snapshot_processes h CROSS JOIN LATERAL
    unnest(h.pids, h.pieces, h.descriptors, h.counters) AS m (pid, piece, descriptors, counters)
  JOIN mapping_rows r ON r.day = h.day AND r.piece = m.piece;
CREATE OR REPLACE VIEW imports AS
  SELECT m.snapshot, m.handle AS module, i.position, i.handle,
    coalesce((SELECT o.path FROM snapshot_modules s JOIN module_rows o ON o.day = s.day AND o.piece = s.piece
      WHERE s.day = m.day AND s.snapshot = m.snapshot AND s.handle = i.handle ORDER BY s.place LIMIT 1), '???') AS name
  FROM snapshot_modules m JOIN module_import_rows i ON i.day = m.day AND i.piece = m.piece;
CREATE OR REPLACE VIEW latest AS
  WITH RECURSIVE hosts(host) AS (
    SELECT (SELECT min(host) FROM snapshots)
    UNION ALL
    SELECT (SELECT min(host) FROM snapshots WHERE host > hosts.host) FROM hosts WHERE hosts.host IS NOT NULL
  )
  SELECT s.* FROM hosts JOIN snapshots s ON s.id =
    (SELECT t.id FROM snapshots t WHERE t.host = hosts.host ORDER BY t.taken DESC NULLS LAST, t.id DESC LIMIT 1)
  WHERE hosts.host IS NOT NULL
  UNION ALL
  SELECT s.* FROM snapshots s WHERE s.id =
    (SELECT t.id FROM snapshots t WHERE t.host IS NULL ORDER BY t.taken DESC NULLS LAST, t.id DESC LIMIT 1);
)" VUMO_INTERVAL_VIEWS("CREATE OR REPLACE VIEW", "::double precision");

// A table's columns for PostgreSQL: each quoted ("user" is a reserved word there).
std::string quotedColumns(const char* columns) {
    std::string out = "\"";
    for (const char* c = columns; *c != '\0'; ++c) {
        if (*c == ',') out += "\",";
        else if (*c != ' ') out += *c;
        else if (c[-1] == ',') out += " \"";
    }
    return out + "\"";
}

std::string dayTables(bool lastFirst = false) {
    std::string list = "ARRAY[";
    const int n = static_cast<int>(sizeof kDayTables / sizeof kDayTables[0]);
    for (int i = 0; i < n; ++i)
        list += std::string(list.size() > 6 ? ", '" : "'") + kDayTables[lastFirst ? n - 1 - i : i] + "'";
    return list + "]";
}
}  // namespace

std::string quotedPgColumns(const char* columns) { return quotedColumns(columns); }
std::string pgDayTables() { return dayTables(); }

const char* pgTable(RowTable t) {
    switch (t) {
        case kSnapshotsRow: return "snapshot_rows";
        case kUsersRow: return "user_rows";
        case kSemaphoresRow: return "semaphore_rows";
        case kSharedMemoryRow: return "shared_memory_rows";
        case kHostStatsRow: return "host_stat_rows";
        case kCpuStatsRow: return "cpu_stat_rows";
        case kDiskStatsRow: return "disk_stat_rows";
        case kNetStatsRow: return "net_stat_rows";
        case kCgroupStatsRow: return "cgroup_stat_rows";
        default: return nullptr;  // a view of pieces
    }
}

std::string postgresSchema() {
    std::string sql = kTables;
    const std::string tables = dayTables();
    // A day's tables, where missing: a snapshot of no known day in those
    // named "undated", below every day.
    sql += "CREATE OR REPLACE FUNCTION vumo_make_day(d date) RETURNS void LANGUAGE plpgsql AS $f$\n"
           "DECLARE t text; s text := CASE WHEN d = '-infinity' THEN 'undated' ELSE to_char(d, 'YYYYMMDD') END;\n"
           "BEGIN\n"
           "  FOREACH t IN ARRAY " + tables + " LOOP\n"
           "    IF to_regclass(t || '_' || s) IS NULL THEN\n"
           "      IF d = '-infinity' THEN\n"
           "        EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (MINVALUE) TO (%L)',\n"
           "                       t || '_' || s, t, '0001-01-01');\n"
           "      ELSE\n"
           "        EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)', t || '_' || s, t, d, d + 1);\n"
           "      END IF;\n"
           "    END IF;\n"
           "  END LOOP;\n"
           "END $f$;\n";
    // A day's snapshots, with all they hold, by dropping its tables; how
    // many snapshots went. One loader or dropper at a time.
    //
    // The server's cleaning (autovacuum) is often on a day's tables when it
    // goes, just after its last load: a drop waits deadlock_timeout (a
    // second) before the server cancels the cleaning, and the cleaning then
    // moves on to the next table to go. So the drop asks sooner where its
    // role may say so (a superuser, or one granted SET on the parameter),
    // and takes its tables last to first, against the cleaning's order, so
    // that it meets the cleaning at most once.
    sql += "CREATE OR REPLACE FUNCTION vumo_drop_day(d date) RETURNS bigint LANGUAGE plpgsql AS $f$\n"
           "DECLARE t text; n bigint := 0; s text := CASE WHEN d = '-infinity' THEN 'undated' ELSE to_char(d, 'YYYYMMDD') END;\n"
           "BEGIN\n"
           "  PERFORM pg_advisory_xact_lock(1447907673);\n"
           "  BEGIN\n"
           "    PERFORM set_config('deadlock_timeout', '10ms', true);\n"
           "  EXCEPTION WHEN insufficient_privilege THEN NULL;\n"
           "  END;\n"
           "  IF to_regclass('snapshot_rows_' || s) IS NOT NULL THEN\n"
           "    EXECUTE format('SELECT count(*) FROM %I', 'snapshot_rows_' || s) INTO n;\n"
           "  END IF;\n"
           "  FOREACH t IN ARRAY " + dayTables(true) + " LOOP\n"
           "    IF to_regclass(t || '_' || s) IS NOT NULL THEN\n"
           "      EXECUTE format('LOCK TABLE %I IN ACCESS EXCLUSIVE MODE', t || '_' || s);\n"
           "    END IF;\n"
           "  END LOOP;\n"
           "  FOREACH t IN ARRAY " + tables + " LOOP\n"
           "    EXECUTE format('DROP TABLE IF EXISTS %I', t || '_' || s);\n"
           "  END LOOP;\n"
           "  RETURN n;\n"
           "END $f$;\n";
    // Every day before the last `days` (in UTC, as images name their time)
    // dropped; how many snapshots went.
    sql += "CREATE OR REPLACE FUNCTION vumo_keep_days(days integer) RETURNS bigint LANGUAGE plpgsql AS $f$\n"
           "DECLARE d date; n bigint := 0;\n"
           "BEGIN\n"
           "  IF days IS NULL OR days < 1 THEN RAISE EXCEPTION 'vumo: keep at least one day'; END IF;\n"
           "  FOR d IN SELECT to_date(substr(c.relname, 15), 'YYYYMMDD') FROM pg_inherits i\n"
           "      JOIN pg_class c ON c.oid = i.inhrelid\n"
           "      WHERE i.inhparent = 'snapshot_rows'::regclass AND c.relname ~ '^snapshot_rows_[0-9]{8}$' ORDER BY 1 LOOP\n"
           "    IF d < (now() AT TIME ZONE 'UTC')::date - (days - 1) THEN n := n + vumo_drop_day(d); END IF;\n"
           "  END LOOP;\n"
           "  RETURN n;\n"
           "END $f$;\n";
    // The tables kept a row a snapshot, as they always were.
    for (int i = 0; i < kRowTables; ++i) {
        const RowTable t = static_cast<RowTable>(i);
        if (pgTable(t) == nullptr) continue;
        sql += std::string("CREATE OR REPLACE VIEW ") + tableColumns(t).table + " AS SELECT " +
               (t == kSnapshotsRow ? "id, " : "") + quotedColumns(tableColumns(t).columns) + " FROM " + pgTable(t) +
               ";\n";
    }
    sql += kViews;
    // Deleting a snapshot: its own rows, in its day's tables.
    sql += "CREATE OR REPLACE FUNCTION vumo_delete_snapshot() RETURNS trigger LANGUAGE plpgsql AS $f$\n"
           "DECLARE d date;\n"
           "BEGIN\n"
           "  SELECT day INTO d FROM snapshot_rows WHERE id = OLD.id;\n";
    for (const char* t : {"snapshot_processes", "snapshot_modules", "snapshot_files", "user_rows", "semaphore_rows",
                          "shared_memory_rows", "host_stat_rows", "cpu_stat_rows", "disk_stat_rows", "net_stat_rows",
                          "cgroup_stat_rows"})
        sql += std::string("  DELETE FROM ") + t + " WHERE day = d AND snapshot = OLD.id;\n";
    sql += "  DELETE FROM snapshot_rows WHERE day = d AND id = OLD.id;\n"
           "  RETURN OLD;\n"
           "END $f$;\n"
           "DROP TRIGGER IF EXISTS snapshots_delete ON snapshots;\n"
           "CREATE TRIGGER snapshots_delete INSTEAD OF DELETE ON snapshots FOR EACH ROW EXECUTE FUNCTION vumo_delete_snapshot();\n";
    return sql;
}
