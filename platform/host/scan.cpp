// The scan of every process, on as many worker threads as the scan was given.
// Workers claim processes from the one listing of the proc root, in order, and
// stage what they read; the merge (the calling thread) takes the staged
// processes strictly in listing order and lays them out. Handles, file order
// and every byte of the snapshot are therefore the same for any number of
// workers. Workers share nothing but the claim counter, the ring of slots and
// the merge's progress, all of them atomics: no locks. A thread that must
// wait sleeps in the kernel at once, and is woken only by the progress it
// waits for: the merge sleeps until a batch of processes is staged, a worker
// until the ring has room.
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
constexpr std::uint32_t kOutOfMemory = ~std::uint32_t{0};

// A word that threads sleep on: the kernel's futex works on its 32 bits.
using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == 4 && Word::is_always_lock_free);

// Sleeps while *word holds value (returns at once if it no longer does, or
// when woken): no rounds of sched_yield first, as std::atomic::wait makes.
void sleepWhile(Word* word, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake(Word* word, int threads) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

// What a worker's own frames need (its read buffers live on the heap), with
// room to spare for a sanitizer build's larger frames.
constexpr std::size_t kWorkerStack = 256 * 1024;

struct Slot {
    Word ready{0};  // index + 1 of the process staged here, or kOutOfMemory
    StagedProcess process;
};

struct Listing {
    std::vector<std::string> names;  // the PID directories, in the proc root's order
    std::vector<long long> pids;
};

// False if the proc root cannot be listed: a machine that cannot be read is
// a failure, never an empty one.
bool listProcesses(int procFd, Listing* l) {
    std::vector<char> room(64 * 1024);
    DirScan proc;
    if (!openDirScan(procFd, ".", &room, &proc)) return false;
    std::vector<std::pair<long long, std::string>> found;
    while (const char* name = nextDirEntry(&proc)) {
        const long long pid = parseId(name);
        if (pid > 0) found.emplace_back(pid, name);
    }
    if (proc.failed) return false;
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
    std::atomic<std::size_t> next{0};  // the next listing index to claim
    Word merged{0};                    // processes merged so far; workers waiting for room sleep on it
    Word workersAsleep{0};             // how many do
    Word mergeWaitsFor{0};             // index + 1 of the process the merge sleeps until, or 0
    Word bell{0};                      // the merge sleeps on it; rung when that process is staged
    std::atomic<bool> outOfMemory{false};  // a worker ran out: the merge must look
    std::atomic<bool> stop{false};         // the snapshot has failed: read no more

    void ringMerge() {
        bell.fetch_add(1, std::memory_order_seq_cst);
        wake(&bell, 1);
    }
};

struct WorkerStart {
    Shared* shared;
    long ticksPerSecond;
    bool kernelProc;
    bool readings;
};

void work(Shared* shared, long ticksPerSecond, bool kernelProc, bool readings) {
    const std::size_t count = shared->listing->pids.size();
    const std::size_t slots = shared->ring.size();
    std::size_t claimed = count;  // the index being staged, or none
    try {
        ScanWorker worker;
        worker.ticksPerSecond = ticksPerSecond;
        worker.kernelProc = kernelProc;
        worker.readings = readings;
        for (;;) {
            const std::size_t i = shared->next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            claimed = i;
            // Wait until the merge has freed the slot (it is one ring behind).
            while (i >= shared->merged.load(std::memory_order_acquire) + slots) {
                if (shared->stop.load(std::memory_order_relaxed)) return;
                shared->workersAsleep.fetch_add(1, std::memory_order_seq_cst);
                const std::uint32_t m = shared->merged.load(std::memory_order_seq_cst);
                if (i >= m + slots && !shared->stop.load(std::memory_order_seq_cst)) sleepWhile(&shared->merged, m);
                shared->workersAsleep.fetch_sub(1, std::memory_order_relaxed);
            }
            if (shared->stop.load(std::memory_order_relaxed)) return;
            Slot& slot = shared->ring[i % slots];
            stageProcess(&worker, shared->procFd, shared->listing->names[i].c_str(), shared->listing->pids[i],
                         &slot.process);
            slot.process.exhausted = takeExhaustion();
            const auto staged = static_cast<std::uint32_t>(i + 1);
            slot.ready.store(staged, std::memory_order_seq_cst);
            if (shared->mergeWaitsFor.load(std::memory_order_seq_cst) == staged) shared->ringMerge();
            claimed = count;
        }
    } catch (const std::bad_alloc&) {
        // The merge waits for this index (or, if none was claimed yet, for the
        // next one, which now nobody else will stage): it ends the scan.
        if (claimed == count) claimed = shared->next.fetch_add(1, std::memory_order_relaxed);
        if (claimed < count) {
            Slot& slot = shared->ring[claimed % slots];
            slot.ready.store(kOutOfMemory, std::memory_order_seq_cst);
        }
        shared->outOfMemory.store(true, std::memory_order_seq_cst);
        shared->ringMerge();
    }
}

void* runWorker(void* arg) {
    const auto* start = static_cast<const WorkerStart*>(arg);
    work(start->shared, start->ticksPerSecond, start->kernelProc, start->readings);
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
    // Only the kernel's own /proc names real processes, whose descriptor
    // tables may be compared; a tree that stands for it names none.
    struct statfs fs;
    const bool kernelProc = fstatfs(scan->procFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    scan->kernelProc = kernelProc;
    WorkerStart start{&shared, ticksPerSecond, kernelProc, scan->readings != nullptr};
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
        worker.kernelProc = kernelProc;
        worker.readings = scan->readings != nullptr;
        StagedProcess staged;
        for (std::size_t i = 0; i < count && !failed(scan); ++i) {
            stageProcess(&worker, scan->procFd, listing.names[i].c_str(), listing.pids[i], &staged);
            staged.exhausted = takeExhaustion();
            mergeProcess(scan, &staged);
        }
        return;
    }
    // Sleeps until process j is staged (or a worker ran out of memory).
    const std::size_t slots = shared.ring.size();
    auto waitStaged = [&](std::size_t j) {
        Slot& slot = shared.ring[j % slots];
        const auto want = static_cast<std::uint32_t>(j + 1);
        for (;;) {
            const std::uint32_t bell = shared.bell.load(std::memory_order_seq_cst);
            shared.mergeWaitsFor.store(want, std::memory_order_seq_cst);
            const std::uint32_t r = slot.ready.load(std::memory_order_seq_cst);
            if (r == want || r == kOutOfMemory || shared.outOfMemory.load(std::memory_order_seq_cst)) break;
            sleepWhile(&shared.bell, bell);
        }
        shared.mergeWaitsFor.store(0, std::memory_order_relaxed);
    };
    // When the next process is not staged yet, the merge sleeps until the
    // batch of processes from it on is (half the ring: the workers go on
    // filling the other half meanwhile), then takes them in turn: one sleep
    // a batch, not one a process.
    const std::size_t batch = std::max<std::size_t>(1, slots / 2);
    bool outOfMemory = false;
    try {
        for (std::size_t i = 0; i < count && !outOfMemory; ++i) {
            if (failed(scan)) break;
            Slot& slot = shared.ring[i % slots];
            std::uint32_t r = slot.ready.load(std::memory_order_acquire);
            if (r != i + 1 && r != kOutOfMemory) {
                waitStaged(std::min(i + batch, count) - 1);
                waitStaged(i);
                r = slot.ready.load(std::memory_order_acquire);
            }
            if (r != i + 1) {  // a worker ran out of memory, here or on the way
                outOfMemory = true;
                break;
            }
            mergeProcess(scan, &slot.process);
            shared.merged.store(static_cast<std::uint32_t>(i + 1), std::memory_order_seq_cst);
            if (shared.workersAsleep.load(std::memory_order_seq_cst) > 0) wake(&shared.merged, INT_MAX);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    shared.stop.store(true, std::memory_order_seq_cst);
    // Wakes every waiting worker: none has room to wait for any more.
    shared.merged.fetch_add(static_cast<std::uint32_t>(slots + count), std::memory_order_seq_cst);
    wake(&shared.merged, INT_MAX);
    for (pthread_t t : workers) pthread_join(t, nullptr);
    // Ends the run in order, as running out of memory anywhere else does.
    if (outOfMemory) throw std::bad_alloc();
}
