// Our DosQuerySysState: the running machine, read from /proc, SysV IPC and
// /dev/shm, laid out as the snapshot's records.
#include <fcntl.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/host/host.h"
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

APIRET DosQuerySysState(std::uint32_t entityList, std::uint32_t entityLevel, std::uint32_t pid, std::uint32_t tid,
                        void* buf, std::uint32_t bufSize) {
    if (entityList != 0x3F || entityLevel != 0 || pid != 0 || tid != 0 || buf == nullptr)
        return ERROR_SNAPSHOT_PARAMETER;
    takeExhaustion();  // what an earlier run on this thread met is not ours
    raiseDescriptorLimit();
    UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) {
        noteFailure(errno);
        if (const std::uint32_t exhausted = takeExhaustion()) return exhausted;
    }
    // An empty folder or a tmpfs in its place would read as a machine with
    // nothing running: a failure, not a snapshot.
    struct statfs fs;
    if (proc.fd < 0 || fstatfs(proc.fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return ERROR_PROC_UNREADABLE;
    UniqueFd shm(open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (shm.fd < 0) noteFailure(errno);  // no /dev/shm is no POSIX objects; no descriptor is a failure
    return hostSnapshot(proc.fd, shm.fd, workerCount(), buf, bufSize);
}

namespace {
APIRET scanMachine(int procFd, int shmFd, unsigned workers, void* buf, std::uint32_t bufSize) {
    HostScan scan;
    writerInit(&scan.w, buf, bufSize);
    scan.procFd = procFd;
    scan.mounts.procFd = procFd;
    scan.shmFd = shmFd;
    scan.workers = workers;

    Addr globalAt = 0;
    // The counts, and the word that says that full ids follow every process record.
    GlobalRecord* global = writerRecord<GlobalRecord>(&scan.w, sizeof kWideIdMarker, &globalAt);
    if (global != nullptr) std::memcpy(global + 1, &kWideIdMarker, sizeof kWideIdMarker);
    scanProcesses(&scan);
    if (scan.failure == 0) resolveModules(&scan);
    if (scan.failure == 0) scanIpc(&scan);
    // Running out while reading (here, or in a worker) is not a smaller machine.
    if (scan.failure == 0) scan.failure = takeExhaustion();
    if (scan.failure != 0) return scan.failure;
    SnapshotPlan plan;
    if (scan.w.overflow || global == nullptr || !planProcesses(&scan, &plan) || !planSnapshot(&scan, &plan))
        return ERROR_SNAPSHOT_OVERFLOW;
    const Addr processes = writeProcesses(&scan, plan);
    // The word after the last thread record must not read as a process record.
    writerAlloc(&scan.w, 4);
    const Addr sem16 = writeSemaphores(&scan, plan);
    const Addr sharedMem = writeSharedMemory(&scan, plan);
    const Addr modules = writeModules(&scan, plan);
    const Addr files = writeFiles(&scan, plan);
    if (scan.w.overflow) return ERROR_SNAPSHOT_OVERFLOW;  // the plan and the writer disagree: never half a snapshot

    global->threads = static_cast<std::uint32_t>(scan.threadRecords.size());
    global->processes = static_cast<std::uint32_t>(scan.processList.size());
    global->modules = static_cast<std::uint32_t>(scan.modules.size());
    auto* top = static_cast<QTOPLEVEL*>(buf);
    top->globalRec = globalAt;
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
        const APIRET rc = scanMachine(procFd, shmFd, workers, buf, bufSize);
        if (rc != NO_ERROR) std::memset(buf, 0, bufSize);  // a failed snapshot holds nothing
        return rc;
    } catch (const std::bad_alloc&) {
        takeExhaustion();
        std::memset(buf, 0, bufSize);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
