// Snapshots into the tables: each image checked as vumo-replay checks one,
// then its sections walked as the listings walk them, one prepared insert a
// row, all in one transaction.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <unordered_map>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "query/query.h"
#include "reports/reports.h"
#include "snapshot/module.h"

namespace {
enum Statement {
    kFind, kSnapshot, kProcess, kThread, kModule, kImport, kSemaphore, kSharedMemory, kFile, kFd, kMap, kStatements
};
const char* const kSql[kStatements] = {
    "SELECT 1 FROM snapshots WHERE sha256 = ?1",
    "INSERT INTO snapshots (file, sha256, format, host, taken, boot_id, kernel, vumo_version, processes, threads, "
    "modules, processes_cut, modules_cut, semaphores_cut, shared_memory_cut, files_cut, collected_as) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
    "INSERT INTO processes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
    "INSERT INTO threads VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT INTO modules VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO imports VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO semaphores VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "INSERT INTO shared_memory VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT INTO files VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
    "INSERT INTO fds VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO maps VALUES (?1, ?2, ?3, ?4)",
};

// The rows of a section's table, inserted kBatchRows at a time by one
// statement of that many rows (a statement's own cost then counts once for
// them all), the rest one by one. Texts are bound where they lie (the
// snapshot buffer, or static text), so a batch is flushed before the buffer
// takes the next image.
constexpr int kBatchRows = 64;
constexpr int kColumns[kStatements] = {0, 0, 19, 9, 6, 5, 10, 9, 11, 4, 4};

struct Value {
    std::int64_t number;
    std::string_view text;
    bool isText;
    bool isNull = false;
};

struct Batch {
    sqlite3_stmt* one = nullptr;
    sqlite3_stmt* many = nullptr;
    std::size_t columns = 0;
    std::vector<Value> pending;
    Batch& operator<<(std::int64_t v) {
        pending.push_back({v, {}, false});
        return *this;
    }
    Batch& operator<<(std::string_view v) {
        pending.push_back({0, v, true});
        return *this;
    }
    Batch& operator<<(std::nullptr_t) {
        pending.push_back({0, {}, false, true});
        return *this;
    }
    // A value that an image may not have: NULL then.
    Batch& operator<<(const std::int64_t* v) { return v != nullptr ? *this << *v : *this << nullptr; }
    Batch& operator<<(const std::string_view* v) { return v != nullptr ? *this << *v : *this << nullptr; }
    static bool run(sqlite3_stmt* s, const Value* values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const int at = static_cast<int>(i) + 1;
            if (values[i].isNull)
                sqlite3_bind_null(s, at);
            else if (values[i].isText)
                sqlite3_bind_text(s, at, values[i].text.data(), static_cast<int>(values[i].text.size()), SQLITE_STATIC);
            else
                sqlite3_bind_int64(s, at, values[i].number);
        }
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }
    // After each row: a full batch goes in at once.
    bool endRow() {
        if (pending.size() < columns * kBatchRows) return true;
        const bool ok = run(many, pending.data(), pending.size());
        pending.clear();
        return ok;
    }
    bool flush() {
        bool ok = true;
        for (std::size_t at = 0; ok && at < pending.size(); at += columns) ok = run(one, pending.data() + at, columns);
        pending.clear();
        return ok;
    }
};

std::string batchSql(const char* oneRow, std::size_t columns) {
    std::string sql(oneRow, std::string_view(oneRow).find(" VALUES") + 7);
    for (int r = 0; r < kBatchRows; ++r) {
        sql += r == 0 ? " (" : ", (";
        for (std::size_t c = 0; c < columns; ++c) sql += c == 0 ? "?" : ", ?";
        sql += ")";
    }
    return sql;
}

// The attribute letters for every 6-bit value, as the listing shows them,
// held for the whole run (a batch binds them where they lie).
std::string_view attributeText(std::uint16_t attributes) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int a = 0; a < 64; ++a) t.emplace_back(attrib(a));
        return t;
    }();
    return texts[attributes & 0x3F];
}

// Binds the values of one row in order and runs the statement.
struct Row {
    sqlite3_stmt* s;
    int next = 1;
    Row& operator<<(std::int64_t v) {
        sqlite3_bind_int64(s, next++, v);
        return *this;
    }
    Row& operator<<(std::string_view v) {
        sqlite3_bind_text(s, next++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    Row& operator<<(const std::string* v) {  // null: NULL
        if (v == nullptr) sqlite3_bind_null(s, next++);
        else sqlite3_bind_text(s, next++, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
        return *this;
    }
    bool run() {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
};

std::string_view trimmed(const char* text) {
    std::string_view v(text);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v;
}
}  // namespace

struct QueryLoad {
    sqlite3* db;
    sqlite3_stmt* statements[kStatements] = {};
    Batch batches[kStatements];
    Row row(Statement s) { return Row{statements[s]}; }
    Batch& batch(Statement s) { return batches[s]; }
    bool flush() {
        bool ok = true;
        for (Batch& b : batches) ok = b.flush() && ok;
        return ok;
    }
};

namespace {
QueryLoad* beginLoad(sqlite3* db, std::string* error) {
    auto* load = new QueryLoad;
    load->db = db;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kStatements; ++i) {
        ok = sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &load->statements[i], nullptr) == SQLITE_OK;
        if (!ok || kColumns[i] == 0) continue;
        Batch& b = load->batches[i];
        b.one = load->statements[i];
        b.columns = static_cast<std::size_t>(kColumns[i]);
        const std::string many = batchSql(kSql[i], b.columns);
        ok = sqlite3_prepare_v3(db, many.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &b.many, nullptr) == SQLITE_OK;
    }
    if (ok) return load;
    *error = sqlite3_errmsg(db);
    for (sqlite3_stmt* s : load->statements) sqlite3_finalize(s);
    for (Batch& b : load->batches) sqlite3_finalize(b.many);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    delete load;
    return nullptr;
}

// Commits (or, with commit false, rolls back) and frees the load. Returns
// false with *error if the commit failed.
bool endLoad(QueryLoad* load, bool commit, std::string* error) {
    for (sqlite3_stmt* s : load->statements) sqlite3_finalize(s);
    for (Batch& b : load->batches) sqlite3_finalize(b.many);
    bool ok = true;
    if (commit) {
        ok = sqlite3_exec(load->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) *error = sqlite3_errmsg(load->db);
    }
    if (!ok || !commit) sqlite3_exec(load->db, "ROLLBACK", nullptr, nullptr, nullptr);
    delete load;
    return ok;
}

// An image read, checked and hashed, ready to be inserted. The snapshot is
// kept up to its last non-zero byte: what the check accepted, which the
// insert lays out again in a whole, zero-filled buffer.
struct Prepared {
    int status = 0;  // the image's, when it cannot be used
    int readError = 0;  // why it could not be read
    std::vector<unsigned char> snapshot;
    SnapshotView view;  // the image's address base and the size of its buffer
    std::uint32_t version = 0;
    ImageFacts facts;
    ImageReadings readings;  // what a version-4 image keeps beside the snapshot
    std::vector<std::string> started;  // each process reading's start, in UTC ("": not known)
    std::string sha;
};

// A reading's 64-bit value as SQL's integer, which holds 63 bits.
std::int64_t whole(std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : INT64_MAX;
}

// When a process started, in UTC as the facts' times read
// (2026-12-17T01:33:50Z), or "" where the image does not say.
std::string startedText(const Readings& r, const ProcessFacts& f) {
    if (!f.known || r.bootTime == 0 || r.ticksPerSecond == 0) return "";
    const std::uint64_t seconds = r.bootTime + f.startTicks / r.ticksPerSecond;
    if (seconds > 253402300799ull) return "";  // past the year 9999
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    char text[32];
    if (gmtime_r(&t, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "";
    return text;
}

// A whole snapshot buffer (the listing's size, or the largest image's met so
// far), zero but for its first `dirty` bytes: a check writes no further than
// its image is long, so only that much is cleared for the next one.
struct Scratch {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kSnapshotSize);
    std::size_t dirty = 0;
    // Zero, and at least `size` bytes.
    void clear(std::size_t size) {
        std::fill(bytes.begin(), bytes.begin() + static_cast<long>(dirty), 0);
        dirty = 0;
        if (bytes.size() < size) bytes.resize(size);
    }
};

// Checks one image in scratch and keeps what it accepted.
void prepare(const std::vector<unsigned char>& image, Scratch* scratch, Prepared* p) {
    scratch->clear(imageBufferSize(image.data(), image.size()));
    scratch->dirty = std::min(image.size(), scratch->bytes.size());
    p->status = static_cast<int>(checkImage(image.data(), image.size(), scratch->bytes.data(),
                                            static_cast<std::uint32_t>(scratch->bytes.size()), &p->view, &p->facts,
                                            &p->readings));
    if (p->status != 0) return;
    p->version = static_cast<std::uint32_t>(image[8]) | static_cast<std::uint32_t>(image[9]) << 8 |
                 static_cast<std::uint32_t>(image[10]) << 16 | static_cast<std::uint32_t>(image[11]) << 24;
    const Readings& r = p->readings.readings;
    for (const Readings::Process& rp : r.processes) p->started.push_back(startedText(r, rp.facts));
    p->sha = sha256Hex(image.data(), image.size());
    // The listing's buffer is kept up to its last non-zero byte, a larger one whole.
    const std::uint32_t length =
        p->view.size > kSnapshotSize
            ? p->view.size
            : snapshotLength(scratch->bytes.data(), static_cast<std::uint32_t>(std::min<std::size_t>(scratch->dirty, kSnapshotSize)));
    p->snapshot.assign(scratch->bytes.begin(), scratch->bytes.begin() + length);
}

// Prepares count images on a few threads at once; nothing here waits for the
// database. fetch(i, room, &readError) gives image i: bytes it read into
// room, or bytes held elsewhere; null with *readError's status when it
// cannot be read.
// Once an image cannot be used no further one is started: the load will add
// nothing, and every image before it was started already.
std::vector<Prepared> prepareAll(std::size_t count,
                                 const std::function<const std::vector<unsigned char>*(
                                     std::size_t, std::vector<unsigned char>*, Prepared*)>& fetch) {
    std::vector<Prepared> prepared(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        Scratch scratch;
        std::vector<unsigned char> image;
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            if (const std::vector<unsigned char>* bytes = fetch(i, &image, &prepared[i]))
                prepare(*bytes, &scratch, &prepared[i]);
            if (prepared[i].status != 0) failed = true;
        }
    };
    std::vector<std::thread> helpers;
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    try {
        for (unsigned h = 1; h < cores && h < count; ++h) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the same work, on fewer threads.
    }
    work();
    for (std::thread& t : helpers) t.join();
    return prepared;
}

int insert(QueryLoad* load, const char* file, const char* collectedAs, const Prepared& prepared, Scratch* buffer,
           bool* added, std::string* error);

// Adds prepared images in one write transaction: the only time a load holds
// the database's write lock. Returns as addImageFiles does.
int insertAll(sqlite3* db, const std::vector<const char*>& names, const std::vector<const char*>* collectedAs,
              const std::vector<Prepared>& prepared, int* added, int* present, ImageFailure* failed,
              std::string* error) {
    *added = *present = 0;
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (prepared[i].status != 0) {
            failed->name = names[i] != nullptr ? names[i] : "";
            failed->readError = prepared[i].readError;
            return prepared[i].status;
        }
    QueryLoad* load = beginLoad(db, error);
    if (load == nullptr) return -1;
    Scratch buffer;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        bool isNew = false;
        const char* as = collectedAs != nullptr && i < collectedAs->size() ? (*collectedAs)[i] : nullptr;
        if (insert(load, names[i], as, prepared[i], &buffer, &isNew, error) != 0) {
            std::string ignored;
            endLoad(load, false, &ignored);
            *added = *present = 0;
            return -1;
        }
        ++*(isNew ? added : present);
    }
    if (endLoad(load, true, error)) return 0;
    *added = *present = 0;
    return -1;
}
}  // namespace

namespace {
int insert(QueryLoad* load, const char* file, const char* collectedAs, const Prepared& prepared, Scratch* buffer,
           bool* added, std::string* error) {
    *added = false;
    // The bytes the check accepted, in a whole buffer as the check saw them.
    buffer->clear(prepared.view.size);
    std::copy(prepared.snapshot.begin(), prepared.snapshot.end(), buffer->bytes.begin());
    buffer->dirty = prepared.snapshot.size();
    const void* buf = buffer->bytes.data();
    const ImageFacts& facts = prepared.facts;
    const std::string& sha = prepared.sha;
    setSnapshotBuffer(buf, prepared.view.base, prepared.view.size);
    const auto* top = static_cast<const QTOPLEVEL*>(buf);
    Row find = load->row(kFind);
    find << std::string_view(sha);
    const int found = sqlite3_step(find.s);
    sqlite3_reset(find.s);
    if (found == SQLITE_ROW) {
        setSnapshotBuffer(buf, kAddressBase, kSnapshotSize);
        return 0;
    }
    auto failed = [&] {
        *error = sqlite3_errmsg(load->db);
        for (Batch& b : load->batches) b.pending.clear();
        setSnapshotBuffer(buf, kAddressBase, kSnapshotSize);
        return -1;
    };

    const bool wide = hasWideIds(top);
    ModuleIndex index;
    indexModules(top, &index);
    const SectionCuts cut = sectionCuts(top);
    const Sem16Record* firstSem = top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    const SharedMemRecord* firstShm = snapAt<SharedMemRecord>(top, top->sharedMemRec);
    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    auto fact = [&](const std::string& v) { return facts.present && !v.empty() ? &v : nullptr; };
    const std::string fileName = file != nullptr ? file : "";
    const std::string asName = collectedAs != nullptr ? collectedAs : "";
    Row snapshot = load->row(kSnapshot);
    snapshot << (file != nullptr ? &fileName : nullptr) << std::string_view(sha)
             << std::int64_t{prepared.version} << fact(facts.host) << fact(facts.taken) << fact(facts.bootId)
             << fact(facts.kernel) << fact(facts.version) << std::int64_t{g != nullptr ? g->processes : 0}
             << std::int64_t{g != nullptr ? g->threads : 0} << std::int64_t{g != nullptr ? g->modules : 0}
             << static_cast<std::int64_t>(cut.processes) << static_cast<std::int64_t>(cut.modules)
             << static_cast<std::int64_t>(cut.semaphores) << static_cast<std::int64_t>(cut.sharedMemory)
             << static_cast<std::int64_t>(cut.files) << (collectedAs != nullptr ? &asName : nullptr);
    if (!snapshot.run()) return failed();
    const std::int64_t id = sqlite3_last_insert_rowid(load->db);
    // What the image keeps beside the snapshot, each in the order of its
    // section's records; a reading that does not name the record it stands
    // beside (another process's id) is not used.
    const Readings& beside = prepared.readings.readings;
    std::unordered_map<std::uint32_t, std::string_view> users;
    for (const Readings::User& u : beside.users) users.emplace(u.uid, u.name);
    std::size_t processAt = 0;
    // The module records that hold the text of the process section's
    // closing record: no modules of their own.
    std::vector<std::uint16_t> closingHolders;

    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p)) {
        const char* program = module(p->moduleHandle, top, index);
        if (closingOf(program, kClosingProcesses)) {
            closingHolders.push_back(p->moduleHandle);
            continue;
        }
        const ProcessIds ids = processIds(top, p, wide);
        std::int64_t sys = 0, user = 0;
        for (unsigned t = 0; t < p->threadCount; ++t) {
            const ThreadRecord* th = threadAt(top, p, t);
            if (th == nullptr) break;
            sys += th->sysTime;
            user += th->userTime;
            Batch& thread = load->batch(kThread);
            thread << id << std::int64_t{ids.pid} << std::int64_t{threadId(th, wide)} << std::int64_t{th->slot}
                   << std::int64_t{th->priority} << std::int64_t{th->state} << std::int64_t{th->blockId}
                   << std::int64_t{th->sysTime} << std::int64_t{th->userTime};
            if (!thread.endRow()) return failed();
        }
        Batch& process = load->batch(kProcess);
        process << id << std::int64_t{ids.pid} << std::int64_t{ids.ppid} << std::int64_t{p->sid}
                << std::int64_t{p->processType} << trimmed(type(static_cast<int>(p->processType)))
                << std::int64_t{p->status} << std::int64_t{p->threadCount} << sys << user
                << std::int64_t{p->moduleHandle} << std::string_view(program);
        const std::size_t at = processAt++;
        const bool read = at < beside.processes.size() && beside.processes[at].pid == ids.pid &&
                          beside.processes[at].facts.known;
        if (read) {
            const ProcessFacts& f = beside.processes[at].facts;
            const auto name = users.find(f.uid);
            const std::string& started = prepared.started[at];
            const std::string_view startedView(started);
            process << std::int64_t{f.uid} << (name != users.end() ? &name->second : nullptr)
                    << (started.empty() ? nullptr : &startedView) << whole(f.startTicks)
                    << std::string_view(f.args) << whole(f.rss / 1024) << whole(f.vsize / 1024);
        } else {
            for (int c = 0; c < 7; ++c) process << nullptr;
        }
        if (!process.endRow()) return failed();
    }
    std::sort(closingHolders.begin(), closingHolders.end());
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        const char* name = snapAt<char>(top, m->name);
        if (name != nullptr && (closingOf(name, kClosingModules) ||
                                (closingOf(name, kClosingProcesses) &&
                                 std::binary_search(closingHolders.begin(), closingHolders.end(), m->handle))))
            continue;
        Batch& module = load->batch(kModule);
        module << id << std::int64_t{m->handle} << std::int64_t{m->moduleType} << std::int64_t{m->segmentCount}
               << std::int64_t{m->importCount} << std::string_view(name != nullptr ? name : "???");
        if (!module.endRow()) return failed();
        const Addr imports = snapAddressOf(top, m) + offsetof(ModuleRecord, imports);
        for (std::uint32_t k = 0; k < m->importCount; ++k) {
            const ImportEntry* entry = snapAt<ImportEntry>(top, imports + 2 * k);
            if (entry == nullptr) break;
            Batch& import = load->batch(kImport);
            import << id << std::int64_t{m->handle} << std::int64_t{k} << std::int64_t{entry->handle}
                   << std::string_view(::module(entry->handle, top, index));
            if (!import.endRow()) return failed();
        }
    }
    // Key, id, owner and mode of the object at a place in its chain: NULL
    // where the image does not say (or for a POSIX object's key and id).
    auto ipcColumns = [](Batch& row, const std::vector<IpcFacts>& list, std::size_t at) {
        const IpcFacts* f = at < list.size() ? &list[at] : nullptr;
        const bool sysv = f != nullptr && f->sysv, known = f != nullptr && f->known;
        if (sysv) row << std::int64_t{f->key} << std::int64_t{f->id};
        else row << nullptr << nullptr;
        if (known) row << std::int64_t{f->uid} << std::int64_t{f->mode};
        else row << nullptr << nullptr;
    };
    std::size_t semAt = 0;
    for (const Sem16Record* s = firstSem; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next)) {
        if (closingOf(s->name, kClosingSemaphores)) continue;
        Batch& sem = load->batch(kSemaphore);
        sem << id << std::int64_t{s->index} << std::int64_t{s->requests} << std::int64_t{s->flags}
            << std::int64_t{s->refCount} << std::string_view(s->name);
        ipcColumns(sem, beside.semaphores, semAt++);
        if (!sem.endRow()) return failed();
    }
    std::size_t shmAt = 0;
    for (const SharedMemRecord* s = firstShm; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next)) {
        if (closingOf(s->name, kClosingSharedMemory)) continue;
        Batch& shm = load->batch(kSharedMemory);
        shm << id << std::int64_t{s->handle} << std::int64_t{s->selector} << std::int64_t{s->refCount}
            << std::string_view(s->name);
        ipcColumns(shm, beside.sharedMemory, shmAt++);
        if (!shm.endRow()) return failed();
    }
    std::vector<std::string_view> paths;  // each file's, by its place in the chain
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next)) {
        const OpenFileEntry* e = snapAt<OpenFileEntry>(top, f->entries);
        if (e == nullptr) break;  // as the listing ends
        if (closingOf(f->path, kClosingFiles)) continue;
        const std::size_t at = paths.size();
        paths.emplace_back(f->path);
        // The record keeps 32 bits (4 GiB and more reads 4294967295); the
        // readings keep the size whole.
        const std::int64_t size = at < beside.fileSizes.size() ? whole(beside.fileSizes[at]) : std::int64_t{e->size};
        Batch& row = load->batch(kFile);
        row << id << paths.back() << std::int64_t{f->openCount} << std::int64_t{e->sfn}
            << std::int64_t{e->refCount} << std::int64_t{e->flags} << std::int64_t{e->accessMode}
            << std::int64_t{e->volumeHandle} << std::int64_t{e->attributes} << attributeText(e->attributes) << size;
        if (!row.endRow()) return failed();
    }
    // Who holds which file, and who maps which module.
    for (const Readings::Descriptor& d : beside.descriptors) {
        if (d.file >= paths.size()) continue;
        Batch& row = load->batch(kFd);
        row << id << std::int64_t{d.pid} << std::int64_t{d.fd} << paths[d.file];
        if (!row.endRow()) return failed();
    }
    for (const Readings::Mapping& m : beside.maps) {
        Batch& row = load->batch(kMap);
        row << id << std::int64_t{m.pid} << std::int64_t{m.handle} << std::string_view(::module(m.handle, top, index));
        if (!row.endRow()) return failed();
    }
    if (!load->flush()) return failed();
    setSnapshotBuffer(buf, kAddressBase, kSnapshotSize);
    *added = true;
    return 0;
}
}  // namespace

int addImageFiles(sqlite3* db, const std::vector<std::string>& files, int* added, int* present, ImageFailure* failed,
                  std::string* error) {
    // Every image is read and checked before the write lock is asked for:
    // an image that arrives slowly (a pipe from a hung host) holds up no
    // other reader or writer of the database.
    const std::vector<Prepared> prepared =
        prepareAll(files.size(), [&](std::size_t i, std::vector<unsigned char>* room, Prepared* p) {
            p->status = static_cast<int>(readImageBytes(files[i].c_str(), room, &p->readError));
            return p->status == 0 ? room : nullptr;
        });
    std::vector<const char*> names;
    for (const std::string& f : files) names.push_back(f.c_str());
    return insertAll(db, names, nullptr, prepared, added, present, failed, error);
}

int addImageBytes(sqlite3* db, const std::vector<const char*>& names,
                  const std::vector<const std::vector<unsigned char>*>& images, int* added, int* present,
                  ImageFailure* failed, std::string* error, const std::vector<const char*>* collectedAs) {
    const std::vector<Prepared> prepared =
        prepareAll(images.size(), [&](std::size_t i, std::vector<unsigned char>*, Prepared*) { return images[i]; });
    return insertAll(db, names, collectedAs, prepared, added, present, failed, error);
}
