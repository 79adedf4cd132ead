// What goes into the snapshot when not everything fits. No user's processes
// may blind vumo for the others, so what is cut is cut fairly by owner:
// - the processes, their threads and the modules that process rows name go
//   in first, whole where they fit;
// - when the processes fit but the modules they name do not, those modules
//   are cut: each owner (of the most processes that name a module) gets an
//   equal part of the room, one that needs less handing the rest on, and
//   within an owner's part the modules named by the most processes stay. A
//   flood of one-off programs is cut while /usr/bin/bash and every other
//   user's programs keep their names; a process whose module was cut names a
//   handle that no record carries, and prints as any unknown handle does;
// - when the processes themselves do not fit, every owner keeps the same
//   number of processes (the first ones, in PID order), or all of theirs if
//   they have fewer: no user loses a process while another keeps more
//   than that user has. That number is the largest whose processes fit
//   together with the modules they name, and a closing process record says
//   how many were left out. Only a buffer too small for the closing records
//   themselves fails with ERROR_SNAPSHOT_OVERFLOW.
// The rest (the other modules, the semaphores, the shared-memory objects and the
// open files) share what remains, fairly: each section gets an equal part,
// and one that needs less hands the rest on to the others, so that a flood
// in one section (a user's 40,000 shared-memory objects) cuts that section
// and leaves the others whole. Within a section the first records in its own
// order are kept, and a cut section ends with a record that says how many
// were left out.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/host/host.h"

std::string notShown(std::size_t n, const char* what) {
    char text[80];
    std::snprintf(text, sizeof text, "[%zu more %s not shown]", n, what);
    return text;
}

namespace {
// The room the processes and the modules they name may take.
std::uint64_t processRoom(const HostScan* scan) {
    const std::uint64_t taken = align4(scan->w.used) + kFixedBytes + kClosingReserve;
    return taken < scan->w.size ? scan->w.size - taken : 0;
}

// The bytes of the closing process record and the module that holds its text.
std::uint64_t processClosingBytes(std::size_t n) {
    return processRecordBytes(0) + sizeof(ModuleRecord) + align4(notShown(n, "processes").size() + 1);
}

// What keeping at most `cap` processes of each owner takes, with the modules
// they name; marks them kept when `mark`.
std::uint64_t keepEach(HostScan* scan, std::uint64_t cap, bool mark, std::size_t* left) {
    std::unordered_map<std::uint32_t, std::uint64_t> each;
    std::vector<char> moduleCounted(scan->modules.size());
    std::uint64_t bytes = 0;
    *left = 0;
    for (ProcessEntry& e : scan->processList) {
        const bool keep = ++each[e.uid] <= cap;
        if (mark) e.kept = keep;
        if (!keep) {
            ++*left;
            continue;
        }
        bytes += processRecordBytes(e.threadCount);
        if (!moduleCounted[e.module]) {
            moduleCounted[e.module] = 1;
            bytes += moduleBytes(scan->modules[e.module]);
        }
    }
    return bytes;
}

// The modules that kept process rows name, cut to `room` fairly by owner.
void shareNamedModules(HostScan* scan, std::uint64_t room) {
    // Each module's owner: the owner of the most kept processes that name it
    // (the lowest id among equals), and how many of those processes there are.
    std::vector<std::unordered_map<std::uint32_t, std::uint32_t>> byOwner(scan->modules.size());
    for (const ProcessEntry& e : scan->processList)
        if (e.kept) ++byOwner[e.module][e.uid];
    struct Owned {
        std::uint32_t owner, processes, module;
        std::uint64_t bytes;
    };
    std::vector<Owned> owned;
    for (std::uint32_t i = 0; i < scan->modules.size(); ++i) {
        if (byOwner[i].empty()) continue;
        std::uint32_t owner = 0, most = 0, all = 0;
        for (const auto& [uid, n] : byOwner[i]) {
            all += n;
            if (n > most || (n == most && uid < owner)) owner = uid, most = n;
        }
        owned.push_back({owner, all, i, moduleBytes(scan->modules[i])});
    }
    // By owner; within an owner the most named first, then in the order found.
    std::sort(owned.begin(), owned.end(), [](const Owned& a, const Owned& b) {
        if (a.owner != b.owner) return a.owner < b.owner;
        return a.processes != b.processes ? a.processes > b.processes : a.module < b.module;
    });
    struct Owner {
        std::size_t begin, end;
        std::uint64_t demand;
    };
    std::vector<Owner> owners;
    for (std::size_t i = 0; i < owned.size(); ++i) {
        if (i == 0 || owned[i].owner != owned[i - 1].owner) owners.push_back({i, i, 0});
        owners.back().end = i + 1;
        owners.back().demand += owned[i].bytes;
    }
    // Equal parts, the smallest demand first, each handing on what it does not need.
    std::sort(owners.begin(), owners.end(),
              [&](const Owner& a, const Owner& b) { return a.demand != b.demand ? a.demand < b.demand : a.begin < b.begin; });
    std::uint64_t left = room;
    for (std::size_t k = 0; k < owners.size(); ++k) {
        const std::uint64_t share = left / (owners.size() - k);
        std::uint64_t used = 0;
        bool full = false;
        for (std::size_t i = owners[k].begin; i < owners[k].end; ++i) {
            ModuleEntry& m = scan->modules[owned[i].module];
            full = full || used + owned[i].bytes > share;
            m.named = !full;
            m.nameCut = full;
            if (!full) used += owned[i].bytes;
        }
        left -= used;
    }
}

// Owners matter only when something must be cut, so they are asked then and
// not in every scan: a process's directory belongs to its owner (to root
// while it may not be inspected, and for one gone since, which is where such
// a process's share is counted anyway).
void learnOwners(HostScan* scan) {
    char name[24];
    for (ProcessEntry& e : scan->processList) {
        std::snprintf(name, sizeof name, "%lld", e.pid);
        struct stat st;
        if (fstatat(scan->procFd, name, &st, 0) == 0) e.uid = st.st_uid;
    }
}
}  // namespace

bool planProcesses(HostScan* scan, SnapshotPlan* plan) {
    const std::uint64_t room = processRoom(scan);
    std::size_t left = 0;
    std::uint64_t need = keepEach(scan, ~std::uint64_t{0}, true, &left);
    if (need > room) {
        learnOwners(scan);
        const std::uint64_t moduleClosing = sizeof(ModuleRecord) + align4(notShown(scan->modules.size(), "modules").size() + 1);
        if (scan->processBytes + moduleClosing <= room) {
            // Every process fits, but not every module their rows name.
            shareNamedModules(scan, room - scan->processBytes - moduleClosing);
            return true;
        }
        // The largest number of processes each owner keeps that fits.
        std::uint64_t low = 0, high = scan->processList.size();
        const std::uint64_t closing = processClosingBytes(scan->processList.size());
        if (closing > room) return false;
        while (low < high) {
            const std::uint64_t mid = low + (high - low + 1) / 2;
            if (keepEach(scan, mid, false, &left) + closing <= room) low = mid;
            else high = mid - 1;
        }
        keepEach(scan, low, true, &left);
        plan->processesCut = left;
    }
    for (const ProcessEntry& e : scan->processList)
        if (e.kept) scan->modules[e.module].named = true;
    return true;
}

namespace {
enum Section { kModules, kSemaphores, kSharedMemory, kFiles, kSections };

const char* const kWhat[kSections] = {"modules", "semaphores", "shared memory objects", "open files"};

// The bytes of a section's closing record for n records left out.
std::uint64_t closingBytes(int section, std::size_t n) {
    const std::uint64_t name = notShown(n, kWhat[section]).size() + 1;
    switch (section) {
        case kModules: return sizeof(ModuleRecord) + align4(name);
        case kSemaphores: return align4(sizeof(Sem16Record) + name);
        case kSharedMemory: return align4(sizeof(SharedMemRecord) + name);
        default: return align4(sizeof(FileRecord) + name) + sizeof(OpenFileEntry);
    }
}

// One section's records in its own order: the sizes of those whose size is
// known (a prefix: past the buffer's size the rest are only counted), and how
// many there are in all.
struct Records {
    std::vector<std::uint64_t> sizes;
    std::size_t total = 0;
    std::size_t forcedOut = 0;  // left out whatever the room: counted in total, without sizes
    std::uint64_t known = 0;    // the sum of sizes
    bool complete() const { return sizes.size() + forcedOut == total; }
};

// How many of the first records fit `budget` together with the closing
// record that says how many were left out.
std::size_t keepWithin(int section, const Records& r, std::uint64_t budget) {
    std::size_t keep = 0;
    std::uint64_t used = 0;
    while (keep < r.sizes.size() && used + r.sizes[keep] <= budget) used += r.sizes[keep++];
    while (keep > 0 && used + closingBytes(section, r.total - keep) > budget) used -= r.sizes[--keep];
    return keep;
}
}  // namespace

bool planSnapshot(const HostScan* scan, SnapshotPlan* plan) {
    Records records[kSections];
    std::size_t namedOut = 0;  // named by kept rows, but left out: never kept later
    std::uint64_t namedIn = 0;
    for (const ModuleEntry& m : scan->modules) {
        if (m.named) {
            namedIn += moduleBytes(m);
            continue;
        }
        ++records[kModules].total;
        if (m.nameCut) {
            ++namedOut;
            continue;
        }
        if (!m.read) continue;  // read in order: the unread ones come after every read one
        records[kModules].sizes.push_back(moduleBytes(m));
    }
    records[kModules].forcedOut = namedOut;
    for (const IpcObject& o : scan->semaphores) records[kSemaphores].sizes.push_back(semaphoreBytes(o));
    for (const IpcObject& o : scan->sharedMemory) records[kSharedMemory].sizes.push_back(sharedMemoryBytes(o));
    records[kSemaphores].total = scan->semaphores.size();
    records[kSharedMemory].total = scan->sharedMemory.size();
    for (const FileEntry& f : scan->files) {
        ++records[kFiles].total;
        if (f.sized) records[kFiles].sizes.push_back(fileBytes(f));
    }
    std::uint64_t demand[kSections];
    bool complete = true;
    std::uint64_t all = 0;
    for (int s = 0; s < kSections; ++s) {
        for (std::uint64_t b : records[s].sizes) records[s].known += b;
        complete = complete && records[s].complete();
        demand[s] = records[s].known;
        all += demand[s];
    }
    std::uint64_t processes = plan->processesCut > 0 ? processClosingBytes(plan->processesCut) : 0;
    for (const ProcessEntry& e : scan->processList)
        if (e.kept) processes += processRecordBytes(e.threadCount);
    const std::uint64_t mandatory = align4(scan->w.used) + kFixedBytes + processes + namedIn;
    if (mandatory > scan->w.size) return false;
    const std::uint64_t room = scan->w.size - mandatory;
    if (complete && namedOut == 0 && all <= room) {  // everything fits
        plan->otherModules = records[kModules].total;
        plan->semaphores = records[kSemaphores].total;
        plan->sharedMemory = records[kSharedMemory].total;
        plan->files = records[kFiles].total;
        return true;
    }
    // Each section may have to close with a record of its own: that room is
    // set aside first, and the rest is shared.
    std::uint64_t reserve[kSections];
    std::uint64_t reserved = 0;
    for (int s = 0; s < kSections; ++s) {
        reserve[s] = closingBytes(s, records[s].total);
        reserved += reserve[s];
        if (!records[s].complete()) demand[s] = room + 1;  // more than could ever fit
    }
    if (reserved > room) return false;
    std::uint64_t left = room - reserved;
    int order[kSections] = {kModules, kSemaphores, kSharedMemory, kFiles};
    // Smallest demand first; equal ones in the sections' own order.
    std::sort(order, order + kSections, [&](int a, int b) { return demand[a] != demand[b] ? demand[a] < demand[b] : a < b; });
    std::uint64_t budget[kSections];
    for (int i = 0; i < kSections; ++i) {
        const int s = order[i];
        const std::uint64_t share = left / static_cast<std::uint64_t>(kSections - i);
        const std::uint64_t grant = std::min(demand[s], share);
        budget[s] = grant + reserve[s];
        left -= grant;
    }
    std::size_t keep[kSections];
    bool cut[kSections];
    for (int s = 0; s < kSections; ++s) {
        cut[s] = !records[s].complete() || records[s].forcedOut > 0 || records[s].known > budget[s];
        keep[s] = cut[s] ? keepWithin(s, records[s], budget[s]) : records[s].total;
    }
    plan->otherModules = keep[kModules];
    plan->semaphores = keep[kSemaphores];
    plan->sharedMemory = keep[kSharedMemory];
    plan->files = keep[kFiles];
    plan->modulesCut = cut[kModules];
    plan->semaphoresCut = cut[kSemaphores];
    plan->sharedMemoryCut = cut[kSharedMemory];
    plan->filesCut = cut[kFiles];
    return true;
}
