// An image's pieces into SQLite's store (sink.h, store.h): a piece is found
// by its hash, written where it is not found, and counts the snapshots that
// hold it.
//
// A snapshot's pieces are looked for first among those of its host's
// snapshots just before and just after it (by time), read at the
// snapshot's start: that is where a process that did not change is, and
// its pieces lie together, near each other in the table, where a search by
// hash would go to a page anywhere in an index as large as the history
// (and a new piece's entry to another). A module's or a file's piece,
// which other hosts hold too, is otherwise found by its hash.
//
// A piece counts the runs of each host's consecutive snapshots that hold it
// (store.h), so a snapshot that holds what the one before it held changes
// no count: only a piece that comes back, or one that another host's
// snapshots hold too, gains a run.
#include "query/sqlite/sink.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "query/pieces/flatmap.h"
#include "query/pieces/pieces.h"
#include "query/query.h"

namespace {
// Rows go in kBatchRows at a time by one statement of that many rows (a
// statement's own cost then counts once for them all), the rest of an image's
// by statements of 32, 16, ... 1 rows: a small image has a few dozen rows in
// most tables, and one statement a row would cost it a third of its time.
constexpr int kBatchRows = 64;
constexpr int kBatchSizes = 7;  // 64, 32, 16, 8, 4, 2 and 1 rows

std::string insertSql(const char* table, const char* columns, std::size_t width, int rows) {
    std::string sql = std::string("INSERT INTO ") + table + " (" + columns + ") VALUES ";
    for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < width; ++c) sql += c == 0 ? "?" : ", ?";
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

using PieceIds = FlatMap<PieceKey, std::int64_t, PieceKeyHash>;
using IdSet = FlatMap<long long, bool, IdHash>;

// The pieces a snapshot holds, by their hash and as a set of ids.
struct Holding {
    PieceIds byKey;
    IdSet ids;
    void clear() {
        byKey.clear();
        ids.clear();
    }
};
// How many pieces the holdings kept for the snapshots that come next may
// name in all (at most about 250 bytes each, 128 MB): a load in time order
// needs one holding a host, and a hundred hosts of a busy machine hold
// about 390,000 pieces. Reading a neighbour's pieces back instead costs a
// page of the pieces' table for each few of them, pages that lie all over
// a long history: a third of a load's time at 10,000 snapshots.
constexpr std::size_t kHeldPieces = 1u << 19;

// The rows of one table, written in batches; a statement of each size is
// made when first used.
struct Batch {
    const char* table = nullptr;
    const char* columns = nullptr;
    std::size_t width = 0;
    sqlite3_stmt* statements[kBatchSizes] = {};
    std::vector<RowValue> pending;

    ~Batch() {
        for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    }
    bool insert(sqlite3* db, const RowValue* values, int rows) {
        int rank = 0;
        while ((kBatchRows >> rank) > rows) ++rank;
        sqlite3_stmt*& s = statements[rank];
        if (s == nullptr && sqlite3_prepare_v3(db, insertSql(table, columns, width, rows).c_str(), -1,
                                               SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            return false;
        return runOnce(s, values, width * static_cast<std::size_t>(rows));
    }
    // After a row's values were pushed: a full batch goes out.
    bool added(sqlite3* db) {
        if (pending.size() < width * kBatchRows) return true;
        const bool ok = insert(db, pending.data(), kBatchRows);
        pending.clear();
        return ok;
    }
    bool finish(sqlite3* db) {
        bool ok = true;
        std::size_t rows = width == 0 ? 0 : pending.size() / width, at = 0;
        for (int rank = 0; ok && rows > 0; ++rank) {
            const std::size_t size = static_cast<std::size_t>(kBatchRows) >> rank;
            if (rows < size) continue;
            ok = insert(db, pending.data() + at, static_cast<int>(size));
            at += size * width;
            rows -= size;
        }
        pending.clear();
        return ok;
    }
};

}  // namespace

struct StoreSink::State final : PieceWriter {
    sqlite3* db;
    sqlite3_stmt* findImage = nullptr;
    sqlite3_stmt* findPiece = nullptr;
    sqlite3_stmt* addPiece = nullptr;
    sqlite3_stmt* usePiece = nullptr;
    sqlite3_stmt* findPrevious = nullptr;
    sqlite3_stmt* findNext = nullptr;
    sqlite3_stmt* neighbourPieces = nullptr;
    sqlite3_stmt* writeEnds = nullptr;
    sqlite3_stmt* counts = nullptr;  // every documented table's rows of a snapshot, in one row
    Batch plainRows[kRowTables];  // the tables kept a row a snapshot
    Batch store[kStoreTables];
    PieceSink pieces{this};
    bool replayed = false;  // whether the last image came cut ahead
    Given replayedGiven;

    // This transaction's: the pieces found or made (by their hash), and the
    // runs each found one gained, written when the transaction ends.
    // Another writer may change the database between two transactions, so
    // neither outlives one.
    PieceIds known;
    FlatMap<long long, std::int64_t, IdHash> gained;
    // The holdings of the snapshots this load added, by snapshot id, until
    // the next snapshot of their host takes them as its `before`: a load in
    // time order then reads no neighbour's pieces back. They outlive a
    // transaction, as what a snapshot holds never changes and its pieces
    // stay while it does, unless another connection wrote between two (it
    // may have deleted the snapshot, and given its id or its pieces' to
    // others): then they go (`begun`).
    std::unordered_map<std::int64_t, Holding> added;
    std::size_t addedPieces = 0;
    // This image's: the pieces it holds; the pieces of its host's snapshots
    // just before and just after it (by their hash, and each set by id).
    std::int64_t current = 0;
    Holding held;
    PieceIds near;
    IdSet before, after;
    std::int64_t previous = 0, next = 0;  // those snapshots' ids; 0: none
    int dataVersion = -1;  // the database's, as this connection last saw it
    std::vector<long long> ends;          // the room of a list of ends
    std::string endsText;
    Holding spare;  // the room of a holding taken, for the next image's

    explicit State(sqlite3* d) : db(d) {}
    ~State() override {
        for (sqlite3_stmt* s : {findImage, findPiece, addPiece, usePiece, findPrevious, findNext, neighbourPieces, writeEnds})
            sqlite3_finalize(s);
        sqlite3_finalize(counts);
    }

    int snapshot(const RowValue* values, int count, std::int64_t* id) override {
        const RowValue& sha = values[1];
        sqlite3_bind_text(findImage, 1, sha.text.data(), static_cast<int>(sha.text.size()), SQLITE_STATIC);
        const int found = sqlite3_step(findImage);
        sqlite3_reset(findImage);
        if (found == SQLITE_ROW) return 0;
        if (found != SQLITE_DONE || !plainRows[kSnapshotsRow].insert(db, values, 1)) return -1;
        static_cast<void>(count);
        *id = current = sqlite3_last_insert_rowid(db);
        held.clear();
        return readNeighbours(values[3], values[4], *id) ? 1 : -1;
    }

    // The pieces of the host's snapshots just before and just after this one
    // (by time, then id): none for a snapshot without a host or a time,
    // which is a chain of its own.
    bool readNeighbours(const RowValue& host, const RowValue& taken, std::int64_t id) {
        near.clear();
        before.clear();
        after.clear();
        previous = next = 0;
        if (host.kind != RowValue::kText || taken.kind != RowValue::kText) return true;
        for (sqlite3_stmt* find : {findPrevious, findNext}) {
            sqlite3_bind_text(find, 1, host.text.data(), static_cast<int>(host.text.size()), SQLITE_STATIC);
            sqlite3_bind_text(find, 2, taken.text.data(), static_cast<int>(taken.text.size()), SQLITE_STATIC);
            sqlite3_bind_int64(find, 3, id);
            const int rc = sqlite3_step(find);
            const std::int64_t neighbour = rc == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
            sqlite3_reset(find);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
            if (neighbour == 0) continue;
            IdSet* ids = find == findPrevious ? &before : &after;
            (find == findPrevious ? previous : next) = neighbour;
            if (const auto kept = added.find(neighbour); kept != added.end()) {
                // This load added it: its holding is at hand.
                Holding& h = kept->second;
                if (near.empty()) near.swap(h.byKey);
                else h.byKey.forEach([&](const PieceKey& k, std::int64_t p) { near.emplace(k, p); });
                ids->swap(h.ids);
                addedPieces -= ids->size();
                h.clear();
                spare = std::move(h);
                added.erase(kept);
            } else if (!readPieces(neighbour, ids)) {
                return false;
            }
        }
        return true;
    }
    bool readPieces(std::int64_t snapshot, IdSet* ids) {
        sqlite3_bind_int64(neighbourPieces, 1, snapshot);
        int step;
        while ((step = sqlite3_step(neighbourPieces)) == SQLITE_ROW) {
            const std::int64_t piece = sqlite3_column_int64(neighbourPieces, 0);
            ids->emplace(piece, true);
            const void* hash = sqlite3_column_blob(neighbourPieces, 1);
            if (hash != nullptr && sqlite3_column_bytes(neighbourPieces, 1) == 32)
                near.emplace(pieceKey(hash), piece);
        }
        sqlite3_reset(neighbourPieces);
        return step == SQLITE_DONE;
    }

    std::int64_t piece(const unsigned char* sha, PieceKind kind, bool* fresh) override {
        const PieceKey key = pieceKey(sha);
        *fresh = false;
        std::int64_t found = 0;
        if (const std::int64_t* was = near.find(key)) {
            found = *was;
            known.emplace(key, found);
        } else if (const std::int64_t* at = known.find(key)) {
            found = *at;
        } else if (sharedPiece(kind)) {
            sqlite3_bind_blob(findPiece, 1, sha, 32, SQLITE_TRANSIENT);
            const int rc = sqlite3_step(findPiece);
            found = rc == SQLITE_ROW ? sqlite3_column_int64(findPiece, 0) : 0;
            sqlite3_reset(findPiece);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return -1;
        }
        if (found != 0) {
            known.emplace(key, found);
            // A run of the host's snapshots that hold it begins here, unless
            // this snapshot joins one beside it.
            if (held.ids.emplace(found, true).second) {
                held.byKey.emplace(key, found);
                if (!before.contains(found) && !after.contains(found)) ++*gained.emplace(found, 0).first;
            }
            return found;
        }
        // A module's or file's piece is kept under its hash (sha, which is
        // indexed), a process's beside it (hash).
        sqlite3_bind_blob(addPiece, sharedPiece(kind) ? 1 : 2, sha, 32, SQLITE_TRANSIENT);
        sqlite3_bind_int(addPiece, 3, kind);
        const int added = sqlite3_step(addPiece);
        sqlite3_reset(addPiece);
        sqlite3_clear_bindings(addPiece);
        if (added != SQLITE_DONE) return -1;
        const std::int64_t made = sqlite3_last_insert_rowid(db);
        known.emplace(key, made);
        held.ids.emplace(made, true);
        held.byKey.emplace(key, made);
        *fresh = true;
        return made;
    }

    bool put(StoreTable table, std::initializer_list<RowValue> key, const RowValue* values,
             std::size_t count) override {
        Batch& b = store[table];
        b.pending.insert(b.pending.end(), key.begin(), key.end());
        b.pending.insert(b.pending.end(), values, values + count);
        return b.added(db);
    }

    bool plain(RowTable table, std::int64_t snapshot, const RowValue* values, std::size_t count) override {
        Batch& b = plainRows[table];
        b.pending.push_back({RowValue::kInteger, snapshot, {}});
        b.pending.insert(b.pending.end(), values, values + count);
        return b.added(db);
    }

    // What `snapshot` holds (`ids`) that its host's next one, `following`,
    // does not (`others`): the runs a deletion of it ends while it is its
    // host's oldest (the trigger of snapshot_rows, schema.cpp).
    bool keepEnds(std::int64_t snapshot, std::int64_t following, const IdSet& ids, const IdSet& others) {
        ends.clear();
        ids.forEach([&](long long piece, bool) {
            if (!others.contains(piece)) ends.push_back(piece);
        });
        std::sort(ends.begin(), ends.end());
        endsText.assign(1, '[');
        char number[24];
        for (long long piece : ends) {
            if (endsText.size() > 1) endsText.push_back(',');
            endsText.append(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%lld", piece)));
        }
        endsText.push_back(']');
        sqlite3_bind_int64(writeEnds, 1, snapshot);
        sqlite3_bind_int64(writeEnds, 2, following);
        sqlite3_bind_text(writeEnds, 3, endsText.data(), static_cast<int>(endsText.size()), SQLITE_STATIC);
        const bool ok = sqlite3_step(writeEnds) == SQLITE_DONE;
        sqlite3_reset(writeEnds);
        return ok;
    }

    bool end() override {
        // A snapshot come between two that hold a piece it does not splits
        // their run in two.
        before.forEach([&](long long piece, bool) {
            if (after.contains(piece) && !held.ids.contains(piece)) ++*gained.emplace(piece, 0).first;
        });
        // It is the next of the one before it now, and the one after it has
        // it before.
        bool ok = (previous == 0 || keepEnds(previous, current, before, held.ids)) &&
                  (next == 0 || keepEnds(current, next, held.ids, after));
        // Kept for the host's next snapshot, where one comes in this load.
        if (addedPieces + held.ids.size() <= kHeldPieces) {
            addedPieces += held.ids.size();
            added.emplace(current, std::move(held));
            held = std::move(spare);
            held.clear();
        }
        for (Batch& b : plainRows) ok = b.finish(db) && ok;
        for (Batch& b : store) ok = b.finish(db) && ok;
        return ok;
    }

    // Before the transaction ends: each piece found counts the runs that
    // now hold it.
    bool settle() {
        bool ok = true;
        gained.forEach([&](long long id, std::int64_t more) {
            sqlite3_bind_int64(usePiece, 1, id);
            sqlite3_bind_int64(usePiece, 2, more);
            ok = ok && sqlite3_step(usePiece) == SQLITE_DONE;
            sqlite3_reset(usePiece);
        });
        gained.clear();
        known.clear();
        return ok;
    }

    // As each transaction begins: SQLite's number of the database's
    // content changes where another connection committed since this one
    // last looked.
    bool begun() {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &s, nullptr) != SQLITE_OK) return false;
        const bool read = sqlite3_step(s) == SQLITE_ROW;
        const int version = read ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        if (!read) return false;
        if (version != dataVersion) {
            added.clear();
            addedPieces = 0;
        }
        dataVersion = version;
        return true;
    }
};

StoreSink::StoreSink(sqlite3* db) : s_(std::make_unique<State>(db)) {}
StoreSink::~StoreSink() = default;

bool StoreSink::prepare() {
    State& s = *s_;
    auto make = [&](const char* sql, sqlite3_stmt** out) {
        return sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
    };
    if (!make("SELECT 1 FROM snapshots WHERE sha256 = ?1", &s.findImage) ||
        !make("SELECT id FROM pieces WHERE sha = ?1", &s.findPiece) ||
        !make("INSERT INTO pieces (sha, uses, hash, kind) VALUES (?1, 1, ?2, ?3)", &s.addPiece) ||
        !make("UPDATE pieces SET uses = uses + ?2 WHERE id = ?1", &s.usePiece) ||
        !make("SELECT id FROM snapshots WHERE host = ?1 AND (taken, id) < (?2, ?3) ORDER BY taken DESC, id DESC LIMIT 1",
              &s.findPrevious) ||
        !make("SELECT id FROM snapshots WHERE host = ?1 AND (taken, id) > (?2, ?3) ORDER BY taken, id LIMIT 1",
              &s.findNext) ||
        !make("SELECT p.id, coalesce(p.hash, p.sha) FROM held_pieces h JOIN pieces p ON p.id = h.piece WHERE h.snapshot = ?1",
              &s.neighbourPieces) ||
        !make("INSERT OR REPLACE INTO snapshot_ends (snapshot, next, pieces) VALUES (?1, ?2, ?3)", &s.writeEnds))
        return false;
    std::string count = "SELECT ";
    for (int i = 0; i < kRowTables; ++i) {
        const TableColumns& c = tableColumns(static_cast<RowTable>(i));
        s.plainRows[i].table = c.table;
        s.plainRows[i].columns = c.columns;
        s.plainRows[i].width = static_cast<std::size_t>(c.count);
        count += std::string(i == 0 ? "" : ", ") + "(SELECT count(*) FROM " + c.table +
                 (i == kSnapshotsRow ? " WHERE id = ?1)" : " WHERE snapshot = ?1)");
    }
    if (!make(count.c_str(), &s.counts)) return false;
    for (int i = 0; i < kStoreTables; ++i) {
        const StoreColumns& c = storeColumns(static_cast<StoreTable>(i));
        s.store[i].table = c.table;
        s.store[i].columns = c.columns;
        s.store[i].width = c.width;
    }
    return true;
}

int StoreSink::begin(const RowValue* values, int count) {
    s_->replayed = false;
    return s_->pieces.begin(values, count);
}

int StoreSink::replay(const PieceRecording& recording) {
    State& s = *s_;
    s.replayed = true;
    s.replayedGiven = Given{};
    const int added = replayPieces(recording, &s, &s.replayedGiven.id);
    std::copy(recording.given, recording.given + kRowTables, s.replayedGiven.rows);
    return added;
}
bool StoreSink::row(RowTable table, const RowValue* values, int count) { return s_->pieces.row(table, values, count); }
bool StoreSink::end() { return s_->pieces.end(); }
bool StoreSink::settle() { return s_->settle(); }
bool StoreSink::begun() { return s_->begun(); }

StoreSink::Given StoreSink::given() const {
    if (s_->replayed) return s_->replayedGiven;
    Given g;
    g.id = s_->pieces.id();
    std::copy(s_->pieces.given(), s_->pieces.given() + kRowTables, g.rows);
    return g;
}

bool StoreSink::whole(const Given& g, std::string* why) {
    sqlite3_stmt* c = s_->counts;
    sqlite3_bind_int64(c, 1, g.id);
    const bool row = sqlite3_step(c) == SQLITE_ROW;
    bool ok = row;
    for (int i = 0; ok && i < kRowTables; ++i) {
        const std::int64_t held = sqlite3_column_int64(c, i);
        if (held != g.rows[i]) {
            *why = std::string(tableColumns(static_cast<RowTable>(i)).table) + ": " + std::to_string(held) +
                   " rows where it has " + std::to_string(g.rows[i]);
            ok = false;
        }
    }
    if (!row) *why = "its rows could not be counted";
    sqlite3_reset(c);
    return ok;
}
