// Snapshots into SQLite's tables: each image checked as vumo-replay checks
// one, then its rows (query/rows.h) inserted, kBatchRows to a statement, in
// transactions of about kCommitBytes of images (one, for most loads).
//
// A load holds a few images at a time, whatever their number: every image is
// first read, checked and hashed (query/check.h) before the write lock is
// asked for; under the lock each one not kept is read again, checked again
// and must hash the same (an image that changed in between is refused, and
// nothing is added). So an image that arrives slowly holds up no other
// writer, a reader never waits (the database keeps a write-ahead log), and
// memory stays within a bound that does not grow with the number of images.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "platform/progress.h"
#include "platform/safetext.h"
#include "query/check.h"
#include "query/query.h"
#include "query/rows.h"

namespace {
// Rows go in kBatchRows at a time by one statement of that many rows (a
// statement's own cost then counts once for them all), the rest of an image's
// by statements of 32, 16, ... 1 rows: a small image has a few dozen rows in
// most tables, and one statement a row would cost it a third of its time.
constexpr int kBatchRows = 64;
constexpr int kBatchSizes = 7;  // 64, 32, 16, 8, 4, 2 and 1 rows
// The images added in one transaction, about (each whole in one).
constexpr std::uint64_t kCommitBytes = 64u << 20;

std::string insertSql(const TableColumns& t, int rows) {
    std::string sql = std::string("INSERT INTO ") + t.table + " (" + t.columns + ") VALUES ";
    for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (int c = 0; c < t.count; ++c) sql += c == 0 ? "?" : ", ?";
        sql += ")";
    }
    return sql;
}

bool bindAll(sqlite3_stmt* s, const RowValue* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int at = static_cast<int>(i) + 1;
        const RowValue& v = values[i];
        const int rc = v.kind == RowValue::kNull ? sqlite3_bind_null(s, at)
                       : v.kind == RowValue::kText
                           ? sqlite3_bind_text(s, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC)
                       : v.kind == RowValue::kReal ? sqlite3_bind_double(s, at, v.real)
                                                   : sqlite3_bind_int64(s, at, v.number);
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

bool runOnce(sqlite3_stmt* s, const RowValue* values, std::size_t count) {
    const bool bound = bindAll(s, values, count);
    const int rc = bound ? sqlite3_step(s) : SQLITE_ERROR;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// The rows of an image into SQLite, within the load's transaction.
class SqliteSink : public RowSink {
public:
    explicit SqliteSink(sqlite3* db) : db_(db) {}
    ~SqliteSink() override {
        sqlite3_finalize(find_);
        for (Table& t : tables_) {
            for (sqlite3_stmt* b : t.batch) sqlite3_finalize(b);
            sqlite3_finalize(t.count);
        }
    }
    bool prepare() {
        if (sqlite3_prepare_v3(db_, "SELECT 1 FROM snapshots WHERE sha256 = ?1", -1, SQLITE_PREPARE_PERSISTENT,
                               &find_, nullptr) != SQLITE_OK)
            return false;
        for (int i = 0; i < kRowTables; ++i) {
            const TableColumns& c = tableColumns(static_cast<RowTable>(i));
            Table& t = tables_[i];
            t.columns = static_cast<std::size_t>(c.count);
            t.name = static_cast<RowTable>(i);
            const std::string count = std::string("SELECT count(*) FROM ") + c.table +
                                      (i == kSnapshotsRow ? " WHERE id = ?1" : " WHERE snapshot = ?1");
            if (sqlite3_prepare_v3(db_, count.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &t.count, nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    }
    int begin(const RowValue* values, [[maybe_unused]] int count) override {
        const RowValue& sha = values[1];
        sqlite3_bind_text(find_, 1, sha.text.data(), static_cast<int>(sha.text.size()), SQLITE_STATIC);
        const int found = sqlite3_step(find_);
        sqlite3_reset(find_);
        if (found == SQLITE_ROW) return 0;
        if (found != SQLITE_DONE || !insert(tables_[kSnapshotsRow], values, 1)) return -1;
        id_ = sqlite3_last_insert_rowid(db_);
        for (Table& t : tables_) t.given = 0;
        tables_[kSnapshotsRow].given = 1;
        return 1;
    }
    bool row(RowTable table, const RowValue* values, int count) override {
        Table& t = tables_[table];
        ++t.given;
        t.pending.push_back({RowValue::kInteger, id_, {}});
        t.pending.insert(t.pending.end(), values, values + count);
        if (t.pending.size() < t.columns * kBatchRows) return true;
        const bool ok = insert(t, t.pending.data(), kBatchRows);
        t.pending.clear();
        return ok;
    }
    bool end() override {
        bool ok = true;
        for (Table& t : tables_) {
            std::size_t rows = t.pending.size() / std::max<std::size_t>(t.columns, 1), at = 0;
            for (int rank = 0; ok && rows > 0; ++rank) {
                const std::size_t size = static_cast<std::size_t>(kBatchRows) >> rank;
                if (rows < size) continue;
                ok = insert(t, t.pending.data() + at, static_cast<int>(size));
                at += size * t.columns;
                rows -= size;
            }
            t.pending.clear();
        }
        return ok;
    }

    // Whether the database holds exactly the rows the image gave, table by
    // table (the snapshot's own from the index that begins with it); where
    // not, *why says which table.
    bool whole(std::string* why) {
        for (int i = 0; i < kRowTables; ++i) {
            Table& t = tables_[i];
            sqlite3_bind_int64(t.count, 1, id_);
            const bool row = sqlite3_step(t.count) == SQLITE_ROW;
            const std::int64_t held = row ? sqlite3_column_int64(t.count, 0) : -1;
            sqlite3_reset(t.count);
            if (held != t.given) {
                *why = std::string(tableColumns(static_cast<RowTable>(i)).table) + ": " + std::to_string(held) +
                       " rows where it has " + std::to_string(t.given);
                return false;
            }
        }
        return true;
    }

private:
    struct Table {
        RowTable name = kSnapshotsRow;
        sqlite3_stmt* batch[kBatchSizes] = {};  // of 64 rows, 32, ... 1, each made when first used
        sqlite3_stmt* count = nullptr;
        std::size_t columns = 0;
        std::vector<RowValue> pending;
        std::int64_t given = 0;  // rows the image gave
    };
    // rows rows (64, 32, ... or 1) into a table by the statement of that many.
    bool insert(Table& t, const RowValue* values, int rows) {
        int rank = 0;
        while ((kBatchRows >> rank) > rows) ++rank;
        sqlite3_stmt*& s = t.batch[rank];
        if (s == nullptr && sqlite3_prepare_v3(db_, insertSql(tableColumns(t.name), rows).c_str(), -1,
                                               SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            return false;
        return runOnce(s, values, t.columns * static_cast<std::size_t>(rows));
    }

    sqlite3* db_;
    sqlite3_stmt* find_ = nullptr;
    Table tables_[kRowTables];
    std::int64_t id_ = 0;
};

}  // namespace

int addImages(sqlite3* db, const std::vector<ImageSource>& sources, LoadResult* result, std::string* error,
              ProgressLine* progress) {
    *result = LoadResult{};
    // A database of this run alone (in memory) has no other writer to keep
    // waiting and goes whole if the load fails: its images are read once, a
    // little ahead of their rows. Any other is written only once every image
    // has been checked.
    const char* file = sqlite3_db_filename(db, "main");
    const bool ownDatabase = file == nullptr || *file == '\0';
    std::vector<CheckedImage> checked;
    std::unique_ptr<ImagesAhead> ahead;
    if (ownDatabase) {
        ahead = std::make_unique<ImagesAhead>(sources);
    } else {
        checked = checkImages(sources);
        if (const int status = firstUnusable(sources, checked, result)) return status;
    }
    // Under the write lock, image by image, in transactions of about
    // kCommitBytes of images: a write-ahead log is searched frame by frame
    // block, so one transaction of a year's images would make every page it
    // writes slower than the last.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return -1;
    }
    LoadResult committed;
    auto fail = [&](int status) {
        if (status < 0) *error = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        result->added = committed.added;
        result->present = committed.present;
        return status;
    };
    {
        SqliteSink sink(db);
        if (!sink.prepare()) return fail(-1);
        std::uint64_t uncommitted = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            int status = 0;
            ImageOrigin origin;
            const std::unique_ptr<LoadedImage> image = ahead != nullptr
                                                           ? ahead->take(i, &origin.sha256, result, &status)
                                                           : takeChecked(sources, i, &checked, result, &status);
            if (image == nullptr) return fail(status);
            origin.file = sources[i].name.empty() ? nullptr : sources[i].name.c_str();
            origin.collectedAs = sources[i].collectedAs.empty() ? nullptr : sources[i].collectedAs.c_str();
            if (ahead == nullptr) origin.sha256 = checked[i].sha;
            bool added = false;
            if (!imageRows(*image, origin, &sink, &added)) return fail(-1);
            // A load adds everything or fails loudly: each image's rows are
            // counted back before its transaction commits.
            std::string why;
            if (added && !sink.whole(&why)) {
                const int status = fail(-1);
                *error = safeString(sources[i].name.empty() ? "this machine" : sources[i].name) +
                         ": did not arrive whole (" + why + "); nothing of it was added";
                return status;
            }
            ++(added ? result->added : result->present);
            if (progress != nullptr) progress->show(i + 1, sources.size());
            uncommitted += image->bytes.size();
            if (uncommitted >= kCommitBytes && i + 1 < sources.size()) {
                if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
                committed = *result;
                uncommitted = 0;
                if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
            }
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
    return 0;
}
