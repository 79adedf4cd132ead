#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host/host.h"
#include "platform/procfs.h"
#include "platform/safetext.h"

namespace {
constexpr std::uint8_t kSemSysV = 0x01;
constexpr std::uint8_t kSemPosix = 0x02;
constexpr std::size_t kPageSize = 4096;

// A SysV set or segment as its table row gives it.
struct SysvRow {
    long long key, id;
    unsigned count;            // semaphores in the set, or processes attached
    unsigned long long size;   // bytes, for shared memory
    unsigned mode, uid;        // permission bits and owner, for an image
    bool owned;                // the row gave them
    // Who made it: its owner may hand it to anyone (IPC_SET takes any uid),
    // its creator stays. -1 where the row does not say.
    long long creator;
};

// What an image keeps of a SysV object beside its name.
IpcFacts sysvFacts(const SysvRow& r) {
    IpcFacts f;
    f.sysv = true;
    f.key = static_cast<std::uint32_t>(static_cast<unsigned long long>(r.key) & 0xFFFFFFFFull);
    f.id = static_cast<std::uint32_t>(r.id);
    f.known = r.owned;
    f.uid = r.uid;
    f.mode = r.mode & 07777;
    return f;
}

// The rows of a /proc/sysvipc table that `parse` accepts, in id order. The
// kernel lists a table in the order of its slots, which it hands out in a
// cycle: once the cycle wraps, a newer id sits in an older slot.
template <class Parse>
std::vector<SysvRow> sysvRows(HostScan* scan, const char* name, Parse parse) {
    std::vector<SysvRow> rows;
    std::string text;
    if (!readWholeAt(scan->procFd, name, &scan->io, &text)) return rows;
    std::size_t line = text.find('\n');  // past the header line
    while (line != std::string::npos && line + 1 < text.size()) {
        const std::size_t next = text.find('\n', line + 1);
        if (next != std::string::npos) text[next] = '\0';
        SysvRow r{};
        if (parse(text.c_str() + line + 1, &r)) rows.push_back(r);
        line = next;
    }
    std::sort(rows.begin(), rows.end(), [](const SysvRow& x, const SysvRow& y) { return x.id < y.id; });
    return rows;
}

std::string sysvName(long long key, long long id) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[sysv key 0x%08llx id %lld]", static_cast<unsigned long long>(key) & 0xFFFFFFFFull, id);
    return buf;
}

// Waiters are counted with two calls per semaphore, and a set may hold 32,000
// of them: the whole run counts at most this many semaphores. Sets past it (in
// id order) show the waiters counted before the budget ran out, or 0.
constexpr unsigned kWaiterBudget = 4096;

std::uint16_t semaphoreWaiters(int semid, unsigned nsems, unsigned* budget) {
    unsigned long total = 0;
    if (nsems > *budget) nsems = *budget;
    *budget -= nsems;
    for (unsigned i = 0; i < nsems; ++i) {
        const int waiting = semctl(semid, static_cast<int>(i), GETNCNT);
        const int zero = semctl(semid, static_cast<int>(i), GETZCNT);
        if (waiting < 0 || zero < 0) return 0;  // not ours to read
        total += static_cast<unsigned long>(waiting) + static_cast<unsigned long>(zero);
    }
    return static_cast<std::uint16_t>(total <= 0xFFFF ? total : 0xFFFF);
}

// POSIX objects are files in /dev/shm, listed once for both sections: named
// semaphores are "sem.NAME", everything else is shared memory.
void posixObjects(HostScan* scan, std::vector<IpcObject>* semaphores, std::vector<IpcObject>* sharedMemory) {
    std::vector<char> room(32 * 1024);
    DirScan shm;
    if (scan->shmFd < 0 || !openDirScan(scan->shmFd, ".", &room, &shm)) return;
    std::vector<IpcObject> found[2];
    while (const char* name = nextDirEntry(&shm)) {
        if (name[0] == '.') continue;
        const bool isSem = std::strncmp(name, "sem.", 4) == 0;
        struct stat st;
        if (fstatat(shm.fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            noteFailure(errno);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        char raw[NAME_MAX + 2];
        const int len = std::snprintf(raw, sizeof raw, "/%s", isSem ? name + 4 : name);
        char safe[kMaxText];
        IpcObject o{};
        o.name.assign(safe, safeText(safe, sizeof safe, raw, static_cast<std::size_t>(len)));
        o.raw.assign(raw, static_cast<std::size_t>(len));
        auto mappers = scan->shmMappers.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        o.count = mappers != scan->shmMappers.end() ? mappers->second.processes : 0;
        o.size = static_cast<std::uint64_t>(st.st_size);
        o.flags = isSem ? kSemPosix : 0;
        o.facts.known = true;
        o.facts.uid = st.st_uid;
        o.facts.mode = st.st_mode & 07777;
        o.chargedTo = st.st_uid;  // only its owner's privilege could give the file away
        found[isSem].push_back(std::move(o));
    }
    for (std::vector<IpcObject>& f : found)
        std::sort(f.begin(), f.end(), [](const IpcObject& x, const IpcObject& y) { return x.name < y.name; });
    sharedMemory->insert(sharedMemory->end(), found[0].begin(), found[0].end());
    semaphores->insert(semaphores->end(), found[1].begin(), found[1].end());
}
}  // namespace

// The section header, one record per set or named semaphore, and a closing
// record of our own: the listing never shows the record whose next is 0.
void scanIpc(HostScan* scan) {
    unsigned budget = kWaiterBudget;  // spent in id order, as the sets are listed
    // The rows' columns: key, id, perms, then for a set nsems, uid; for a
    // segment size, cpid, lpid, nattch, uid.
    // gid, cuid and cgid follow the uid in both.
    auto creator = [](const SysvRow& r) { return static_cast<std::uint32_t>(r.creator >= 0 ? r.creator : r.owned ? r.uid : 0); };
    for (const SysvRow& r : sysvRows(scan, "sysvipc/sem", [](const char* line, SysvRow* row) {
             unsigned cuid = 0;
             const int n = std::sscanf(line, "%lld %lld %o %u %u %*u %u", &row->key, &row->id, &row->mode, &row->count,
                                       &row->uid, &cuid);
             row->owned = n >= 5;
             row->creator = n == 6 ? cuid : -1;
             return n >= 4;
         }))
        scan->semaphores.push_back({sysvName(r.key, r.id), {}, sysvFacts(r), r.count, 0,
                                    semaphoreWaiters(static_cast<int>(r.id), r.count, &budget), kSemSysV, creator(r)});
    for (const SysvRow& r : sysvRows(scan, "sysvipc/shm", [](const char* line, SysvRow* row) {
             unsigned cuid = 0;
             const int n = std::sscanf(line, "%lld %lld %o %llu %*d %*d %u %u %*u %u", &row->key, &row->id, &row->mode,
                                       &row->size, &row->count, &row->uid, &cuid);
             row->owned = n >= 6;
             row->creator = n == 7 ? cuid : -1;
             return n >= 5;
         }))
        scan->sharedMemory.push_back({sysvName(r.key, r.id), {}, sysvFacts(r), r.count, r.size, 0, 0, creator(r)});
    posixObjects(scan, &scan->semaphores, &scan->sharedMemory);
}

std::uint64_t semaphoreBytes(const IpcObject& o) { return align4(sizeof(Sem16Record) + o.name.size() + 1); }
std::uint64_t sharedMemoryBytes(const IpcObject& o) { return align4(sizeof(SharedMemRecord) + o.name.size() + 1); }

// The section header, the records kept, the record that says how many were
// left out (if any were), and a closing record of our own: the listing never
// shows the record whose next is 0.
Addr writeSemaphores(HostScan* scan, const SnapshotPlan& plan) {
    const std::vector<IpcObject>& objects = scan->semaphores;
    Addr section;
    if (writerRecord<std::uint8_t[kSem16HeaderSize]>(&scan->w, 0, &section) == nullptr) return 0;
    Sem16Record* previous = nullptr;
    auto write = [&](const std::string& name) -> Sem16Record* {
        Addr at;
        Sem16Record* r = writerRecord<Sem16Record>(&scan->w, static_cast<std::uint32_t>(name.size() + 1), &at);
        if (r == nullptr) return nullptr;
        if (previous != nullptr) previous->next = at;
        std::memcpy(r->name, name.data(), name.size());
        previous = r;
        return r;
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i].kept) continue;
        Sem16Record* r = write(objects[i].name);
        if (r == nullptr) return 0;
        r->index = static_cast<std::uint16_t>(i + 1);
        r->requests = objects[i].waiters;
        r->flags = objects[i].flags;
        r->refCount = static_cast<std::uint8_t>(std::min<std::uint32_t>(objects[i].count, 0xFF));
    }
    if (plan.semaphoresCut > 0 && write(notShown(plan.semaphoresCut, "semaphores")) == nullptr) return 0;
    if (write(std::string()) == nullptr) return 0;
    return section;
}

Addr writeSharedMemory(HostScan* scan, const SnapshotPlan& plan) {
    const std::vector<IpcObject>& objects = scan->sharedMemory;
    Addr first = 0;
    SharedMemRecord* previous = nullptr;
    auto write = [&](const std::string& name) -> SharedMemRecord* {
        Addr at;
        SharedMemRecord* r = writerRecord<SharedMemRecord>(&scan->w, static_cast<std::uint32_t>(name.size() + 1), &at);
        if (r == nullptr) return nullptr;
        if (previous != nullptr) previous->next = at;
        else first = at;
        std::memcpy(r->name, name.data(), name.size());
        previous = r;
        return r;
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i].kept) continue;
        SharedMemRecord* r = write(objects[i].name);
        if (r == nullptr) return 0;
        const std::uint64_t pages = (objects[i].size + kPageSize - 1) / kPageSize;
        r->handle = static_cast<std::uint16_t>(i + 1);
        r->selector = static_cast<std::uint16_t>(std::min<std::uint64_t>(pages, 0xFFFF));
        r->refCount = static_cast<std::uint16_t>(std::min<std::uint32_t>(objects[i].count, 0xFFFF));
    }
    if (plan.sharedMemoryCut > 0 && write(notShown(plan.sharedMemoryCut, "shared memory objects")) == nullptr)
        return 0;
    if (write(std::string()) == nullptr) return 0;
    return first;
}
