// What goes into the snapshot when not everything fits. No user's processes
// may blind vumo for the others, and the buffer pays bytes, so what is cut
// is cut fairly by owner, in bytes:
// - the processes, their threads and the modules that process rows name go
//   in first, whole where they fit;
// - when they do not, each owner is charged for its process records (28
//   bytes a thread) and for the modules its rows name (each name charged to
//   every owner whose rows name it, so that one user's use of another's
//   program never costs that other its name), and every owner may keep up
//   to the same number of bytes: the largest share that fits. An owner that
//   needs less than the share keeps everything; one that needs more keeps
//   its processes lightest first (the fewest threads, then in PID order) as
//   far as its share goes, so that one process of 20,000 threads is left
//   out before its owner's others, and a process of any other owner before
//   none of them. A kept row always keeps its name, and its thread rows are
//   all there. No owner loses a process while another keeps more than that
//   owner would with it. A closing process record says how many were left
//   out; only a buffer too small for the closing records themselves fails
//   with ERROR_SNAPSHOT_OVERFLOW.
// The rest (the other modules, the semaphores, the shared-memory objects and the
// open files) share what remains, fairly: each section gets an equal part,
// and one that needs less hands the rest on to the others, so that a flood
// in one section (a user's 40,000 shared-memory objects) cuts that section
// and leaves the others whole. Within a section the first records in its own
// order are kept, and a cut section ends with a record that says how many
// were left out.
#include "platform/capacity/capacity.h"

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

// One owner's processes in the order the owner keeps them while its share
// allows: the lightest first (the fewest threads, then in PID order), so that
// one process of many thousand threads gives way before the owner's others.
// prefix[k] is what the first k take: their records, and the modules their
// rows name, each once for this owner.
struct OwnerShare {
    std::vector<std::uint32_t> order;     // in HostScan::processList
    std::vector<std::uint64_t> prefix{0};
};

// Each owner's processes, and what keeping them costs that owner.
std::vector<OwnerShare> ownerShares(const HostScan* scan) {
    std::unordered_map<std::uint32_t, std::size_t> index;
    std::vector<OwnerShare> owners;
    const auto& list = scan->processList;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        const auto [at, added] = index.emplace(list[i].uid, owners.size());
        if (added) owners.emplace_back();
        owners[at->second].order.push_back(i);
    }
    // A module is charged to every owner whose rows name it: one owner's
    // use of a name (even of another owner's program) never takes it from
    // another owner's share.
    std::vector<std::size_t> chargedTo(scan->modules.size(), ~std::size_t{0});
    for (std::size_t k = 0; k < owners.size(); ++k) {
        OwnerShare& o = owners[k];
        std::stable_sort(o.order.begin(), o.order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return list[a].threadCount < list[b].threadCount; });
        for (const std::uint32_t i : o.order) {
            std::uint64_t bytes = processRecordBytes(list[i].threadCount);
            if (chargedTo[list[i].module] != k) {
                chargedTo[list[i].module] = k;
                bytes += moduleBytes(scan->modules[list[i].module]);
            }
            o.prefix.push_back(o.prefix.back() + bytes);
        }
    }
    return owners;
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
    std::vector<char> counted(scan->modules.size());
    std::uint64_t need = 0;
    for (ProcessEntry& e : scan->processList) {
        e.kept = true;
        need += processRecordBytes(e.threadCount);
        if (!counted[e.module]) {
            counted[e.module] = 1;
            need += moduleBytes(scan->modules[e.module]);
        }
    }
    if (need > room) {
        // Fair in bytes: each owner keeps its processes lightest first, and
        // the owners take turns by what each would then hold.
        learnOwners(scan);
        const std::uint64_t closing = processClosingBytes(scan->processList.size());
        if (closing > room) return false;
        const std::vector<OwnerShare> owners = ownerShares(scan);
        // Every owner's next process, in the order of what the owner would
        // then hold in all (the smaller step first among equals): taken
        // while it fits, up to the first that does not. So every owner holds
        // no more than an owner that lost a process would with it, and the
        // one that stopped the run could not have been given it.
        struct Step {
            std::uint64_t total, step;
            std::uint32_t owner, k;
        };
        std::vector<Step> steps;
        for (std::uint32_t u = 0; u < owners.size(); ++u)
            for (std::uint32_t k = 1; k < owners[u].prefix.size(); ++k)
                steps.push_back({owners[u].prefix[k], owners[u].prefix[k] - owners[u].prefix[k - 1], u, k});
        std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
            if (a.total != b.total) return a.total < b.total;
            return a.step != b.step ? a.step < b.step : a.owner < b.owner;
        });
        std::uint64_t left = room - closing;
        std::vector<std::uint32_t> keep(owners.size(), 0);
        for (const Step& s : steps) {
            if (s.step > left) break;
            left -= s.step;
            keep[s.owner] = s.k;
        }
        std::size_t cut = 0;
        for (std::uint32_t u = 0; u < owners.size(); ++u)
            for (std::uint32_t k = 0; k < owners[u].order.size(); ++k) {
                const bool kept = k < keep[u];
                scan->processList[owners[u].order[k]].kept = kept;
                cut += !kept;
            }
        plan->processesCut = cut;
    }
    // Every kept row's module is kept with it: a row never loses its name.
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
    std::uint64_t known = 0;  // the sum of sizes
    bool complete() const { return sizes.size() == total; }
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
    std::uint64_t namedIn = 0;
    for (const ModuleEntry& m : scan->modules) {
        if (m.named) {
            namedIn += moduleBytes(m);
            continue;
        }
        ++records[kModules].total;
        if (!m.read) continue;  // read in order: the unread ones come after every read one
        records[kModules].sizes.push_back(moduleBytes(m));
    }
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
    if (complete && all <= room) {  // everything fits
        plan->bytes = mandatory + all;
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
    plan->bytes = mandatory;
    for (int s = 0; s < kSections; ++s) {
        cut[s] = !records[s].complete() || records[s].known > budget[s];
        keep[s] = cut[s] ? keepWithin(s, records[s], budget[s]) : records[s].total;
        for (std::size_t k = 0; k < keep[s]; ++k) plan->bytes += records[s].sizes[k];
        if (cut[s]) plan->bytes += closingBytes(s, records[s].total - keep[s]);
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
