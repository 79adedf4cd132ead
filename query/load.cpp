// Snapshots into the tables: each image checked as vumo-replay checks one,
// then its rows (query/rows.h) inserted, kBatchRows to a statement, all the
// images of a run in one transaction.
//
// A load holds a few images at a time, whatever their number: every image is
// first read, checked and hashed on its own (on a few threads), before the
// write lock is asked for, and only the small ones are kept; under the lock
// each of the others is read again, checked again and must hash the same (an
// image that changed in between is refused, and nothing is added). So an
// image that arrives slowly holds up no other writer, a reader never waits
// (the database keeps a write-ahead log), and memory stays within a bound
// that does not grow with the number of images.
#include <sqlite3.h>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "query/query.h"
#include "query/rows.h"

namespace {
// Rows go in kBatchRows at a time by one statement of that many rows (a
// statement's own cost then counts once for them all), the rest one by one.
constexpr int kBatchRows = 64;
// The images of a load kept in memory from their first reading to their
// insert, at most: the rest are read again under the write lock.
constexpr std::size_t kKeptBytes = 32u << 20;
// The images checked at once hold at most this many bytes between them (one
// larger than that is checked alone).
constexpr std::uint64_t kCheckBytes = 64u << 20;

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
            sqlite3_finalize(t.one);
            sqlite3_finalize(t.many);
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
            if (sqlite3_prepare_v3(db_, insertSql(c, 1).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &t.one, nullptr) !=
                    SQLITE_OK ||
                (i != kSnapshotsRow && sqlite3_prepare_v3(db_, insertSql(c, kBatchRows).c_str(), -1,
                                                          SQLITE_PREPARE_PERSISTENT, &t.many, nullptr) != SQLITE_OK))
                return false;
        }
        return true;
    }
    int begin(const RowValue* values, int count) override {
        const RowValue& sha = values[1];
        sqlite3_bind_text(find_, 1, sha.text.data(), static_cast<int>(sha.text.size()), SQLITE_STATIC);
        const int found = sqlite3_step(find_);
        sqlite3_reset(find_);
        if (found == SQLITE_ROW) return 0;
        if (found != SQLITE_DONE || !runOnce(tables_[kSnapshotsRow].one, values, static_cast<std::size_t>(count)))
            return -1;
        id_ = sqlite3_last_insert_rowid(db_);
        return 1;
    }
    bool row(RowTable table, const RowValue* values, int count) override {
        Table& t = tables_[table];
        t.pending.push_back({RowValue::kInteger, id_, {}});
        t.pending.insert(t.pending.end(), values, values + count);
        if (t.pending.size() < t.columns * kBatchRows) return true;
        const bool ok = runOnce(t.many, t.pending.data(), t.pending.size());
        t.pending.clear();
        return ok;
    }
    bool end() override {
        bool ok = true;
        for (Table& t : tables_) {
            for (std::size_t at = 0; ok && at < t.pending.size(); at += t.columns)
                ok = runOnce(t.one, t.pending.data() + at, t.columns);
            t.pending.clear();
        }
        return ok;
    }

private:
    struct Table {
        sqlite3_stmt* one = nullptr;
        sqlite3_stmt* many = nullptr;
        std::size_t columns = 0;
        std::vector<RowValue> pending;
    };
    sqlite3* db_;
    sqlite3_stmt* find_ = nullptr;
    Table tables_[kRowTables];
    std::int64_t id_ = 0;
};

// What the first reading found of an image.
struct Checked {
    int status = -1;    // the image's, when it cannot be used; -1: not read yet
    int readError = 0;  // why it could not be read
    std::string sha;
    std::unique_ptr<LoadedImage> kept;  // held until its insert, where small enough
};

// Reads and checks an image (a file, or bytes held in memory).
APIRET readSource(const ImageSource& source, LoadedImage* image, int* readError) {
    if (source.bytes != nullptr) return loadImage(source.bytes->data(), source.bytes->size(), image, true);
    if (source.fd >= 0) {
        ImageBytes bytes;
        const APIRET rc = readImageAt(source.fd, &bytes);
        return rc != NO_ERROR ? rc : loadImage(std::move(bytes), image, true);
    }
    return readImage(source.name.c_str(), image, readError, true);
}

// The first reading: every image read, checked and hashed, on as many
// threads as there are cores (up to 4), none waiting for the database. Once
// an image cannot be used no further one is started: the load will add
// nothing. Standard input and the images held in memory are kept (they
// cannot be read again, or need not be), and others while they are small.
// The bytes an image will take to check, as far as can be told before it is
// read: its file's size, or the largest image for a stream.
std::uint64_t expectedBytes(const ImageSource& source) {
    if (source.bytes != nullptr) return source.bytes->size();
    struct stat st;
    if (source.fd >= 0 ? fstat(source.fd, &st) == 0
                       : source.name != "-" && stat(source.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    return kMaxImageSize;
}

std::vector<Checked> checkAll(const std::vector<ImageSource>& sources) {
    std::vector<Checked> checked(sources.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable freed;
    std::size_t keptBytes = 0;
    std::uint64_t checking = 0;  // the bytes of the images being checked
    auto work = [&] {
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < sources.size();) {
            Checked& c = checked[i];
            // Within the budget of bytes checked at once; one larger than it
            // waits until it is checked alone.
            const std::uint64_t bytes = std::min(expectedBytes(sources[i]), kCheckBytes);
            {
                std::unique_lock<std::mutex> hold(lock);
                freed.wait(hold, [&] { return checking + bytes <= kCheckBytes; });
                checking += bytes;
            }
            auto image = std::make_unique<LoadedImage>();
            c.status = static_cast<int>(readSource(sources[i], image.get(), &c.readError));
            auto release = [&] {
                std::lock_guard<std::mutex> hold(lock);
                checking -= bytes;
                freed.notify_all();
            };
            if (c.status != 0) {
                failed = true;
                image.reset();
                release();
                continue;
            }
            c.sha = sha256Hex(image->bytes.data(), image->bytes.size());
            const bool mustKeep = sources[i].bytes != nullptr || sources[i].name == "-";
            {
                std::lock_guard<std::mutex> hold(lock);
                if (mustKeep || keptBytes + image->bytes.size() <= kKeptBytes) {
                    keptBytes += image->bytes.size();
                    c.kept = std::move(image);
                }
            }
            image.reset();
            release();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    try {
        for (unsigned h = 1; h < cores && h < sources.size(); ++h) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the same work, on fewer threads.
    }
    work();
    for (std::thread& t : helpers) t.join();
    return checked;
}
}  // namespace

int addImages(sqlite3* db, const std::vector<ImageSource>& sources, LoadResult* result, std::string* error) {
    *result = LoadResult{};
    std::vector<Checked> checked = checkAll(sources);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (checked[i].status != 0) {
            result->failed.name = sources[i].name;
            result->failed.readError = checked[i].readError;
            return checked[i].status;
        }
    // Under the write lock, image by image.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return -1;
    }
    auto fail = [&](int status) {
        if (status < 0) *error = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        result->added = result->present = 0;
        return status;
    };
    {
        SqliteSink sink(db);
        if (!sink.prepare()) return fail(-1);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            std::unique_ptr<LoadedImage> image = std::move(checked[i].kept);
            if (image == nullptr) {
                image = std::make_unique<LoadedImage>();
                int readError = 0;
                const int status = static_cast<int>(readSource(sources[i], image.get(), &readError));
                // Read again, it must be the very image that was checked.
                const bool same = status == 0 && sha256Hex(image->bytes.data(), image->bytes.size()) == checked[i].sha;
                if (!same) {
                    result->failed.name = sources[i].name;
                    result->failed.readError = readError;
                    result->failed.changed = status == 0;
                    return fail(status != 0 ? status : static_cast<int>(ERROR_IMAGE_CORRUPT));
                }
            }
            ImageOrigin origin;
            origin.file = sources[i].name.empty() ? nullptr : sources[i].name.c_str();
            origin.collectedAs = sources[i].collectedAs.empty() ? nullptr : sources[i].collectedAs.c_str();
            origin.sha256 = checked[i].sha;
            bool added = false;
            if (!imageRows(*image, origin, &sink, &added)) return fail(-1);
            ++(added ? result->added : result->present);
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
    return 0;
}
