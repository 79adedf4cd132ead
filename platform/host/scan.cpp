// The scan of every process, on as many worker threads as the scan was given.
// Workers claim processes from the one listing of the proc root, in order, and
// stage what they read; the merge (the calling thread) takes the staged
// processes strictly in listing order and lays them out. Handles, file order
// and every byte of the snapshot are therefore the same for any number of
// workers. Workers share nothing but the claim counter, the ring of slots and
// the merge's progress, all of them atomics: no locks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/procfs.h"
#include "platform/thread.h"

namespace {
// Staged processes waiting for the merge, per worker: what staging may hold
// at once is bounded by this, not by the number of processes.
constexpr std::size_t kSlotsPerWorker = 8;

// In a slot's ready word: its worker ran out of memory.
constexpr std::size_t kOutOfMemory = ~std::size_t{0};

// What a worker's own frames need (its read buffers live on the heap), with
// room to spare for a sanitizer build's larger frames.
constexpr std::size_t kWorkerStack = 256 * 1024;

struct Slot {
    std::atomic<std::size_t> ready{0};  // index + 1 of the process staged here, or kOutOfMemory
    StagedProcess process;
};

struct Listing {
    std::vector<std::string> names;  // the PID directories, in the proc root's order
    std::vector<long long> pids;
};

// False if the proc root cannot be listed: a machine that cannot be read is
// a failure, never an empty one.
bool listProcesses(int procFd, Listing* l) {
    UniqueDir proc;
    const int dupFd = fcntl(procFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        noteFailure(errno);
        return false;
    }
    proc.dir = fdopendir(dupFd);
    if (proc.dir == nullptr) {
        noteFailure(errno);
        close(dupFd);
        return false;
    }
    rewinddir(proc.dir);
    std::vector<std::pair<long long, std::string>> found;
    errno = 0;
    while (const dirent* e = readdir(proc.dir)) {
        const long long pid = parseId(e->d_name);
        if (pid > 0) found.emplace_back(pid, e->d_name);
        errno = 0;
    }
    if (errno != 0) {
        noteFailure(errno);
        return false;
    }
    // /proc lists in PID order already; a tree that stands for it in tests is
    // put in the same order, so that its snapshot is the same on any file system.
    std::sort(found.begin(), found.end());
    for (auto& [pid, name] : found) {
        l->pids.push_back(pid);
        l->names.push_back(std::move(name));
    }
    return true;
}

struct Shared {
    const Listing* listing;
    int procFd;
    std::vector<Slot> ring;
    std::atomic<std::size_t> next{0};    // the next listing index to claim
    std::atomic<std::size_t> merged{0};  // processes merged so far
    std::atomic<bool> stop{false};       // the snapshot has failed: read no more
};

struct WorkerStart {
    Shared* shared;
    long ticksPerSecond;
};

void work(Shared* shared, long ticksPerSecond) {
    const std::size_t count = shared->listing->pids.size();
    const std::size_t slots = shared->ring.size();
    std::size_t claimed = count;  // the index being staged, or none
    try {
        ScanWorker worker;
        worker.ticksPerSecond = ticksPerSecond;
        for (;;) {
            const std::size_t i = shared->next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            claimed = i;
            // Wait until the merge has freed the slot (it is one ring behind).
            for (std::size_t m = shared->merged.load(std::memory_order_acquire); i >= m + slots;
                 m = shared->merged.load(std::memory_order_acquire)) {
                if (shared->stop.load(std::memory_order_relaxed)) return;
                shared->merged.wait(m, std::memory_order_acquire);
            }
            if (shared->stop.load(std::memory_order_relaxed)) return;
            Slot& slot = shared->ring[i % slots];
            stageProcess(&worker, shared->procFd, shared->listing->names[i].c_str(), shared->listing->pids[i],
                         &slot.process);
            slot.process.exhausted = takeExhaustion();
            slot.ready.store(i + 1, std::memory_order_release);
            slot.ready.notify_one();
            claimed = count;
        }
    } catch (const std::bad_alloc&) {
        // The merge waits for this index (or, if none was claimed yet, for the
        // next one, which now nobody else will stage): it ends the scan.
        if (claimed == count) claimed = shared->next.fetch_add(1, std::memory_order_relaxed);
        if (claimed < count) {
            Slot& slot = shared->ring[claimed % slots];
            slot.ready.store(kOutOfMemory, std::memory_order_release);
            slot.ready.notify_one();
        }
    }
}

void* runWorker(void* arg) {
    const auto* start = static_cast<const WorkerStart*>(arg);
    work(start->shared, start->ticksPerSecond);
    return nullptr;
}

// Every process is read, however many: which ones go in is decided fairly
// once all are known.
bool failed(const HostScan* scan) { return scan->failure != 0; }
}  // namespace

void scanProcesses(HostScan* scan) {
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) ticksPerSecond = 100;
    Listing listing;
    if (!listProcesses(scan->procFd, &listing)) {
        const std::uint32_t exhausted = takeExhaustion();
        scan->failure = exhausted != 0 ? exhausted : ERROR_PROC_UNREADABLE;
        return;
    }
    const std::size_t count = listing.pids.size();

    std::vector<pthread_t> workers;
    Shared shared;
    shared.listing = &listing;
    shared.procFd = scan->procFd;
    shared.ring = std::vector<Slot>(kSlotsPerWorker * scan->workers);
    WorkerStart start{&shared, ticksPerSecond};
    workers.reserve(scan->workers);
    for (unsigned w = 0; w < scan->workers && scan->workers > 1; ++w) {
        pthread_t t;
        // No thread to be had: those that started claim everything.
        if (startThread(&t, kWorkerStack, runWorker, &start) != 0) break;
        workers.push_back(t);
    }
    if (workers.empty()) {  // one reader: stage and merge in turn, on this thread
        ScanWorker worker;
        worker.ticksPerSecond = ticksPerSecond;
        StagedProcess staged;
        for (std::size_t i = 0; i < count && !failed(scan); ++i) {
            stageProcess(&worker, scan->procFd, listing.names[i].c_str(), listing.pids[i], &staged);
            staged.exhausted = takeExhaustion();
            mergeProcess(scan, &staged);
        }
        return;
    }
    bool outOfMemory = false;
    try {
        for (std::size_t i = 0; i < count && !outOfMemory; ++i) {
            if (failed(scan)) break;
            Slot& slot = shared.ring[i % shared.ring.size()];
            std::size_t r = slot.ready.load(std::memory_order_acquire);
            for (; r != i + 1 && r != kOutOfMemory; r = slot.ready.load(std::memory_order_acquire))
                slot.ready.wait(r, std::memory_order_acquire);
            if (r == kOutOfMemory) {
                outOfMemory = true;
                break;
            }
            mergeProcess(scan, &slot.process);
            shared.merged.store(i + 1, std::memory_order_release);
            shared.merged.notify_all();
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    shared.stop.store(true, std::memory_order_relaxed);
    shared.merged.fetch_add(shared.ring.size() + count, std::memory_order_release);  // wakes every waiting worker
    shared.merged.notify_all();
    for (pthread_t t : workers) pthread_join(t, nullptr);
    // Ends the run in order, as running out of memory anywhere else does.
    if (outOfMemory) throw std::bad_alloc();
}
