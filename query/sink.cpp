// An image's rows into the store (sink.h, store.h).
//
// The rows come as imageRows gives them: the files first, then each
// process's own rows (threads, arguments, descriptors, mappings, sockets,
// counters) before its own row, then each module's row before its imports,
// then the rest. A process is held until its row comes, a module until the
// next row that is not its import: then what it holds is hashed, and the
// piece is written only where no snapshot holds it yet.
#include "query/sink.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

RowValue integer(std::int64_t v) { return {RowValue::kInteger, v, {}}; }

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

// The store's own tables, and the tables kept a row a snapshot.
enum Store {
    kProcessRows, kCounterRows, kThreadRows, kArgRows, kDescriptorRows, kMappingRows, kSocketRows, kProcessStatRows, kModuleRows,
    kModuleImportRows, kFileRows, kSnapshotProcesses, kSnapshotModules, kSnapshotFiles, kStores
};
struct StoreColumns {
    const char* table;
    const char* columns;
    std::size_t width;
};
constexpr StoreColumns kStoreColumns[kStores] = {
    {"process_rows",
     "piece, ppid, sid, type, type_name, module, program, uid, user, started, start_ticks, args, ruid, real_user, "
     "identity, cgroup, unit, container, pid_ns, mnt_ns, net_ns, uts_ns, ipc_ns, user_ns, cgroup_ns",
     25},
    {"counter_rows", "piece, status, threads, sys_time, user_time, rss, vsz", 7},
    {"thread_rows", "piece, seq, tid, slot, priority, state, block, sys_time, user_time", 9},
    {"arg_rows", "piece, seq, position, arg", 4},
    {"descriptor_rows", "piece, seq, fd, file_piece, file", 5},
    {"mapping_rows", "piece, seq, handle", 3},
    {"socket_rows",
     "piece, seq, fd, family, protocol, local_address, local_port, remote_address, remote_port, state, inode, "
     "net_ns, peer",
     13},
    {"process_stat_rows",
     "piece, state, nice, processor, user_ticks, system_ticks, child_user_ticks, child_system_ticks, minor_faults, "
     "major_faults, voluntary_switches, involuntary_switches, read_chars, write_chars, read_calls, write_calls, "
     "read_bytes, write_bytes, cancelled_write_bytes",
     19},
    {"module_rows", "piece, type, segments, imports, path", 5},
    {"module_import_rows", "piece, seq, position, handle", 4},
    {"file_rows", "piece, path, open_count, sfn, ref_count, flags, access_mode, volume, attributes, attrib, size", 11},
    {"snapshot_processes", "snapshot, pid, place, piece, descriptors, counters", 6},
    {"snapshot_modules", "snapshot, handle, place, piece", 4},
    {"snapshot_files", "snapshot, piece, position", 3},
};

// The rows a process owns, in the order its piece holds them, each without
// the PID (the snapshot's row of the process keeps it).
const RowTable kOwned[] = {kThreadsRow, kArgsRow, kFdRowsRow, kMapRowsRow, kSocketsRow, kProcessStatsRow};
const Store kOwnedStore[] = {kThreadRows, kArgRows, kDescriptorRows, kMappingRows, kSocketRows, kProcessStatRows};
constexpr std::size_t kOwnedTables = sizeof kOwned / sizeof kOwned[0];
// Which of them stay with a process while it runs, and which move (by bit).
constexpr unsigned kStableOwned = 1u << 1 | 1u << 3 | 1u << 4;
constexpr unsigned kDescriptorsOwned = 1u << 2;
constexpr unsigned kMovingOwned = 1u << 0 | 1u << 5;

// What a piece holds, as bytes to hash: each value its kind and its bytes.
void appendValue(std::string* out, const RowValue& v) {
    out->push_back(static_cast<char>(v.kind));
    unsigned char bytes[8];
    std::uint64_t word = 0;
    if (v.kind == RowValue::kInteger) word = static_cast<std::uint64_t>(v.number);
    else if (v.kind == RowValue::kReal) std::memcpy(&word, &v.real, sizeof word);
    else if (v.kind == RowValue::kText) word = v.text.size();
    else return;
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(word >> (8 * b));
    out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    if (v.kind == RowValue::kText) out->append(v.text);
}
}  // namespace

struct StoreSink::State {
    sqlite3* db;
    sqlite3_stmt* findImage = nullptr;
    sqlite3_stmt* findPiece = nullptr;
    sqlite3_stmt* addPiece = nullptr;
    sqlite3_stmt* usePiece = nullptr;
    sqlite3_stmt* counts[kRowTables] = {};
    Batch plain[kRowTables];  // the tables kept a row a snapshot
    Batch store[kStores];
    std::int64_t id = 0;  // the snapshot being added
    std::int64_t given[kRowTables] = {};

    // This transaction's: the pieces found or made (by their hash), and the
    // snapshots each found one gained, written when the transaction ends.
    // Another writer may change the database between two transactions, so
    // neither outlives one.
    std::unordered_map<std::string, std::int64_t> known;
    std::unordered_map<std::int64_t, std::int64_t> gained;
    // This image's: the pieces it holds already counted, the piece of each
    // file by its place, how often each file's content came.
    std::unordered_set<std::int64_t> held;
    std::vector<std::int64_t> filePieces;  // 0: no file at that place
    std::unordered_map<std::string, std::int64_t> fileSeen;
    std::int64_t processPlace = 0, modulePlace = 0;
    // The process being read: what it owns, table by table (values without
    // the PID).
    std::vector<RowValue> owned[kOwnedTables];
    // The module being read, and its imports (position, handle).
    bool moduleOpen = false;
    std::vector<RowValue> module, imports;
    std::string content;  // scratch: what a piece holds, to hash

    explicit State(sqlite3* d) : db(d) {}
    ~State() {
        for (sqlite3_stmt* s : {findImage, findPiece, addPiece, usePiece}) sqlite3_finalize(s);
        for (sqlite3_stmt* s : counts) sqlite3_finalize(s);
    }

    // The piece whose content is `content`, found or added: *fresh says
    // that its rows are to be written. -1 where the database failed.
    std::int64_t piece(bool* fresh) {
        unsigned char sha[32];
        sha256Bytes(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sha);
        const std::string key(reinterpret_cast<const char*>(sha), sizeof sha);
        *fresh = false;
        std::int64_t found = 0;
        if (const auto at = known.find(key); at != known.end()) {
            found = at->second;
        } else {
            sqlite3_bind_blob(findPiece, 1, sha, sizeof sha, SQLITE_TRANSIENT);
            const int rc = sqlite3_step(findPiece);
            found = rc == SQLITE_ROW ? sqlite3_column_int64(findPiece, 0) : 0;
            sqlite3_reset(findPiece);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return -1;
        }
        if (found != 0) {
            known.emplace(key, found);
            if (held.insert(found).second) ++gained[found];  // counted once a snapshot
            return found;
        }
        sqlite3_bind_blob(addPiece, 1, sha, sizeof sha, SQLITE_TRANSIENT);
        const int added = sqlite3_step(addPiece);
        sqlite3_reset(addPiece);
        if (added != SQLITE_DONE) return -1;
        const std::int64_t made = sqlite3_last_insert_rowid(db);
        known.emplace(key, made);
        held.insert(made);
        *fresh = true;
        return made;
    }

    // Before the transaction ends: each found piece counts the snapshots
    // that now hold it.
    bool settle() {
        bool ok = true;
        for (const auto& [id, more] : gained) {
            sqlite3_bind_int64(usePiece, 1, id);
            sqlite3_bind_int64(usePiece, 2, more);
            ok = ok && sqlite3_step(usePiece) == SQLITE_DONE;
            sqlite3_reset(usePiece);
        }
        gained.clear();
        known.clear();
        return ok;
    }

    // A row of a store table: its key values, then `count` values.
    bool put(Store table, std::initializer_list<RowValue> key, const RowValue* values, std::size_t count) {
        Batch& b = store[table];
        b.pending.insert(b.pending.end(), key.begin(), key.end());
        b.pending.insert(b.pending.end(), values, values + count);
        return b.added(db);
    }

    // The file at a place in the chain; a file's content seen before in this
    // snapshot is told apart by how often it came, so that a snapshot holds
    // each of its files' pieces once.
    bool file(const RowValue* values, int count) {
        content.clear();
        content.push_back('F');
        for (int c = 0; c + 1 < count; ++c) appendValue(&content, values[c]);
        const std::int64_t seen = fileSeen[content]++;
        if (seen > 0) appendValue(&content, integer(seen));
        bool fresh = false;
        const std::int64_t p = piece(&fresh);
        if (p < 0) return false;
        if (fresh && !put(kFileRows, {integer(p)}, values, static_cast<std::size_t>(count - 1))) return false;
        const std::int64_t position = values[count - 1].number;
        if (position >= 0 && position < (1 << 30)) {
            if (filePieces.size() <= static_cast<std::size_t>(position))
                filePieces.resize(static_cast<std::size_t>(position) + 1, 0);
            filePieces[static_cast<std::size_t>(position)] = p;
        }
        return put(kSnapshotFiles, {integer(id), integer(p)}, &values[count - 1], 1);
    }

    // A descriptor's file, as its piece holds it: the file's piece, or its
    // place where no file lies there.
    void descriptor(const RowValue* values, std::vector<RowValue>* out) const {
        const std::int64_t place = values[2].number;
        const std::int64_t p = place >= 0 && static_cast<std::uint64_t>(place) < filePieces.size()
                                   ? filePieces[static_cast<std::size_t>(place)]
                                   : 0;
        out->push_back(values[1]);
        if (p != 0) {
            out->push_back(integer(p));
            out->push_back({});
        } else {
            out->push_back({});
            out->push_back(values[2]);
        }
    }

    // The process whose row this is, with what it owns: what stays while
    // it runs, and what moves.
    bool process(const RowValue* values, int count) {
        // After the PID, as the processes table's columns give them: those
        // that move (status, threads, sys_time, user_time, rss, vsz) go to
        // the counters' piece, the others to the piece of what stays.
        constexpr std::size_t kStays = kStoreColumns[kProcessRows].width - 1;
        constexpr std::size_t kMoves = kStoreColumns[kCounterRows].width - 1;
        if (static_cast<std::size_t>(count) != 1 + kStays + kMoves) return false;
        RowValue stays[kStays], moves[kMoves];
        std::size_t staying = 0, moving = 0;
        for (int c = 1; c < count; ++c) {
            if (c == 5 || c == 6 || c == 7 || c == 8 || c == 16 || c == 17) moves[moving++] = values[c];
            else stays[staying++] = values[c];
        }
        const std::int64_t stable = ownPiece('P', stays, staying, kProcessRows, kStableOwned);
        const std::int64_t descriptors = ownPiece('D', nullptr, 0, kStores, kDescriptorsOwned);
        const std::int64_t counters = ownPiece('C', moves, moving, kCounterRows, kMovingOwned);
        for (std::vector<RowValue>& o : owned) o.clear();
        if (stable < 0 || descriptors < 0 || counters < 0) return false;
        const RowValue pieces[3] = {integer(stable), integer(descriptors), integer(counters)};
        return put(kSnapshotProcesses, {integer(id), values[0], integer(processPlace++)}, pieces, 3);
    }

    // A piece of a process: its row's values (in `rows`; none for kStores),
    // and the rows of the tables that `owns` names (kOwned's, by bit).
    std::int64_t ownPiece(char kind, const RowValue* values, std::size_t count, Store rows, unsigned owns) {
        content.clear();
        content.push_back(kind);
        for (std::size_t c = 0; c < count; ++c) appendValue(&content, values[c]);
        for (std::size_t t = 0; t < kOwnedTables; ++t) {
            if (!(owns & (1u << t))) continue;
            content.push_back('\n');
            appendValue(&content, integer(static_cast<std::int64_t>(owned[t].size())));
            for (const RowValue& v : owned[t]) appendValue(&content, v);
        }
        bool fresh = false;
        const std::int64_t p = piece(&fresh);
        bool ok = p >= 0;
        if (ok && fresh) {
            if (rows != kStores) ok = put(rows, {integer(p)}, values, count);
            for (std::size_t t = 0; ok && t < kOwnedTables; ++t) {
                if (!(owns & (1u << t))) continue;
                const Store table = kOwnedStore[t];
                // A table of one row a process keys it by the piece alone.
                const bool single = table == kProcessStatRows;
                const std::size_t width = kStoreColumns[table].width - (single ? 1 : 2);
                for (std::size_t at = 0, seq = 0; ok && at < owned[t].size(); at += width, ++seq)
                    ok = single ? put(table, {integer(p)}, &owned[t][at], width)
                                : put(table, {integer(p), integer(static_cast<std::int64_t>(seq))}, &owned[t][at], width);
            }
        }
        return ok ? p : -1;
    }

    // The module read last, with its imports.
    bool closeModule() {
        if (!moduleOpen) return true;
        moduleOpen = false;
        content.clear();
        content.push_back('M');
        for (std::size_t c = 1; c < module.size(); ++c) appendValue(&content, module[c]);
        content.push_back('\n');
        for (const RowValue& v : imports) appendValue(&content, v);
        bool fresh = false;
        const std::int64_t p = piece(&fresh);
        bool ok = p >= 0;
        if (ok && fresh) {
            ok = put(kModuleRows, {integer(p)}, module.data() + 1, module.size() - 1);
            for (std::size_t at = 0, seq = 0; ok && at < imports.size(); at += 2, ++seq)
                ok = put(kModuleImportRows, {integer(p), integer(static_cast<std::int64_t>(seq))}, &imports[at], 2);
        }
        const RowValue handle = module[0], held = integer(p);
        module.clear();
        imports.clear();
        return ok && put(kSnapshotModules, {integer(id), handle, integer(modulePlace++)}, &held, 1);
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
        !make("INSERT INTO pieces (sha, uses) VALUES (?1, 1)", &s.addPiece) ||
        !make("UPDATE pieces SET uses = uses + ?2 WHERE id = ?1", &s.usePiece))
        return false;
    for (int i = 0; i < kRowTables; ++i) {
        const TableColumns& c = tableColumns(static_cast<RowTable>(i));
        s.plain[i].table = c.table;
        s.plain[i].columns = c.columns;
        s.plain[i].width = static_cast<std::size_t>(c.count);
        const std::string count = std::string("SELECT count(*) FROM ") + c.table +
                                  (i == kSnapshotsRow ? " WHERE id = ?1" : " WHERE snapshot = ?1");
        if (!make(count.c_str(), &s.counts[i])) return false;
    }
    for (int i = 0; i < kStores; ++i) {
        s.store[i].table = kStoreColumns[i].table;
        s.store[i].columns = kStoreColumns[i].columns;
        s.store[i].width = kStoreColumns[i].width;
    }
    return true;
}

int StoreSink::begin(const RowValue* values, int count) {
    State& s = *s_;
    const RowValue& sha = values[1];
    sqlite3_bind_text(s.findImage, 1, sha.text.data(), static_cast<int>(sha.text.size()), SQLITE_STATIC);
    const int found = sqlite3_step(s.findImage);
    sqlite3_reset(s.findImage);
    if (found == SQLITE_ROW) return 0;
    if (found != SQLITE_DONE || !s.plain[kSnapshotsRow].insert(s.db, values, 1)) return -1;
    static_cast<void>(count);
    s.id = sqlite3_last_insert_rowid(s.db);
    std::fill(std::begin(s.given), std::end(s.given), 0);
    s.given[kSnapshotsRow] = 1;
    s.held.clear();
    s.filePieces.clear();
    s.fileSeen.clear();
    s.processPlace = s.modulePlace = 0;
    return 1;
}

bool StoreSink::row(RowTable table, const RowValue* values, int count) {
    State& s = *s_;
    ++s.given[table];
    if (table == kImportRowsRow && s.moduleOpen) {
        s.imports.push_back(values[1]);
        s.imports.push_back(values[2]);
        return true;
    }
    if (!s.closeModule()) return false;
    for (std::size_t t = 0; t < kOwnedTables; ++t)
        if (kOwned[t] == table) {
            if (table == kFdRowsRow) s.descriptor(values, &s.owned[t]);
            else s.owned[t].insert(s.owned[t].end(), values + 1, values + count);
            return true;
        }
    switch (table) {
        case kProcessesRow: return s.process(values, count);
        case kFilesRow: return s.file(values, count);
        case kModulesRow:
            s.module.assign(values, values + count);
            s.moduleOpen = true;
            return true;
        default: {
            Batch& b = s.plain[table];
            b.pending.push_back(integer(s.id));
            b.pending.insert(b.pending.end(), values, values + count);
            return b.added(s.db);
        }
    }
}

bool StoreSink::end() {
    State& s = *s_;
    bool ok = s.closeModule();
    for (Batch& b : s.plain) ok = ok && b.finish(s.db);
    for (Batch& b : s.store) ok = ok && b.finish(s.db);
    for (std::vector<RowValue>& o : s.owned) o.clear();
    return ok;
}

bool StoreSink::settle() { return s_->settle(); }

StoreSink::Given StoreSink::given() const {
    Given g;
    g.id = s_->id;
    std::copy(std::begin(s_->given), std::end(s_->given), g.rows);
    return g;
}

bool StoreSink::whole(const Given& g, std::string* why) {
    for (int i = 0; i < kRowTables; ++i) {
        sqlite3_stmt* c = s_->counts[i];
        sqlite3_bind_int64(c, 1, g.id);
        const bool row = sqlite3_step(c) == SQLITE_ROW;
        const std::int64_t held = row ? sqlite3_column_int64(c, 0) : -1;
        sqlite3_reset(c);
        if (held != g.rows[i]) {
            *why = std::string(tableColumns(static_cast<RowTable>(i)).table) + ": " + std::to_string(held) +
                   " rows where it has " + std::to_string(g.rows[i]);
            return false;
        }
    }
    return true;
}
