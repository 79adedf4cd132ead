// The database: our schema, and the refusal of one that is not ours in
// every detail. A database file is walked to and opened as every file we
// write is (platform/safepath.h), and read with SQLite's defensive settings.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/safepath.h"
#include "query/query.h"
#include "query/sqlite/database.h"
#include "query/sqlite/freshschema.h"
#include "query/sqlite/store.h"
#include "query/views.h"

namespace {
// One row per image; one table per section, each row naming its snapshot.
// Ids are whole numbers (full PIDs and TIDs where the snapshot has them);
// names are as the listings show them; the closing "[N more ... not shown]"
// records are no rows, their N is the snapshot's *_cut.
const char* const kSchema = R"(
CREATE TABLE snapshots (
  id INTEGER PRIMARY KEY,
  file TEXT,               -- the image as named when added; NULL: the machine itself
  sha256 TEXT NOT NULL UNIQUE,
  format INTEGER NOT NULL, -- the image format's version
  host TEXT,               -- the facts of a version-2 image; NULL in version 1
  taken TEXT,              -- UTC, as 2026-12-17T01:33:50Z
  boot_id TEXT,
  kernel TEXT,
  vumo_version TEXT,
  processes INTEGER NOT NULL,  -- the summary's counts (every process found)
  threads INTEGER NOT NULL,
  modules INTEGER NOT NULL,
  processes_cut INTEGER NOT NULL,  -- rows left out of a cut section; 0: whole
  modules_cut INTEGER NOT NULL,
  semaphores_cut INTEGER NOT NULL,
  shared_memory_cut INTEGER NOT NULL,
  files_cut INTEGER NOT NULL
);
CREATE TABLE processes (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, ppid INTEGER NOT NULL, sid INTEGER NOT NULL,
  type INTEGER NOT NULL, type_name TEXT NOT NULL, status INTEGER NOT NULL,
  threads INTEGER NOT NULL, sys_time INTEGER NOT NULL, user_time INTEGER NOT NULL,
  module INTEGER NOT NULL, program TEXT NOT NULL
);
CREATE TABLE threads (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, tid INTEGER NOT NULL, slot INTEGER NOT NULL, priority INTEGER NOT NULL,
  state INTEGER NOT NULL, block INTEGER NOT NULL, sys_time INTEGER NOT NULL, user_time INTEGER NOT NULL
);
CREATE TABLE modules (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  handle INTEGER NOT NULL, type INTEGER NOT NULL, segments INTEGER NOT NULL,
  imports INTEGER NOT NULL, path TEXT NOT NULL
);
CREATE TABLE imports (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  module INTEGER NOT NULL, position INTEGER NOT NULL, handle INTEGER NOT NULL, name TEXT NOT NULL
);
CREATE TABLE semaphores (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  idx INTEGER NOT NULL, requests INTEGER NOT NULL, flags INTEGER NOT NULL, ref_count INTEGER NOT NULL,
  name TEXT NOT NULL
);
CREATE TABLE shared_memory (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  handle INTEGER NOT NULL, selector INTEGER NOT NULL, ref_count INTEGER NOT NULL, name TEXT NOT NULL
);
CREATE TABLE files (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  path TEXT NOT NULL, open_count INTEGER NOT NULL, sfn INTEGER NOT NULL, ref_count INTEGER NOT NULL,
  flags INTEGER NOT NULL, access_mode INTEGER NOT NULL, volume INTEGER NOT NULL,
  attributes INTEGER NOT NULL, attrib TEXT NOT NULL, size INTEGER NOT NULL
);
)";

// Schema 2: what images keep beside the snapshot (NULL for an image without
// it), the name vumo-collect reached a host by, each host's latest snapshot,
// and a snapshot's rows going with it. Columns are added, never changed: a
// database of schema 1 takes these statements at its next load, and then
// holds exactly what a new one holds.
const char* const kSchema2 = R"(
ALTER TABLE snapshots ADD COLUMN collected_as TEXT;  -- the host name vumo-collect was given
ALTER TABLE processes ADD COLUMN uid INTEGER;        -- the owner (effective user)
ALTER TABLE processes ADD COLUMN user TEXT;          -- the owner's name, as the captured machine resolved it
ALTER TABLE processes ADD COLUMN started TEXT;       -- UTC, as 2026-12-17T01:33:50Z
ALTER TABLE processes ADD COLUMN start_ticks INTEGER;  -- clock ticks after boot: with boot_id and pid, one process
ALTER TABLE processes ADD COLUMN args TEXT;          -- the command line, cleaned, at most 4,096 bytes
ALTER TABLE processes ADD COLUMN rss INTEGER;        -- resident memory, KiB
ALTER TABLE processes ADD COLUMN vsz INTEGER;        -- virtual size, KiB
ALTER TABLE semaphores ADD COLUMN key INTEGER;       -- SysV only
ALTER TABLE semaphores ADD COLUMN ipc_id INTEGER;    -- SysV only
ALTER TABLE semaphores ADD COLUMN uid INTEGER;
ALTER TABLE semaphores ADD COLUMN mode INTEGER;
ALTER TABLE shared_memory ADD COLUMN key INTEGER;
ALTER TABLE shared_memory ADD COLUMN ipc_id INTEGER;
ALTER TABLE shared_memory ADD COLUMN uid INTEGER;
ALTER TABLE shared_memory ADD COLUMN mode INTEGER;
CREATE TABLE fds (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, fd INTEGER NOT NULL, path TEXT NOT NULL
);
CREATE TABLE maps (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, handle INTEGER NOT NULL, path TEXT NOT NULL
);
CREATE VIEW latest AS
  SELECT * FROM snapshots s WHERE NOT EXISTS (
    SELECT 1 FROM snapshots t WHERE t.host IS s.host AND (t.taken > s.taken OR (t.taken IS s.taken AND t.id > s.id)));
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
  DELETE FROM processes WHERE snapshot = old.id;
  DELETE FROM threads WHERE snapshot = old.id;
  DELETE FROM modules WHERE snapshot = old.id;
  DELETE FROM imports WHERE snapshot = old.id;
  DELETE FROM semaphores WHERE snapshot = old.id;
  DELETE FROM shared_memory WHERE snapshot = old.id;
  DELETE FROM files WHERE snapshot = old.id;
  DELETE FROM fds WHERE snapshot = old.id;
  DELETE FROM maps WHERE snapshot = old.id;
END;
)";

// Schema 3: what images of version 5 keep (each process's real user and
// identity, its arguments apart, the owners of IPC objects by name, every
// user named), texts as the machine gave them, and indexes on what the
// questions select by. The rows of who holds, maps and imports what name
// their file or module by its place, so that a row costs a few numbers
// whatever the length of a path; the views of the old names show the paths.
// A database of schema 2 takes these statements at its next load (its rows
// are moved over: a file found by its path, the first of that path), and then
// holds exactly what a new one holds.
const char* const kSchema3 = R"(
ALTER TABLE processes ADD COLUMN ruid INTEGER;       -- the real user: who started it
ALTER TABLE processes ADD COLUMN real_user TEXT;
ALTER TABLE processes ADD COLUMN identity INTEGER;   -- the kernel's identity of the process within its boot
ALTER TABLE processes ADD COLUMN cgroup TEXT;        -- the control group it lives in
ALTER TABLE processes ADD COLUMN unit TEXT;          -- the service unit or scope its control group names
ALTER TABLE processes ADD COLUMN container TEXT;     -- the container its control group names
ALTER TABLE processes ADD COLUMN pid_ns INTEGER;     -- the inodes of its namespaces
ALTER TABLE processes ADD COLUMN mnt_ns INTEGER;
ALTER TABLE processes ADD COLUMN net_ns INTEGER;
ALTER TABLE processes ADD COLUMN uts_ns INTEGER;
ALTER TABLE processes ADD COLUMN ipc_ns INTEGER;
ALTER TABLE processes ADD COLUMN user_ns INTEGER;
ALTER TABLE processes ADD COLUMN cgroup_ns INTEGER;
ALTER TABLE semaphores ADD COLUMN user TEXT;
ALTER TABLE shared_memory ADD COLUMN user TEXT;
UPDATE semaphores SET key = key & 4294967295 WHERE key < 0;
UPDATE shared_memory SET key = key & 4294967295 WHERE key < 0;
ALTER TABLE files ADD COLUMN position INTEGER;       -- its place in the snapshot's chain, from 0
UPDATE files SET position = p.place FROM
  (SELECT rowid AS r, row_number() OVER (PARTITION BY snapshot ORDER BY rowid) - 1 AS place FROM files) AS p
  WHERE p.r = files.rowid;
CREATE TABLE args (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, position INTEGER NOT NULL, arg TEXT NOT NULL
);
CREATE TABLE users (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  uid INTEGER NOT NULL, name TEXT NOT NULL
);
CREATE TABLE fd_rows (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, fd INTEGER NOT NULL, file INTEGER NOT NULL
);
CREATE TABLE map_rows (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, handle INTEGER NOT NULL
);
CREATE TABLE import_rows (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  module INTEGER NOT NULL, position INTEGER NOT NULL, handle INTEGER NOT NULL
);
CREATE TABLE sockets (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  pid INTEGER NOT NULL, fd INTEGER NOT NULL, family TEXT NOT NULL, protocol TEXT,
  local_address TEXT, local_port INTEGER, remote_address TEXT, remote_port INTEGER, state TEXT,
  inode INTEGER NOT NULL, net_ns INTEGER, peer INTEGER
);
CREATE INDEX upgrade_file_paths ON files (snapshot, path);
INSERT INTO fd_rows SELECT d.snapshot, d.pid, d.fd,
  coalesce((SELECT f.position FROM files f WHERE f.snapshot = d.snapshot AND f.path = d.path ORDER BY f.rowid LIMIT 1), -1)
  FROM fds d ORDER BY d.rowid;
DROP INDEX upgrade_file_paths;
INSERT INTO map_rows SELECT snapshot, pid, handle FROM maps ORDER BY rowid;
INSERT INTO import_rows SELECT snapshot, module, position, handle FROM imports ORDER BY rowid;
DROP TRIGGER snapshot_rows;
DROP TABLE fds;
DROP TABLE maps;
DROP TABLE imports;
DROP VIEW latest;
CREATE INDEX snapshots_by_host ON snapshots (host, taken, id);
CREATE INDEX processes_by_pid ON processes (snapshot, pid);
CREATE INDEX threads_by_pid ON threads (snapshot, pid);
CREATE INDEX args_by_pid ON args (snapshot, pid);
CREATE INDEX users_by_uid ON users (snapshot, uid);
CREATE INDEX modules_by_handle ON modules (snapshot, handle);
CREATE INDEX import_rows_by_module ON import_rows (snapshot, module);
CREATE INDEX semaphores_by_snapshot ON semaphores (snapshot);
CREATE INDEX shared_memory_by_snapshot ON shared_memory (snapshot);
CREATE INDEX files_by_position ON files (snapshot, position);
CREATE INDEX fd_rows_by_pid ON fd_rows (snapshot, pid);
CREATE INDEX map_rows_by_pid ON map_rows (snapshot, pid);
CREATE INDEX sockets_by_pid ON sockets (snapshot, pid);
CREATE VIEW listeners AS
  SELECT * FROM sockets WHERE state = 'LISTEN' OR (protocol = 'udp' AND state = 'CLOSE' AND local_port <> 0);
CREATE VIEW fds AS
  SELECT d.snapshot, d.pid, d.fd, f.path FROM fd_rows d
  LEFT JOIN files f ON f.snapshot = d.snapshot AND f.position = d.file;
CREATE VIEW maps AS
  SELECT m.snapshot, m.pid, m.handle,
    coalesce((SELECT o.path FROM modules o WHERE o.snapshot = m.snapshot AND o.handle = m.handle ORDER BY o.rowid LIMIT 1), '???') AS path
  FROM map_rows m;
CREATE VIEW imports AS
  SELECT i.snapshot, i.module, i.position, i.handle,
    coalesce((SELECT o.path FROM modules o WHERE o.snapshot = i.snapshot AND o.handle = i.handle ORDER BY o.rowid LIMIT 1), '???') AS name
  FROM import_rows i;
CREATE VIEW latest AS
  WITH RECURSIVE hosts(host) AS (
    SELECT (SELECT min(host) FROM snapshots)
    UNION ALL
    SELECT (SELECT min(host) FROM snapshots WHERE host > hosts.host) FROM hosts WHERE hosts.host IS NOT NULL
  )
  SELECT s.* FROM hosts JOIN snapshots s ON s.id =
    (SELECT t.id FROM snapshots t WHERE t.host = hosts.host ORDER BY t.taken DESC, t.id DESC LIMIT 1)
  WHERE hosts.host IS NOT NULL
  UNION ALL
  SELECT s.* FROM snapshots s WHERE s.id =
    (SELECT t.id FROM snapshots t WHERE t.host IS NULL ORDER BY t.taken DESC, t.id DESC LIMIT 1);
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
  DELETE FROM processes WHERE snapshot = old.id;
  DELETE FROM threads WHERE snapshot = old.id;
  DELETE FROM args WHERE snapshot = old.id;
  DELETE FROM users WHERE snapshot = old.id;
  DELETE FROM modules WHERE snapshot = old.id;
  DELETE FROM import_rows WHERE snapshot = old.id;
  DELETE FROM semaphores WHERE snapshot = old.id;
  DELETE FROM shared_memory WHERE snapshot = old.id;
  DELETE FROM files WHERE snapshot = old.id;
  DELETE FROM fd_rows WHERE snapshot = old.id;
  DELETE FROM map_rows WHERE snapshot = old.id;
  DELETE FROM sockets WHERE snapshot = old.id;
END;
)";

// Schema 4: a snapshot costs what changed since the others (query/sqlite/store.h:
// pieces, each kept once, with the documented tables as views of them);
// what each process and the machine consumed (images of version 7), as
// counters since the process started or the machine booted; and the views
// that turn two consecutive snapshots of one host and one boot into what
// happened between them. A database of schema 3 takes these statements at
// its next load: its rows move into pieces, and answer as they did.
const char* const kSchema4Rest = R"(
CREATE TABLE host_stats (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  host TEXT, boot_id TEXT, uptime_ns INTEGER,  -- when it was read, on the clock of the processes' starts
  ticks_per_second INTEGER NOT NULL, cpus INTEGER NOT NULL,
  user_ticks INTEGER NOT NULL, nice_ticks INTEGER NOT NULL, system_ticks INTEGER NOT NULL, idle_ticks INTEGER NOT NULL,
  iowait_ticks INTEGER NOT NULL, irq_ticks INTEGER NOT NULL, softirq_ticks INTEGER NOT NULL,
  steal_ticks INTEGER NOT NULL, guest_ticks INTEGER NOT NULL, guest_nice_ticks INTEGER NOT NULL,
  context_switches INTEGER NOT NULL, forks INTEGER NOT NULL, running INTEGER NOT NULL, blocked INTEGER NOT NULL,
  load1 REAL NOT NULL, load5 REAL NOT NULL, load15 REAL NOT NULL,
  mem_total INTEGER NOT NULL, mem_free INTEGER NOT NULL, mem_available INTEGER NOT NULL, buffers INTEGER NOT NULL,
  cached INTEGER NOT NULL, swap_total INTEGER NOT NULL, swap_free INTEGER NOT NULL, shmem INTEGER NOT NULL,
  slab INTEGER NOT NULL, swap_in_pages INTEGER NOT NULL, swap_out_pages INTEGER NOT NULL, major_faults INTEGER NOT NULL,
  cpu_some_avg10 REAL, cpu_some_us INTEGER, memory_some_avg10 REAL, memory_some_us INTEGER, memory_full_us INTEGER,
  io_some_avg10 REAL, io_some_us INTEGER, io_full_us INTEGER
);
CREATE TABLE cpu_stats (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  cpu INTEGER NOT NULL, user_ticks INTEGER NOT NULL, nice_ticks INTEGER NOT NULL, system_ticks INTEGER NOT NULL,
  idle_ticks INTEGER NOT NULL, iowait_ticks INTEGER NOT NULL, irq_ticks INTEGER NOT NULL,
  softirq_ticks INTEGER NOT NULL, steal_ticks INTEGER NOT NULL
);
CREATE TABLE disk_stats (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  device TEXT NOT NULL, reads INTEGER NOT NULL, read_bytes INTEGER NOT NULL, writes INTEGER NOT NULL,
  write_bytes INTEGER NOT NULL, io_ms INTEGER NOT NULL
);
CREATE TABLE net_stats (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  net_ns INTEGER NOT NULL, interface TEXT NOT NULL, rx_bytes INTEGER NOT NULL, rx_packets INTEGER NOT NULL,
  tx_bytes INTEGER NOT NULL, tx_packets INTEGER NOT NULL
);
CREATE TABLE cgroup_stats (
  snapshot INTEGER NOT NULL REFERENCES snapshots(id),
  cgroup TEXT NOT NULL, unit TEXT, container TEXT, cpu_us INTEGER, user_us INTEGER, system_us INTEGER,
  memory INTEGER, io_read_bytes INTEGER, io_write_bytes INTEGER,
  cpu_pressure_us INTEGER, memory_pressure_us INTEGER, io_pressure_us INTEGER
);
CREATE INDEX host_stats_by_boot ON host_stats (host, boot_id, uptime_ns);
CREATE INDEX host_stats_by_snapshot ON host_stats (snapshot);
CREATE INDEX cpu_stats_by_snapshot ON cpu_stats (snapshot);
CREATE INDEX disk_stats_by_snapshot ON disk_stats (snapshot, device);
CREATE INDEX net_stats_by_snapshot ON net_stats (snapshot, net_ns, interface);
CREATE INDEX cgroup_stats_by_snapshot ON cgroup_stats (snapshot, cgroup);
)" VUMO_INTERVAL_VIEWS("CREATE VIEW", " * 1.0") R"(
CREATE TRIGGER snapshot_stats AFTER DELETE ON snapshots BEGIN
  DELETE FROM host_stats WHERE snapshot = old.id;
  DELETE FROM cpu_stats WHERE snapshot = old.id;
  DELETE FROM disk_stats WHERE snapshot = old.id;
  DELETE FROM net_stats WHERE snapshot = old.id;
  DELETE FROM cgroup_stats WHERE snapshot = old.id;
END;
)";

bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Which snapshot of a deleted one's host comes just before it and just
// after it (the ends of an expression; none for a snapshot without a time).
#define VUMO_PREVIOUS                                                                                                  \
    "(SELECT s.id FROM snapshots s WHERE s.host = old.host\n"                                                         \
    "      AND old.taken IS NOT NULL AND (s.taken, s.id) < (old.taken, old.id) ORDER BY s.taken DESC, s.id DESC LIMIT 1)"
#define VUMO_NEXT                                                                                                      \
    "(SELECT s.id FROM snapshots s WHERE s.host = old.host\n"                                                         \
    "      AND old.taken IS NOT NULL AND (s.taken, s.id) > (old.taken, old.id) ORDER BY s.taken, s.id LIMIT 1)"
// A deleted snapshot's runs of it alone end: the pieces it holds that
// neither snapshot of its host beside it holds count one run less.
#define VUMO_RUNS_END                                                                                                  \
    "  UPDATE pieces SET uses = uses - 1 WHERE id IN (\n"                                                              \
    "    SELECT piece FROM held_pieces WHERE snapshot = old.id\n"                                                      \
    "    EXCEPT SELECT piece FROM held_pieces WHERE snapshot = " VUMO_PREVIOUS "\n"                                     \
    "    EXCEPT SELECT piece FROM held_pieces WHERE snapshot = " VUMO_NEXT ");\n"

// What the runs on either side of a deleted snapshot join over: the pieces
// both its neighbours hold and it does not (the end of an `id IN (` list).
#define VUMO_RUNS_JOINED                                                                                               \
    "    SELECT piece FROM held_pieces WHERE snapshot = " VUMO_PREVIOUS "\n"                                            \
    "    INTERSECT SELECT piece FROM held_pieces WHERE snapshot = " VUMO_NEXT "\n"                                      \
    "    EXCEPT SELECT piece FROM held_pieces WHERE snapshot = old.id);\n"

// Schema 5: a process's piece keeps its hash beside the indexed one (it is
// found among the pieces of its host's snapshots beside it: sink.cpp), so
// that a new one costs no entry in an index the size of the history; and a
// piece counts the runs of each host's consecutive snapshots that hold it,
// not the snapshots, so that a snapshot that holds what the one before it
// held changes no count (store.h). The counts of a database of schema 4 are
// taken again as runs.
const char* const kSchema5 = R"(
ALTER TABLE pieces ADD COLUMN hash BLOB;  -- a process's piece: what it holds (sha is NULL)
CREATE VIEW held_pieces (snapshot, piece) AS
  SELECT snapshot, piece FROM snapshot_processes UNION ALL SELECT snapshot, descriptors FROM snapshot_processes
  UNION ALL SELECT snapshot, counters FROM snapshot_processes UNION ALL SELECT snapshot, piece FROM snapshot_modules
  UNION ALL SELECT snapshot, piece FROM snapshot_files;
CREATE TEMP TABLE chain AS SELECT id, CASE WHEN host IS NOT NULL AND taken IS NOT NULL THEN
  lag(id) OVER (PARTITION BY host, taken IS NULL ORDER BY taken, id) END AS previous FROM snapshots;
CREATE TEMP TABLE held AS SELECT DISTINCT snapshot, piece FROM held_pieces;
CREATE INDEX temp.held_by_snapshot ON held (snapshot, piece);
CREATE TEMP TABLE runs (piece INTEGER PRIMARY KEY, n INTEGER NOT NULL);
INSERT INTO runs SELECT h.piece, count(*) FROM held h JOIN chain c ON c.id = h.snapshot
  WHERE NOT EXISTS (SELECT 1 FROM held g WHERE g.snapshot = c.previous AND g.piece = h.piece) GROUP BY h.piece;
UPDATE pieces SET uses = coalesce((SELECT n FROM runs WHERE runs.piece = pieces.id), 0);
DROP TABLE temp.runs;
DROP TABLE temp.held;
DROP TABLE temp.chain;
DROP TRIGGER snapshot_rows;
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
  -- a run of this snapshot alone ends; the runs on either side of it join
  -- (only where it has a snapshot on either side)
)" VUMO_RUNS_END R"(  UPDATE pieces SET uses = uses - 1 WHERE old.taken IS NOT NULL
    AND EXISTS (SELECT 1 FROM snapshots s WHERE s.host = old.host AND (s.taken, s.id) < (old.taken, old.id))
    AND EXISTS (SELECT 1 FROM snapshots s WHERE s.host = old.host AND (s.taken, s.id) > (old.taken, old.id))
    AND id IN (
)" VUMO_RUNS_JOINED VUMO_SNAPSHOT_DELETES "END;\n";

// Schema 6: the runs on either side of a deleted snapshot join in a trigger
// of their own, which fires only where the snapshot has one on either side.
// Retention deletes the oldest, which has none before it; as one statement
// among the rest, the join still found what both sides held, a third of
// the deletion's time for nothing. (Both count while the snapshot's own
// rows are there: the join before its row goes, the end of its runs after.)
const char* const kSchema6 = R"(
DROP TRIGGER snapshot_rows;
CREATE TRIGGER snapshot_runs_join BEFORE DELETE ON snapshots WHEN old.taken IS NOT NULL
    AND EXISTS (SELECT 1 FROM snapshots s WHERE s.host = old.host AND (s.taken, s.id) < (old.taken, old.id))
    AND EXISTS (SELECT 1 FROM snapshots s WHERE s.host = old.host AND (s.taken, s.id) > (old.taken, old.id)) BEGIN
  UPDATE pieces SET uses = uses - 1 WHERE id IN (
)" VUMO_RUNS_JOINED R"(END;
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
  -- a run of this snapshot alone ends
)" VUMO_RUNS_END VUMO_SNAPSHOT_DELETES "END;\n";

// Where a deleted snapshot's list of ends holds: it is the oldest of its
// host (retention deletes those), and the list was made against the
// snapshot that is next now.
#define VUMO_ENDS_HOLD                                                                                                 \
    "EXISTS (SELECT 1 FROM snapshot_ends e WHERE e.snapshot = old.id AND e.next = " VUMO_NEXT ")\n"                  \
    "    AND " VUMO_PREVIOUS " IS NULL"

// A deleted snapshot's runs of it alone end: by its list where that holds,
// else by comparing it with the snapshots beside it; then its list goes, and
// the list of the one before it, which named it.
#define VUMO_RUNS_END_BY_LIST                                                                                          \
    "  -- a run of this snapshot alone ends: by its list where that holds\n"                                           \
    "  UPDATE pieces SET uses = uses - 1 WHERE id IN (SELECT value FROM json_each(\n"                                  \
    "    (SELECT e.pieces FROM snapshot_ends e WHERE e.snapshot = old.id))) AND " VUMO_ENDS_HOLD ";\n"                 \
    "  -- and by comparing it with the snapshots beside it where not (each\n"                                         \
    "  -- side asked for nothing where the list held: SQLite reads both sides of\n"                                   \
    "  -- an EXCEPT before it looks at a condition outside it)\n"                                                     \
    "  UPDATE pieces SET uses = uses - 1 WHERE id IN (\n"                                                             \
    "    SELECT piece FROM held_pieces WHERE snapshot = (SELECT old.id WHERE NOT (" VUMO_ENDS_HOLD "))\n"             \
    "    EXCEPT SELECT piece FROM held_pieces WHERE snapshot = " VUMO_PREVIOUS "\n"                                   \
    "    EXCEPT SELECT piece FROM held_pieces WHERE snapshot = (SELECT " VUMO_NEXT " WHERE NOT (" VUMO_ENDS_HOLD ")));\n" \
    "  DELETE FROM snapshot_ends WHERE snapshot = old.id;\n"                                                          \
    "  DELETE FROM snapshot_ends WHERE snapshot = " VUMO_PREVIOUS ";\n"

// Schema 7: each snapshot keeps the list of the pieces it holds and its
// host's next snapshot does not, written by the load that made them
// neighbours (sink.cpp). Deleting the oldest snapshot of a host, as
// retention does, then ends its runs by that list, in time that grows with
// what it alone held: comparing its pieces with its neighbour's (about
// 4,000 each on a busy machine) was half of a deletion's time. Anywhere
// else, or where the list is not the one of its neighbour now, the
// comparison stays. A snapshot deleted takes its list with it, and the
// list of the one before it, which named it.
const char* const kSchema7 = R"(
CREATE TABLE snapshot_ends (
  snapshot INTEGER PRIMARY KEY,  -- the pieces it holds that its host's next snapshot (next) does not,
  next INTEGER NOT NULL,         -- as a JSON array of their ids
  pieces TEXT NOT NULL
);
DROP TRIGGER snapshot_rows;
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
)" VUMO_RUNS_END_BY_LIST VUMO_SNAPSHOT_DELETES "END;\n";

// Schema 8: a piece says what kind it is (store.h), so that the pieces no
// run holds any more are looked for only in their own tables: a snapshot's
// ~280 such pieces were looked for in all eleven, ~2,100 searches of a
// b-tree for nothing, a tenth to a sixth of a deletion's time. A piece made
// before has no kind and is looked for everywhere, as before.
const char* const kSchema8 = R"(
ALTER TABLE pieces ADD COLUMN kind INTEGER;  -- )" VUMO_PIECE_KINDS R"(
DROP INDEX pieces_unused;
CREATE INDEX pieces_unused ON pieces (kind, id) WHERE uses <= 0;
DROP TRIGGER snapshot_rows;
CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN
)" VUMO_RUNS_END_BY_LIST VUMO_SNAPSHOT_DELETES_BY_KIND "END;\n";

// Schema 4's statements: a new database (and the text of today's schema)
// takes the tables and views alone; an upgrade moves schema 3's rows into
// pieces between the two.
bool schema4(sqlite3* db, bool upgrade, std::string* error) {
    return exec(db, VUMO_STORE_OLD_VIEWS, error) &&
           exec(db, upgrade ? VUMO_STORE_RENAME : VUMO_STORE_DROP_FRESH, error) &&
           exec(db, VUMO_STORE_TABLES, error) &&
           (!upgrade || (exec(db, VUMO_STORE_MOVE, error) && exec(db, VUMO_STORE_DROP_V3, error))) &&
           exec(db, VUMO_STORE_VIEWS, error) && exec(db, kSchema4Rest, error);
}

// The first column of the first row of a one-value statement.
bool intValue(sqlite3* db, const char* sql, int* value, std::string* error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return false;
    }
    *value = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return true;
}

// Every object of a database's schema, as one text: its kind, names and
// SQL, in name order. Two databases with the same text have the same tables,
// columns, indices, and neither trigger nor view that the other lacks.
bool schemaText(sqlite3* db, std::string* text, std::string* error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name, type", -1, &s,
                           nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        for (int c = 0; c < 4; ++c) {
            const unsigned char* v = sqlite3_column_text(s, c);
            text->append(v != nullptr ? reinterpret_cast<const char*>(v) : "<null>");
            text->push_back('\0');
        }
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
}

// Today's schema into a new database: the script made from the chain,
// where there is one.
bool freshSchema(sqlite3* db, std::string* error) {
    return kFreshSchema != nullptr ? exec(db, kFreshSchema, error)
                                   : buildSchemaChain(db, kQuerySchemaVersion, error);
}

// The text of our schema of a version, from a database that holds only it.
std::string schemaOf(int version) {
    std::string t, ignored;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        (version == kQuerySchemaVersion ? freshSchema(db, &ignored) : buildSchemaChain(db, version, &ignored)))
        schemaText(db, &t, &ignored);
    sqlite3_close(db);
    return t;
}

// Each made once, and only when asked: an open of today's database asks
// for today's alone. (One thread opens databases.)
const std::string& schemaTextOf(int version) {
    static std::string texts[kQuerySchemaVersion];
    static bool made[kQuerySchemaVersion] = {};
    if (!made[version - 1]) {
        texts[version - 1] = schemaOf(version);
        made[version - 1] = true;
    }
    return texts[version - 1];
}
const std::string& ourSchemaText() { return schemaTextOf(kQuerySchemaVersion); }

// The statements that take a database of one schema to the next (to 4: schema4).
const char* const kUpgrades[] = {nullptr, kSchema2, kSchema3, nullptr, kSchema5, kSchema6, kSchema7, kSchema8};

// Whether the database's pages are what its schema says: SQLite's own check
// of every b-tree, page by page (no page in two trees, none lost, every
// cell where it belongs). Text alone cannot tell two tables that share one
// tree from two that do not.
bool soundStructure(sqlite3* db, std::string* error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &s, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    const bool ok = sqlite3_step(s) == SQLITE_ROW &&
                    std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "ok";
    sqlite3_finalize(s);
    if (!ok) *error = "not a vumo-query database: its pages are not what its schema says (integrity check)";
    return ok;
}

// Whether every table and index of the schema has a b-tree of its own: a
// file made so that two share one (which no schema text shows) is no
// database of ours. The cheap half of soundStructure, asked at every open.
bool distinctRoots(sqlite3* db, std::string* error) {
    int shared = 1;
    if (!intValue(db,
                  "SELECT count(*) FROM (SELECT rootpage FROM sqlite_schema WHERE type IN ('table', 'index') "
                  "GROUP BY rootpage HAVING count(*) > 1 OR rootpage < 1)",
                  &shared, error))
        return false;
    if (shared != 0) *error = "not a vumo-query database: two of its tables or indices share one b-tree";
    return shared == 0;
}

// SQLite's defensive configuration, for a database that may have been made
// by anyone: nothing in the file may run code of its own (no trigger fires,
// no function is called from a schema), and the schema itself cannot be
// written to directly.
void defend(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 0, nullptr);
    sqlite3_extended_result_codes(db, 1);
}

// A file beside the database (SQLite's journal, WAL and its index), where it
// exists, must be a regular file of ours with no other name: one planted by
// another user would be played back into our database.
const char* sideFileNotOurs(int dir, const std::string& name) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? nullptr : "a file beside the database cannot be looked at";
    if (!S_ISREG(st.st_mode)) return "a file beside the database (its journal) is not a regular file";
    if (st.st_uid != geteuid() || st.st_nlink != 1) return "a file beside the database (its journal) is not ours";
    return nullptr;
}

// Walks to the database file and makes sure that it, and whatever SQLite keeps
// beside it, is ours; creates it (mode 0600, which SQLite gives its journal
// and WAL too) where it does not exist. *name is what SQLite is then given:
// the file in the folder the walk reached, through that folder's descriptor
// (*dir, open until SQLite has opened the file). SQLite turns that name into
// the folder's own path, from which it opens the journal and WAL later (with
// O_NOFOLLOW): no one else can change that path, since the walk found no
// folder on it that another user may write to.
bool reachDatabase(const std::string& path, UniqueFd* dir, std::string* name, bool* created, std::string* error) {
    SafeTarget t;
    if (const int e = resolveSafeTarget(path.c_str(), &t)) {
        *error = safePathRefusal(e, t, "the database");
        return false;
    }
    *created = false;
    if (!t.exists) {
        UniqueFd fd(openat(t.dir.fd, t.base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.fd >= 0) {
            *created = fchmod(fd.fd, 0600) == 0 && fstat(fd.fd, &t.st) == 0;
            if (!*created) {
                *error = std::strerror(errno);
                return false;
            }
        } else if (errno != EEXIST || fstatat(t.dir.fd, t.base.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = std::strerror(errno);
            return false;
        }
    }
    if (!S_ISREG(t.st.st_mode)) {
        *error = safePathErrorText(kPathNotRegular);
        return false;
    }
    if (t.st.st_uid != geteuid() || t.st.st_nlink != 1) {
        *error = "the database is not ours (another user owns it, or it has another name)";
        return false;
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        if (const char* why = sideFileNotOurs(t.dir.fd, t.base + suffix)) {
            *error = why;
            return false;
        }
    *name = "/proc/self/fd/" + std::to_string(t.dir.fd) + "/" + t.base;
    std::swap(dir->fd, t.dir.fd);
    return true;
}

// Sets up a new, empty database with our schema, under the write lock: two
// runs that create one database at once make it once.
bool create(sqlite3* db, std::string* error) {
    int tables = 0, application = 0;
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    bool ok = intValue(db, "SELECT count(*) FROM sqlite_schema", &tables, error) &&
              intValue(db, "PRAGMA application_id", &application, error);
    if (ok && tables == 0 && application == 0)
        ok = freshSchema(db, error) &&
             exec(db, ("PRAGMA application_id = " + std::to_string(kQueryApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kQuerySchemaVersion) + ";")
                          .c_str(),
                  error);
    if (ok) return exec(db, "COMMIT", error);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Whether the database is ours in every detail: our application id, a
// schema version we know and exactly our schema of that version. One of
// schema 1 that may be written takes schema 2's statements first, under the
// write lock (a reader leaves it as it is: it answers without the new columns).
bool ours(sqlite3* db, bool readOnly, std::string* error) {
    for (int round = 0; round < 2; ++round) {
        int application = 0, version = 0;
        std::string schema;
        if (!exec(db, round == 0 ? "BEGIN" : "BEGIN IMMEDIATE", error)) return false;
        bool ok = intValue(db, "PRAGMA application_id", &application, error) &&
                  intValue(db, "PRAGMA user_version", &version, error) && schemaText(db, &schema, error);
        if (!ok) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        // An older schema of ours, exactly: taken to ours when written.
        const bool older = version >= 1 && version < kQuerySchemaVersion && schema == schemaTextOf(version);
        if (application != kQueryApplicationId) *error = "not a vumo-query database";
        else if (!distinctRoots(db, error)) {
        }
        else if (version > kQuerySchemaVersion)
            *error = "made by a later vumo-query (schema " + std::to_string(version) + ")";
        else if (!older && (version != kQuerySchemaVersion || schema != ourSchemaText()))
            *error = "not a vumo-query database: its tables, indices, views or triggers are not ours";
        else if (older && !readOnly && round == 1) {
            // Checked again under the write lock: what is upgraded is exactly
            // that schema, and its pages are what the schema says (the one
            // time this version reads the whole file: its schema is ours from
            // then on).
            ok = soundStructure(db, error);
            for (int v = version + 1; ok && v <= kQuerySchemaVersion; ++v)
                ok = v == 4 ? schema4(db, true, error) : exec(db, kUpgrades[v - 1], error);
            ok = ok && exec(db, ("PRAGMA user_version = " + std::to_string(kQuerySchemaVersion)).c_str(), error);
            if (ok) return exec(db, "COMMIT", error);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        } else {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (!older || readOnly) return true;
            continue;  // an older schema, to be upgraded under the write lock
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return false;
}
}  // namespace

sqlite3* openQueryDatabase(const std::string& path, QueryAccess access, std::string* error) {
    // One thread uses a connection: no locks around every call, and no
    // counting of memory that nothing reads (SQLite's own defaults cost a
    // tenth of a load). The configuration is taken only before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3* db = nullptr;
    if (path.empty()) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_MEMORY;
        if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK) {
            *error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            return nullptr;
        }
        defend(db);
        // A fresh in-memory database needs no journal.
        if (exec(db, "PRAGMA cache_size = -32768; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", error) &&
            create(db, error))
            return db;
        sqlite3_close(db);
        return nullptr;
    }
    UniqueFd dir;
    std::string name;
    bool created = false;
    if (!reachDatabase(path, &dir, &name, &created, error)) return nullptr;
    // A reader opens the file read-only and never takes a lock that a writer
    // waits for, nor waits for one (WAL); a new file is set up first.
    const bool readOnly = access == QueryAccess::kRead && !created;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    defend(db);
    sqlite3_busy_timeout(db, kBusyMillis);
    // A load writes through a large cache (set below, once the pages' size
    // is known); a reader takes each page once as a rule, and a large cache
    // would only cost it the memory it touches.
    bool ok = exec(db, readOnly ? "PRAGMA cache_size = -4096; PRAGMA cell_size_check = ON;"
                                : "PRAGMA cell_size_check = ON;",
                   error);
    if (ok && !readOnly) {
        // A new database is ours to set up; one that exists keeps what it
        // holds, and nothing is written into it before it is known to be ours.
        // A new one has pages of 16 KiB: a deletion walks a dozen b-trees a
        // snapshot, and at 4 KiB the pages it reads and writes again cost as
        // much as its rows (the oldest tenth of 10,000 busy snapshots went in
        // a fifth less time; a load and a question about one snapshot cost
        // the same). One that exists keeps its size, which only a VACUUM
        // changes.
        int pages = 0;
        ok = intValue(db, "PRAGMA page_count", &pages, error) &&
             (pages != 0 || (exec(db, "PRAGMA page_size = 16384", error) && create(db, error)));
        // The cache is set once the pages' size is: SQLite counts a cache
        // given in KiB in pages of the size at that moment, and 32 MiB of
        // pages of 4 KiB were 128 MiB of 16 KiB (a new database's first load
        // of a hundred busy hosts peaked at 174 MiB instead of 125).
        ok = ok && exec(db, "PRAGMA cache_size = -32768", error);
    }
    ok = ok && ours(db, readOnly, error);
    if (ok && !readOnly) {
        // Written with a write-ahead log, so that readers go on while a load
        // writes (an older rollback-journal database turns into one here).
        // Tried without waiting: a database that others have open now stays
        // as it is this time.
        sqlite3_busy_timeout(db, 0);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, kBusyMillis);
    }
    if (ok) return db;
    sqlite3_close(db);
    return nullptr;
}

void closeQueryDatabase(sqlite3* db) { sqlite3_close(db); }

bool buildSchemaChain(sqlite3* db, int version, std::string* error) {
    return exec(db, kSchema, error) && (version < 2 || exec(db, kSchema2, error)) &&
           (version < 3 || exec(db, kSchema3, error)) && (version < 4 || schema4(db, false, error)) &&
           (version < 5 || exec(db, kSchema5, error)) && (version < 6 || exec(db, kSchema6, error)) &&
           (version < 7 || exec(db, kSchema7, error)) && (version < 8 || exec(db, kSchema8, error));
}
