/*
 * Prints a snapshot's processes in PID order, in a short form, a form with summed thread times, or
 * a form with a row for each thread. The dump functions share one sorted array of record pointers,
 * which the first of them builds and later ones reuse. The row printers don't touch that array:
 * they work from the record and module index they are given, so a comparison of two snapshots can
 * use them too.
 */
#include <cstdio>
#include <cstdlib>

#include "reports/reports.h"

// Points into the snapshot that built it, which must therefore outlive every listing.
const ProcessRecord** processList = nullptr;
std::int32_t processCount = 0;

// The process section is a sequence: the next record starts where the current
// one's thread records end, counted from threadRecs, not from the record itself.
void createProcessList(const QTOPLEVEL* top) {
    // The first snapshot passed decides the list; later calls return here whatever top they give.
    // An empty section also counts as built, since new[] of zero elements is not null.
    if (processList != nullptr) return;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p))
        ++processCount;
    processList = new const ProcessRecord*[processCount];
    std::int32_t i = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p))
        processList[i++] = p;
    // The comparator gets no snapshot to ask, so the choice between full and short PIDs is made
    // here for the whole sort.
    std::qsort(processList, processCount, sizeof *processList, hasWideIds(top) ? cmpPrcWide : cmpPrc);
}

int cmpPrc(const void* a, const void* b) {
    const ProcessRecord* pa = *static_cast<const ProcessRecord* const*>(a);
    const ProcessRecord* pb = *static_cast<const ProcessRecord* const*>(b);
    return static_cast<int>(pa->pid) - static_cast<int>(pb->pid);
}

// The full PIDs stand right behind each record in a snapshot that carries them
// (the image checks and our writer make sure that they lie inside the buffer).
int cmpPrcWide(const void* a, const void* b) {
    // pa + 1 steps over one whole record to the IDs behind it, so this may only be used when
    // hasWideIds holds.
    const auto* pa = *static_cast<const ProcessRecord* const*>(a);
    const auto* pb = *static_cast<const ProcessRecord* const*>(b);
    const std::uint32_t ka = reinterpret_cast<const ProcessIds*>(pa + 1)->pid;
    const std::uint32_t kb = reinterpret_cast<const ProcessIds*>(pb + 1)->pid;
    // Compares instead of subtracting, because a difference of 32-bit PIDs may not fit an int:
    // 0x80000001 against 1 gives 1 - 0 = 1, where the subtraction would come out negative.
    return (ka > kb) - (ka < kb);
}

const char* type(int code) {
    static const char* const names[] = {" FS", "DOS", "VIO", " PM", "DET"};
    // The cast turns a negative code into a large number, so one test covers both ends of the
    // range.
    return static_cast<unsigned>(code) < 5 ? names[code] : "???";
}

namespace {
void printPrefix(const char* prefix) {
    if (*prefix != '\0') std::fputs(prefix, stdout);
}
}  // namespace

void printShortProcessRow(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                          const char* prefix) {
    printPrefix(prefix);
    std::printf("%04x %04x %s\n", unsigned{processIds(top, p, wide).pid}, unsigned{p->sid},
                module(p->moduleHandle, top, modules));
}

void printProcessLine(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                      const char* prefix) {
    const ProcessIds ids = processIds(top, p, wide);
    printPrefix(prefix);
    std::printf("%04x %04x %04x %3s %03x %3d %s\n", unsigned{ids.pid}, unsigned{ids.ppid}, unsigned{p->sid},
                type(static_cast<int>(p->processType)), unsigned{p->status}, int{p->threadCount},
                module(p->moduleHandle, top, modules));
}

void printThreadRow(const ThreadRecord* th, bool wide, const char* prefix) {
    printPrefix(prefix);
    // The 26 columns and the space match the 27 characters that printProcessLine puts before the
    // program, so the TID starts right after the thread count.
    std::printf("%26c %03d %04x %03x %03x %08x %8d %8d\n", ' ', static_cast<int>(threadId(th, wide)), unsigned{th->slot},
                unsigned{th->priority}, unsigned{th->state}, unsigned{th->blockId}, static_cast<int>(th->sysTime),
                static_cast<int>(th->userTime));
}

// With threads, the process line comes first, then its thread rows, then a total. Without them,
// the same loop only adds up the times, and one row is printed after it because the sums stand
// before the program name.
void printProcessRows(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                      int withThreads, const char* prefix) {
    if (withThreads) printProcessLine(top, p, modules, wide, prefix);
    std::uint32_t sysSum = 0;
    std::uint32_t userSum = 0;
    for (unsigned t = 0; t < p->threadCount; ++t) {
        const ThreadRecord* th = threadAt(top, p, t);
        // A thread record that can't be reached ends the loop, and the sums then cover only the
        // threads before it.
        if (th == nullptr) break;
        if (withThreads) printThreadRow(th, wide, prefix);
        sysSum += th->sysTime;
        userSum += th->userTime;
    }
    if (withThreads) {
        // With a single thread the total would only repeat the row above it.
        if (p->threadCount > 1) {
            printPrefix(prefix);
            // 52 columns and a space equal the 53 characters ahead of SysTime in a thread row, so
            // the sums stand under their columns.
            std::printf("%52c %8d %8d\n", ' ', static_cast<int>(sysSum), static_cast<int>(userSum));
        }
        return;
    }
    const ProcessIds ids = processIds(top, p, wide);
    printPrefix(prefix);
    std::printf("%04x %04x %04x %3s %03x %3d %8d %8d %s\n", unsigned{ids.pid}, unsigned{ids.ppid}, unsigned{p->sid},
                type(static_cast<int>(p->processType)), unsigned{p->status}, int{p->threadCount},
                static_cast<int>(sysSum), static_cast<int>(userSum), module(p->moduleHandle, top, modules));
}

// i is not checked against threadCount here; callers keep it below that, since the bytes after the
// last thread belong to the next record.
const ThreadRecord* threadAt(const QTOPLEVEL* top, const ProcessRecord* p, unsigned i) {
    return snapAt<ThreadRecord>(top, p->threadRecs + kThreadRecordSize * i);
}

void dumpShortProcess(const QTOPLEVEL* top, int noTitles) {
    createProcessList(top);
    const bool wide = hasWideIds(top);
    ModuleIndex modules;
    indexModules(top, &modules);
    if (!noTitles) printShortProcessTitle();
    for (std::int32_t i = 0; i < processCount; ++i) printShortProcessRow(top, processList[i], modules, wide, "");
}

void printShortProcessTitle() {
    std::printf("\n-== Processes list ==-\n\n PID  SID  Executable\n---- ---- ------------\n\n");
}

void printProcessTitle(int withThreads) {
    // Each heading is put together from pieces chosen by withThreads, so the same value must go to
    // printProcessRows or the columns won't match.
    std::printf(withThreads ? "\n%24c-== Processes list ==-\n" : "\n%17c-== Processes list ==-\n", ' ');
    std::printf("\n PID PPID  SID Typ Sta Ths");
    std::printf(withThreads ? " TID Slot Pri Sta  Block    SysTime  UsrTime" : "  SysTime  UsrTime Executable");
    std::printf("\n---- ---- ---- --- --- ---");
    std::printf(withThreads ? " --- ---- --- --- -------- -------- --------" : " -------- -------- ----------");
    std::printf("\n\n");
}

void dumpProcess(const QTOPLEVEL* top, int withThreads, int noTitles) {
    createProcessList(top);
    const bool wide = hasWideIds(top);
    ModuleIndex modules;
    indexModules(top, &modules);
    if (!noTitles) printProcessTitle(withThreads);
    for (std::int32_t i = 0; i < processCount; ++i) printProcessRows(top, processList[i], modules, wide, withThreads, "");
}
