/*
 * Turns module handles into names, steps through the process section and finds how many records a
 * cut section left out. A listing calls indexModules first and passes the index to each lookup;
 * the index points into the snapshot, so the buffer must outlive it. sectionCuts uses both the
 * index and the process walk, and reads the counts out of the closing rows' names.
 */
#include "snapshot/module.h"

#include <algorithm>

namespace {
const char* nameOf(const QTOPLEVEL* top, const ModuleRecord* m) {
    const char* name = snapAt<char>(top, m->name);
    return name != nullptr ? name : "???";
}
}  // namespace

const char* module(unsigned long handle, const QTOPLEVEL* top) {
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        if (static_cast<unsigned long>(m->handle) == handle) return nameOf(top, m);
    }
    return "???";
}

void indexModules(const QTOPLEVEL* top, ModuleIndex* index) {
    index->byHandle.clear();
    std::uint32_t position = 0;
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        index->byHandle.push_back({m->handle, position++, m});
    // Equal handles are ordered by position because std::sort is not stable, and the lookup needs
    // the first in chain order at the front.
    std::sort(index->byHandle.begin(), index->byHandle.end(), [](const auto& a, const auto& b) {
        return a.handle != b.handle ? a.handle < b.handle : a.position < b.position;
    });
}

const char* module(unsigned long handle, const QTOPLEVEL* top, const ModuleIndex& index) {
    if (handle > 0xFFFF) return "???";
    // lower_bound lands on the first entry of a run of equal handles, so a duplicate resolves to
    // the same record as the chain walk above.
    const auto found = std::lower_bound(index.byHandle.begin(), index.byHandle.end(), handle,
                                        [](const ModuleIndex::Entry& e, unsigned long h) { return e.handle < h; });
    return found != index.byHandle.end() && found->handle == handle ? nameOf(top, found->record) : "???";
}

const ProcessRecord* firstProcess(const QTOPLEVEL* top) {
    const ProcessRecord* p = snapAt<ProcessRecord>(top, top->processRec);
    return p != nullptr && p->recType == kProcessRecordType ? p : nullptr;
}

const ProcessRecord* nextProcess(const QTOPLEVEL* top, const ProcessRecord* p) {
    // The next process record lies right behind this one's thread records: with threadRecs 0x10100
    // and 2 threads, at 0x10100 + 2 * 28 = 0x10138. The type check below ends the section.
    const Addr next = p->threadRecs + kThreadRecordSize * p->threadCount;
    const ProcessRecord* n = snapAt<ProcessRecord>(top, next);
    return n != nullptr && n->recType == kProcessRecordType ? n : nullptr;
}

bool closingName(std::string_view name, std::uint64_t* count, std::string_view* what) {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
    std::size_t digits = 1;
    std::uint64_t n = 0;
    // The limit is the largest n for which n * 10 + 9 still fits; above it the count goes to
    // UINT64_MAX and stays there.
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9'; ++digits)
        n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(name[digits] - '0');
    const std::string_view rest = name.substr(digits);
    // 17 is the 6 characters of " more " plus the 11 of " not shown]". A shorter rest could match
    // both by sharing a space, and the length taken below would wrap.
    if (digits == 1 || rest.size() < 17 || !rest.starts_with(" more ") || !rest.ends_with(" not shown]")) return false;
    if (count != nullptr) *count = n;
    // For "[12 more modules not shown]" rest has 24 characters, leaving the 7 of "modules". The
    // view points into name.
    if (what != nullptr) *what = rest.substr(6, rest.size() - 6 - 11);
    return true;
}

bool closingOf(std::string_view name, std::string_view section, std::uint64_t* count) {
    std::string_view what;
    std::uint64_t n = 0;
    // A closing row of another section returns here, before the caller's count is touched.
    if (!closingName(name, &n, &what) || what != section) return false;
    if (count != nullptr) *count = n;
    return true;
}

SectionCuts sectionCuts(const QTOPLEVEL* top) {
    SectionCuts cuts;
    // Each section by its own closing record alone: a record of another
    // section whose name merely reads like one cuts nothing.
    ModuleIndex index;
    indexModules(top, &index);
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p))
        closingOf(module(p->moduleHandle, top, index), kClosingProcesses, &cuts.processes);
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        if (const char* name = snapAt<char>(top, m->name)) closingOf(name, kClosingModules, &cuts.modules);
    const Sem16Record* sem = top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    for (; sem != nullptr && sem->next != 0; sem = snapAt<Sem16Record>(top, sem->next))
        closingOf(sem->name, kClosingSemaphores, &cuts.semaphores);
    for (const SharedMemRecord* s = snapAt<SharedMemRecord>(top, top->sharedMemRec); s != nullptr && s->next != 0;
         s = snapAt<SharedMemRecord>(top, s->next))
        closingOf(s->name, kClosingSharedMemory, &cuts.sharedMemory);
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec);
         f != nullptr && f->recType == kFileRecordType && snapAt<OpenFileEntry>(top, f->entries) != nullptr;
         f = snapAt<FileRecord>(top, f->next))
        closingOf(f->path, kClosingFiles, &cuts.files);
    return cuts;
}
