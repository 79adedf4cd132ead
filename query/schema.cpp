// The database: our schema, and the refusal of one that is not ours.
#include <sqlite3.h>

#include "query/query.h"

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

bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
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
}  // namespace

sqlite3* openQueryDatabase(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    const bool memory = path.empty();
    // One thread uses a connection: no locks around every call, and no
    // counting of memory that nothing reads (SQLite's own defaults cost a
    // tenth of a load). The configuration is taken only before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (memory ? SQLITE_OPEN_MEMORY : 0);
    if (sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMillis);
    sqlite3_extended_result_codes(db, 1);
    // A fresh in-memory database needs no journal; a file keeps SQLite's
    // rollback journal, which holds against a crash and a second writer.
    if (!exec(db, "PRAGMA cache_size = -32768;", error) ||
        (memory && !exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", error))) {
        sqlite3_close(db);
        return nullptr;
    }
    // Looked at, and set up when new, under the write lock: two runs that
    // create one database at once make it once.
    int application = 0, version = 0, tables = 0;
    bool ok = exec(db, "BEGIN IMMEDIATE;", error) &&
              intValue(db, "PRAGMA application_id", &application, error) &&
              intValue(db, "PRAGMA user_version", &version, error) &&
              intValue(db, "SELECT count(*) FROM sqlite_schema", &tables, error);
    if (ok && application == 0 && tables == 0) {
        ok = exec(db, kSchema, error) &&
             exec(db, ("PRAGMA application_id = " + std::to_string(kQueryApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kQuerySchemaVersion) + ";")
                          .c_str(),
                  error);
        application = kQueryApplicationId;
        version = kQuerySchemaVersion;
    }
    if (ok && application != kQueryApplicationId) {
        *error = "not a vumo-query database";
        ok = false;
    } else if (ok && version > kQuerySchemaVersion) {
        *error = "made by a later vumo-query (schema " + std::to_string(version) + ")";
        ok = false;
    }
    if (ok && exec(db, "COMMIT", error)) return db;
    sqlite3_close(db);
    return nullptr;
}

void closeQueryDatabase(sqlite3* db) { sqlite3_close(db); }
