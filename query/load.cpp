// Snapshots into the tables: each image checked as vumo-replay checks one,
// then its sections walked as the listings walk them, one prepared insert a
// row, all in one transaction.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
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
        sqlite3_clear_bindings(s);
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
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kSnapshotSize);
    Row row(Statement s) { return Row{statements[s]}; }
};

QueryLoad* beginLoad(sqlite3* db, std::string* error) {
    auto* load = new QueryLoad{db};
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kStatements; ++i)
        ok = sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &load->statements[i], nullptr) == SQLITE_OK;
    if (ok) return load;
    *error = sqlite3_errmsg(db);
    endLoad(load, false, error);
    return nullptr;
}

bool endLoad(QueryLoad* load, bool commit, std::string* error) {
    for (sqlite3_stmt* s : load->statements) sqlite3_finalize(s);
    bool ok = true;
    if (commit) {
        ok = sqlite3_exec(load->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) *error = sqlite3_errmsg(load->db);
    }
    if (!ok || !commit) sqlite3_exec(load->db, "ROLLBACK", nullptr, nullptr, nullptr);
    delete load;
    return ok;
}

int addImage(QueryLoad* load, const char* file, const std::vector<unsigned char>& image, bool* added,
             std::string* error) {
    *added = false;
    std::fill(load->buffer.begin(), load->buffer.end(), 0);
    std::uint32_t base = kAddressBase;
    ImageFacts facts;
    if (const APIRET rc = checkImage(image.data(), image.size(), load->buffer.data(), kSnapshotSize, &base, &facts))
        return static_cast<int>(rc);
    const void* buf = load->buffer.data();
    setSnapshotBase(buf, base);
    const auto* top = static_cast<const QTOPLEVEL*>(buf);
    const std::string sha = sha256Hex(image.data(), image.size());
    Row find = load->row(kFind);
    find << std::string_view(sha);
    const int found = sqlite3_step(find.s);
    sqlite3_reset(find.s);
    if (found == SQLITE_ROW) return 0;
    auto failed = [&] {
        *error = sqlite3_errmsg(load->db);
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
            Row thread = load->row(kThread);
            thread << id << std::int64_t{ids.pid} << std::int64_t{threadId(th, wide)} << std::int64_t{th->slot}
                   << std::int64_t{th->priority} << std::int64_t{th->state} << std::int64_t{th->blockId}
                   << std::int64_t{th->sysTime} << std::int64_t{th->userTime};
            if (!thread.run()) return failed();
        }
        Row process = load->row(kProcess);
        process << id << std::int64_t{ids.pid} << std::int64_t{ids.ppid} << std::int64_t{p->sid}
                << std::int64_t{p->processType} << trimmed(type(static_cast<int>(p->processType)))
                << std::int64_t{p->status} << std::int64_t{p->threadCount} << sys << user
                << std::int64_t{p->moduleHandle} << std::string_view(program);
        if (!process.run()) return failed();
    }
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        const char* name = snapAt<char>(top, m->name);
        if (name != nullptr && closingName(name)) continue;
        Row module = load->row(kModule);
        module << id << std::int64_t{m->handle} << std::int64_t{m->moduleType} << std::int64_t{m->segmentCount}
               << std::int64_t{m->importCount} << std::string_view(name != nullptr ? name : "???");
        if (!module.run()) return failed();
        const Addr imports = snapAddressOf(top, m) + offsetof(ModuleRecord, imports);
        for (std::uint32_t k = 0; k < m->importCount; ++k) {
            const ImportEntry* entry = snapAt<ImportEntry>(top, imports + 2 * k);
            if (entry == nullptr) break;
            Row import = load->row(kImport);
            import << id << std::int64_t{m->handle} << std::int64_t{k} << std::int64_t{entry->handle}
                   << std::string_view(::module(entry->handle, top, index));
            if (!import.run()) return failed();
        }
    }
    for (const Sem16Record* s = firstSem; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next)) {
        if (closingName(s->name)) continue;
        Row sem = load->row(kSemaphore);
        sem << id << std::int64_t{s->index} << std::int64_t{s->requests} << std::int64_t{s->flags}
            << std::int64_t{s->refCount} << std::string_view(s->name);
        if (!sem.run()) return failed();
    }
    for (const SharedMemRecord* s = firstShm; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next)) {
        if (closingName(s->name)) continue;
        Row shm = load->row(kSharedMemory);
        shm << id << std::int64_t{s->handle} << std::int64_t{s->selector} << std::int64_t{s->refCount}
            << std::string_view(s->name);
        if (!shm.run()) return failed();
    }
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next)) {
        const OpenFileEntry* e = snapAt<OpenFileEntry>(top, f->entries);
        if (e == nullptr) break;  // as the listing ends
        if (closingName(f->path)) continue;
        Row row = load->row(kFile);
        row << id << std::string_view(f->path) << std::int64_t{f->openCount} << std::int64_t{e->sfn}
            << std::int64_t{e->refCount} << std::int64_t{e->flags} << std::int64_t{e->accessMode}
            << std::int64_t{e->volumeHandle} << std::int64_t{e->attributes} << std::string_view(attrib(e->attributes))
            << std::int64_t{e->size};
        if (!row.run()) return failed();
    }
    setSnapshotBase(buf, kAddressBase);
    *added = true;
    return 0;
}

int addImageFiles(sqlite3* db, const std::vector<std::string>& files, int* added, int* present, std::string* failed,
                  std::string* error) {
    *added = *present = 0;
    QueryLoad* load = beginLoad(db, error);
    if (load == nullptr) return -1;
    std::vector<unsigned char> image;
    for (const std::string& file : files) {
        bool isNew = false;
        int rc = static_cast<int>(readImageBytes(file.c_str(), &image));
        if (rc == 0) rc = addImage(load, file.c_str(), image, &isNew, error);
        if (rc != 0) {
            *failed = file;
            std::string ignored;
            endLoad(load, false, &ignored);
            *added = *present = 0;
            return rc;
        }
        ++*(isNew ? added : present);
    }
    return endLoad(load, true, error) ? 0 : -1;
}
