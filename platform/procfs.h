// Small, allocation-free helpers for reading /proc: descriptors that close
// themselves, whole-file reads relative to a directory, and the stat line.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd >= 0) close(fd);
    }
};

// A directory's entries, read straight from its descriptor with getdents64:
// no stream to set up (the C library's costs an fstat and two fcntl calls a
// directory, and a buffer of its own). The room is the caller's, reused from
// one directory to the next.
struct DirScan {
    UniqueFd fd;
    std::vector<char>* room = nullptr;
    std::size_t at = 0, end = 0;
    bool failed = false;  // the listing broke off (not merely ended)
};

// Running out is not the same as finding a process gone. A read that fails
// because this process has no descriptor or memory left (EMFILE, ENFILE,
// ENOMEM) is noted for the thread that made it, like errno but sticky, and
// the scan that made it fails with the code takeExhaustion gives. Every
// helper below notes its own failures; code that calls the system directly
// hands a failure's errno to noteFailure.
void noteFailure(int error);
// 0, or the code of the first exhaustion this thread met since the last call
// (ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY); clears it.
std::uint32_t takeExhaustion();

// Opens `name` below dirfd for reading its entries into room (at least a
// few KiB); false if it cannot.
bool openDirScan(int dirfd, const char* name, std::vector<char>* room, DirScan* out);

// The name of the next entry ("." and ".." included), or null at the end or
// on an error (noted).
const char* nextDirEntry(DirScan* dir);

// Reads up to cap bytes of the file `name` below dirfd; -1 if it cannot be
// opened or read (for /proc: the process is gone, or access is denied).
ssize_t readFileAt(int dirfd, const char* name, char* buf, std::size_t cap);

// Appends the whole file `name` below dirfd to *out, read through io; false
// if it cannot be opened.
bool readWholeAt(int dirfd, const char* name, std::vector<char>* io, std::string* out);

// Opens `path` below dirfd for reading only if it is a regular file, and fills
// *st. The name is first opened with O_PATH, which opens nothing: a FIFO that
// has taken the name is never waited on, and a device (where opening can act)
// never opened. -1 if it cannot be opened or is not a regular file.
int openRegularAt(int dirfd, const char* path, struct stat* st);

// Opens for reading the regular file that the O_PATH descriptor pathFd holds
// (*st its status), through /proc/self/fd; where there is no /proc, by
// path below dirfd again, if that is still the same file (null: no fallback).
int reopenRegular(int pathFd, int dirfd, const char* path, const struct stat* st);

// A directory entry's name as a PID or TID, or -1 if it is not all digits.
long long parseId(const char* name);

// The fields of /proc/PID/stat (or task/TID/stat) that vumo uses.
struct ProcStat {
    char state;
    long long ppid, pgrp, session, ttyNr, tpgid;
    unsigned long long flags;
    unsigned long long utime, stime;
    // Page faults (its own and its waited-for children's) and the children's
    // times: what an image keeps of what it consumed.
    unsigned long long minflt, cminflt, majflt, cmajflt, cutime, cstime;
    long long priority, nice, numThreads;
    unsigned long long wchan;
    long long processor;
    unsigned long long rtPriority, policy;
    // When it started (clock ticks after boot), its virtual size in bytes and
    // its resident pages: what an image keeps beside the snapshot.
    unsigned long long startTime, vsize, rssPages;
    const char* comm;  // points into the parsed buffer
    std::size_t commLen;
};

// Parses a stat line; the command name is taken up to the last ')', since it
// may itself hold spaces and parentheses. False if the line is malformed.
bool parseStat(const char* buf, std::size_t len, ProcStat* out);

inline constexpr unsigned long long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
