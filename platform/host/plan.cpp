// What goes into the snapshot: everything, where it fits; else the fair cut
// of platform/capacity/, given the scan's figures. The owners of processes
// are learnt only then: a machine that fits costs no read of theirs.
#include <algorithm>

#include "platform/host/host.h"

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

// What every snapshot holds besides the sections' records.
std::uint64_t fixedBytes(const HostScan* scan) { return align4(scan->w.used) + kFixedBytes; }
}  // namespace

std::uint64_t processClosingBytes(std::size_t n) {
    return processRecordBytes(0) + sizeof(ModuleRecord) + align4(notShown(n, "processes").size() + 1);
}

bool planHostSnapshot(HostScan* scan, SnapshotPlan* plan) {
    *plan = SnapshotPlan{};
    const std::uint64_t fixed = fixedBytes(scan);
    if (fixed > scan->w.size) return false;
    // Everything, where it fits: the very snapshot of a machine that fits.
    std::uint64_t all = scan->processBytes;
    bool whole = true;
    for (const ModuleEntry& m : scan->modules) {
        whole = whole && m.read;
        all += moduleBytes(m);
    }
    for (const FileEntry& f : scan->files) all += fileBytes(f);
    for (const IpcObject& o : scan->semaphores) all += semaphoreBytes(o);
    for (const IpcObject& o : scan->sharedMemory) all += sharedMemoryBytes(o);
    if (whole && all <= scan->w.size - fixed) {
        for (ProcessEntry& e : scan->processList) e.kept = true;
        for (ModuleEntry& m : scan->modules) m.kept = true;
        for (FileEntry& f : scan->files) f.kept = true;
        for (IpcObject& o : scan->semaphores) o.kept = true;
        for (IpcObject& o : scan->sharedMemory) o.kept = true;
        plan->bytes = fixed + all;
        return true;
    }
    // The fair cut. Room is set aside for the closing records first, for as
    // many left out as there could be, then again only for the sections the
    // cut did cut: more room keeps all it kept and more, so the sections cut
    // can only become fewer, and at most one pass a section settles it.
    learnOwners(scan);
    CutInput in;
    for (const ModuleEntry& m : scan->modules) in.moduleBytes.push_back(m.read ? moduleBytes(m) : kCannotKeep);
    for (const FileEntry& f : scan->files) in.fileBytes.push_back(fileBytes(f));
    for (const ProcessEntry& e : scan->processList) {
        CutInput::Process& p = in.processes.emplace_back();
        p.owner = e.owner;
        p.start = e.start;
        p.pid = static_cast<std::uint32_t>(e.pid);
        p.bytes = processRecordBytes(e.threadCount);
        p.firstModule = static_cast<std::uint32_t>(in.modulesOf.size());
        in.modulesOf.push_back(e.module);  // its row's name first
        for (std::uint32_t k = 0; k < e.mappedCount; ++k)
            if (scan->mappedBy[e.firstMapped + k] != e.module) in.modulesOf.push_back(scan->mappedBy[e.firstMapped + k]);
        p.moduleCount = static_cast<std::uint32_t>(in.modulesOf.size()) - p.firstModule;
        p.firstFile = e.firstHeld;
        p.fileCount = e.heldCount;
    }
    in.filesOf = scan->heldBy;
    for (const IpcObject& o : scan->semaphores) in.semaphores.push_back({o.chargedTo, semaphoreBytes(o)});
    for (const IpcObject& o : scan->sharedMemory) in.sharedMemory.push_back({o.chargedTo, sharedMemoryBytes(o)});

    auto anyCut = [](const std::vector<bool>& kept) { return std::find(kept.begin(), kept.end(), false) != kept.end(); };
    bool mayCut[5] = {true, true, true, true, true};  // processes, modules, semaphores, shared memory, files
    CutResult kept;
    for (;;) {
        const std::uint64_t closings =
            (mayCut[0] ? processClosingBytes(scan->processList.size()) : 0) +
            (mayCut[1] ? closingBytes(kModules, scan->modules.size()) : 0) +
            (mayCut[2] ? closingBytes(kSemaphores, scan->semaphores.size()) : 0) +
            (mayCut[3] ? closingBytes(kSharedMemory, scan->sharedMemory.size()) : 0) +
            (mayCut[4] ? closingBytes(kFiles, scan->files.size()) : 0);
        if (fixed + closings > scan->w.size) return false;
        in.room = scan->w.size - fixed - closings;
        kept = planCut(in);
        const bool cut[5] = {anyCut(kept.processes), anyCut(kept.modules), anyCut(kept.semaphores),
                             anyCut(kept.sharedMemory), anyCut(kept.files)};
        if (std::equal(cut, cut + 5, mayCut)) break;
        std::copy(cut, cut + 5, mayCut);
    }

    // What the writers then take, and how many each section left out.
    plan->bytes = fixed;
    for (std::size_t i = 0; i < scan->processList.size(); ++i) {
        ProcessEntry& e = scan->processList[i];
        e.kept = kept.processes[i];
        if (e.kept) plan->bytes += processRecordBytes(e.threadCount);
        else ++plan->processesCut;
    }
    auto tally = [&](auto& list, const std::vector<bool>& flags, auto bytes, std::size_t* cut) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i].kept = flags[i];
            if (flags[i]) plan->bytes += bytes(list[i]);
            else ++*cut;
        }
    };
    tally(scan->modules, kept.modules, [](const ModuleEntry& m) { return moduleBytes(m); }, &plan->modulesCut);
    tally(scan->files, kept.files, [](const FileEntry& f) { return fileBytes(f); }, &plan->filesCut);
    tally(scan->semaphores, kept.semaphores, [](const IpcObject& o) { return semaphoreBytes(o); }, &plan->semaphoresCut);
    tally(scan->sharedMemory, kept.sharedMemory, [](const IpcObject& o) { return sharedMemoryBytes(o); },
          &plan->sharedMemoryCut);
    if (plan->processesCut > 0) plan->bytes += processClosingBytes(plan->processesCut);
    if (plan->modulesCut > 0) plan->bytes += closingBytes(kModules, plan->modulesCut);
    if (plan->semaphoresCut > 0) plan->bytes += closingBytes(kSemaphores, plan->semaphoresCut);
    if (plan->sharedMemoryCut > 0) plan->bytes += closingBytes(kSharedMemory, plan->sharedMemoryCut);
    if (plan->filesCut > 0) plan->bytes += closingBytes(kFiles, plan->filesCut);
    return true;
}
