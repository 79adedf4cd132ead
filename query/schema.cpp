// The database: our schema, and the refusal of one that is not ours in
// every detail. A database file is walked to and opened as every file we
// write is (platform/safepath.h), and read with SQLite's defensive settings.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/safepath.h"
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

// The text of our schema of a version (1 or 2), from a database that holds only it.
std::string schemaOf(int version) {
    std::string t, ignored;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        exec(db, kSchema, &ignored) && (version < 2 || exec(db, kSchema2, &ignored)))
        schemaText(db, &t, &ignored);
    sqlite3_close(db);
    return t;
}

const std::string& ourSchemaText() {
    static const std::string text = schemaOf(kQuerySchemaVersion);
    return text;
}
const std::string& firstSchemaText() {
    static const std::string text = schemaOf(1);
    return text;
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
        *error = safePathErrorText(e);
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
        ok = exec(db, kSchema, error) && exec(db, kSchema2, error) &&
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
        const bool first = version == 1 && schema == firstSchemaText();
        if (application != kQueryApplicationId) *error = "not a vumo-query database";
        else if (version > kQuerySchemaVersion)
            *error = "made by a later vumo-query (schema " + std::to_string(version) + ")";
        else if (!first && (version != kQuerySchemaVersion || schema != ourSchemaText()))
            *error = "not a vumo-query database: its tables, indices, views or triggers are not ours";
        else if (first && !readOnly && round == 1) {
            // Checked again under the write lock: what is upgraded is exactly schema 1.
            ok = exec(db, kSchema2, error) &&
                 exec(db, ("PRAGMA user_version = " + std::to_string(kQuerySchemaVersion)).c_str(), error);
            if (ok) return exec(db, "COMMIT", error);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        } else {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (!first || readOnly) return true;
            continue;  // schema 1, to be upgraded under the write lock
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
    bool ok = exec(db, "PRAGMA cache_size = -32768; PRAGMA cell_size_check = ON;", error);
    if (ok && !readOnly) {
        // A new database is ours to set up; one that exists keeps what it
        // holds. Either way it is written with a write-ahead log, so that
        // readers go on while a load writes (an older rollback-journal
        // database turns into one here, if no one else has it open).
        int pages = 0;
        ok = intValue(db, "PRAGMA page_count", &pages, error) && (pages != 0 || create(db, error));
        // Tried without waiting: a database that others have open now stays
        // as it is this time.
        sqlite3_busy_timeout(db, 0);
        if (ok) sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, kBusyMillis);
    }
    if (ok && ours(db, readOnly, error)) return db;
    sqlite3_close(db);
    return nullptr;
}

void closeQueryDatabase(sqlite3* db) { sqlite3_close(db); }
