// Our DosQuerySysState: the running machine, read from /proc, SysV IPC and
// /dev/shm, laid out as the snapshot's records.
#include <fcntl.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/host/host.h"
#include "platform/host/whole.h"
#include "platform/readings/gather.h"
#include "platform/procfs.h"

namespace {
// The processors vumo may run on (taskset -c 0 vumo reads with one), at most 16.
unsigned workerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1u : n > 16 ? 16u : static_cast<unsigned>(n);
}

// Every descriptor that we may have: the scan holds a few per worker, and a
// soft limit set low by a parent must not cost processes. Past the hard limit
// a run that runs out fails with ERROR_TOO_MANY_OPEN_FILES.
void raiseDescriptorLimit() {
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}
}  // namespace

namespace {
// The proc root and /dev/shm that a snapshot reads: NO_ERROR, or why not.
APIRET openMachine(UniqueFd* proc, UniqueFd* shm) {
    takeExhaustion();  // what an earlier run on this thread met is not ours
    raiseDescriptorLimit();
    proc->fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc->fd < 0) {
        noteFailure(errno);
        if (const std::uint32_t exhausted = takeExhaustion()) return exhausted;
    }
    // An empty folder or a tmpfs in its place would read as a machine with
    // nothing running: a failure, not a snapshot.
    struct statfs fs;
    if (proc->fd < 0 || fstatfs(proc->fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return ERROR_PROC_UNREADABLE;
    shm->fd = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (shm->fd < 0) noteFailure(errno);  // no /dev/shm is no POSIX objects; no descriptor is a failure
    return NO_ERROR;
}
}  // namespace

APIRET DosQuerySysState(std::uint32_t entityList, std::uint32_t entityLevel, std::uint32_t pid, std::uint32_t tid,
                        void* buf, std::uint32_t bufSize) {
    if (entityList != 0x3F || entityLevel != 0 || pid != 0 || tid != 0 || buf == nullptr)
        return ERROR_SNAPSHOT_PARAMETER;
    UniqueFd proc, shm;
    if (const APIRET rc = openMachine(&proc, &shm)) return rc;
    return hostSnapshot(proc.fd, shm.fd, workerCount(), buf, bufSize);
}

APIRET wholeSysState(std::vector<unsigned char>* buffer, Readings* readings) {
    UniqueFd proc, shm;
    if (const APIRET rc = openMachine(&proc, &shm)) return rc;
    return hostWholeSnapshot(proc.fd, shm.fd, workerCount(), kMaxSnapshotSize, buffer, readings);
}

namespace {
// Where a snapshot goes: the caller's buffer of `size` bytes, or (grown set)
// a buffer made as large as the machine needs, up to `size` bytes, past
// which the cuts apply as they do in a buffer of that size.
struct SnapshotTarget {
    void* buf;
    std::uint32_t size;
    std::vector<unsigned char>* grown;
    Readings* readings;  // what an image keeps beside the snapshot, where asked for
};

// The global record's place: right after the top-level record, with the word
// that says that full ids follow every process record.
constexpr std::uint32_t kGlobalOffset = (sizeof(QTOPLEVEL) + 3u) & ~3u;
constexpr std::uint32_t kGlobalBytes = sizeof(GlobalRecord) + sizeof kWideIdMarker;

APIRET scanMachine(int procFd, int shmFd, unsigned workers, const SnapshotTarget& target) {
    HostScan scan;
    // Nothing is written before the plan: the buffer of a whole machine is
    // made only once the plan knows its size. The global record's place is
    // held from the start.
    writerInit(&scan.w, nullptr, target.size);
    scan.w.used = target.size >= kGlobalOffset + kGlobalBytes ? kGlobalOffset + kGlobalBytes : target.size;
    scan.procFd = procFd;
    scan.mounts.procFd = procFd;
    scan.shmFd = shmFd;
    scan.workers = workers;
    ScanReadings gathered;
    if (target.readings != nullptr) scan.readings = &gathered;

    scanProcesses(&scan);
    if (scan.failure == 0) scanIpc(&scan);
    if (scan.failure == 0) resolveModules(&scan);
    // Running out while reading (here, or in a worker) is not a smaller machine.
    if (scan.failure == 0) scan.failure = takeExhaustion();
    if (scan.failure != 0) return scan.failure;
    SnapshotPlan plan;
    if (scan.w.overflow || target.size < kGlobalOffset + kGlobalBytes || !planHostSnapshot(&scan, &plan))
        return ERROR_SNAPSHOT_OVERFLOW;
    void* buf = target.buf;
    std::uint32_t size = target.size;
    if (target.grown != nullptr) {
        // Never smaller than the listing's buffer: a machine that fits it
        // gives the very bytes that vumo's own snapshot holds.
        size = static_cast<std::uint32_t>(std::min<std::uint64_t>(target.size, std::max<std::uint64_t>(plan.bytes, kSnapshotSize)));
        target.grown->assign(size, 0);
        buf = target.grown->data();
    }
    scan.w.base = static_cast<unsigned char*>(buf);
    scan.w.size = size;
    std::memset(scan.w.base, 0, scan.w.used);
    auto* global = reinterpret_cast<GlobalRecord*>(scan.w.base + kGlobalOffset);
    std::memcpy(global + 1, &kWideIdMarker, sizeof kWideIdMarker);

    const Addr processes = writeProcesses(&scan, plan);
    // The word after the last thread record must not read as a process record.
    writerAlloc(&scan.w, 4);
    const Addr sem16 = writeSemaphores(&scan, plan);
    const Addr sharedMem = writeSharedMemory(&scan, plan);
    const Addr modules = writeModules(&scan, plan);
    const Addr files = writeFiles(&scan, plan);
    if (scan.w.overflow) return ERROR_SNAPSHOT_OVERFLOW;  // the plan and the writer disagree: never half a snapshot
    if (target.readings != nullptr) {
        finishReadings(scan, plan, target.readings);
        // Running out while reading the sockets' tables is no machine without sockets.
        if (const std::uint32_t exhausted = takeExhaustion()) return exhausted;
    }
    // A grown buffer ends where its records end (no less than the listing's).
    if (target.grown != nullptr && scan.w.used > kSnapshotSize) target.grown->resize(scan.w.used);

    global->threads = static_cast<std::uint32_t>(scan.threadRecords.size());
    global->processes = static_cast<std::uint32_t>(scan.processList.size());
    global->modules = static_cast<std::uint32_t>(scan.modules.size());
    auto* top = static_cast<QTOPLEVEL*>(buf);
    top->globalRec = snapAddress(kGlobalOffset);
    top->processRec = processes;
    top->sem16Rec = sem16;
    top->sharedMemRec = sharedMem;
    top->moduleRec = modules;
    top->fileRec = files;
    return NO_ERROR;
}
}  // namespace

APIRET hostSnapshot(int procFd, int shmFd, unsigned workers, void* buf, std::uint32_t bufSize) {
    if (buf == nullptr) return ERROR_SNAPSHOT_PARAMETER;
    setSnapshotBase(buf, kAddressBase);  // whatever the buffer held before
    try {
        const APIRET rc = scanMachine(procFd, shmFd, workers, {buf, bufSize, nullptr, nullptr});
        if (rc != NO_ERROR) std::memset(buf, 0, bufSize);  // a failed snapshot holds nothing
        return rc;
    } catch (const std::bad_alloc&) {
        takeExhaustion();
        std::memset(buf, 0, bufSize);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

APIRET hostWholeSnapshot(int procFd, int shmFd, unsigned workers, std::uint32_t ceiling,
                         std::vector<unsigned char>* buffer, Readings* readings) {
    buffer->clear();
    try {
        const APIRET rc = scanMachine(procFd, shmFd, workers, {nullptr, ceiling, buffer, readings});
        if (rc != NO_ERROR) std::vector<unsigned char>().swap(*buffer);  // a failed snapshot holds nothing
        else setSnapshotBuffer(buffer->data(), kAddressBase, static_cast<std::uint32_t>(buffer->size()));
        return rc;
    } catch (const std::bad_alloc&) {
        takeExhaustion();
        std::vector<unsigned char>().swap(*buffer);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
