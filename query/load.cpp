// Snapshots into the tables: each image checked as vumo-replay checks one,
// then its sections walked as the listings walk them, one prepared insert a
// row, all in one transaction.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
enum Statement { kFind, kSnapshot, kProcess, kThread, kModule, kImport, kSemaphore, kSharedMemory, kFile, kStatements };
const char* const kSql[kStatements] = {
    "SELECT 1 FROM snapshots WHERE sha256 = ?1",
    "INSERT INTO snapshots (file, sha256, format, host, taken, boot_id, kernel, vumo_version, processes, threads, "
    "modules, processes_cut, modules_cut, semaphores_cut, shared_memory_cut, files_cut) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
    "INSERT INTO processes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
    "INSERT INTO threads VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT INTO modules VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO imports VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO semaphores VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO shared_memory VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO files VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
};

// The rows of a section's table, inserted kBatchRows at a time by one
// statement of that many rows (a statement's own cost then counts once for
// them all), the rest one by one. Texts are bound where they lie (the
// snapshot buffer, or static text), so a batch is flushed before the buffer
// takes the next image.
constexpr int kBatchRows = 64;
constexpr int kColumns[kStatements] = {0, 0, 12, 9, 6, 5, 6, 5, 11};

struct Value {
    std::int64_t number;
    std::string_view text;
    bool isText;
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
    static bool run(sqlite3_stmt* s, const Value* values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const int at = static_cast<int>(i) + 1;
            if (values[i].isText)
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

// The rows a cut section left out, by what its closing record names.
struct Cut {
    std::uint64_t processes = 0, modules = 0, semaphores = 0, sharedMemory = 0, files = 0;
    void count(std::string_view name) {
        std::uint64_t n = 0;
        std::string_view what;
        if (!closingName(name, &n, &what)) return;
        if (what == "processes") processes = n;
        else if (what == "modules") modules = n;
        else if (what == "semaphores") semaphores = n;
        else if (what == "shared memory objects") sharedMemory = n;
        else if (what == "open files") files = n;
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
    endLoad(load, false, error);
    return nullptr;
}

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

namespace {
// An image read, checked and hashed, ready to be inserted: what a thread of
// its own prepares while the rows of the one before go in.
struct Prepared {
    int status = 0;  // the image's, when it cannot be used
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kSnapshotSize);
    std::uint32_t base = kAddressBase;
    ImageFacts facts;
    std::string sha;
};

void prepare(const std::vector<unsigned char>& image, Prepared* p) {
    std::fill(p->buffer.begin(), p->buffer.end(), 0);
    p->status = static_cast<int>(checkImage(image.data(), image.size(), p->buffer.data(), kSnapshotSize, &p->base, &p->facts));
    if (p->status == 0) p->sha = sha256Hex(image.data(), image.size());
}

int insert(QueryLoad* load, const char* file, Prepared& prepared, bool* added, std::string* error);
}  // namespace

int addImage(QueryLoad* load, const char* file, const std::vector<unsigned char>& image, bool* added,
             std::string* error) {
    *added = false;
    Prepared prepared;
    prepare(image, &prepared);
    return prepared.status != 0 ? prepared.status : insert(load, file, prepared, added, error);
}

namespace {
int insert(QueryLoad* load, const char* file, Prepared& prepared, bool* added, std::string* error) {
    *added = false;
    const void* buf = prepared.buffer.data();
    const ImageFacts& facts = prepared.facts;
    const std::string& sha = prepared.sha;
    setSnapshotBase(buf, prepared.base);
    const auto* top = static_cast<const QTOPLEVEL*>(buf);
    Row find = load->row(kFind);
    find << std::string_view(sha);
    const int found = sqlite3_step(find.s);
    sqlite3_reset(find.s);
    if (found == SQLITE_ROW) {
        setSnapshotBase(buf, kAddressBase);
        return 0;
    }
    auto failed = [&] {
        *error = sqlite3_errmsg(load->db);
        for (Batch& b : load->batches) b.pending.clear();
        setSnapshotBase(buf, kAddressBase);
        return -1;
    };

    const bool wide = hasWideIds(top);
    ModuleIndex index;
    indexModules(top, &index);
    Cut cut;
    // The closing records first, for the snapshot's row.
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        if (const char* name = snapAt<char>(top, m->name)) cut.count(name);
    const Sem16Record* firstSem = top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    for (const Sem16Record* s = firstSem; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next))
        cut.count(s->name);
    const SharedMemRecord* firstShm = snapAt<SharedMemRecord>(top, top->sharedMemRec);
    for (const SharedMemRecord* s = firstShm; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next))
        cut.count(s->name);
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec);
         f != nullptr && f->recType == kFileRecordType && snapAt<OpenFileEntry>(top, f->entries) != nullptr;
         f = snapAt<FileRecord>(top, f->next))
        cut.count(f->path);

    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    auto fact = [&](const std::string& v) { return facts.present && !v.empty() ? &v : nullptr; };
    const std::string fileName = file != nullptr ? file : "";
    Row snapshot = load->row(kSnapshot);
    snapshot << (file != nullptr ? &fileName : nullptr) << std::string_view(sha)
             << std::int64_t{facts.present ? 2 : 1} << fact(facts.host) << fact(facts.taken) << fact(facts.bootId)
             << fact(facts.kernel) << fact(facts.version) << std::int64_t{g != nullptr ? g->processes : 0}
             << std::int64_t{g != nullptr ? g->threads : 0} << std::int64_t{g != nullptr ? g->modules : 0}
             << static_cast<std::int64_t>(cut.processes) << static_cast<std::int64_t>(cut.modules)
             << static_cast<std::int64_t>(cut.semaphores) << static_cast<std::int64_t>(cut.sharedMemory)
             << static_cast<std::int64_t>(cut.files);
    if (!snapshot.run()) return failed();
    const std::int64_t id = sqlite3_last_insert_rowid(load->db);

    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p)) {
        const char* program = module(p->moduleHandle, top, index);
        if (closingName(program)) continue;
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
        if (!process.endRow()) return failed();
    }
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        const char* name = snapAt<char>(top, m->name);
        if (name != nullptr && closingName(name)) continue;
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
    for (const Sem16Record* s = firstSem; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next)) {
        if (closingName(s->name)) continue;
        Batch& sem = load->batch(kSemaphore);
        sem << id << std::int64_t{s->index} << std::int64_t{s->requests} << std::int64_t{s->flags}
            << std::int64_t{s->refCount} << std::string_view(s->name);
        if (!sem.endRow()) return failed();
    }
    for (const SharedMemRecord* s = firstShm; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next)) {
        if (closingName(s->name)) continue;
        Batch& shm = load->batch(kSharedMemory);
        shm << id << std::int64_t{s->handle} << std::int64_t{s->selector} << std::int64_t{s->refCount}
            << std::string_view(s->name);
        if (!shm.endRow()) return failed();
    }
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next)) {
        const OpenFileEntry* e = snapAt<OpenFileEntry>(top, f->entries);
        if (e == nullptr) break;  // as the listing ends
        if (closingName(f->path)) continue;
        Batch& row = load->batch(kFile);
        row << id << std::string_view(f->path) << std::int64_t{f->openCount} << std::int64_t{e->sfn}
            << std::int64_t{e->refCount} << std::int64_t{e->flags} << std::int64_t{e->accessMode}
            << std::int64_t{e->volumeHandle} << std::int64_t{e->attributes} << attributeText(e->attributes)
            << std::int64_t{e->size};
        if (!row.endRow()) return failed();
    }
    if (!load->flush()) return failed();
    setSnapshotBase(buf, kAddressBase);
    *added = true;
    return 0;
}
}  // namespace

int addImageFiles(sqlite3* db, const std::vector<std::string>& files, int* added, int* present, std::string* failed,
                  std::string* error) {
    *added = *present = 0;
    QueryLoad* load = beginLoad(db, error);
    if (load == nullptr) return -1;
    // A reader thread reads, checks and hashes the images in order, a few
    // ahead, while this one inserts: the two halves of a load take about
    // as long as each other, and each has a core of its own.
    constexpr std::size_t kAhead = 3;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Prepared>> ready;
    bool stop = false;
    auto read = [&] {
        std::vector<unsigned char> image;
        for (const std::string& file : files) {
            auto p = std::make_unique<Prepared>();
            p->status = static_cast<int>(readImageBytes(file.c_str(), &image));
            if (p->status == 0) prepare(image, p.get());
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stop || ready.size() < kAhead; });
            if (stop) return;
            ready.push_back(std::move(p));
            changed.notify_all();
        }
    };
    std::thread reader;
    try {
        reader = std::thread(read);
    } catch (const std::system_error& e) {
        *error = std::string("cannot start a thread: ") + e.what();
        endLoad(load, false, error);
        return -1;
    }
    int rc = 0;
    std::size_t next = 0;
    for (; rc == 0 && next < files.size(); ++next) {
        std::unique_ptr<Prepared> p;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return !ready.empty(); });
            p = std::move(ready.front());
            ready.pop_front();
            changed.notify_all();
        }
        bool isNew = false;
        rc = p->status != 0 ? p->status : insert(load, files[next].c_str(), *p, &isNew, error);
        if (rc == 0) ++*(isNew ? added : present);
        else *failed = files[next];
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
        changed.notify_all();
    }
    reader.join();
    if (rc != 0) {
        std::string ignored;
        endLoad(load, false, &ignored);
        *added = *present = 0;
        return rc;
    }
    return endLoad(load, true, error) ? 0 : -1;
}
