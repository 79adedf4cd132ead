// How a database keeps its snapshots: what is the same from one snapshot to
// the next is kept once and referred to.
//
// A process is three pieces: what stays while it runs (its row's names and
// places, arguments, mappings, sockets), its descriptors, and what moves
// (its state, threads, times, memory and counters), so that a process that
// ran costs its counters alone, and one whose file grew its descriptors. A module (with its imports) and an open file
// are each a piece too, named by the SHA-256 of what it holds (all of it:
// a piece that two hosts' snapshots share is one piece, so no image may be
// able to make one that another's hashes to): a snapshot holds a piece by a row of
// snapshot_processes, snapshot_modules or snapshot_files, which say what is
// the snapshot's own (a process's PID, a module's handle, a file's place in
// the chain, and the order of the records). A piece that an earlier
// snapshot, of any host, already holds costs the next one that row alone;
// only what changed is written. Content, not order, names a piece, so
// snapshots added out of order, twice, or by two loads at once each hold
// exactly their rows. A descriptor names its file by the file's piece, so a
// file opened or closed before it in the chain changes nothing of the
// process. Each piece counts the runs that hold it: the runs of each host's
// consecutive snapshots (by time, then id) that hold it, a snapshot without
// a host or a time a run of its own. A snapshot that holds what the one
// before it held changes no count; deleting a snapshot ends the runs of it
// alone and joins those on either side of it (its trigger looks at the
// snapshots beside it), deletes its own rows and the pieces no run holds any
// more, a cost that grows with what it alone held. A piece says what kind it
// is (schema 8: VUMO_PIECE_KINDS), so that those pieces are looked for only
// in the tables of their kind.
//
// The documented tables (processes, threads, args, fd_rows, map_rows,
// sockets, process_stats, modules, import_rows, files) are views of the
// pieces with the columns they always had; what changes with every snapshot
// (users, IPC objects, the machine's counters) stays a table with a row a
// snapshot. A database of schema 3 has its rows moved into pieces here, each
// row a piece of its own (its content is not hashed again: SQL has no hash),
// held by the snapshot it came from.
#pragma once

// What names schema 3's tables of rows goes first (nothing then names them),
// and the tables themselves: renamed, for their rows to be moved, or, in a
// new database, dropped (a rename would parse the whole schema again).
#define VUMO_STORE_OLD_VIEWS                                                                                           \
    "DROP VIEW fds;\n"                                                                                                 \
    "DROP VIEW maps;\n"                                                                                                \
    "DROP VIEW imports;\n"                                                                                             \
    "DROP VIEW listeners;\n"                                                                                           \
    "DROP TRIGGER snapshot_rows;\n"                                                                                    \
    ""
// Runs after VUMO_STORE_OLD_VIEWS and before VUMO_STORE_VIEWS: SQLite allows one name for a table
// or a view, not both, so `CREATE VIEW processes` would fail while a table of that name stood.
// VUMO_STORE_MOVE reads the nine tables under their v3_ names, and VUMO_STORE_DROP_V3 drops them
// under the same names, so the three lists must agree. A rename leaves the rows and their rowids
// as they were, and the move depends on both: it takes the order of the rows from rowid, and finds
// each row again by it. There is no process_stats among them, so a process moved from schema 3 has
// no row in that view.
#define VUMO_STORE_RENAME                                                                                              \
    "ALTER TABLE processes RENAME TO v3_processes;\n"                                                                   \
    "ALTER TABLE threads RENAME TO v3_threads;\n"                                                                       \
    "ALTER TABLE args RENAME TO v3_args;\n"                                                                             \
    "ALTER TABLE fd_rows RENAME TO v3_fd_rows;\n"                                                                       \
    "ALTER TABLE map_rows RENAME TO v3_map_rows;\n"                                                                     \
    "ALTER TABLE sockets RENAME TO v3_sockets;\n"                                                                       \
    "ALTER TABLE modules RENAME TO v3_modules;\n"                                                                       \
    "ALTER TABLE import_rows RENAME TO v3_import_rows;\n"                                                               \
    "ALTER TABLE files RENAME TO v3_files;\n"                                                                           \
    ""
// The same nine names as in VUMO_STORE_RENAME, freed for the views in one step. Whatever rows the
// tables hold go with them, so this is for a database that has none; one with snapshots needs the
// rename, VUMO_STORE_MOVE and VUMO_STORE_DROP_V3 instead. Once these have run there is no v3_
// table, and the statements of the other path would fail on the first name they look for. The
// trigger snapshot_rows is on the table snapshots, so dropping these tables does not take it away:
// VUMO_STORE_OLD_VIEWS has to do that first.
#define VUMO_STORE_DROP_FRESH                                                                                          \
    "DROP TABLE processes;\n"                                                                                          \
    "DROP TABLE threads;\n"                                                                                            \
    "DROP TABLE args;\n"                                                                                               \
    "DROP TABLE fd_rows;\n"                                                                                            \
    "DROP TABLE map_rows;\n"                                                                                           \
    "DROP TABLE sockets;\n"                                                                                            \
    "DROP TABLE modules;\n"                                                                                            \
    "DROP TABLE import_rows;\n"                                                                                        \
    "DROP TABLE files;\n"                                                                                              \
    ""
// No foreign key ties these tables together: the trigger on snapshots is what removes holds,
// pieces and their rows. SQLite's UNIQUE lets any number of NULLs stand in sha, so moved pieces do
// not collide. `id` is the rowid, which is how the sink learns a new piece's id from
// sqlite3_last_insert_rowid. The index pieces_unused has entries only for pieces at zero or below,
// so finding those to delete does not read the whole table. `place` in the keys lets one snapshot
// hold two records of the same PID or handle, while a file's piece can stand only once in a
// snapshot.
#define VUMO_STORE_TABLES                                                                                              \
    "CREATE TABLE pieces (\n"                                                                                           \
    "  id INTEGER PRIMARY KEY,\n"                                                                                       \
    "  sha BLOB UNIQUE,           -- what it holds; NULL: moved from a database of schema 3\n"                         \
    "  uses INTEGER NOT NULL      -- the snapshots that hold it\n"                                                     \
    ");\n"                                                                                                              \
    "CREATE INDEX pieces_unused ON pieces (id) WHERE uses <= 0;\n"                                                      \
    "CREATE TABLE snapshot_processes (\n"                                                                               \
    "  snapshot INTEGER NOT NULL, pid INTEGER NOT NULL, place INTEGER NOT NULL, piece INTEGER NOT NULL,\n"             \
    "  descriptors INTEGER NOT NULL, counters INTEGER NOT NULL, PRIMARY KEY (snapshot, pid, place)\n"                   \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE snapshot_modules (\n"                                                                                 \
    "  snapshot INTEGER NOT NULL, handle INTEGER NOT NULL, place INTEGER NOT NULL, piece INTEGER NOT NULL,\n"          \
    "  PRIMARY KEY (snapshot, handle, place)\n"                                                                         \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE snapshot_files (\n"                                                                                   \
    "  snapshot INTEGER NOT NULL, piece INTEGER NOT NULL, position INTEGER NOT NULL,\n"                                \
    "  PRIMARY KEY (snapshot, piece)\n"                                                                                 \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE process_rows (\n"                                                                                     \
    "  piece INTEGER PRIMARY KEY, ppid INTEGER NOT NULL, sid INTEGER NOT NULL, type INTEGER NOT NULL,\n"               \
    "  type_name TEXT NOT NULL, module INTEGER NOT NULL, program TEXT NOT NULL, uid INTEGER, user TEXT,\n"             \
    "  started TEXT, start_ticks INTEGER, args TEXT, ruid INTEGER, real_user TEXT,\n"                                  \
    "  identity INTEGER, cgroup TEXT, unit TEXT, container TEXT, pid_ns INTEGER, mnt_ns INTEGER, net_ns INTEGER,\n"    \
    "  uts_ns INTEGER, ipc_ns INTEGER, user_ns INTEGER, cgroup_ns INTEGER\n"                                            \
    ");\n"                                                                                                              \
    "CREATE TABLE counter_rows (  -- what moves while a process runs\n"                                               \
    "  piece INTEGER PRIMARY KEY, status INTEGER NOT NULL, threads INTEGER NOT NULL, sys_time INTEGER NOT NULL,\n"     \
    "  user_time INTEGER NOT NULL, rss INTEGER, vsz INTEGER\n"                                                         \
    ");\n"                                                                                                              \
    "CREATE TABLE thread_rows (\n"                                                                                      \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, tid INTEGER NOT NULL, slot INTEGER NOT NULL,\n"                   \
    "  priority INTEGER NOT NULL, state INTEGER NOT NULL, block INTEGER NOT NULL, sys_time INTEGER NOT NULL,\n"        \
    "  user_time INTEGER NOT NULL, PRIMARY KEY (piece, seq)\n"                                                          \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE arg_rows (\n"                                                                                         \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, position INTEGER NOT NULL, arg TEXT NOT NULL,\n"                  \
    "  PRIMARY KEY (piece, seq)\n"                                                                                      \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE descriptor_rows (  -- file_piece: the file's piece; file: its place where no file lay there\n"      \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, fd INTEGER NOT NULL, file_piece INTEGER, file INTEGER,\n"         \
    "  PRIMARY KEY (piece, seq)\n"                                                                                      \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE mapping_rows (\n"                                                                                     \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, handle INTEGER NOT NULL, PRIMARY KEY (piece, seq)\n"              \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE socket_rows (\n"                                                                                      \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, fd INTEGER NOT NULL, family TEXT NOT NULL, protocol TEXT,\n"      \
    "  local_address TEXT, local_port INTEGER, remote_address TEXT, remote_port INTEGER, state TEXT,\n"                \
    "  inode INTEGER NOT NULL, net_ns INTEGER, peer INTEGER, PRIMARY KEY (piece, seq)\n"                               \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE process_stat_rows (\n"                                                                                \
    "  piece INTEGER PRIMARY KEY, state TEXT NOT NULL, nice INTEGER NOT NULL, processor INTEGER NOT NULL,\n"           \
    "  user_ticks INTEGER NOT NULL, system_ticks INTEGER NOT NULL,\n"                                                   \
    "  child_user_ticks INTEGER NOT NULL, child_system_ticks INTEGER NOT NULL,\n"                                       \
    "  minor_faults INTEGER NOT NULL, major_faults INTEGER NOT NULL,\n"                                                 \
    "  voluntary_switches INTEGER, involuntary_switches INTEGER,\n"                                                     \
    "  read_chars INTEGER, write_chars INTEGER, read_calls INTEGER, write_calls INTEGER,\n"                             \
    "  read_bytes INTEGER, write_bytes INTEGER, cancelled_write_bytes INTEGER\n"                                        \
    ");\n"                                                                                                              \
    "CREATE TABLE module_rows (\n"                                                                                      \
    "  piece INTEGER PRIMARY KEY, type INTEGER NOT NULL, segments INTEGER NOT NULL, imports INTEGER NOT NULL,\n"       \
    "  path TEXT NOT NULL\n"                                                                                            \
    ");\n"                                                                                                              \
    "CREATE TABLE module_import_rows (\n"                                                                               \
    "  piece INTEGER NOT NULL, seq INTEGER NOT NULL, position INTEGER NOT NULL, handle INTEGER NOT NULL,\n"            \
    "  PRIMARY KEY (piece, seq)\n"                                                                                      \
    ") WITHOUT ROWID;\n"                                                                                                \
    "CREATE TABLE file_rows (\n"                                                                                        \
    "  piece INTEGER PRIMARY KEY, path TEXT NOT NULL, open_count INTEGER NOT NULL, sfn INTEGER NOT NULL,\n"            \
    "  ref_count INTEGER NOT NULL, flags INTEGER NOT NULL, access_mode INTEGER NOT NULL, volume INTEGER NOT NULL,\n"   \
    "  attributes INTEGER NOT NULL, attrib TEXT NOT NULL, size INTEGER NOT NULL\n"                                      \
    ");\n"                                                                                                              \
    ""

// Schema 3's rows into pieces: what an upgrade does between the two.
#define VUMO_STORE_MOVE                                                                                                \
    /* Schema 3's rows, each a piece held by its snapshot; what a process, a   */                                      \
    /* module owned goes to the first of its PID or handle in the snapshot,    */                                      \
    /* as every view of schema 3 joined it.                                    */                                      \
    "CREATE TEMP TABLE moved (kind INTEGER NOT NULL, old INTEGER NOT NULL, snapshot INTEGER NOT NULL,\n"               \
    "  key INTEGER NOT NULL, place INTEGER NOT NULL, piece INTEGER PRIMARY KEY);\n"                                    \
    "INSERT INTO moved (kind, old, snapshot, key, place) SELECT 1, rowid, snapshot, pid,\n"                            \
    "  row_number() OVER (PARTITION BY snapshot ORDER BY rowid) - 1 FROM v3_processes ORDER BY rowid;\n"               \
    "INSERT INTO moved (kind, old, snapshot, key, place) SELECT 2, rowid, snapshot, handle,\n"                         \
    "  row_number() OVER (PARTITION BY snapshot ORDER BY rowid) - 1 FROM v3_modules ORDER BY rowid;\n"                 \
    "INSERT INTO moved (kind, old, snapshot, key, place) SELECT 3, rowid, snapshot, position, position\n"              \
    "  FROM v3_files ORDER BY rowid;\n"                                                                                 \
    /* A PID or a handle that only the rows it owned name (no row of its own) */                                   \
    /* holds them all the same: a piece without its row.                       */                                   \
    "INSERT INTO moved (kind, old, snapshot, key, place) SELECT 4, 0, o.snapshot, o.pid,\n"                           \
    "  -1 - row_number() OVER (PARTITION BY o.snapshot ORDER BY o.pid) FROM (\n"                                     \
    "    SELECT snapshot, pid FROM v3_threads UNION SELECT snapshot, pid FROM v3_args\n"                               \
    "    UNION SELECT snapshot, pid FROM v3_fd_rows UNION SELECT snapshot, pid FROM v3_map_rows\n"                     \
    "    UNION SELECT snapshot, pid FROM v3_sockets) o\n"                                                              \
    "  WHERE NOT EXISTS (SELECT 1 FROM v3_processes p WHERE p.snapshot = o.snapshot AND p.pid = o.pid);\n"            \
    "INSERT INTO moved (kind, old, snapshot, key, place) SELECT 5, 0, o.snapshot, o.module,\n"                        \
    "  -1 - row_number() OVER (PARTITION BY o.snapshot ORDER BY o.module) FROM\n"                                    \
    "    (SELECT DISTINCT snapshot, module FROM v3_import_rows) o\n"                                                   \
    "  WHERE NOT EXISTS (SELECT 1 FROM v3_modules m WHERE m.snapshot = o.snapshot AND m.handle = o.module);\n"        \
    "CREATE INDEX temp.moved_by_key ON moved (kind, snapshot, key, piece);\n"                                          \
    "INSERT INTO pieces (id, sha, uses) SELECT piece, NULL, 1 FROM moved;\n"                                           \
    "INSERT INTO snapshot_processes SELECT snapshot, key, place, piece, piece, piece FROM moved WHERE kind IN (1, 4);\n" \
    "INSERT INTO snapshot_modules SELECT snapshot, key, place, piece FROM moved WHERE kind IN (2, 5);\n"              \
    "INSERT INTO snapshot_files SELECT snapshot, piece, place FROM moved WHERE kind = 3;\n"                            \
    "INSERT INTO process_rows SELECT m.piece, p.ppid, p.sid, p.type, p.type_name, p.module, p.program, p.uid,\n"     \
    "  p.user, p.started, p.start_ticks, p.args, p.ruid, p.real_user, p.identity, p.cgroup, p.unit, p.container,\n"   \
    "  p.pid_ns, p.mnt_ns, p.net_ns, p.uts_ns, p.ipc_ns, p.user_ns, p.cgroup_ns\n"                                     \
    "  FROM moved m JOIN v3_processes p ON p.rowid = m.old WHERE m.kind = 1;\n"                                       \
    "INSERT INTO counter_rows SELECT m.piece, p.status, p.threads, p.sys_time, p.user_time, p.rss, p.vsz\n"           \
    "  FROM moved m JOIN v3_processes p ON p.rowid = m.old WHERE m.kind = 1;\n"                                       \
    "INSERT INTO module_rows SELECT m.piece, o.type, o.segments, o.imports, o.path\n"                                 \
    "  FROM moved m JOIN v3_modules o ON o.rowid = m.old WHERE m.kind = 2;\n"                                          \
    "INSERT INTO file_rows SELECT m.piece, f.path, f.open_count, f.sfn, f.ref_count, f.flags, f.access_mode,\n"        \
    "  f.volume, f.attributes, f.attrib, f.size FROM moved m JOIN v3_files f ON f.rowid = m.old WHERE m.kind = 3;\n"  \
    "CREATE TEMP TABLE owner AS SELECT CASE kind WHEN 4 THEN 1 WHEN 5 THEN 2 ELSE kind END AS kind, snapshot, key,\n" \
    "  min(piece) AS piece FROM moved WHERE kind <> 3 GROUP BY 1, snapshot, key;\n"                                   \
    "CREATE INDEX temp.owner_by_key ON owner (kind, snapshot, key);\n"                                                 \
    "INSERT INTO thread_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY t.rowid) - 1, t.tid,\n"  \
    "  t.slot, t.priority, t.state, t.block, t.sys_time, t.user_time\n"                                                \
    "  FROM v3_threads t JOIN owner o ON o.kind = 1 AND o.snapshot = t.snapshot AND o.key = t.pid;\n"                  \
    "INSERT INTO arg_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY a.rowid) - 1, a.position,\n" \
    "  a.arg FROM v3_args a JOIN owner o ON o.kind = 1 AND o.snapshot = a.snapshot AND o.key = a.pid;\n"               \
    "INSERT INTO descriptor_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY d.rowid) - 1, d.fd,\n" \
    "  f.piece, CASE WHEN f.piece IS NULL THEN d.file END\n"                                                           \
    "  FROM v3_fd_rows d JOIN owner o ON o.kind = 1 AND o.snapshot = d.snapshot AND o.key = d.pid\n"                   \
    "  LEFT JOIN moved f ON f.kind = 3 AND f.snapshot = d.snapshot AND f.key = d.file;\n"                              \
    "INSERT INTO mapping_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY r.rowid) - 1, r.handle\n" \
    "  FROM v3_map_rows r JOIN owner o ON o.kind = 1 AND o.snapshot = r.snapshot AND o.key = r.pid;\n"                 \
    "INSERT INTO socket_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY s.rowid) - 1, s.fd,\n"   \
    "  s.family, s.protocol, s.local_address, s.local_port, s.remote_address, s.remote_port, s.state, s.inode,\n"      \
    "  s.net_ns, s.peer FROM v3_sockets s JOIN owner o ON o.kind = 1 AND o.snapshot = s.snapshot AND o.key = s.pid;\n" \
    "INSERT INTO module_import_rows SELECT o.piece, row_number() OVER (PARTITION BY o.piece ORDER BY i.rowid) - 1,\n"  \
    "  i.position, i.handle\n"                                                                                          \
    "  FROM v3_import_rows i JOIN owner o ON o.kind = 2 AND o.snapshot = i.snapshot AND o.key = i.module;\n"           \
    "DROP TABLE temp.owner;\n"                                                                                          \
    "DROP TABLE temp.moved;\n"                                                                                          \
    ""

// Only after VUMO_STORE_MOVE has finished: until then these tables are the only place the rows
// are, and the move goes back to them by rowid for each kind of row. Afterwards the order they had
// is kept by `seq` within a piece and by `place` or `position` within a snapshot, and nothing in
// the new tables refers to a v3_ rowid. The statements have no IF EXISTS, so they fail in a
// database whose tables were dropped by VUMO_STORE_DROP_FRESH. A table added to the rename needs
// its line here too, or its old rows stay in the file beside their pieces.
#define VUMO_STORE_DROP_V3                                                                                             \
    "DROP TABLE v3_processes;\n"                                                                                       \
    "DROP TABLE v3_threads;\n"                                                                                         \
    "DROP TABLE v3_args;\n"                                                                                            \
    "DROP TABLE v3_fd_rows;\n"                                                                                         \
    "DROP TABLE v3_map_rows;\n"                                                                                        \
    "DROP TABLE v3_sockets;\n"                                                                                         \
    "DROP TABLE v3_modules;\n"                                                                                         \
    "DROP TABLE v3_import_rows;\n"                                                                                     \
    "DROP TABLE v3_files;\n"                                                                                           \
    ""

// What a deleted snapshot's trigger deletes once its counts are taken: its
// holds, the pieces no run holds any more with their rows, and its own rows.
#define VUMO_SNAPSHOT_HOLDS_GO                                                                                         \
    "  DELETE FROM snapshot_processes WHERE snapshot = old.id;\n"                                                      \
    "  DELETE FROM snapshot_modules WHERE snapshot = old.id;\n"                                                        \
    "  DELETE FROM snapshot_files WHERE snapshot = old.id;\n"
// The pieces go after the rows that belong to them, as the deletes before this find those rows by
// asking `pieces` for ids with uses at zero or below. Were the pieces deleted first, that question
// would find nothing and the rows would stay. They could then come back under another piece:
// SQLite gives a new row the largest id plus one, so if piece 90 was the last and is deleted, the
// next one made is 90 again, and its insert into process_rows would meet the old row's key. The
// other three tables keep rows by snapshot, so old.id alone finds theirs.
#define VUMO_SNAPSHOT_OWN_GO                                                                                           \
    "  DELETE FROM pieces WHERE uses <= 0;\n"                                                                          \
    "  DELETE FROM users WHERE snapshot = old.id;\n"                                                                   \
    "  DELETE FROM semaphores WHERE snapshot = old.id;\n"                                                              \
    "  DELETE FROM shared_memory WHERE snapshot = old.id;\n"
// The body of a trigger, to stand after the UPDATE that lowers `uses`: that UPDATE reads the
// snapshot's holds to know which pieces to lower, and the first deletes here remove them. A piece
// at 1 falls to 0 and its rows go; one at 2 falls to 1 and is not touched. Every table is asked
// about every such piece, as nothing here says which tables a piece has rows in. A process moved
// from schema 3 needs that: its one piece stands as `piece`, `descriptors` and `counters` alike,
// with rows in the tables of all three.
#define VUMO_SNAPSHOT_DELETES                                                                                          \
    VUMO_SNAPSHOT_HOLDS_GO                                                                                             \
    "  DELETE FROM process_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                             \
    "  DELETE FROM counter_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                             \
    "  DELETE FROM thread_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                              \
    "  DELETE FROM arg_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                                 \
    "  DELETE FROM descriptor_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                          \
    "  DELETE FROM mapping_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                             \
    "  DELETE FROM socket_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                              \
    "  DELETE FROM process_stat_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                        \
    "  DELETE FROM module_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                              \
    "  DELETE FROM module_import_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                       \
    "  DELETE FROM file_rows WHERE piece IN (SELECT id FROM pieces WHERE uses <= 0);\n"                                \
    VUMO_SNAPSHOT_OWN_GO

// What a piece is (pieces.kind), and so the tables that hold its rows; a
// piece made by a database of schema 7 or before has none (NULL). The
// numbers are PieceKind's (query/pieces/pieces.h).
#define VUMO_PIECE_KINDS "1 what stays of a process, 2 its descriptors, 3 what moves, 4 a module, 5 a file; NULL: made before kinds"

// As VUMO_SNAPSHOT_DELETES, each table asked only for the pieces of its kind
// (or of none).
#define VUMO_PIECE_GONE(kind) "(SELECT id FROM pieces WHERE uses <= 0 AND (kind = " kind " OR kind IS NULL))"
// Needs the column pieces.kind. VUMO_PIECE_GONE takes its kind as a string literal, joined into
// the SQL when compiled: "4" gives `kind = 4 OR kind IS NULL`. The second half is needed because
// in SQL a NULL is not equal to anything, so a piece without a kind would match no table and leave
// its rows behind; with it, such a piece is looked for in all eleven tables, as in
// VUMO_SNAPSHOT_DELETES. The kind in each line has to be the one its rows are written under: a
// table listed under the wrong kind keeps its rows after their piece is gone.
#define VUMO_SNAPSHOT_DELETES_BY_KIND                                                                                  \
    VUMO_SNAPSHOT_HOLDS_GO                                                                                             \
    "  DELETE FROM process_rows WHERE piece IN " VUMO_PIECE_GONE("1") ";\n"                                           \
    "  DELETE FROM arg_rows WHERE piece IN " VUMO_PIECE_GONE("1") ";\n"                                               \
    "  DELETE FROM mapping_rows WHERE piece IN " VUMO_PIECE_GONE("1") ";\n"                                           \
    "  DELETE FROM socket_rows WHERE piece IN " VUMO_PIECE_GONE("1") ";\n"                                            \
    "  DELETE FROM descriptor_rows WHERE piece IN " VUMO_PIECE_GONE("2") ";\n"                                        \
    "  DELETE FROM counter_rows WHERE piece IN " VUMO_PIECE_GONE("3") ";\n"                                           \
    "  DELETE FROM thread_rows WHERE piece IN " VUMO_PIECE_GONE("3") ";\n"                                            \
    "  DELETE FROM process_stat_rows WHERE piece IN " VUMO_PIECE_GONE("3") ";\n"                                      \
    "  DELETE FROM module_rows WHERE piece IN " VUMO_PIECE_GONE("4") ";\n"                                            \
    "  DELETE FROM module_import_rows WHERE piece IN " VUMO_PIECE_GONE("4") ";\n"                                     \
    "  DELETE FROM file_rows WHERE piece IN " VUMO_PIECE_GONE("5") ";\n"                                              \
    VUMO_SNAPSHOT_OWN_GO

// A process's views differ in the column they join by: `piece` for what stays, `descriptors` for
// fd_rows and fds, `counters` for threads and process_stats. The view processes needs a row by
// both `piece` and `counters`, so a moved PID that had threads but no row of its own shows in
// threads and not there. fd_rows works out a file's place for each snapshot: one descriptor row
// naming piece 12 answers 40 where that snapshot has the file at position 40, and 41 where another
// has it at 41. The backslashes in '?\?\?' keep C++ from reading a trigraph; SQLite sees three
// question marks.
#define VUMO_STORE_VIEWS                                                                                               \
    "CREATE VIEW processes AS\n"                                                                                        \
    "  SELECT m.snapshot, m.pid, r.ppid, r.sid, r.type, r.type_name, c.status, c.threads, c.sys_time, c.user_time,\n"  \
    "    r.module, r.program, r.uid, r.user, r.started, r.start_ticks, r.args, c.rss, c.vsz, r.ruid, r.real_user,\n"   \
    "    r.identity, r.cgroup, r.unit, r.container, r.pid_ns, r.mnt_ns, r.net_ns, r.uts_ns, r.ipc_ns, r.user_ns,\n"    \
    "    r.cgroup_ns\n"                                                                                                 \
    "  FROM snapshot_processes m JOIN process_rows r ON r.piece = m.piece JOIN counter_rows c ON c.piece = m.counters;\n" \
    "CREATE VIEW threads AS\n"                                                                                          \
    "  SELECT m.snapshot, m.pid, t.tid, t.slot, t.priority, t.state, t.block, t.sys_time, t.user_time\n"               \
    "  FROM snapshot_processes m JOIN thread_rows t ON t.piece = m.counters;\n"                                        \
    "CREATE VIEW args AS\n"                                                                                             \
    "  SELECT m.snapshot, m.pid, a.position, a.arg FROM snapshot_processes m JOIN arg_rows a ON a.piece = m.piece;\n"  \
    "CREATE VIEW fd_rows AS\n"                                                                                          \
    "  SELECT m.snapshot, m.pid, d.fd, coalesce(d.file,\n"                                                              \
    "    (SELECT f.position FROM snapshot_files f WHERE f.snapshot = m.snapshot AND f.piece = d.file_piece)) AS file\n" \
    "  FROM snapshot_processes m JOIN descriptor_rows d ON d.piece = m.descriptors;\n"                                 \
    "CREATE VIEW map_rows AS\n"                                                                                         \
    "  SELECT m.snapshot, m.pid, r.handle FROM snapshot_processes m JOIN mapping_rows r ON r.piece = m.piece;\n"       \
    "CREATE VIEW sockets AS\n"                                                                                          \
    "  SELECT m.snapshot, m.pid, s.fd, s.family, s.protocol, s.local_address, s.local_port, s.remote_address,\n"       \
    "    s.remote_port, s.state, s.inode, s.net_ns, s.peer\n"                                                          \
    "  FROM snapshot_processes m JOIN socket_rows s ON s.piece = m.piece;\n"                                           \
    "CREATE VIEW process_stats AS\n"                                                                                    \
    "  SELECT m.snapshot, m.pid, s.state, s.nice, s.processor, s.user_ticks, s.system_ticks, s.child_user_ticks,\n"   \
    "    s.child_system_ticks, s.minor_faults, s.major_faults, s.voluntary_switches, s.involuntary_switches,\n"        \
    "    s.read_chars, s.write_chars, s.read_calls, s.write_calls, s.read_bytes, s.write_bytes,\n"                      \
    "    s.cancelled_write_bytes\n"                                                                                     \
    "  FROM snapshot_processes m JOIN process_stat_rows s ON s.piece = m.counters;\n"                                  \
    "CREATE VIEW modules AS\n"                                                                                          \
    "  SELECT m.snapshot, m.handle, r.type, r.segments, r.imports, r.path\n"                                           \
    "  FROM snapshot_modules m JOIN module_rows r ON r.piece = m.piece;\n"                                             \
    "CREATE VIEW import_rows AS\n"                                                                                      \
    "  SELECT m.snapshot, m.handle AS module, i.position, i.handle\n"                                                  \
    "  FROM snapshot_modules m JOIN module_import_rows i ON i.piece = m.piece;\n"                                      \
    "CREATE VIEW files AS\n"                                                                                            \
    "  SELECT m.snapshot, r.path, r.open_count, r.sfn, r.ref_count, r.flags, r.access_mode, r.volume, r.attributes,\n" \
    "    r.attrib, r.size, m.position\n"                                                                                \
    "  FROM snapshot_files m JOIN file_rows r ON r.piece = m.piece;\n"                                                 \
    "CREATE VIEW listeners AS\n"                                                                                        \
    "  SELECT * FROM sockets WHERE state = 'LISTEN' OR (protocol = 'udp' AND state = 'CLOSE' AND local_port <> 0);\n"  \
    "CREATE VIEW fds AS\n"                                                                                              \
    "  SELECT m.snapshot, m.pid, d.fd, r.path FROM snapshot_processes m\n"                                            \
    "  JOIN descriptor_rows d ON d.piece = m.descriptors\n"                                                            \
    "  LEFT JOIN snapshot_files f ON f.snapshot = m.snapshot AND f.piece = d.file_piece\n"                             \
    "  LEFT JOIN file_rows r ON r.piece = f.piece;\n"                                                                  \
    "CREATE VIEW maps AS\n"                                                                                             \
    "  SELECT m.snapshot, m.pid, r.handle,\n"                                                                           \
    "    coalesce((SELECT o.path FROM snapshot_modules s JOIN module_rows o ON o.piece = s.piece\n"                    \
    "      WHERE s.snapshot = m.snapshot AND s.handle = r.handle ORDER BY s.place LIMIT 1), '?\?\?') AS path\n"          \
    "  FROM snapshot_processes m JOIN mapping_rows r ON r.piece = m.piece;\n"                                          \
    "CREATE VIEW imports AS\n"                                                                                          \
    "  SELECT m.snapshot, m.handle AS module, i.position, i.handle,\n"                                                 \
    "    coalesce((SELECT o.path FROM snapshot_modules s JOIN module_rows o ON o.piece = s.piece\n"                    \
    "      WHERE s.snapshot = m.snapshot AND s.handle = i.handle ORDER BY s.place LIMIT 1), '?\?\?') AS name\n"          \
    "  FROM snapshot_modules m JOIN module_import_rows i ON i.piece = m.piece;\n"                                      \
    "CREATE TRIGGER snapshot_rows AFTER DELETE ON snapshots BEGIN\n"                                                    \
    "  UPDATE pieces SET uses = uses - 1 WHERE id IN (\n"                                                               \
    "    SELECT piece FROM snapshot_processes WHERE snapshot = old.id UNION\n"                                          \
    "    SELECT descriptors FROM snapshot_processes WHERE snapshot = old.id UNION\n"                                    \
    "    SELECT counters FROM snapshot_processes WHERE snapshot = old.id UNION\n"                                       \
    "    SELECT piece FROM snapshot_modules WHERE snapshot = old.id UNION\n"                                            \
    "    SELECT piece FROM snapshot_files WHERE snapshot = old.id);\n"                                                  \
    VUMO_SNAPSHOT_DELETES                                                                                               \
    "END;\n"
