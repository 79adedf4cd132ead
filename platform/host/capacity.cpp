// What goes into the snapshot when not everything fits. The processes, their
// threads and the modules that process rows name always go in: a machine
// whose processes alone do not fit fails with ERROR_SNAPSHOT_OVERFLOW. The
// rest (the other modules, the semaphores, the shared-memory objects and the
// open files) share what remains, fairly: each section gets an equal part,
// and one that needs less hands the rest on to the others, so that a flood
// in one section (a user's 40,000 shared-memory objects) cuts that section
// and leaves the others whole. Within a section the first records in its own
// order are kept, and a cut section ends with a record that says how many
// were left out.
#include <algorithm>
#include <cstdio>

#include "platform/host/host.h"

std::string notShown(std::size_t n, const char* what) {
    char text[80];
    std::snprintf(text, sizeof text, "[%zu more %s not shown]", n, what);
    return text;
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
    for (const ModuleEntry& m : scan->modules) {
        if (m.named) continue;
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
    const std::uint64_t mandatory = align4(scan->w.used) + kFixedBytes + scan->namedBytes;
    if (mandatory > scan->w.size) return false;
    const std::uint64_t room = scan->w.size - mandatory;
    if (complete && all <= room) {  // everything fits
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
        cut[s] = !records[s].complete() || records[s].known > budget[s];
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
