// An image's rows cut into pieces (pieces.h, store.h).
//
// The rows come as imageRows gives them: the files first, then each
// process's own rows (threads, arguments, descriptors, mappings, sockets,
// counters) before its own row, then each module's row before its imports,
// then the rest. A process is held until its row comes, a module until the
// next row that is not its import: then what it holds is hashed, and the
// writer keeps the piece's rows only where it does not hold them yet.
#include "query/pieces/pieces.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/pieces/flatmap.h"
#include "query/query.h"

namespace {
constexpr StoreColumns kStoreColumns[kStoreTables] = {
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
const StoreTable kOwnedStore[] = {kThreadRows, kArgRows, kDescriptorRows, kMappingRows, kSocketRows, kProcessStatRows};
constexpr std::size_t kOwnedTables = sizeof kOwned / sizeof kOwned[0];
constexpr std::size_t kDescriptors = 2;  // kOwned's place of the descriptors
// Which of them stay with a process while it runs, and which move (by bit).
constexpr unsigned kStableOwned = 1u << 1 | 1u << 3 | 1u << 4;
constexpr unsigned kDescriptorsOwned = 1u << kDescriptors;
constexpr unsigned kMovingOwned = 1u << 0 | 1u << 5;

RowValue integer(std::int64_t v) { return {RowValue::kInteger, v, {}}; }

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

// What a piece's content begins with: its kind, so that no two kinds'
// contents are alike.
char contentTag(PieceKind kind) {
    switch (kind) {
    case kStaysPiece: return 'P';
    case kDescriptorsPiece: return 'D';
    case kMovesPiece: return 'C';
    case kModulePiece: return 'M';
    case kFilePiece: return 'F';
    }
    return '?';
}

// A file at a place in the chain: its piece, and its content's hash (which
// is what a descriptor's piece holds of it: a piece's id is the writer's
// own and need not mean the same to another load).
struct FileAt {
    std::int64_t piece = 0;  // 0: no file at that place
    unsigned char sha[32] = {};
};
}  // namespace

const StoreColumns& storeColumns(StoreTable t) { return kStoreColumns[t]; }

std::size_t PieceKeyHash::operator()(const PieceKey& k) const {
    static const std::uint64_t seed = std::random_device{}() | std::uint64_t{std::random_device{}()} << 32;
    std::uint64_t word;
    std::memcpy(&word, k.sha.data(), sizeof word);
    // (a mix in which every bit of the seed reaches every bit of the bucket)
    word ^= seed;
    word = (word ^ word >> 33) * 0xff51afd7ed558ccdu;
    word = (word ^ word >> 33) * 0xc4ceb9fe1a85ec53u;
    return static_cast<std::size_t>(word ^ word >> 33);
}

PieceKey pieceKey(const void* sha) {
    PieceKey k;
    std::memcpy(k.sha.data(), sha, k.sha.size());
    return k;
}

struct PieceSink::State {
    PieceWriter* w;
    std::int64_t id = 0;  // the snapshot being added
    std::int64_t given[kRowTables] = {};
    // This image's: the file at each place, how often each file's content came.
    std::vector<FileAt> files;
    std::unordered_map<std::string, std::int64_t> fileSeen;
    std::int64_t processPlace = 0, modulePlace = 0;
    // The process being read: what it owns, table by table (values without
    // the PID), and what its descriptors hold as bytes to hash.
    std::vector<RowValue> owned[kOwnedTables];
    std::string descriptorContent;
    // The module being read, and its imports (position, handle).
    bool moduleOpen = false;
    std::vector<RowValue> module, imports;
    std::string content;  // scratch: what a piece holds, to hash
    unsigned char sha[32] = {};

    explicit State(PieceWriter* writer) : w(writer) {}

    // The piece whose content is `content`, its hash left in sha.
    std::int64_t piece(PieceKind kind, bool* fresh) {
        sha256Bytes(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sha);
        return w->piece(sha, kind, fresh);
    }

    // The file at a place in the chain; a file's content seen before in this
    // snapshot is told apart by how often it came, so that a snapshot holds
    // each of its files' pieces once.
    bool file(const RowValue* values, int count) {
        content.clear();
        content.push_back(contentTag(kFilePiece));
        for (int c = 0; c + 1 < count; ++c) appendValue(&content, values[c]);
        const std::int64_t seen = fileSeen[content]++;
        if (seen > 0) appendValue(&content, integer(seen));
        bool fresh = false;
        const std::int64_t p = piece(kFilePiece, &fresh);
        if (p < 0) return false;
        if (fresh && !w->put(kFileRows, {integer(p)}, values, static_cast<std::size_t>(count - 1))) return false;
        const std::int64_t position = values[count - 1].number;
        if (position >= 0 && position < (1 << 30)) {
            if (files.size() <= static_cast<std::size_t>(position)) files.resize(static_cast<std::size_t>(position) + 1);
            FileAt& at = files[static_cast<std::size_t>(position)];
            at.piece = p;
            std::memcpy(at.sha, sha, sizeof sha);
        }
        return w->put(kSnapshotFiles, {integer(id), integer(p)}, &values[count - 1], 1);
    }

    // A descriptor's file, as its piece holds it: the file's piece, or its
    // place where no file lies there.
    void descriptor(const RowValue* values) {
        const std::int64_t place = values[2].number;
        const FileAt* at = place >= 0 && static_cast<std::uint64_t>(place) < files.size()
                               ? &files[static_cast<std::size_t>(place)]
                               : nullptr;
        if (at != nullptr && at->piece == 0) at = nullptr;
        std::vector<RowValue>& out = owned[kDescriptors];
        out.push_back(values[1]);
        appendValue(&descriptorContent, values[1]);
        if (at != nullptr) {
            out.push_back(integer(at->piece));
            out.push_back({});
            descriptorContent.push_back('f');
            descriptorContent.append(reinterpret_cast<const char*>(at->sha), sizeof at->sha);
        } else {
            out.push_back({});
            out.push_back(values[2]);
            descriptorContent.push_back('p');
            appendValue(&descriptorContent, values[2]);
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
        const std::int64_t stable = ownPiece(kStaysPiece, stays, staying, kProcessRows, kStableOwned);
        const std::int64_t descriptors = ownPiece(kDescriptorsPiece, nullptr, 0, kStoreTables, kDescriptorsOwned);
        const std::int64_t counters = ownPiece(kMovesPiece, moves, moving, kCounterRows, kMovingOwned);
        for (std::vector<RowValue>& o : owned) o.clear();
        descriptorContent.clear();
        if (stable < 0 || descriptors < 0 || counters < 0) return false;
        const RowValue pieces[3] = {integer(stable), integer(descriptors), integer(counters)};
        return w->put(kSnapshotProcesses, {integer(id), values[0], integer(processPlace++)}, pieces, 3);
    }

    // A piece of a process: its row's values (in `rows`; none for
    // kStoreTables), and the rows of the tables that `owns` names (kOwned's,
    // by bit).
    std::int64_t ownPiece(PieceKind kind, const RowValue* values, std::size_t count, StoreTable rows, unsigned owns) {
        content.clear();
        content.push_back(contentTag(kind));
        for (std::size_t c = 0; c < count; ++c) appendValue(&content, values[c]);
        for (std::size_t t = 0; t < kOwnedTables; ++t) {
            if (!(owns & (1u << t))) continue;
            content.push_back('\n');
            appendValue(&content, integer(static_cast<std::int64_t>(owned[t].size())));
            if (t == kDescriptors) content.append(descriptorContent);
            else for (const RowValue& v : owned[t]) appendValue(&content, v);
        }
        bool fresh = false;
        const std::int64_t p = piece(kind, &fresh);
        bool ok = p >= 0;
        if (ok && fresh) {
            if (rows != kStoreTables) ok = w->put(rows, {integer(p)}, values, count);
            for (std::size_t t = 0; ok && t < kOwnedTables; ++t) {
                if (!(owns & (1u << t))) continue;
                const StoreTable table = kOwnedStore[t];
                // A table of one row a process keys it by the piece alone.
                const bool single = table == kProcessStatRows;
                const std::size_t width = kStoreColumns[table].width - (single ? 1 : 2);
                for (std::size_t at = 0, seq = 0; ok && at < owned[t].size(); at += width, ++seq)
                    ok = single ? w->put(table, {integer(p)}, &owned[t][at], width)
                                : w->put(table, {integer(p), integer(static_cast<std::int64_t>(seq))}, &owned[t][at],
                                         width);
            }
        }
        return ok ? p : -1;
    }

    // The module read last, with its imports.
    bool closeModule() {
        if (!moduleOpen) return true;
        moduleOpen = false;
        content.clear();
        content.push_back(contentTag(kModulePiece));
        for (std::size_t c = 1; c < module.size(); ++c) appendValue(&content, module[c]);
        content.push_back('\n');
        for (const RowValue& v : imports) appendValue(&content, v);
        bool fresh = false;
        const std::int64_t p = piece(kModulePiece, &fresh);
        bool ok = p >= 0;
        if (ok && fresh) {
            ok = w->put(kModuleRows, {integer(p)}, module.data() + 1, module.size() - 1);
            for (std::size_t at = 0, seq = 0; ok && at < imports.size(); at += 2, ++seq)
                ok = w->put(kModuleImportRows, {integer(p), integer(static_cast<std::int64_t>(seq))}, &imports[at], 2);
        }
        const RowValue handle = module[0], held = integer(p);
        module.clear();
        imports.clear();
        return ok && w->put(kSnapshotModules, {integer(id), handle, integer(modulePlace++)}, &held, 1);
    }
};

PieceSink::PieceSink(PieceWriter* writer) : s_(std::make_unique<State>(writer)) {}
PieceSink::~PieceSink() = default;

int PieceSink::begin(const RowValue* values, int count) {
    State& s = *s_;
    const int added = s.w->snapshot(values, count, &s.id);
    if (added != 1) return added;
    std::fill(std::begin(s.given), std::end(s.given), 0);
    s.given[kSnapshotsRow] = 1;
    s.files.clear();
    s.fileSeen.clear();
    s.processPlace = s.modulePlace = 0;
    return 1;
}

bool PieceSink::row(RowTable table, const RowValue* values, int count) {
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
            if (table == kFdRowsRow) s.descriptor(values);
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
        default: return s.w->plain(table, s.id, values, static_cast<std::size_t>(count));
    }
}

bool PieceSink::end() {
    State& s = *s_;
    const bool ok = s.closeModule();
    for (std::vector<RowValue>& o : s.owned) o.clear();
    s.descriptorContent.clear();
    return s.w->end() && ok;
}

std::int64_t PieceSink::id() const { return s_->id; }
const std::int64_t* PieceSink::given() const { return s_->given; }

namespace {
// Where a store table's rows name pieces: the piece whose content a row is
// (a piece's own table: its first column), the snapshot (a snapshot's hold:
// its first column), and other pieces they refer to (by bit).
struct PieceColumns {
    bool owned;
    unsigned refers;
};
constexpr PieceColumns kPieceColumns[kStoreTables] = {
    {true, 0}, {true, 0}, {true, 0}, {true, 0}, {true, 1u << 3}, {true, 0}, {true, 0}, {true, 0},
    {true, 0}, {true, 0}, {true, 0}, {false, 1u << 3 | 1u << 4 | 1u << 5}, {false, 1u << 3}, {false, 1u << 1},
};
constexpr std::size_t kWidest = 64;  // no row has more values (a Row's room)
static_assert(kStoreColumns[kProcessRows].width <= kWidest);

// A value as bytes: its kind, then its integer or real as eight bytes, or
// its text's length as four and the text.
void putValue(std::vector<unsigned char>* out, const RowValue& v) {
    out->push_back(static_cast<unsigned char>(v.kind));
    if (v.kind == RowValue::kNull) return;
    unsigned char word[8];
    if (v.kind == RowValue::kText) {
        const std::uint32_t size = static_cast<std::uint32_t>(v.text.size());
        std::memcpy(word, &size, sizeof size);
        out->insert(out->end(), word, word + sizeof size);
        out->insert(out->end(), v.text.begin(), v.text.end());
        return;
    }
    if (v.kind == RowValue::kInteger) std::memcpy(word, &v.number, sizeof word);
    else std::memcpy(word, &v.real, sizeof word);
    out->insert(out->end(), word, word + sizeof word);
}
// The values put at `at`, into row (their texts view `data`).
void getValues(const std::vector<unsigned char>& data, std::size_t at, std::size_t count, RowValue* row) {
    const unsigned char* p = data.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        RowValue& v = row[i];
        v = RowValue{};
        v.kind = static_cast<RowValue::Kind>(*p++);
        if (v.kind == RowValue::kNull) continue;
        if (v.kind == RowValue::kText) {
            std::uint32_t size;
            std::memcpy(&size, p, sizeof size);
            p += sizeof size;
            v.text = std::string_view(reinterpret_cast<const char*>(p), size);
            p += size;
        } else {
            if (v.kind == RowValue::kInteger) std::memcpy(&v.number, p, sizeof v.number);
            else std::memcpy(&v.real, p, sizeof v.real);
            p += 8;
        }
    }
}

// Keeps every call of the cut, with its values.
class Recorder final : public PieceWriter {
public:
    Recorder(PieceRecording* r, std::size_t limit) : r_(r), limit_(limit) {}

    int snapshot(const RowValue* values, int count, std::int64_t* id) override {
        if (count < 0 || !op(PieceRecording::kSnapshotOp, 0, static_cast<std::size_t>(count))) return -1;
        for (int i = 0; i < count; ++i) putValue(&r_->data, values[i]);
        *id = 0;
        return 1;
    }
    std::int64_t piece(const unsigned char* sha, PieceKind kind, bool* fresh) override {
        const auto [at, made] = local_.emplace(pieceKey(sha), static_cast<std::int64_t>(r_->pieces.size() + 1));
        *fresh = made;
        if (made) {
            PieceRecording::Piece p;
            std::memcpy(p.sha, sha, sizeof p.sha);
            p.kind = kind;
            r_->pieces.push_back(p);
            r_->ops.push_back({PieceRecording::kPieceOp, 0, 0, static_cast<std::uint32_t>(*at)});
        }
        return *at;
    }
    bool put(StoreTable table, std::initializer_list<RowValue> key, const RowValue* values,
             std::size_t count) override {
        if (!op(PieceRecording::kPutOp, table, key.size() + count)) return false;
        for (const RowValue& v : key) putValue(&r_->data, v);
        for (std::size_t i = 0; i < count; ++i) putValue(&r_->data, values[i]);
        return true;
    }
    bool plain(RowTable table, std::int64_t, const RowValue* values, std::size_t count) override {
        if (!op(PieceRecording::kPlainOp, table, count)) return false;
        for (std::size_t i = 0; i < count; ++i) putValue(&r_->data, values[i]);
        return true;
    }
    bool end() override {
        r_->whole = true;
        return true;
    }

private:
    // False where a row is wider than any, or once the recording holds
    // more than its limit.
    bool op(PieceRecording::OpKind kind, int table, std::size_t count) {
        if (count > kWidest || r_->data.size() > UINT32_MAX || r_->bytes() > limit_) return false;
        r_->ops.push_back({kind, static_cast<std::uint8_t>(table), static_cast<std::uint16_t>(count),
                           static_cast<std::uint32_t>(r_->data.size())});
        return true;
    }

    PieceRecording* r_;
    std::size_t limit_;
    FlatMap<PieceKey, std::int64_t, PieceKeyHash> local_;  // each piece's place in the image
};
}  // namespace

std::size_t PieceRecording::bytes() const {
    return sizeof *this + pieces.capacity() * sizeof(Piece) + ops.capacity() * sizeof(Op) + data.capacity();
}

void PieceRecording::clear() {
    pieces.clear();
    ops.clear();
    data.clear();
    std::fill(std::begin(given), std::end(given), 0);
    whole = false;
}

std::unique_ptr<PieceRecording> recordPieces(const LoadedImage& image, const ImageOrigin& origin, std::size_t limit,
                                             std::unique_ptr<PieceRecording> room) {
    std::unique_ptr<PieceRecording> r = room != nullptr ? std::move(room) : std::make_unique<PieceRecording>();
    r->clear();
    Recorder writer(r.get(), limit);
    PieceSink sink(&writer);
    bool added = false;
    if (!imageRows(image, origin, &sink, &added) || !added || !r->whole) return nullptr;
    std::copy(sink.given(), sink.given() + kRowTables, r->given);
    return r;
}

int replayPieces(const PieceRecording& r, PieceWriter* w, std::int64_t* id) {
    RowValue row[kWidest];
    if (r.ops.empty() || r.ops[0].kind != PieceRecording::kSnapshotOp) return -1;
    getValues(r.data, r.ops[0].at, r.ops[0].count, row);
    const int begun = w->snapshot(row, r.ops[0].count, id);
    if (begun != 1) return begun;
    // Each recorded piece as the writer named it, and whether its rows are
    // for it to write.
    std::vector<std::int64_t> named(r.pieces.size() + 1, 0);
    std::vector<bool> fresh(r.pieces.size() + 1, false);
    auto place = [&](const RowValue& v) -> std::size_t {
        return v.kind == RowValue::kInteger && v.number >= 1 && static_cast<std::uint64_t>(v.number) <= r.pieces.size()
                   ? static_cast<std::size_t>(v.number)
                   : 0;
    };
    for (std::size_t o = 1; o < r.ops.size(); ++o) {
        const PieceRecording::Op& op = r.ops[o];
        if (op.kind == PieceRecording::kPieceOp) {
            const PieceRecording::Piece& p = r.pieces[op.at - 1];
            bool made = false;
            const std::int64_t piece = w->piece(p.sha, p.kind, &made);
            if (piece < 0) return -1;
            named[op.at] = piece;
            fresh[op.at] = made;
            continue;
        }
        if (op.kind == PieceRecording::kSnapshotOp) return -1;
        // (a piece's rows are skipped where the writer had it already)
        const StoreTable table = static_cast<StoreTable>(op.table);
        if (op.kind == PieceRecording::kPutOp && kPieceColumns[table].owned && op.count > 0) {
            getValues(r.data, op.at, 1, row);
            if (place(row[0]) == 0) return -1;
            if (!fresh[place(row[0])]) continue;
        }
        getValues(r.data, op.at, op.count, row);
        if (op.kind == PieceRecording::kPlainOp) {
            if (!w->plain(static_cast<RowTable>(op.table), *id, row, op.count)) return -1;
            continue;
        }
        const PieceColumns& columns = kPieceColumns[table];
        if (columns.owned) row[0].number = named[place(row[0])];
        else row[0].number = *id;
        for (std::uint32_t c = 1; c < op.count; ++c) {
            if ((columns.refers & (1u << c)) == 0 || row[c].kind == RowValue::kNull) continue;
            if (place(row[c]) == 0) return -1;
            row[c].number = named[place(row[c])];
        }
        if (!w->put(table, {}, row, op.count)) return -1;
    }
    return w->end() ? 1 : -1;
}
