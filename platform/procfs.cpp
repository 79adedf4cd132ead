/*
 * Reads files and directories below an open directory descriptor and turns a stat line into
 * numbers. Failures passed to noteFailure may set one code per thread, which stays until
 * takeExhaustion collects it, so a caller can finish a scan and ask once. A listing runs from
 * openDirScan through nextDirEntry until null, and both share the caller's room.
 */
#include "platform/procfs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "snapshot/sysstate.h"

namespace {
thread_local std::uint32_t exhaustion = 0;
}  // namespace

void noteFailure(int error) {
    if (exhaustion != 0) return;  // the first one is the cause
    // Other errors, such as ENOENT, leave the code at 0, so a vanished process does not count as
    // exhaustion.
    if (error == EMFILE || error == ENFILE) exhaustion = ERROR_TOO_MANY_OPEN_FILES;
    else if (error == ENOMEM) exhaustion = ERROR_NOT_ENOUGH_MEMORY;
}

std::uint32_t takeExhaustion() {
    const std::uint32_t code = exhaustion;
    exhaustion = 0;
    return code;
}

bool openDirScan(int dirfd, const char* name, std::vector<char>* room, DirScan* out) {
    // Stored without closing an earlier descriptor, so *out must come in holding none.
    out->fd.fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out->fd.fd < 0) {
        noteFailure(errno);
        return false;
    }
    out->room = room;
    out->at = out->end = 0;
    out->failed = false;
    return true;
}

const char* nextDirEntry(DirScan* dir) {
    // With 48 bytes read as two 24-byte records, at goes 0, 24, 48, and the next call reads again.
    // A refill overwrites the room, so a returned name holds only until then.
    if (dir->at >= dir->end) {
        const ssize_t n = getdents64(dir->fd.fd, dir->room->data(), dir->room->size());
        if (n <= 0) {
            if (n < 0) {
                noteFailure(errno);
                dir->failed = true;
            }
            return nullptr;
        }
        dir->at = 0;
        dir->end = static_cast<std::size_t>(n);
    }
    // The kernel lays the records out whole and aligned; d_reclen steps to the next.
    const auto* e = reinterpret_cast<const dirent64*>(dir->room->data() + dir->at);
    dir->at += e->d_reclen;
    return e->d_name;
}

ssize_t readFileAt(int dirfd, const char* name, char* buf, std::size_t cap) {
    UniqueFd f(openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) {
        noteFailure(errno);
        return -1;
    }
    std::size_t got = 0;
    // One read may return less than asked, so it repeats until end of file or cap. No NUL is
    // added, and a result equal to cap does not tell whether more followed.
    while (got < cap) {
        const ssize_t n = read(f.fd, buf + got, cap - got);
        if (n < 0) {  // ESRCH and friends: the process went away
            noteFailure(errno);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool readWholeAt(int dirfd, const char* name, std::vector<char>* io, std::string* out) {
    UniqueFd f(openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        noteFailure(errno);
        return false;
    }
    ssize_t n;
    while ((n = read(f.fd, io->data(), io->size())) > 0) out->append(io->data(), static_cast<std::size_t>(n));
    if (n < 0) noteFailure(errno);
    return true;
}

int openRegularAt(int dirfd, const char* path, struct stat* st) {
    UniqueFd handle(openat(dirfd, path, O_PATH | O_CLOEXEC));
    if (handle.fd < 0) noteFailure(errno);
    if (handle.fd < 0 || fstat(handle.fd, st) != 0 || !S_ISREG(st->st_mode)) return -1;
    // handle must stay open through this call, since /proc/self/fd names the file only while the
    // descriptor lives. The result is a separate descriptor, which the caller closes.
    return reopenRegular(handle.fd, dirfd, path, st);
}

int reopenRegular(int pathFd, int dirfd, const char* path, const struct stat* st) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
    const int fd = open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) noteFailure(errno);
    // noteFailure leaves errno alone, so this still tests the error from open.
    if (fd >= 0 || errno != ENOENT || path == nullptr) return fd;
    // No /proc: by name again, and it must be the very same file.
    const int again = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (again < 0) noteFailure(errno);
    struct stat now;
    // O_NONBLOCK above keeps a FIFO that has since taken the name from blocking the open; this
    // check then turns it away.
    if (again >= 0 && (fstat(again, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino)) {
        close(again);
        return -1;
    }
    return again;
}

long long parseId(const char* name) {
    if (*name == '\0') return -1;
    long long v = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // Tested before the digit goes in, so v ends at most at 0x7FFFFFFF * 10 + 9, well inside
        // long long.
        if (*p < '0' || *p > '9' || v > 0x7FFFFFFF) return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

namespace {
const char* skipField(const char* p, const char* end) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
    return p;
}

long long signedField(const char* p, const char* end) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    unsigned long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    // For "-1", v is 1 and 0 - 1 wraps to all bits set, which casts to -1.
    return static_cast<long long>(negative ? 0ULL - v : v);  // wraps, never overflows
}
}  // namespace

bool parseStat(const char* buf, std::size_t len, ProcStat* out) {
    *out = ProcStat{};
    const char* open = static_cast<const char*>(std::memchr(buf, '(', len));
    const char* close = static_cast<const char*>(memrchr(buf, ')', len));
    // In "7 (a) b) S 1" the first '(' and last ')' give the name "a) b", length 4, and close + 2
    // lands on the S.
    if (open == nullptr || close == nullptr || close < open || close + 2 >= buf + len) return false;
    out->comm = open + 1;
    out->commLen = static_cast<std::size_t>(close - open - 1);

    // Fields from 3 (state) on, after ") ".
    const char* end = buf + len;
    const char* fields[42] = {};
    const char* p = close + 2;
    int n = 3;
    for (; n <= 41 && p < end && *p != '\n'; ++n) {
        fields[n] = p;
        p = skipField(p, end);
    }
    // n is one past the last field found, so 21 means field 20 is there. Later fields that are
    // missing stay null and read as 0.
    if (n <= 20) return false;  // older kernels stop before 41; 20 is the least we need
    auto num = [&](int i) { return fields[i] != nullptr ? signedField(fields[i], end) : 0; };
    auto unum = [&](int i) { return static_cast<unsigned long long>(num(i)); };
    out->state = *fields[3];
    out->ppid = num(4);
    out->pgrp = num(5);
    out->session = num(6);
    out->ttyNr = num(7);
    out->tpgid = num(8);
    out->flags = unum(9);
    out->minflt = unum(10);
    out->cminflt = unum(11);
    out->majflt = unum(12);
    out->cmajflt = unum(13);
    out->utime = unum(14);
    out->stime = unum(15);
    out->cutime = unum(16);
    out->cstime = unum(17);
    out->priority = num(18);
    out->nice = num(19);
    out->numThreads = num(20);
    out->startTime = unum(22);
    out->vsize = unum(23);
    out->rssPages = unum(24);
    out->wchan = unum(35);
    out->processor = num(39);
    out->rtPriority = unum(40);
    out->policy = unum(41);
    return true;
}
