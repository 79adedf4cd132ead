#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/host/host.h"
#include "platform/procfs.h"
#include "platform/safetext.h"

namespace {
// Shown for a descriptor whose path the kernel will not give (over PATH_MAX).
constexpr char kPathTooLong[] = "[path longer than 4096 bytes]";

constexpr std::uint16_t kArchive = 0x20, kDirectory = 0x10, kLabel = 0x08, kSystem = 0x04, kHidden = 0x02,
                        kReadOnly = 0x01;

std::uint16_t attributes(const struct stat& st, const char* path, std::size_t len) {
    std::uint16_t a = 0;
    if (S_ISREG(st.st_mode)) a |= kArchive;
    else if (S_ISDIR(st.st_mode)) a |= kDirectory;
    else if (S_ISLNK(st.st_mode)) a |= kLabel;
    else a |= kSystem;  // devices, FIFOs, sockets
    const char* slash = static_cast<const char*>(memrchr(path, '/', len));
    if (slash != nullptr && slash + 1 < path + len && slash[1] == '.') a |= kHidden;
    if ((st.st_mode & 0222) == 0) a |= kReadOnly;
    return a;
}

// major:minor packed as in the old 16-bit device numbers, when they fit.
std::uint16_t volumeHandle(dev_t dev) {
    const unsigned ma = major(dev), mi = minor(dev);
    return ma < 256 && mi < 256 ? static_cast<std::uint16_t>(ma << 8 | mi) : 0xFFFF;
}

// The open flags of a descriptor, from the "flags:" line of its fdinfo (octal).
std::uint32_t descriptorFlags(int pidDir, const char* fdName) {
    char path[NAME_MAX + 16];
    char buf[256];
    std::snprintf(path, sizeof path, "fdinfo/%s", fdName);
    const ssize_t n = readFileAt(pidDir, path, buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "flags:");
    return line != nullptr ? static_cast<std::uint32_t>(std::strtoul(line + 6, nullptr, 8)) : 0;
}
}  // namespace

namespace {
// The files of one descriptor table, read through the folder (a process's or
// a thread's) whose fd/ and fdinfo/ show it, added to the process's files.
void stageTable(ScanWorker* worker, int pidDir, StagedProcess* out) {
    DirScan fds;
    if (!openDirScan(pidDir, "fd", &worker->dirents, &fds)) return;  // not ours to read, or gone
    const int fdDir = fds.fd.fd;
    // In descriptor order, as /proc lists them (a tree that stands for it may not).
    std::vector<long long>& numbers = worker->descriptors;
    numbers.clear();
    while (const char* name = nextDirEntry(&fds)) {
        const long long fdNumber = parseId(name);
        if (fdNumber >= 0) numbers.push_back(fdNumber);
    }
    std::sort(numbers.begin(), numbers.end());
    char link[4096];
    for (const long long fdNumber : numbers) {
        char name[24];
        char* at = name + sizeof name;
        *--at = '\0';
        for (unsigned long long v = static_cast<unsigned long long>(fdNumber); at == name + sizeof name - 1 || v != 0; v /= 10)
            *--at = static_cast<char>('0' + v % 10);
        const char* const fdName = at;
        // The descriptor's file, asked once: the file itself (followed from
        // the descriptor) gives its identity, and only a file this worker has
        // not met before needs its link text (its path, or that it has none).
        // One process may hold a file many thousand times: those cost a
        // statx each and nothing more. Cached attributes only: a network or
        // FUSE file system whose server does not answer must not hang us.
        struct statx sx;
        if (statx(fdDir, fdName, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &sx) != 0) {
            noteFailure(errno);
            continue;
        }
        // A socket has no path; an image keeps which one it is.
        if (S_ISSOCK(sx.stx_mode)) {
            if (worker->readings) out->sockets.emplace_back(static_cast<std::uint32_t>(fdNumber), sx.stx_ino);
            continue;
        }
        const FileKey key{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
        ssize_t len = 0;
        bool first = false;
        auto seen = worker->filesSeen.find(key);
        if (seen == worker->filesSeen.end()) {
            len = readlinkat(fdDir, fdName, link, sizeof link);
            if (len < 0) noteFailure(errno);
            const bool tooLong = len < 0 && errno == ENAMETOOLONG;
            if (tooLong) {
                // The kernel names no path longer than PATH_MAX; the file is still open.
                len = static_cast<ssize_t>(sizeof kPathTooLong - 1);
                std::memcpy(link, kPathTooLong, sizeof kPathTooLong);
            } else if (len <= 0) {
                continue;  // closed meanwhile: nothing learnt
            }
            // Pipes, sockets and anonymous inodes have no path: never files.
            seen = worker->filesSeen.emplace(key, tooLong || link[0] == '/').first;
            worker->sentThisTry.files.push_back(key);
            first = true;
        }
        if (!seen->second) continue;
        if (worker->readings) out->descriptors.emplace_back(static_cast<std::uint32_t>(fdNumber), key);

        auto [found, isNew] = worker->processFiles.try_emplace(key, out->files.size());
        if (!isNew) {
            ++out->files[found->second].descriptors;
            continue;
        }
        StagedFile& f = out->files.emplace_back();
        f.key = key;
        f.size = sx.stx_size;
        f.descriptors = 1;
        // The facts of the first descriptor go out the first time this worker
        // meets the file: the first process in /proc order that has it open is
        // always one that carries them.
        f.carriesFirst = first;
        if (!f.carriesFirst) continue;
        struct stat st{};
        st.st_dev = static_cast<dev_t>(key.dev);
        st.st_ino = sx.stx_ino;
        st.st_mode = sx.stx_mode;
        st.st_size = static_cast<off_t>(sx.stx_size);
        char safe[kMaxText];
        f.path.assign(safe, safeText(safe, sizeof safe, link, static_cast<std::size_t>(len)));
        if (worker->readings) f.raw.assign(link, static_cast<std::size_t>(len));
        const std::uint32_t flags = descriptorFlags(pidDir, fdName);
        f.first.sfn = static_cast<std::uint16_t>(fdNumber <= 0xFFFF ? fdNumber : 0xFFFF);
        f.first.flags = flags;
        f.first.accessMode = flags & O_ACCMODE;
        // Past what 32 bits hold, the size saturates rather than wraps.
        const long long size = static_cast<long long>(st.st_size);
        f.first.size = size >= 0 && size <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(size) : 0xFFFFFFFFu;
        f.first.volumeHandle = volumeHandle(st.st_dev);
        f.first.attributes = attributes(st, link, static_cast<std::size_t>(len));
    }
}
}  // namespace

// Files on a file system only: pipes, sockets and anonymous inodes have no path.
void stageOpenFiles(ScanWorker* worker, int processDir, int readDir, long long readTid, StagedProcess* out) {
    // A table grown large by one process is made anew, not cleared bucket by
    // bucket for every process after it.
    if (worker->processFiles.bucket_count() > 1024) worker->processFiles = {};
    worker->processFiles.clear();
    stageTable(worker, readDir, out);
    // A thread may have a descriptor table of its own (unshare(CLONE_FILES),
    // or clone without CLONE_FILES): its files are open too, and in no other
    // listing. Each distinct table is read once, through one of its threads;
    // the kernel says which threads share one (kcmp: one call a thread, and
    // only on the kernel's own /proc, whose ids are real).
    if (!worker->kernelProc || out->threads.size() < 2) return;
    // A thread that shares the table read costs one call. The others are kept
    // in the kernel's own order of tables (kcmp orders them), so that each
    // distinct table is met once in a logarithmic number of calls however
    // many a process makes; an answer of no order (an error, a thread gone)
    // counts as a table met, with nothing more to learn.
    auto tableBefore = [](long long a, long long b) { return syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 1; };
    std::set<long long, decltype(tableBefore)> tables(tableBefore);
    char task[40];
    for (const ThreadRecord& t : out->threads) {
        const long long tid = t.wideTid;
        if (tid == readTid || syscall(SYS_kcmp, readTid, tid, KCMP_FILES, 0, 0) <= 0) continue;
        if (!tables.insert(tid).second) continue;
        std::snprintf(task, sizeof task, "task/%lld", tid);
        UniqueFd threadDir(openat(processDir, task, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (threadDir.fd >= 0) stageTable(worker, threadDir.fd, out);
    }
}

std::uint64_t fileBytes(const FileEntry& f) {
    return align4(sizeof(FileRecord) + f.path.size() + 1) + sizeof(OpenFileEntry);
}

void mergeOpenFiles(HostScan* scan, const StagedProcess& p) {
    for (const StagedFile& staged : p.files) {
        auto found = scan->fileByKey.find(staged.key);
        FileEntry* f;
        if (found != scan->fileByKey.end()) {
            f = &scan->files[found->second];
        } else {
            if (!staged.carriesFirst) continue;  // cannot happen: the first holder carries the facts
            scan->fileByKey.emplace(staged.key, scan->files.size());
            f = &scan->files.emplace_back();
            f->key = staged.key;
            f->size = staged.size;
            // Every file's path is kept, whoever holds it: what the plan may
            // keep must not depend on whose files came first in /proc order,
            // and the paths are what readlink gave, no more.
            f->path = staged.path;
            f->raw = staged.raw;
            f->first = staged.first;
        }
        f->descriptors += staged.descriptors;
        ++f->processes;  // each process stages a file once
        scan->heldBy.push_back(static_cast<std::uint32_t>(f - scan->files.data()));
    }
}

Addr writeFiles(HostScan* scan, const SnapshotPlan& plan) {
    Addr first = 0;
    FileRecord* previous = nullptr;
    auto write = [&](const FileEntry& f) {
        Addr at, entryAt;
        FileRecord* r = writerRecord<FileRecord>(&scan->w, static_cast<std::uint32_t>(f.path.size() + 1), &at);
        OpenFileEntry* e = writerRecord<OpenFileEntry>(&scan->w, 0, &entryAt);
        if (r == nullptr || e == nullptr) return false;
        r->recType = kFileRecordType;
        r->openCount = f.descriptors;
        r->entries = entryAt;
        std::memcpy(r->path, f.path.data(), f.path.size());
        *e = f.first;
        e->refCount = static_cast<std::uint16_t>(f.processes <= 0xFFFF ? f.processes : 0xFFFF);
        if (previous != nullptr) previous->next = at;
        else first = at;
        previous = r;
        return true;
    };
    for (const FileEntry& f : scan->files)
        if (f.kept && !write(f)) return 0;
    if (plan.filesCut > 0) {
        FileEntry closing;  // every field 0 but its name
        closing.path = notShown(plan.filesCut, "open files");
        if (!write(closing)) return 0;
    }
    return first;
}
