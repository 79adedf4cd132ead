// What changed between two snapshots. Each section is compared by what it
// identifies, never by row text: handles, indices, times, counts and sizes
// are numbered or measured afresh in every snapshot and are not identities.
//   a process       its full PID and its program (a reused PID that runs
//                   another program is one process ended and one started);
//                   a kernel thread by its PID alone, since kernel threads
//                   rename themselves as their work changes
//   a thread        its TID within its process
//   a module        its name (path); the names that stand for kernel threads
//                   are not modules of their own, and a module whose imports
//                   changed (by the names they resolve to) shows both lists
//   a semaphore, a shared-memory object   its name
//   an open file    its path
// The rows that a cut snapshot's closing records print ("[N more ... not
// shown]") are not entities, and are never compared. Where a section is cut
// in one snapshot, what only the other holds may be among what the cut one
// left out: it is not shown as gone or new, but counted, and the section
// ends with a row that says how many entries could not be compared.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "reports/reports.h"

namespace {
constexpr std::uint32_t kKernelThreadStatus = 0x100;

// The snapshot a row comes from, and how it is marked.
enum Side { kOld, kNew };
const char* const kMark[] = {"- ", "+ "};
constexpr const char* kContext = "  ";

struct Snapshot {
    const QTOPLEVEL* top;
    bool wide;
    ModuleIndex modules;
    const ProcessMarks* marks = nullptr;
    // Taken in another boot than the other snapshot: none of its processes
    // is one of the other's, whatever their PIDs and programs.
    std::uint64_t boot = 0;
};

// The entities of one section of one snapshot: each is its record's place in
// the section's list, and which of the records of one identity it is (nth,
// by order of appearance). The identity itself is asked of the record when
// needed (Key), never kept: a section of many small records costs 8 bytes a
// record here, whatever its texts.
struct Entity {
    std::uint32_t place;
    std::uint32_t nth = 0;
};

// Sorts by identity and numbers equal identities in their first order.
template <class Key>
void identify(std::vector<Entity>* list, const Key& key) {
    std::sort(list->begin(), list->end(), [&key](const Entity& a, const Entity& b) {
        const auto ka = key(a.place), kb = key(b.place);
        return ka != kb ? ka < kb : a.place < b.place;  // order of appearance among equals
    });
    for (std::size_t i = 1; i < list->size(); ++i)
        if (key((*list)[i].place) == key((*list)[i - 1].place)) (*list)[i].nth = (*list)[i - 1].nth + 1;
}

// One merge of two identity-sorted lists: calls only(side, entity) for what
// one of them holds alone and both(old, new) for what they share.
template <class Key, class Only, class Both>
void merge(const std::vector<Entity> (&e)[2], const Key (&key)[2], Only only, Both both) {
    auto less = [&key](int sa, const Entity& a, int sb, const Entity& b) {
        const auto ka = key[sa](a.place), kb = key[sb](b.place);
        return ka != kb ? ka < kb : a.nth < b.nth;
    };
    std::size_t i = 0, j = 0;
    while (i < e[kOld].size() || j < e[kNew].size()) {
        if (j == e[kNew].size() || (i < e[kOld].size() && less(kOld, e[kOld][i], kNew, e[kNew][j]))) {
            only(kOld, e[kOld][i++]);
        } else if (i == e[kOld].size() || less(kNew, e[kNew][j], kOld, e[kOld][i])) {
            only(kNew, e[kNew][j++]);
        } else {
            both(e[kOld][i++], e[kNew][j++]);
        }
    }
}

// Among records of one identity on both sides, those that are the same (by
// alike) are paired first, and only the rest by their order of appearance: a
// snapshot whose handles were merely numbered afresh lists two modules of one
// path in another order, and is still the same. Renumbers nth to say so.
// Sorting by the alike key keeps this n log n for any image.
template <class Key, class Alike>
void pairAlikeFirst(std::vector<Entity> (&e)[2], const Key (&key)[2], Alike alike) {
    std::size_t at[2] = {0, 0};
    while (at[kOld] < e[kOld].size() && at[kNew] < e[kNew].size()) {
        const auto id0 = key[kOld](e[kOld][at[kOld]].place), id1 = key[kNew](e[kNew][at[kNew]].place);
        if (id0 != id1) {
            ++at[id0 < id1 ? kOld : kNew];
            continue;
        }
        std::size_t end[2];
        for (int side : {kOld, kNew}) {
            end[side] = at[side];
            while (end[side] < e[side].size() && key[side](e[side][end[side]].place) == id0) ++end[side];
        }
        if (end[kOld] - at[kOld] > 1 || end[kNew] - at[kNew] > 1) {
            // Indices in e[side], in the alike order: the keys are compared
            // where they lie, never copied, so that what this holds is an
            // index an entity whatever its key's size.
            std::vector<std::size_t> keyed[2];
            for (int side : {kOld, kNew}) {
                for (std::size_t k = at[side]; k < end[side]; ++k) keyed[side].push_back(k);
                std::stable_sort(keyed[side].begin(), keyed[side].end(), [&](std::size_t a, std::size_t b) {
                    return alike(side, e[side][a].place, side, e[side][b].place) < 0;
                });  // equal keys stay in order of appearance
            }
            std::uint32_t nth = 0;
            std::vector<std::size_t> rest[2];
            std::size_t i = 0, j = 0;
            while (i < keyed[kOld].size() || j < keyed[kNew].size()) {
                const int order = i == keyed[kOld].size()   ? 1
                                  : j == keyed[kNew].size() ? -1
                                                            : alike(kOld, e[kOld][keyed[kOld][i]].place, kNew,
                                                                    e[kNew][keyed[kNew][j]].place);
                if (order < 0) {
                    rest[kOld].push_back(keyed[kOld][i++]);
                } else if (order > 0) {
                    rest[kNew].push_back(keyed[kNew][j++]);
                } else {
                    e[kOld][keyed[kOld][i++]].nth = nth;
                    e[kNew][keyed[kNew][j++]].nth = nth++;
                }
            }
            for (int side : {kOld, kNew}) {
                std::sort(rest[side].begin(), rest[side].end());
                std::uint32_t n = nth;
                for (const std::size_t k : rest[side]) e[side][k].nth = n++;
                std::sort(e[side].begin() + static_cast<long>(at[side]), e[side].begin() + static_cast<long>(end[side]),
                          [](const Entity& a, const Entity& b) { return a.nth < b.nth; });
            }
        }
        at[kOld] = end[kOld];
        at[kNew] = end[kNew];
    }
}

// The section's title block is printed only over a first difference.
// cut[side]: that snapshot's section left records out, so what only the
// other side holds cannot be told apart from what was left out.
struct Section {
    int noTitles;
    void (*title)();
    std::string_view what;  // as the closing rows name the section's records
    const char* one;        // one of them
    bool cut[2] = {false, false};
    bool printed = false;
    std::size_t uncompared = 0;
    void open() {
        if (!printed && !noTitles) title();
        printed = true;
    }
    // Whether an entity that only `side` holds is a change that can be shown.
    bool comparable(Side side) {
        if (!cut[side == kOld ? kNew : kOld]) return true;
        ++uncompared;
        return false;
    }
    // The row that says what could not be compared, after the section's others.
    void close() {
        if (uncompared == 0) return;
        open();
        const std::string_view name = uncompared == 1 ? std::string_view(one) : what;
        std::printf("%s[%zu %.*s not compared: the section is cut in %s]\n", kContext, uncompared,
                    static_cast<int>(name.size()), name.data(), cut[kOld] && cut[kNew] ? "both" : cut[kOld] ? "OLD" : "NEW");
    }
};

// A process's identity: its full PID, who it is (its mark, with its boot's
// bit), and its program, which a kernel thread's is not (kernel threads
// rename themselves as their work changes).
struct ProcessKey {
    std::uint32_t pid;
    std::uint64_t start;
    bool kernel;
    std::string_view program;  // empty for a kernel thread
    bool operator==(const ProcessKey&) const = default;
    auto operator<=>(const ProcessKey&) const = default;
};

// The process records of a snapshot (its closing record left out, as no
// process), in the section's order, with where each stands in it.
struct ProcessList {
    std::vector<const ProcessRecord*> records;
    std::vector<std::uint32_t> places;  // in the section, as the marks count them
};

ProcessList processList(const Snapshot& s) {
    ProcessList list;
    std::uint32_t place = 0;
    for (const ProcessRecord* p = firstProcess(s.top); p != nullptr; p = nextProcess(s.top, p), ++place) {
        if (closingOf(module(p->moduleHandle, s.top, s.modules), kClosingProcesses)) continue;  // "[N more processes not shown]"
        list.records.push_back(p);
        list.places.push_back(place);
    }
    return list;
}

ProcessKey processKey(const Snapshot& s, const ProcessList& list, std::uint32_t at) {
    const ProcessRecord* p = list.records[at];
    const bool kernel = (p->status & kKernelThreadStatus) != 0;
    std::uint64_t start = s.boot;
    const std::uint32_t place = list.places[at];
    if (s.marks != nullptr && place < s.marks->size()) start |= (*s.marks)[place] & ~(std::uint64_t{1} << 63);
    return {processIds(s.top, p, s.wide).pid, start, kernel,
            kernel ? std::string_view() : std::string_view(module(p->moduleHandle, s.top, s.modules))};
}

// The TIDs of a process, sorted.
std::vector<std::pair<std::uint32_t, const ThreadRecord*>> threads(const Snapshot& s, const ProcessRecord* p) {
    std::vector<std::pair<std::uint32_t, const ThreadRecord*>> list;
    for (unsigned t = 0; t < p->threadCount; ++t) {
        const ThreadRecord* th = threadAt(s.top, p, t);
        if (th == nullptr) break;
        list.emplace_back(threadId(th, s.wide), th);
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

// A process that is in both: with thread rows, the threads that only one of
// them has, under the process's line from the new snapshot.
void diffThreads(const Snapshot (&s)[2], const ProcessRecord* oldP, const ProcessRecord* newP, Section* section) {
    const auto before = threads(s[kOld], oldP), after = threads(s[kNew], newP);
    bool context = false;
    auto show = [&](Side side, const ThreadRecord* th) {
        if (!context) {
            section->open();
            printProcessLine(s[kNew].top, newP, s[kNew].modules, s[kNew].wide, kContext);
            context = true;
        }
        printThreadRow(th, s[side].wide, kMark[side]);
    };
    std::size_t i = 0, j = 0;
    while (i < before.size() || j < after.size()) {
        if (j == after.size() || (i < before.size() && before[i].first < after[j].first)) show(kOld, before[i++].second);
        else if (i == before.size() || after[j].first < before[i].first) show(kNew, after[j++].second);
        else ++i, ++j;
    }
}

// The process listings: changes in PID order, an ended process before one
// started with the same PID.
bool diffProcesses(const Snapshot (&s)[2], int form, int withThreads, int noTitles, const bool (&cut)[2]) {
    struct Change {
        Side side;
        const ProcessRecord* p;
        std::uint32_t pid;
        const ProcessRecord* other;  // in both: the old record, for the threads
    };
    std::vector<Change> changes;
    Section section{noTitles, form == 'l' ? (withThreads ? [] { printProcessTitle(1); } : [] { printProcessTitle(0); })
                                          : printShortProcessTitle,
                    kClosingProcesses, "process", {cut[kOld], cut[kNew]}};
    const ProcessList lists[2] = {processList(s[kOld]), processList(s[kNew])};
    const auto keyOf = [&](int side) {
        return [&s, &lists, side](std::uint32_t at) { return processKey(s[side], lists[side], at); };
    };
    using Key = decltype(keyOf(kOld));
    const Key key[2] = {keyOf(kOld), keyOf(kNew)};
    std::vector<Entity> entities[2];
    for (int side : {kOld, kNew}) {
        entities[side].reserve(lists[side].records.size());
        for (std::uint32_t at = 0; at < lists[side].records.size(); ++at) entities[side].push_back({at});
        identify(&entities[side], key[side]);
    }
    auto pidOf = [&](int side, const Entity& e) { return processIds(s[side].top, lists[side].records[e.place], s[side].wide).pid; };
    merge(entities, key,
          [&](Side side, const Entity& e) {
              if (section.comparable(side)) changes.push_back({side, lists[side].records[e.place], pidOf(side, e), nullptr});
          },
          [&](const Entity& o, const Entity& n) {
              if (form == 'l' && withThreads)
                  changes.push_back({kNew, lists[kNew].records[n.place], pidOf(kNew, n), lists[kOld].records[o.place]});
          });
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.side < b.side;
    });
    for (const Change& c : changes) {
        const Snapshot& from = s[c.side];
        if (c.other != nullptr) {
            diffThreads(s, c.other, c.p, &section);
            continue;
        }
        section.open();
        if (form == 'l') printProcessRows(from.top, c.p, from.modules, from.wide, withThreads, kMark[c.side]);
        else printShortProcessRow(from.top, c.p, from.modules, from.wide, kMark[c.side]);
    }
    section.close();
    return section.printed;
}

// A section of named records, in the listing's own order (by index or
// handle, or the chain's): what OLD alone holds, then what NEW alone holds,
// then the records in both that inBoth finds changed (in NEW's order).
template <class Record, class Name, class Rows, class Changed, class ChangedRows, class Alike = std::nullptr_t>
bool diffNamed(const std::vector<const Record*> (&lists)[2], Name name, Rows rows, Changed changed,
               ChangedRows changedRows, Section* section, Alike alike = nullptr) {
    const auto keyOf = [&](int side) {
        return [&lists, &name, side](std::uint32_t place) { return std::string_view(name(side, lists[side][place])); };
    };
    using Key = decltype(keyOf(kOld));
    const Key key[2] = {keyOf(kOld), keyOf(kNew)};
    std::vector<Entity> entities[2];
    for (int side : {kOld, kNew}) {
        for (std::uint32_t place = 0; place < lists[side].size(); ++place) {
            const std::string_view id = key[side](place);
            if (!closingOf(id, section->what) && !id.empty()) entities[side].push_back({place});
        }
        identify(&entities[side], key[side]);
    }
    if constexpr (!std::is_same_v<Alike, std::nullptr_t>)
        pairAlikeFirst(entities, key, [&](int a, std::uint32_t placeA, int b, std::uint32_t placeB) {
            return alike(a, lists[a][placeA], b, lists[b][placeB]);
        });
    std::vector<std::uint32_t> only[2];  // places
    std::vector<std::pair<std::uint32_t, std::uint32_t>> both;  // NEW's place, OLD's
    merge(entities, key,
          [&](Side side, const Entity& e) {
              if (section->comparable(side)) only[side].push_back(e.place);
          },
          [&](const Entity& o, const Entity& n) {
              if (changed(lists[kOld][o.place], lists[kNew][n.place])) both.emplace_back(n.place, o.place);
          });
    for (int side : {kOld, kNew}) {
        std::sort(only[side].begin(), only[side].end());
        for (const std::uint32_t place : only[side]) {
            section->open();
            rows(static_cast<Side>(side), lists[side][place]);
        }
    }
    std::sort(both.begin(), both.end());
    for (const auto& [newPlace, oldPlace] : both) {
        section->open();
        changedRows(lists[kOld][oldPlace], lists[kNew][newPlace]);
    }
    section->close();
    return section->printed;
}

const auto kNeverChanged = [](const auto*, const auto*) { return false; };
const auto kNoRows = [](const auto*, const auto*) {};

template <class Record>
std::vector<const Record*> sortedBy(std::vector<const Record*> list, int (*cmp)(const void*, const void*)) {
    std::stable_sort(list.begin(), list.end(), [cmp](const Record* a, const Record* b) { return cmp(&a, &b) < 0; });
    return list;
}

std::vector<const Sem16Record*> semaphores(const QTOPLEVEL* top) {
    std::vector<const Sem16Record*> list;
    const Sem16Record* s = top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    for (; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next)) list.push_back(s);
    return sortedBy(std::move(list), cmpSema16);
}

std::vector<const SharedMemRecord*> sharedMemory(const QTOPLEVEL* top) {
    std::vector<const SharedMemRecord*> list;
    for (const SharedMemRecord* s = snapAt<SharedMemRecord>(top, top->sharedMemRec); s != nullptr && s->next != 0;
         s = snapAt<SharedMemRecord>(top, s->next))
        list.push_back(s);
    return sortedBy(std::move(list), cmpShmem);
}

std::vector<const ModuleRecord*> modules(const QTOPLEVEL* top) {
    std::vector<const ModuleRecord*> list;
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        list.push_back(m);
    return sortedBy(std::move(list), cmpModule);
}

std::vector<const FileRecord*> files(const QTOPLEVEL* top) {
    std::vector<const FileRecord*> list;
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next)) {
        if (snapAt<OpenFileEntry>(top, f->entries) == nullptr) break;  // as the listing ends
        list.push_back(f);
    }
    return list;
}

// A module's name; a name that stands for kernel threads (bracketed, with
// no file behind it) is no module to compare.
std::string_view moduleName(const QTOPLEVEL* top, const ModuleRecord* m) {
    const char* name = snapAt<char>(top, m->name);
    if (name == nullptr) return {};
    const std::string_view n(name);
    if (m->moduleType == 0 && m->segmentCount == 0 && n.size() >= 2 && n.front() == '[' && n.back() == ']') return {};
    return n;
}

// The names two modules' imports resolve to, compared in order as lists of
// names are (negative, 0 or positive), read where they lie.
int compareImports(const Snapshot& sa, const ModuleRecord* a, const Snapshot& sb, const ModuleRecord* b) {
    const Addr importsA = snapAddressOf(sa.top, a) + offsetof(ModuleRecord, imports);
    const Addr importsB = snapAddressOf(sb.top, b) + offsetof(ModuleRecord, imports);
    for (std::uint32_t k = 0;; ++k) {
        const ImportEntry* ea = k < a->importCount ? snapAt<ImportEntry>(sa.top, importsA + 2 * k) : nullptr;
        const ImportEntry* eb = k < b->importCount ? snapAt<ImportEntry>(sb.top, importsB + 2 * k) : nullptr;
        if (ea == nullptr || eb == nullptr) return ea != nullptr ? 1 : eb != nullptr ? -1 : 0;
        const int c = std::string_view(module(ea->handle, sa.top, sa.modules))
                          .compare(std::string_view(module(eb->handle, sb.top, sb.modules)));
        if (c != 0) return c;
    }
}

}  // namespace

int dumpDiff(const QTOPLEVEL* before, const QTOPLEVEL* after, const DiffSections& show, const ProcessIdentities* who) {
    // Marks count only where both snapshots give them; across two boots the
    // new snapshot's marks all lie apart from the old one's.
    const bool marks = who != nullptr && who->marks[kOld] != nullptr && who->marks[kNew] != nullptr;
    const std::uint64_t newBoot = who != nullptr && who->otherBoots ? std::uint64_t{1} << 63 : 0;
    Snapshot s[2] = {{before, hasWideIds(before), {}, marks ? who->marks[kOld] : nullptr, 0},
                     {after, hasWideIds(after), {}, marks ? who->marks[kNew] : nullptr, newBoot}};
    indexModules(before, &s[kOld].modules);
    indexModules(after, &s[kNew].modules);
    const int noTitles = show.noTitles ? 1 : 0;
    bool differs = false;
    const SectionCuts cuts[2] = {sectionCuts(before), sectionCuts(after)};

    if (show.summary) {  // both lines and the differences, when a count changed
        const GlobalRecord* g[2] = {snapAt<GlobalRecord>(before, before->globalRec),
                                    snapAt<GlobalRecord>(after, after->globalRec)};
        if (g[0] != nullptr && g[1] != nullptr &&
            (g[0]->processes != g[1]->processes || g[0]->threads != g[1]->threads || g[0]->modules != g[1]->modules)) {
            if (!noTitles) printSummaryTitle();
            for (int side : {kOld, kNew})
                printSummaryLine(static_cast<int>(g[side]->processes), static_cast<int>(g[side]->threads),
                                 static_cast<int>(g[side]->modules), kMark[side]);
            std::printf("%s Processes: %+d, threads: %+d, modules: %+d\n", kContext,
                        static_cast<int>(g[1]->processes - g[0]->processes),
                        static_cast<int>(g[1]->threads - g[0]->threads), static_cast<int>(g[1]->modules - g[0]->modules));
            differs = true;
        }
    }
    const bool processesCut[2] = {cuts[kOld].processes > 0, cuts[kNew].processes > 0};
    if (show.processes) differs |= diffProcesses(s, 'l', show.threads ? 1 : 0, noTitles, processesCut);
    if (show.shortProcesses) differs |= diffProcesses(s, 'p', 0, noTitles, processesCut);
    if (show.semaphores) {
        const std::vector<const Sem16Record*> lists[2] = {semaphores(before), semaphores(after)};
        Section section{noTitles, printSemaphoreTitle, kClosingSemaphores, "semaphore",
                        {cuts[kOld].semaphores > 0, cuts[kNew].semaphores > 0}};
        differs |= diffNamed(
            lists, [](int, const Sem16Record* r) { return std::string_view(r->name); },
            [](Side side, const Sem16Record* r) { printSemaphoreRow(r, kMark[side]); }, kNeverChanged, kNoRows, &section);
    }
    if (show.sharedMemory) {
        const std::vector<const SharedMemRecord*> lists[2] = {sharedMemory(before), sharedMemory(after)};
        Section section{noTitles, printSharedMemoryTitle, kClosingSharedMemory, "shared memory object",
                        {cuts[kOld].sharedMemory > 0, cuts[kNew].sharedMemory > 0}};
        differs |= diffNamed(
            lists, [](int, const SharedMemRecord* r) { return std::string_view(r->name); },
            [](Side side, const SharedMemRecord* r) { printSharedMemoryRow(r, kMark[side]); }, kNeverChanged, kNoRows,
            &section);
    }
    if (show.modules) {
        const std::vector<const ModuleRecord*> lists[2] = {modules(before), modules(after)};
        Section section{noTitles, printModuleTitle, kClosingModules, "module", {cuts[kOld].modules > 0, cuts[kNew].modules > 0}};
        auto name = [&](int side, const ModuleRecord* m) { return moduleName(s[side].top, m); };
        auto rows = [&](Side side, const ModuleRecord* m) {
            printModuleRow(s[side].top, m, kMark[side]);
            if (show.imports) printImportRows(s[side].top, m, s[side].modules, kMark[side]);
        };
        // With the imports shown, a module whose imports resolve to other
        // names shows its row from NEW, its old imports and its new ones.
        auto changed = [&](const ModuleRecord* o, const ModuleRecord* n) {
            return show.imports && compareImports(s[kOld], o, s[kNew], n) != 0;
        };
        auto changedRows = [&](const ModuleRecord* o, const ModuleRecord* n) {
            printModuleRow(s[kNew].top, n, kContext);
            printImportRows(s[kOld].top, o, s[kOld].modules, kMark[kOld]);
            printImportRows(s[kNew].top, n, s[kNew].modules, kMark[kNew]);
        };
        // Modules of one path (one per distinct file) are the same by the
        // names their imports resolve to.
        auto alike = [&](int a, const ModuleRecord* ma, int b, const ModuleRecord* mb) {
            return compareImports(s[a], ma, s[b], mb);
        };
        differs |= diffNamed(lists, name, rows, changed, changedRows, &section, alike);
    }
    if (show.files) {
        const std::vector<const FileRecord*> lists[2] = {files(before), files(after)};
        Section section{noTitles, printFileTitle, kClosingFiles, "open file", {cuts[kOld].files > 0, cuts[kNew].files > 0}};
        differs |= diffNamed(
            lists, [](int, const FileRecord* f) { return std::string_view(f->path); },
            [&](Side side, const FileRecord* f) { printFileRow(s[side].top, f, kMark[side]); }, kNeverChanged, kNoRows,
            &section);
    }
    return differs ? 1 : 0;
}
