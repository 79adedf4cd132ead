#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/host.h"
#include "platform/readings/gather.h"
#include "platform/procfs.h"
#include "platform/safetext.h"

namespace {
// Process types by controlling terminal.
constexpr std::uint32_t kTypeFullScreen = 0;  // a virtual console
constexpr std::uint32_t kTypeWindowed = 2;    // any other terminal, pseudo-terminals above all
constexpr std::uint32_t kTypeDetached = 4;    // no controlling terminal

// Process status bits.
constexpr std::uint32_t kStatusSessionLeader = 0x001;
constexpr std::uint32_t kStatusGroupLeader = 0x002;
constexpr std::uint32_t kStatusForeground = 0x004;
constexpr std::uint32_t kStatusStopped = 0x010;
constexpr std::uint32_t kStatusTraced = 0x020;
constexpr std::uint32_t kStatusZombie = 0x040;
constexpr std::uint32_t kStatusDead = 0x080;
constexpr std::uint32_t kStatusKernelThread = 0x100;

std::uint32_t processType(long long ttyNr) {
    if (ttyNr == 0) return kTypeDetached;
    const unsigned major = (static_cast<unsigned long long>(ttyNr) >> 8) & 0xFFF;
    const unsigned minor = (ttyNr & 0xFF) | ((static_cast<unsigned long long>(ttyNr) >> 12) & 0xFFF00);
    if (major == 4 && minor < 64) return kTypeFullScreen;
    return kTypeWindowed;
}

std::uint32_t processStatus(long long pid, const ProcStat& s) {
    std::uint32_t status = 0;
    if (s.session == pid) status |= kStatusSessionLeader;
    if (s.pgrp == pid) status |= kStatusGroupLeader;
    if (s.ttyNr != 0 && s.tpgid == s.pgrp) status |= kStatusForeground;
    switch (s.state) {
        case 'T': status |= kStatusStopped; break;
        case 't': status |= kStatusTraced; break;
        case 'Z': status |= kStatusZombie; break;
        case 'X': case 'x': status |= kStatusDead; break;
        default: break;
    }
    if (s.flags & kKernelThreadFlag) status |= kStatusKernelThread;
    return status;
}

std::uint8_t threadState(char state) {
    switch (state) {
        case 'R': return 1;  // running or runnable
        case 'S': return 2;  // sleeping, interruptible
        case 'D': return 3;  // waiting, uninterruptible
        case 'T': return 4;  // stopped
        case 't': return 5;  // stopped by a tracer
        case 'Z': return 6;  // zombie
        case 'X': case 'x': return 7;  // dead
        case 'I': return 8;  // idle kernel thread
        case 'P': return 9;  // parked
        default: return 0;
    }
}

// 0xPLL: P the scheduling policy; LL 20 - nice (1 to 40, higher runs first) for
// time-sharing threads, the real-time priority (1 to 99) for FIFO and RR ones.
std::uint32_t threadPriority(const ProcStat& s) {
    const std::uint32_t policy = static_cast<std::uint32_t>(s.policy & 0xF);
    const std::uint32_t level = (policy == 1 || policy == 2) ? static_cast<std::uint32_t>(s.rtPriority & 0xFF)
                                                             : static_cast<std::uint32_t>((20 - s.nice) & 0xFF);
    return (policy << 8) | level;
}

// Processor time in hundredths of a second.
std::uint32_t centiseconds(unsigned long long ticks, long ticksPerSecond) {
    return static_cast<std::uint32_t>(ticks * 100 / static_cast<unsigned long long>(ticksPerSecond));
}

ThreadRecord threadRecord(long long tid, const ProcStat& s, long ticksPerSecond) {
    ThreadRecord t{};
    t.wideTid = static_cast<std::uint32_t>(tid);
    t.tid = fit16(tid);
    t.slot = static_cast<std::uint16_t>(s.processor >= 0 && s.processor <= 0xFFFF ? s.processor : 0xFFFF);
    t.blockId = static_cast<std::uint32_t>(s.wchan);
    t.priority = threadPriority(s);
    t.sysTime = centiseconds(s.stime, ticksPerSecond);
    t.userTime = centiseconds(s.utime, ticksPerSecond);
    t.state = threadState(s.state);
    return t;
}

// How often the task list of a process whose first thread has ended is read
// again for a thread that still answers.
constexpr int kLeaderlessRounds = 8;

// Reads every thread of the process into out->threads. A thread that ends
// while it is read is left out whole. False if the process is gone.
bool readThreads(ScanWorker* worker, int pidDir, StagedProcess* out) {
    out->threads.clear();
    DirScan task;
    if (!openDirScan(pidDir, "task", &worker->dirents, &task)) return false;
    const int taskFd = task.fd.fd;
    char buf[2048];
    char path[NAME_MAX + 8];
    while (const char* name = nextDirEntry(&task)) {
        const long long tid = parseId(name);
        if (tid < 0) continue;
        std::snprintf(path, sizeof path, "%s/stat", name);
        const ssize_t n = readFileAt(taskFd, path, buf, sizeof buf);
        ProcStat s;
        if (n <= 0 || !parseStat(buf, static_cast<std::size_t>(n), &s)) continue;
        if (out->threads.size() == 0xFFFF) break;  // threadCount is 16 bits wide
        out->threads.push_back(threadRecord(tid, s, worker->ticksPerSecond));
    }
    // In TID order, as /proc lists them (a tree that stands for it may not).
    std::sort(out->threads.begin(), out->threads.end(),
              [](const ThreadRecord& a, const ThreadRecord& b) { return a.wideTid < b.wideTid; });
    return !out->threads.empty();
}

// Whether the thread (or process) whose folder dir is runs on: its stat
// reads, and it is neither a zombie nor dead.
bool alive(int dir, char* buf, std::size_t size, ProcStat* s) {
    const ssize_t n = readFileAt(dir, "stat", buf, size);
    return n > 0 && parseStat(buf, static_cast<std::size_t>(n), s) && s->state != 'Z' && s->state != 'X';
}

std::size_t firstWord(const char* cmdline, std::size_t len);

// Empties what a try reads, and the list of what it met first.
void clearHeld(ScanWorker* worker, StagedProcess* out) {
    worker->sentThisTry.files.clear();
    worker->sentThisTry.modules.clear();
    out->mappings.clear();
    out->exeMapping = -1;
    out->shmMaps.clear();
    out->files.clear();
    out->name.clear();
    out->descriptors.clear();
    out->sockets.clear();
}

// Drops what a try read, and the worker's marks of what it met first: the
// facts those entries carried must go out with a later holder.
void dropTry(ScanWorker* worker, StagedProcess* out) {
    for (const FileKey& k : worker->sentThisTry.files) worker->filesSeen.erase(k);
    for (const FileKey& k : worker->sentThisTry.modules) worker->modulesSent.erase(k);
    clearHeld(worker, out);
}

// What the process holds, read through `from` (its folder, or the folder of
// its thread tid): its program, the modules it maps and its open files.
void readHeld(ScanWorker* worker, int processDir, int from, long long tid, const ProcStat& s, StagedProcess* out) {
    clearHeld(worker, out);
    // The program: the mapping that is the exe link's file; failing that the
    // link's text, the first word of the command line, or the command name.
    char exe[4096];
    const ssize_t exeLen = readlinkat(from, "exe", exe, sizeof exe - 1);
    if (exeLen < 0) noteFailure(errno);
    const std::string_view exePath(exe, exeLen > 0 ? static_cast<std::size_t>(exeLen) : 0);
    stageMaps(worker, from, exePath, out);
    if (exeLen > 0) {
        out->name.assign(exePath);
    } else if (out->exeMapping < 0) {
        char cmdline[512];
        const ssize_t n = readFileAt(from, "cmdline", cmdline, sizeof cmdline);
        const std::size_t word = n > 0 ? firstWord(cmdline, static_cast<std::size_t>(n)) : 0;
        if (word > 0) out->name.assign(cmdline, word);
        else out->name.assign(s.comm, s.commLen);
    }
    stageOpenFiles(worker, processDir, from, tid, out);
}

// The first word of the command line, or nothing.
std::size_t firstWord(const char* cmdline, std::size_t len) {
    std::size_t i = 0;
    while (i < len && cmdline[i] != '\0' && cmdline[i] != ' ') ++i;
    return i;
}
}  // namespace

void stageProcess(ScanWorker* worker, int procFd, const char* pidName, long long pid, StagedProcess* out) {
    // Emptied, not made anew: the vectors keep their room from one process to the next.
    out->present = false;
    out->pid = pid;
    out->ppid = 0;
    out->processType = out->status = out->sid = 0;
    out->kernelThread = false;
    out->threads.clear();
    clearHeld(worker, out);
    out->facts = ProcessFacts{};
    UniqueFd dir(openat(procFd, pidName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        noteFailure(errno);
        return;
    }
    char statBuf[2048];
    const ssize_t statLen = readFileAt(dir.fd, "stat", statBuf, sizeof statBuf);
    ProcStat s;
    if (statLen <= 0 || !parseStat(statBuf, static_cast<std::size_t>(statLen), &s)) return;
    if (!readThreads(worker, dir.fd, out)) return;
    out->ppid = s.ppid;
    out->start = s.startTime;
    out->kernelThread = (s.flags & kKernelThreadFlag) != 0;
    out->processType = out->kernelThread ? kTypeDetached : processType(s.ttyNr);
    out->sid = static_cast<std::uint32_t>(s.session);
    if (worker->readings) stageProcessFacts(dir.fd, pid, worker->kernelProc, s, &out->facts);
    // Read: its state (the living thread's, for one whose first has ended) is its status.
    auto read = [&] {
        out->status = processStatus(pid, s);
        out->present = true;
    };
    if (out->kernelThread) {
        char name[80];
        const int len = std::snprintf(name, sizeof name, "[%.*s]", static_cast<int>(s.commLen < 64 ? s.commLen : 64), s.comm);
        out->name.assign(name, static_cast<std::size_t>(len));
        return read();
    }
    if (s.state != 'Z') {
        readHeld(worker, dir.fd, dir.fd, pid, s, out);
        return read();
    }
    // A process whose first thread has ended while others run on reads as a
    // zombie with no program, maps or descriptors under its own folder; a
    // living thread's folder shows them all, and its state is the process's.
    // Its threads may come and go while they are read: what a thread shows
    // counts only if it is still there once it has been read, else the task
    // list is read again. Once only the first thread is left, the process
    // has ended and is the zombie it reads as; one whose threads never stay
    // long enough to be read whole is taken as gone.
    for (int round = 0; round < kLeaderlessRounds; ++round) {
        if (round > 0 && !readThreads(worker, dir.fd, out)) return;  // gone
        bool others = false;
        for (const ThreadRecord& t : out->threads) {
            if (t.state == 6 || static_cast<long long>(t.wideTid) == pid) continue;  // 6: a zombie thread
            others = true;
            char task[32];
            std::snprintf(task, sizeof task, "task/%u", t.wideTid);
            UniqueFd living(openat(dir.fd, task, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ProcStat ts;
            if (living.fd < 0 || !alive(living.fd, statBuf, sizeof statBuf, &ts)) continue;
            readHeld(worker, dir.fd, living.fd, t.wideTid, s, out);
            if (!alive(living.fd, statBuf, sizeof statBuf, &ts)) {  // ended while read: maybe not whole
                dropTry(worker, out);
                continue;
            }
            s.state = ts.state;
            return read();
        }
        if (!others) {
            // Only the first thread listed. A listing of the task folder can
            // miss threads that start and end while it is read; the kernel's
            // count of the process's threads says whether others live on.
            ProcStat now;
            const ssize_t n = readFileAt(dir.fd, "stat", statBuf, sizeof statBuf);
            if (n <= 0 || !parseStat(statBuf, static_cast<std::size_t>(n), &now)) return;  // gone
            if (now.numThreads > 1) continue;
            readHeld(worker, dir.fd, dir.fd, pid, s, out);  // the first thread alone: a zombie indeed
            return read();
        }
    }
}

void mergeProcess(HostScan* scan, StagedProcess* staged) {
    const StagedProcess& sp = *staged;
    if (sp.exhausted != 0) {  // not gone: what it holds could not be read
        scan->failure = sp.exhausted;
        return;
    }
    if (!sp.present) return;
    std::vector<std::uint32_t> mapped;
    std::uint32_t module = sp.kernelThread ? kNoModule : mergeMappings(scan, sp, &mapped);
    if (module == kNoModule) module = moduleForName(scan, sp.name.data(), sp.name.size());
    if (module == kNoModule) module = moduleForName(scan, "?", 1);  // an empty command name
    // What the process maps and holds, each once, for the plan.
    std::sort(mapped.begin(), mapped.end());
    mapped.erase(std::unique(mapped.begin(), mapped.end()), mapped.end());
    const auto firstMapped = static_cast<std::uint32_t>(scan->mappedBy.size());
    scan->mappedBy.insert(scan->mappedBy.end(), mapped.begin(), mapped.end());
    const auto firstHeld = static_cast<std::uint32_t>(scan->heldBy.size());
    if (!sp.kernelThread) mergeOpenFiles(scan, sp);
    // The process, its full ids and its threads are kept together until the
    // plan says whether they go in: a process is never half written.
    ModuleEntry& named = scan->modules[module];
    named.namedBy += 1;
    const std::uint32_t count = static_cast<std::uint32_t>(sp.threads.size());
    scan->processList.push_back({sp.pid, sp.ppid, sp.start, sp.processType, sp.status, sp.sid, 0, module,
                                 static_cast<std::uint32_t>(scan->threadRecords.size()), count, firstMapped,
                                 static_cast<std::uint32_t>(mapped.size()), firstHeld,
                                 static_cast<std::uint32_t>(scan->heldBy.size() - firstHeld), true});
    scan->threadRecords.insert(scan->threadRecords.end(), sp.threads.begin(), sp.threads.end());
    scan->processBytes += processRecordBytes(count);
    if (scan->readings != nullptr) noteReadings(scan, sp);
}

namespace {
ProcessRecord* writeProcessRecord(HostScan* scan, const ProcessEntry& e, const ThreadRecord* threads, Addr* at) {
    ProcessRecord* p = writerRecord<ProcessRecord>(&scan->w, sizeof(ProcessIds) + e.threadCount * kThreadRecordSize, at);
    if (p == nullptr) return nullptr;
    p->recType = kProcessRecordType;
    p->threadRecs = *at + sizeof(ProcessRecord) + sizeof(ProcessIds);
    p->pid = fit16(e.pid);
    p->ppid = fit16(e.ppid);
    const ProcessIds ids{static_cast<std::uint32_t>(e.pid), static_cast<std::uint32_t>(e.ppid)};
    std::memcpy(p + 1, &ids, sizeof ids);
    p->processType = e.processType;
    p->status = e.status;
    p->sid = e.sid;
    p->moduleHandle = 0;  // the module's handle, once handles are given
    scan->processModules.emplace_back(static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(p) - scan->w.base),
                                      e.module);
    p->threadCount = static_cast<std::uint16_t>(e.threadCount);
    if (e.threadCount > 0 && threads != nullptr)
        std::memcpy(reinterpret_cast<unsigned char*>(p) + sizeof(ProcessRecord) + sizeof(ProcessIds), threads,
                    e.threadCount * kThreadRecordSize);
    return p;
}
}  // namespace

Addr writeProcesses(HostScan* scan, const SnapshotPlan& plan) {
    Addr first = 0;
    for (const ProcessEntry& e : scan->processList) {
        if (!e.kept) continue;
        Addr at = 0;
        if (writeProcessRecord(scan, e, scan->threadRecords.data() + e.firstThread, &at) == nullptr) return 0;
        if (first == 0) first = at;
    }
    if (plan.processesCut > 0) {
        // Every field 0 but the module, whose name says how many were left
        // out: every process listing prints it as a row, first, as the other
        // sections' closing rows come first in theirs.
        const ProcessEntry closing{0, 0, 0, 0, 0, 0, 0, kProcessClosing, 0, 0, 0, 0, 0, 0, true};
        Addr at = 0;
        if (writeProcessRecord(scan, closing, nullptr, &at) == nullptr) return 0;
        if (first == 0) first = at;
    }
    return first;
}
