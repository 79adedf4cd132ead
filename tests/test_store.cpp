// The store keeps what is the same from one snapshot to the next once: each
// snapshot must still hold exactly its own rows, however the images came
// (in any order, twice, by two loads at once), and deleting snapshots must
// leave the others exactly as they were and nothing that no snapshot holds.
// The oracle is each image asked alone, in a database of its own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "query/query.h"
#include "query/sqlite/database.h"
#include "query/sqlite/freshschema.h"
#include "query/sqlite/store.h"
#include "tests/support.h"

namespace {
const std::string kQuery = QUERY_BINARY;

// Every documented table and view, and each row of it for a snapshot named
// by its image's hash (one JSON line a row, snapshot ids left out: they are
// the database's own).
const char* const kTables[] = {"processes", "threads",      "args",       "users",      "modules",     "import_rows",
                               "semaphores", "shared_memory", "files",     "fd_rows",    "map_rows",    "sockets",
                               "process_stats", "host_stats", "cpu_stats", "disk_stats", "net_stats",   "cgroup_stats",
                               "fds",        "maps",          "imports",   "listeners"};

// The columns of a table or view but its snapshot (an id of the database's own).
std::string columnsOf(const std::string& db, const std::string& table) {
    const Captured c = runProgram({kQuery, "-o", "csv", "--db", db,
                                   "SELECT group_concat('t.\"' || name || '\"', ', ') FROM pragma_table_info('" + table +
                                       "') WHERE name <> 'snapshot'"});
    std::string text = c.out.substr(c.out.find("\r\n") + 2);
    text = text.substr(0, text.find("\r\n"));
    if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() - 2);
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') ++i;
        plain += text[i];
    }
    return plain;
}

// One statement per table: its rows with the image's hash in front.
std::string dumpSql(const std::string& db) {
    std::string sql;
    for (const char* table : kTables)
        sql += std::string("SELECT '") + table + "' AS tbl, s.sha256, " + columnsOf(db, table) + " FROM " + table +
               " t JOIN snapshots s ON s.id = t.snapshot;\n";
    return sql;
}

// The rows, sorted: a multiset of lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> dump(const std::string& db, const std::string& sql) {
    const Captured c = runProgram({kQuery, "-o", "jsonl", "--db", db, sql});
    EXPECT_EQ(c.result, 0) << c.err;
    return lines(c.out);
}

std::vector<std::string> load(const std::string& db, const std::vector<std::string>& images) {
    std::vector<std::string> args{kQuery, "--db", db, "SELECT 1"};
    args.insert(args.end(), images.begin(), images.end());
    const Captured c = runProgram(args);
    EXPECT_EQ(c.result, 0) << c.err;
    return images;
}

// What the store holds that no snapshot does: pieces no snapshot refers
// to, pieces that count the wrong number of runs (of a host's consecutive
// snapshots, by time, that hold them), rows of no piece; and lists of the
// runs a snapshot's deletion ends that do not name its host's next
// snapshot or not exactly what it holds and that one does not.
const char* const kStraysSql =
        "WITH held(piece, snapshot) AS ("
        "  SELECT piece, snapshot FROM snapshot_processes UNION SELECT descriptors, snapshot FROM snapshot_processes"
        "  UNION SELECT counters, snapshot FROM snapshot_processes UNION SELECT piece, snapshot FROM snapshot_modules"
        "  UNION SELECT piece, snapshot FROM snapshot_files),"
        " ordered AS (SELECT id, host, taken, row_number() OVER (PARTITION BY host ORDER BY taken, id) AS n"
        "  FROM snapshots WHERE host IS NOT NULL AND taken IS NOT NULL),"
        " starts(piece) AS (SELECT h.piece FROM held h LEFT JOIN ordered o ON o.id = h.snapshot"
        "  WHERE o.id IS NULL OR NOT EXISTS (SELECT 1 FROM ordered b JOIN held g ON g.snapshot = b.id"
        "    WHERE b.host = o.host AND b.n = o.n - 1 AND g.piece = h.piece))"
        "SELECT (SELECT count(*) FROM pieces p WHERE p.uses <> (SELECT count(*) FROM starts s WHERE s.piece = p.id))"
        " || ',' || (SELECT count(*) FROM held WHERE piece NOT IN (SELECT id FROM pieces))"
        " || ',' || (SELECT count(*) FROM (SELECT piece FROM process_rows UNION ALL SELECT piece FROM counter_rows"
        "   UNION ALL SELECT piece FROM thread_rows UNION ALL SELECT piece FROM arg_rows"
        "   UNION ALL SELECT piece FROM descriptor_rows UNION ALL SELECT piece FROM mapping_rows"
        "   UNION ALL SELECT piece FROM socket_rows UNION ALL SELECT piece FROM process_stat_rows"
        "   UNION ALL SELECT piece FROM module_rows UNION ALL SELECT piece FROM module_import_rows"
        "   UNION ALL SELECT piece FROM file_rows) WHERE piece NOT IN (SELECT id FROM pieces))"
        " || ',' || (SELECT count(*) FROM snapshot_ends e"
        "   WHERE e.next IS NOT (SELECT b.id FROM ordered a JOIN ordered b ON b.host = a.host AND b.n = a.n + 1"
        "     WHERE a.id = e.snapshot)"
        "   OR (SELECT group_concat(value) FROM (SELECT value FROM json_each(e.pieces) ORDER BY value)) IS NOT"
        "     (SELECT group_concat(piece) FROM (SELECT piece FROM held WHERE snapshot = e.snapshot"
        "       EXCEPT SELECT piece FROM held WHERE snapshot = e.next ORDER BY piece))) AS strays";
// The snapshots with a next one of their host but no list of what their
// deletion ends: none, after loads in any order (a deletion may leave some,
// which then compare).
const char* const kUnlistedSql =
        "WITH ordered AS (SELECT id, host, row_number() OVER (PARTITION BY host ORDER BY taken, id) AS n"
        "  FROM snapshots WHERE host IS NOT NULL AND taken IS NOT NULL)"
        "SELECT count(*) AS n FROM ordered a JOIN ordered b ON b.host = a.host AND b.n = a.n + 1"
        "  WHERE NOT EXISTS (SELECT 1 FROM snapshot_ends e WHERE e.snapshot = a.id)";
std::string strays(const std::string& db) {
    const Captured c = runProgram({kQuery, "-o", "csv", "--db", db, kStraysSql});
    return c.out.substr(c.out.find("\r\n") + 2);
}

// A question over images without a database: they are cut into pieces on
// other threads ahead of the load and the cuts replayed into the run's own.
Captured askWithout(const std::string& sql, const char* format, const std::vector<std::string>& images) {
    std::vector<std::string> args{kQuery, "-o", format, sql};
    args.insert(args.end(), images.begin(), images.end());
    return runProgram(args);
}

// Statements run on a database as a user of sqlite3 would.
void execute(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
}
// Deletes snapshots as a user keeps a database's size: with sqlite3, whose
// trigger takes each snapshot's rows with it.
void deleteSnapshots(const std::string& db, const std::string& where) {
    execute(db, "DELETE FROM snapshots WHERE " + where);
}

class Store : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Three hosts, four snapshots each, each grown from the one before:
        // most pieces shared, some not; and images of other hosts and
        // versions beside them.
        const Captured made = runProgram({FLEETGEN_BINARY, IMAGES_DIR "/app1/app1-20261216T040000Z.img", dir_->path,
                                          "12", "3", "25", "40"});
        ASSERT_EQ(made.result, 0) << made.err;
        for (int h = 0; h < 3; ++h)
            for (const char* t : {"000000", "000500", "001000", "001500"})
                images_.push_back(dir_->path + "/host0000" + std::to_string(h) + "-20261101T" + t + "Z.img");
        for (const char* other : {"/app1/app1-20261216T030000Z.img", "/app1-v5/app1-20261216T040000Z.img",
                                  "/fleet/db1-20261216T030500Z.img", "/fleet/web1-20261216T030000Z.img"})
            images_.push_back(IMAGES_DIR + std::string(other));
        // Each image alone: the rows it must give, by its hash.
        const std::string any = dir_->path + "/any.db";
        load(any, {images_.front()});
        sql_ = dumpSql(any);
        for (const std::string& image : images_) {
            const std::string alone = dir_->path + "/alone.db";
            std::remove(alone.c_str());
            load(alone, {image});
            for (const std::string& line : dump(alone, sql_)) alone_.push_back(line);
            std::remove(alone.c_str());
        }
        std::sort(alone_.begin(), alone_.end());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::vector<std::string> images_;
    static std::vector<std::string> alone_;
    static std::string sql_;
};
TempDir* Store::dir_ = nullptr;
std::vector<std::string> Store::images_;
std::vector<std::string> Store::alone_;
std::string Store::sql_;

TEST_F(Store, EachSnapshotHoldsExactlyItsRowsInAnyOrderTwiceOrFromTwoLoadsAtOnce) {
    ASSERT_GT(alone_.size(), 1000u);
    std::vector<std::string> reversed(images_.rbegin(), images_.rend());
    std::vector<std::string> interleaved;
    for (std::size_t i = 0; i < images_.size(); i += 2) interleaved.push_back(images_[i]);
    for (std::size_t i = 1; i < images_.size(); i += 2) interleaved.push_back(images_[i]);
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> loads;  // one after the other
    } cases[] = {
        {"in_order", {images_}},
        {"reversed", {reversed}},
        {"interleaved_and_twice", {interleaved, reversed, {images_.front()}}},
        {"one_at_a_time_backwards", [&] {
             std::vector<std::vector<std::string>> each;
             for (const std::string& i : reversed) each.push_back({i});
             return each;
         }()},
    };
    for (const auto& c : cases) {
        const std::string db = dir_->path + "/" + c.name + ".db";
        for (const auto& images : c.loads) load(db, images);
        EXPECT_EQ(dump(db, sql_), alone_) << c.name;
        EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n") << c.name;
        EXPECT_EQ(runProgram({kQuery, "-o", "csv", "--db", db, kUnlistedSql}).out, "n\r\n0\r\n") << c.name;
    }
    // Two loads at once, each of every image, in opposite orders.
    const std::string db = dir_->path + "/together.db";
    std::string script;
    for (const auto* order : {&images_, &reversed}) {
        script += kQuery + " --db " + db + " 'SELECT 1'";
        for (const std::string& i : *order) script += " " + i;
        script += " & ";
    }
    script += "wait";
    ASSERT_EQ(runProgram({"/bin/sh", "-c", script}).result, 0);
    EXPECT_EQ(dump(db, sql_), alone_);
    EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n");
    // The same images without a database, in order and reversed and twice.
    std::vector<std::string> twice = images_;
    twice.insert(twice.end(), reversed.begin(), reversed.end());
    for (const auto* order : {&images_, &reversed, &twice}) {
        const Captured rows = askWithout(sql_, "jsonl", *order);
        EXPECT_EQ(rows.result, 0) << rows.err;
        EXPECT_EQ(lines(rows.out), alone_) << order->size() << " images without a database";
        const Captured left = askWithout(kStraysSql, "csv", *order);
        EXPECT_EQ(left.out.substr(left.out.find("\r\n") + 2), "\"0,0,0,0\"\r\n") << left.err;
    }
}

// A database of schema 4, whose pieces counted the snapshots that held
// them, counts runs from its next load on, and deletes as exactly as a
// database made today. (Made here from one of today's: its pieces' counts
// and hashes, its trigger and its number as schema 4 had them, its pieces
// without their kinds.)
TEST_F(Store, ADatabaseOfSchema4CountsRunsFromItsNextLoad) {
    const std::string db = dir_->path + "/schema4.db";
    std::vector<std::string> first(images_.begin(), images_.end() - 1);
    load(db, first);
    const std::string views = VUMO_STORE_VIEWS;
    const std::string trigger = views.substr(views.find("CREATE TRIGGER snapshot_rows"));
    const std::string sql =
        "PRAGMA journal_mode = DELETE; BEGIN;"
        "UPDATE pieces SET sha = hash WHERE sha IS NULL;"
        "UPDATE pieces SET uses = (SELECT count(DISTINCT snapshot) FROM held_pieces h WHERE h.piece = pieces.id);"
        "DROP VIEW held_pieces; DROP TRIGGER snapshot_rows; DROP TRIGGER snapshot_runs_join; DROP TABLE snapshot_ends;"
        "DROP INDEX pieces_unused; ALTER TABLE pieces DROP COLUMN kind;"
        "CREATE INDEX pieces_unused ON pieces (id) WHERE uses <= 0;"
        "ALTER TABLE pieces DROP COLUMN hash;" +
        trigger + "PRAGMA user_version = 4; COMMIT;";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
    load(db, {images_.back()});
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), kQuerySchemaVersion);
    sqlite3_finalize(version);
    sqlite3_close(h);
    EXPECT_EQ(dump(db, sql_), alone_);
    EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n");
    deleteSnapshots(db, "taken = '2026-11-01T00:05:00Z' OR host = 'host00002'");
    EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n");
}

// A later snapshot of a machine where nothing ran costs no piece: each of
// its processes is found in the snapshot of its host before it, or after it
// where that one came first; a snapshot of another host shares none of them.
TEST(StoreCost, ASnapshotOfAnUnchangedMachineAddsNoPiece) {
    TempDir dir;
    const Captured made = runProgram({FLEETGEN_BINARY, IMAGES_DIR "/app1/app1-20261216T040000Z.img", dir.path,
                                      "6", "2", "0", "0"});
    ASSERT_EQ(made.result, 0) << made.err;
    const std::string first = dir.path + "/host00000-20261101T000000Z.img";
    const std::vector<std::string> later = {dir.path + "/host00000-20261101T000500Z.img",
                                            dir.path + "/host00000-20261101T001000Z.img"};
    auto pieces = [&](const std::string& db) {
        const Captured c = runProgram({kQuery, "-o", "csv", "--db", db,
                                       "SELECT count(*) || ' ' || count(hash) AS n FROM pieces"});
        return c.out.substr(c.out.find("\r\n") + 2);
    };
    const std::string alone = dir.path + "/alone.db";
    load(alone, {first});
    const std::string oneHost = pieces(alone);
    ASSERT_NE(oneHost.substr(oneHost.find(' ') + 1), "0\r\n") << "no process piece";
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> loads;
    } cases[] = {
        {"in_order", {{first, later[0], later[1]}}},
        {"later_first", {{later[1]}, {first}, {later[0]}}},
        {"in_one_load_backwards", {{later[1], later[0], first}}},
    };
    for (const auto& c : cases) {
        const std::string db = dir.path + "/" + c.name + ".db";
        for (const auto& images : c.loads) load(db, images);
        EXPECT_EQ(pieces(db), oneHost) << c.name;
    }
    // The other host's processes started at times of their own: its
    // pieces are its own.
    const std::string two = dir.path + "/two.db";
    load(two, {first, dir.path + "/host00001-20261101T000000Z.img"});
    EXPECT_NE(pieces(two), oneHost);
}

// Deleting snapshots (the oldest of each host, then one between two others
// of each, then all of one host, then every one) leaves each other
// snapshot's rows as they were, each piece counting its runs, and nothing
// of the deleted ones that no snapshot holds.
TEST_F(Store, DeletingSnapshotsLeavesTheOthersExactlyAndNothingUnheld) {
    const std::string db = dir_->path + "/delete.db";
    load(db, images_);
    auto kept = [&](const std::set<std::string>& gone) {
        std::vector<std::string> rows;
        for (const std::string& line : alone_) {
            bool keep = true;
            for (const std::string& sha : gone) keep = keep && line.find(sha) == std::string::npos;
            if (keep) rows.push_back(line);
        }
        return rows;
    };
    auto hashes = [&](const std::string& where) {
        const Captured c = runProgram({kQuery, "-o", "csv", "--db", db, "SELECT sha256 FROM snapshots WHERE " + where});
        std::set<std::string> out;
        for (const std::string& line : lines(c.out))
            if (line.size() >= 64 && line != "sha256\r") out.insert(line.substr(0, 64));
        return out;
    };
    std::set<std::string> gone;
    for (const std::string& where :
         {std::string("taken = '2026-11-01T00:00:00Z'"), std::string("taken = '2026-11-01T00:10:00Z'"),
          std::string("host = 'host00001'"), std::string("1")}) {
        const std::set<std::string> now = hashes(where);
        ASSERT_FALSE(now.empty()) << where;
        gone.insert(now.begin(), now.end());
        deleteSnapshots(db, where);
        EXPECT_EQ(dump(db, sql_), kept(gone)) << where;
        EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n") << where;
    }
    const Captured empty = runProgram({kQuery, "-o", "csv", "--db", db, "SELECT count(*) AS n FROM pieces"});
    EXPECT_EQ(empty.out, "n\r\n0\r\n");
}

// Deleting its host's oldest snapshot ends the runs its list names, where
// that list was made against the snapshot that is next now, and compares
// otherwise: a list emptied by hand shows which was read.
TEST_F(Store, TheOldestGoesByItsListOnlyWhereTheListHolds) {
    const struct {
        const char* name;
        const char* change;
        bool trusted;
    } cases[] = {
        {"a list of its next", "UPDATE snapshot_ends SET pieces = '[]'", true},
        {"a list of another", "UPDATE snapshot_ends SET pieces = '[]', next = next + 1000", false},
    };
    for (const auto& c : cases) {
        const std::string db = dir_->path + "/lists.db";
        for (const char* side : {"", "-wal", "-shm"}) std::remove((db + side).c_str());
        load(db, images_);
        execute(db, std::string(c.change) +
                        " WHERE snapshot IN (SELECT id FROM snapshots WHERE taken = '2026-11-01T00:00:00Z')");
        deleteSnapshots(db, "taken = '2026-11-01T00:00:00Z'");
        if (c.trusted) EXPECT_NE(strays(db), "\"0,0,0,0\"\r\n") << c.name;
        else EXPECT_EQ(strays(db), "\"0,0,0,0\"\r\n") << c.name;
    }
}
}  // namespace

namespace {
// Every object of a database's schema as text, as a check of ours reads it.
std::string schemaOf(sqlite3* db) {
    std::string text;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name, type", -1, &s,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
        for (int c = 0; c < 4; ++c) {
            const unsigned char* v = sqlite3_column_text(s, c);
            text += v != nullptr ? reinterpret_cast<const char*>(v) : "<null>";
            text += '\n';
        }
    sqlite3_finalize(s);
    return text;
}
}  // namespace

// A new database takes today's schema as one script, which the build makes
// from the chain of every schema's statements: the two give the same
// tables, indices, views and triggers, to the byte.
TEST(FreshSchema, IsWhatTheChainOfSchemasLeaves) {
    ASSERT_NE(kFreshSchema, nullptr);
    sqlite3 *chain = nullptr, *fresh = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &chain), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(":memory:", &fresh), SQLITE_OK);
    std::string error;
    EXPECT_TRUE(buildSchemaChain(chain, kQuerySchemaVersion, &error)) << error;
    EXPECT_EQ(sqlite3_exec(fresh, kFreshSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(fresh);
    const std::string made = schemaOf(chain);
    EXPECT_GT(std::count(made.begin(), made.end(), '\n'), 4 * 40) << made;
    EXPECT_EQ(schemaOf(fresh), made);
    sqlite3_close(chain);
    sqlite3_close(fresh);
}
