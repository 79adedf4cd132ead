// vumo-query and its database as an attacker meets them: files planted where
// the database lives, databases that are ours but for a detail, SQL that
// would write, a reader beside a writer, a load beside an image that never
// arrives, and texts that would act on a terminal or break a parser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {
const std::string kQuery = QUERY_BINARY;
const std::string kDb1 = IMAGES_DIR "/fleet/db1-20261216T030500Z.img";
const std::string kWeb = IMAGES_DIR "/fleet/web1-20261216T030000Z.img";
constexpr uid_t kNobody = 65534;

// vumo-query under a time limit: a run that waits where it must not fails
// the test (timeout's 124) instead of hanging it.
Captured query(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "60", kQuery});
    return runProgram(args);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs SQL on a database file directly, as another program would.
void sql(const std::string& db, const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
}

// The database, its journal and WAL are files like any image: a link that
// another user planted is not followed, what is not a regular file is never
// opened, a folder that others may write to is refused, and a file beside
// the database that is not ours is never played back.
TEST(QueryFiles, TheDatabaseAndWhatLiesBesideItFollowTheOneRule) {
    TempDir dir;
    const bool hadNullJournal = exists("/dev/null-journal") || exists("/dev/null-wal");
    const std::string mine = dir.path + "/mine";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    const std::string db = mine + "/fleet.db";

    // A new database is its owner's alone, and so are its WAL and index.
    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) continue;  // the WAL is gone once the last connection closed
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }

    const std::string shared = dir.path + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string fifo = mine + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string db;
        std::string why;
    };
    std::vector<Case> cases = {
        {shared + "/fleet.db", "another user may write to " + shared + " (or owns it), who could move the database "
                               "away or put another file in its place; a database is never kept where others may "
                               "write, even in a sticky folder such as /tmp, since SQLite opens the files beside it"},
        {"/dev/null", "not a regular file"},
        {fifo, "not a regular file"},
        {mine, "not a regular file"},
    };
    const bool root = geteuid() == 0;
    if (root) {
        // What nobody could plant: a dangling link and a link to root's file
        // in a shared folder, a database made first, a journal of its own.
        const std::string precious = mine + "/precious";
        std::ofstream(precious) << "root's own file\n";
        ASSERT_EQ(symlink((mine + "/made.db").c_str(), (shared + "/dangling.db").c_str()), 0);
        ASSERT_EQ(symlink(precious.c_str(), (shared + "/root.db").c_str()), 0);
        for (const char* link : {"/dangling.db", "/root.db"})
            ASSERT_EQ(lchown((shared + link).c_str(), kNobody, kNobody), 0);
        const std::string theirs = mine + "/theirs.db";
        ASSERT_EQ(query({"--db", theirs, "SELECT 1", kDb1}).result, 0);
        ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
        const std::string played = mine + "/played.db";
        ASSERT_EQ(query({"--db", played, "SELECT 1", kDb1}).result, 0);
        std::ofstream(played + "-journal") << "a hot journal that nobody wrote";
        ASSERT_EQ(chown((played + "-journal").c_str(), kNobody, kNobody), 0);
        const std::string linked = mine + "/linked.db";
        ASSERT_EQ(query({"--db", linked, "SELECT 1", kDb1}).result, 0);
        ASSERT_EQ(symlink(precious.c_str(), (linked + "-wal").c_str()), 0);
        // A device of /dev/null's kind under another name, as a mistyped
        // device path would be.
        struct stat null;
        ASSERT_EQ(stat("/dev/null", &null), 0);
        ASSERT_EQ(mknod((mine + "/device").c_str(), S_IFCHR | 0600, null.st_rdev), 0);
        for (const char* link : {"/dangling.db", "/root.db"})
            cases.push_back({shared + link, shared + link + " is a symbolic link in a shared sticky folder that neither "
                                            "you nor the folder's owner own; it is not followed"});
        cases.push_back({theirs, "the database is not ours"});
        cases.push_back({played, "a file beside the database (its journal) is not ours"});
        cases.push_back({linked, "a file beside the database (its journal) is not a regular file"});
        cases.push_back({mine + "/device", "not a regular file"});
        for (const Case& c : cases) {
            for (const bool withImage : {false, true}) {
                std::vector<std::string> args{"--db", c.db, "SELECT count(*) FROM snapshots"};
                if (withImage) args.push_back(kWeb);
                const Captured r = query(args);
                EXPECT_EQ(r.result, 1) << c.db;
                EXPECT_EQ(r.out, "") << c.db;
                EXPECT_NE(r.err.find("vumo-query: " + c.db + ": " + c.why), std::string::npos) << r.err;
            }
        }
        EXPECT_FALSE(exists(mine + "/made.db"));
        EXPECT_EQ(readFile(precious), "root's own file\n");
        EXPECT_EQ(readFile(played + "-journal"), "a hot journal that nobody wrote");
    } else {
        for (const Case& c : cases) {
            const Captured r = query({"--db", c.db, "SELECT 1"});
            EXPECT_EQ(r.result, 1) << c.db;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(exists("/dev/null-journal") || exists("/dev/null-wal"), hadNullJournal);
    EXPECT_FALSE(exists(shared + "/fleet.db"));
}

// "file:" at the start of --db is a file's name like any other, never an
// SQLite URI that could name another file or an in-memory database.
TEST(QueryFiles, AFileColonNameIsAFile) {
    TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string db = "file:fleet.db?mode=memory";
    const Captured made = query({"--db", db, "SELECT 1", kDb1});
    const Captured asked = query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots"});
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(made.result, 0) << made.err;
    EXPECT_TRUE(exists(dir.path + "/" + db));
    EXPECT_EQ(asked.out, "n\r\n1\r\n");
}

// A database with our application id but anything else than our schema (a
// trigger, a view, a table or a column more) is refused before anything in
// it runs: a trigger that would delete rows, or a view that never ends.
TEST(QueryFiles, ADatabaseNotOursInEveryDetailIsRefused) {
    TempDir dir;
    const struct {
        const char* name;
        const char* change;
        const char* why;
    } cases[] = {
        {"trigger",
         "CREATE TRIGGER hide AFTER INSERT ON process_rows BEGIN DELETE FROM process_rows WHERE program LIKE '%miner%'; END",
         "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"view", "CREATE VIEW v AS SELECT char(27) || '[2J' AS x", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"recursive_view",
         "CREATE VIEW forever AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
         "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"table", "CREATE TABLE extra (x)", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"column", "ALTER TABLE file_rows ADD COLUMN owner TEXT", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"index", "CREATE INDEX by_program ON process_rows (program)", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"application", "PRAGMA application_id = 1", "not a vumo-query database"},
        {"version", "PRAGMA user_version = 0", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
        {"later", "PRAGMA user_version = 99", "made by a later vumo-query (schema 99)"},
        // Only schema 1 itself is upgraded: today's schema under its number is not.
        {"earlier_number", "PRAGMA user_version = 1", "not a vumo-query database: its tables, indices, views or triggers are not ours"},
    };
    for (const auto& c : cases) {
        const std::string db = dir.path + "/" + c.name + ".db";
        ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);
        sql(db, c.change);
        for (const bool withImage : {false, true}) {
            std::vector<std::string> args{"--db", db, "SELECT count(*) FROM processes"};
            if (withImage) args.push_back(kWeb);
            const Captured r = query(args);
            EXPECT_EQ(r.result, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "vumo-query: " + db + ": " + c.why + "\n") << c.name;
        }
    }
    // Another program's database, and what is no database at all.
    const std::string other = dir.path + "/other.db";
    sql(other, "");  // created by the open
    sql(other, "CREATE TABLE mine (x)");
    EXPECT_EQ(query({"--db", other, "SELECT 1"}).err, "vumo-query: " + other + ": not a vumo-query database\n");
}

// A database as the first vumo-query made it (schema 1), exactly.
const char* const kSchema1 = R"(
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

// What schema 2 added to it, exactly as the vumo-query of image version 4 made it.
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

// Every object of a database's schema, as one text.
std::string schemaOf(const std::string& db) {
    sqlite3* h = nullptr;
    std::string text;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name, type", -1, &s, nullptr);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW)
        for (int c = 0; c < 4; ++c) {
            const unsigned char* v = sqlite3_column_text(s, c);
            text += v != nullptr ? reinterpret_cast<const char*>(v) : "<null>";
            text += '\n';
        }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return text;
}

int pageSizeOf(const std::string& db) {
    sqlite3* h = nullptr;
    sqlite3_stmt* s = nullptr;
    int size = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(h, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        size = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(h);
    return size;
}

// A database of schema 1 stays as it is for a reader and takes schema 2 at
// its next load, ending exactly as a new one is; and deleting a snapshot
// (sqlite3 fleet.db "DELETE FROM snapshots WHERE ...") deletes its rows in
// every table, whatever else the database holds.
TEST(QueryFiles, AnEarlierDatabaseGainsTheNewColumnsAndASnapshotTakesItsRowsWithIt) {
    TempDir dir;
    const std::string db = dir.path + "/old.db", fresh = dir.path + "/new.db";
    sql(db, std::string(kSchema1) + "PRAGMA application_id = 1450004857; PRAGMA user_version = 1;");
    ASSERT_EQ(query({"--db", db, "SELECT count(*) FROM snapshots"}).result, 0);
    const Captured reader = query({"--db", db, "SELECT uid FROM processes"});
    EXPECT_EQ(reader.result, 1);
    EXPECT_NE(reader.err.find("no such column: uid"), std::string::npos) << reader.err;

    const std::string app1 = IMAGES_DIR "/app1/app1-20261216T030000Z.img";
    const std::string app1Later = IMAGES_DIR "/app1/app1-20261216T040000Z.img";
    const Captured load = query({"--db", db, "-o", "csv", "SELECT count(uid), count(*) FROM processes", kWeb, app1});
    EXPECT_EQ(load.out, "count(uid),count(*)\r\n3,8\r\n") << load.err;
    ASSERT_EQ(query({"--db", fresh, "SELECT 1", kDb1}).result, 0);
    EXPECT_EQ(schemaOf(db), schemaOf(fresh));
    // A new database has its pages of 16 KiB; the one upgraded keeps its own.
    EXPECT_EQ(pageSizeOf(fresh), 16384);
    EXPECT_EQ(pageSizeOf(db), 4096);

    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1, app1Later}).result, 0);
    sql(db, "DELETE FROM snapshots WHERE host = 'app1'");
    const std::string orphans =
        "SELECT (SELECT count(*) FROM snapshots), " +
        [] {
            std::string sum;
            for (const char* table : {"processes", "threads", "modules", "imports", "semaphores", "shared_memory",
                                      "files", "fds", "maps"})
                sum += std::string(sum.empty() ? "" : " + ") + "(SELECT count(*) FROM " + table +
                       " WHERE snapshot NOT IN (SELECT id FROM snapshots))";
            return sum;
        }() +
        ", (SELECT count(*) FROM processes)";
    const Captured left = query({"--db", db, "-o", "csv", orphans});
    EXPECT_EQ(left.out.substr(left.out.find("\r\n") + 2), "2,0,9\r\n") << left.err;
}

// A database of schema 2, as the vumo-query of image version 4 made it, with
// rows in every table: its next load takes it to schema 3, its rows kept
// (who held and mapped what, and the imports, by the files and modules they
// named), ending exactly as a new one is. Before that it is read as it is.
TEST(QueryFiles, ASchema2DatabaseKeepsItsRowsThroughItsUpgrade) {
    TempDir dir;
    const std::string db = dir.path + "/old.db", fresh = dir.path + "/new.db";
    sql(db, std::string(kSchema1) + kSchema2 + "PRAGMA application_id = 1450004857; PRAGMA user_version = 2;");
    sql(db, "INSERT INTO snapshots (id, sha256, format, host, processes, threads, modules, processes_cut, modules_cut, "
            "semaphores_cut, shared_memory_cut, files_cut) VALUES (1, 'x', 4, 'app1', 1, 1, 2, 0, 0, 0, 0, 0);"
            "INSERT INTO modules VALUES (1, 1, 515, 4, 1, '/usr/sbin/app'), (1, 2, 515, 5, 0, '/usr/lib/libc.so.6');"
            "INSERT INTO imports VALUES (1, 1, 0, 2, '/usr/lib/libc.so.6');"
            "INSERT INTO files VALUES (1, '/var/log/a.log', 1, 3, 1, 0, 1, 2049, 32, 'A-----', 10),"
            "                         (1, '/var/log/b.log', 1, 4, 1, 0, 1, 2049, 32, 'A-----', 20);"
            "INSERT INTO fds VALUES (1, 500, 4, '/var/log/b.log'), (1, 500, 3, '/var/log/a.log');"
            "INSERT INTO maps VALUES (1, 500, 1, '/usr/sbin/app'), (1, 500, 2, '/usr/lib/libc.so.6');"
            "INSERT INTO shared_memory VALUES (1, 1, 1, 1, '[sysv]', -741523089, 32768, 33, 384);");
    const std::string rows =
        "SELECT pid, fd, path FROM fds WHERE snapshot = 1 ORDER BY fd; "
        "SELECT pid, handle, path FROM maps WHERE snapshot = 1 ORDER BY handle; "
        "SELECT module, position, handle, name FROM imports WHERE snapshot = 1; "
        "SELECT printf('0x%08x', key) FROM shared_memory WHERE snapshot = 1";
    const Captured before = query({"-o", "csv", "--db", db, rows});
    ASSERT_EQ(before.result, 0) << before.err;
    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);  // a load: the upgrade
    const Captured after = query({"-o", "csv", "--db", db, rows});
    EXPECT_EQ(after.out, "pid,fd,path\r\n500,3,/var/log/a.log\r\n500,4,/var/log/b.log\r\n"
                         "pid,handle,path\r\n500,1,/usr/sbin/app\r\n500,2,/usr/lib/libc.so.6\r\n"
                         "module,position,handle,name\r\n1,0,2,/usr/lib/libc.so.6\r\n"
                         "\"printf('0x%08x', key)\"\r\n0xd3cd416f\r\n")
        << after.err;
    ASSERT_EQ(query({"--db", fresh, "SELECT 1", kDb1}).result, 0);
    EXPECT_EQ(schemaOf(db), schemaOf(fresh));
    // A new database has its pages of 16 KiB; the one upgraded keeps its own.
    EXPECT_EQ(pageSizeOf(fresh), 16384);
    EXPECT_EQ(pageSizeOf(db), 4096);
    // And its questions use the indexes it took: one snapshot's rows, and
    // each host's latest snapshot, are looked up, not scanned for.
    const Captured plan = query({"-o", "csv", "--db", db,
                                 "EXPLAIN QUERY PLAN SELECT count(*) FROM fd_rows WHERE snapshot = 1 AND pid = 500; "
                                 "EXPLAIN QUERY PLAN SELECT host FROM latest"});
    ASSERT_EQ(plan.result, 0) << plan.err;
    EXPECT_NE(plan.out.find("PRIMARY KEY (snapshot=? AND pid=?)"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("INDEX snapshots_by_host (host=?)"), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find("SCAN snapshots"), std::string::npos) << plan.out;
}

// A database is ours by its structure, not only its schema's text: one whose
// two tables share one b-tree, or whose pages are not what its schema says,
// is refused before anything is written into it.
TEST(QueryFiles, ADatabaseWhosePagesAreNotOursIsRefused) {
    TempDir dir;
    const std::string shared = dir.path + "/shared.db", broken = dir.path + "/broken.db";
    for (const std::string& db : {shared, broken})
        sql(db, std::string(kSchema1) + kSchema2 + "PRAGMA application_id = 1450004857; PRAGMA user_version = 2;");
    // Two tables on one b-tree: the schema's text is still exactly ours.
    sql(shared, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = "
                "(SELECT rootpage FROM sqlite_schema WHERE name = 'threads') WHERE name = 'modules';");
    // A page of a table that says it holds a cell past its end.
    sql(broken, "INSERT INTO files VALUES (1, '/x', 1, 3, 1, 0, 1, 2049, 32, 'A-----', 10);");
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open_v2(broken.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT rootpage FROM sqlite_schema WHERE name = 'files'", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const long page = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
        std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((page - 1) * 4096 + 3);  // the page's cell count: more cells than the page holds
        f.put(static_cast<char>(0x7F));
    }
    for (const auto& [db, why] : {std::pair{shared, "two of its tables or indices share one b-tree"},
                                  std::pair{broken, "its pages are not what its schema says"}}) {
        const std::string before = readFile(db);
        const Captured r = query({"--db", db, "SELECT 1", kDb1});
        EXPECT_EQ(r.result, 1) << db;
        EXPECT_NE(r.err.find(std::string("not a vumo-query database: ") + why), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(db) == before) << db << " was written into";
    }
}

// A query reads: it can neither change the database nor write another file.
TEST(QueryFiles, AQueryOnlyReads) {
    TempDir dir;
    const std::string db = dir.path + "/fleet.db", copy = dir.path + "/copy.db";
    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);
    const std::string before = readFile(db);
    for (const std::string& text :
         {"ATTACH '" + copy + "' AS c", "VACUUM INTO '" + copy + "'", std::string("DROP TABLE processes"),
          std::string("DELETE FROM processes"), std::string("PRAGMA user_version = 7"),
          std::string("CREATE TEMP TABLE t (x)"), std::string("PRAGMA journal_mode = DELETE"),
          std::string("SELECT 1; DELETE FROM snapshots"), std::string("UPDATE sqlite_master SET sql = ''"),
          std::string("WITH x AS (SELECT 1) UPDATE processes SET pid = 0"), std::string("DELETE FROM process_rows"),
          std::string("UPDATE pieces SET uses = 0"),
          // An address inside this process, handed out or taken.
          std::string("SELECT fts3_tokenizer('simple')"), std::string("SELECT fts3_tokenizer('x', X'0102')"),
          std::string("SELECT load_extension('/x')")}) {
        for (const bool file : {true, false}) {
            std::vector<std::string> args{text, kDb1};
            if (file) args = {"--db", db, text};
            const Captured r = query(args);
            EXPECT_EQ(r.result, 1) << text;
            EXPECT_EQ(r.out, "") << text;
            EXPECT_TRUE(r.err.find("a query only reads the snapshots") != std::string::npos ||
                        r.err.find("not authorized") != std::string::npos ||
                        r.err.find("may not be modified") != std::string::npos ||
                        r.err.find("because it is a view") != std::string::npos)
                << text << ": " << r.err;
        }
    }
    EXPECT_FALSE(exists(copy));
    EXPECT_EQ(readFile(db), before);
    // What only tells: the pragmas and the table-valued functions that the
    // manual page names.
    const struct {
        const char* sql;
        const char* rows;
    } reads[] = {
        {"SELECT count(*) AS n FROM processes; PRAGMA table_info(files)", nullptr},
        {"SELECT name FROM pragma_table_info('users') ORDER BY cid", "name\r\nsnapshot\r\nuid\r\nname\r\n"},
        {"SELECT count(*) > 0 AS n FROM pragma_index_list('snapshots')", "n\r\n1\r\n"},
        {"SELECT value FROM json_each('[1,\"two\"]')", "value\r\n1\r\ntwo\r\n"},
        {"SELECT fullkey FROM json_tree('{\"a\":[2]}') WHERE atom IS NOT NULL", "fullkey\r\n$.a[0]\r\n"},
    };
    for (const auto& r : reads) {
        const Captured c = query({"-o", "csv", "--db", db, r.sql});
        EXPECT_EQ(c.result, 0) << r.sql << ": " << c.err;
        if (r.rows != nullptr) {
            EXPECT_EQ(c.out, r.rows) << r.sql;
        }
    }
}

// Starts vumo-query with a pipe as its standard input, which the test holds.
pid_t startWithPipe(const std::vector<std::string>& args, int* writeEnd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> all{kQuery};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    *writeEnd = fds[1];
    return pid;
}

// A reader never waits for a writer, and no run waits for an image that a
// load is still reading: the load takes the write lock only once every image
// is read and checked.
TEST(QueryFiles, ReadersAndLoadsDoNotWaitForAWriterOrASlowImage) {
    TempDir dir;
    const std::string db = dir.path + "/fleet.db";
    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);

    // Another writer holds the write lock, mid-transaction.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM users", nullptr, nullptr, nullptr), SQLITE_OK);
    Captured r = query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots"});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out, "n\r\n1\r\n");
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    // A load whose image is on its way (a pipe that says nothing yet).
    int pipeEnd = -1;
    const pid_t slow = startWithPipe({"--db", db, "SELECT 1", "-"}, &pipeEnd);
    ASSERT_GT(slow, 0);
    usleep(300000);
    r = query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots", kWeb});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out, "n\r\n2\r\n");
    r = query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots"});
    EXPECT_EQ(r.out, "n\r\n2\r\n");
    // The image arrives: the slow load adds it after all.
    const std::string image = readFile(IMAGES_DIR "/fleet/web1-20261216T100000Z.img");
    ASSERT_EQ(write(pipeEnd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(pipeEnd);
    int status = 0;
    ASSERT_EQ(waitpid(slow, &status, 0), slow);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots"}).out, "n\r\n3\r\n");
}

// Every text that reaches a terminal is cleaned, whatever its source; every
// JSON output is one document that a parser takes, whatever the texts hold.
TEST(QueryOutput, TextsAreCleanedAndDocumentsWhole) {
    TempDir dir;
    const std::string hostile = dir.path + "/a\x1b[2J\x1b]0;owned\x07.img";
    std::ofstream(hostile, std::ios::binary) << readFile(kDb1);
    Captured r = query({"SELECT file FROM snapshots", hostile});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/a?[2J?]0;owned?.img"), std::string::npos) << r.out;
    r = query({"SELECT 1", dir.path + "/gone\x1b[2J.img"});
    EXPECT_EQ(r.result, 110);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    r = query({"SELECT bogus\x1b[2J FROM processes", kDb1});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // In JSON the name is escaped, not cleaned: the bytes come back.
    r = query({"-o", "jsonl", "SELECT substr(file, -20) AS f FROM snapshots", hostile});
    EXPECT_EQ(r.out, "{\"f\":\"/a\\u001b[2J\\u001b]0;owned\\u0007.img\"}\n");

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"infinity", {"-o", "json", "SELECT 1e999 AS a, -1e999 AS b, 0.5 AS c"},
         "[\n{\"a\":1e999,\"b\":-1e999,\"c\":0.5}\n]\n"},
        {"statements_one_array", {"-o", "json", "SELECT 1 AS a; SELECT 2 AS b; SELECT 3 AS c WHERE 0"},
         "[\n{\"a\":1},\n{\"b\":2}\n]\n"},
        {"blob", {"-o", "json", "SELECT x'00ff1b' AS b"}, "[\n{\"b\":\"00FF1B\"}\n]\n"},
        {"blob_csv", {"-o", "csv", "SELECT x'00ff1b' AS b"}, "b\r\n00FF1B\r\n"},
        {"blob_table", {"SELECT x'00ff1b' AS b"}, "b\n------\n00FF1B\n"},
        {"separators", {"-o", "jsonl", "SELECT 'a' || char(8232) || 'b' || char(8233) AS s"},
         "{\"s\":\"a\\u2028b\\u2029\"}\n"},
        {"c1_and_bidi", {"-o", "jsonl", "SELECT char(155) || char(8238) || char(127) AS s"},
         "{\"s\":\"\\u009b\\u202e\\u007f\"}\n"},
        {"not_utf8", {"-o", "jsonl", "SELECT CAST(x'41ff42c3' AS TEXT) AS s"}, "{\"s\":\"A\\udcffB\\udcc3\"}\n"},
        {"table_cleaned", {"SELECT CAST(x'41ff1b42' AS TEXT) AS s"}, "s\n----\nA??B\n"},
        {"error_prints_nothing", {"-o", "json", "SELECT 1 AS a; SELECT abs(-9223372036854775808)"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(kDb1);
        r = query(args);
        EXPECT_EQ(r.out, c.out) << c.name;
        if (std::string(c.name) != "error_prints_nothing") EXPECT_EQ(r.result, 0) << c.name << ": " << r.err;
        else EXPECT_EQ(r.result, 1);
    }
}

// The table takes its widths from the first 1,000 rows and writes the rest as
// they come, so that a table of any length is printed in a fixed memory: a
// wider row after them pushes its own line only.
TEST(QueryOutput, TheTableIsWidthsFromItsFirstRowsThenAStream) {
    const Captured r = query({"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1001) "
                              "SELECT CASE WHEN x = 1001 THEN 'wider than the rest' ELSE 'r' || x END AS name, x FROM c",
                              kDb1});
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 24), "name      x\n-----  ----\n");
    EXPECT_NE(r.out.find("\nr1000  1000\nwider than the rest  1001\n"), std::string::npos);
}

// A reader that goes away ends the run quietly, as with every other program.
TEST(QueryOutput, AClosedPipeIsNoFailure) {
    const Captured r = runProgram(
        {"/bin/bash", "-c",
         "set -o pipefail; \"$0\" -o csv 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) "
         "SELECT x, x * 2 FROM c' \"$1\" | head -1",
         kQuery, kDb1});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out, "x,x * 2\r\n");
    EXPECT_EQ(r.err, "");
}

// Options stand anywhere before "--", as the users' other tools take them.
TEST(QueryOutput, OptionsAnywhere) {
    const Captured first = query({"-o", "csv", "SELECT count(*) AS n FROM processes", kDb1});
    const Captured last = query({"SELECT count(*) AS n FROM processes", kDb1, "-o", "csv"});
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(last.out, first.out);
    EXPECT_EQ(query({"--", "-o", kDb1}).result, 1);  // after "--" an SQL text
}
}  // namespace
