// Test helpers: a snapshot laid out record by record with real address words,
// and capture of what a piece of code writes to stdout and stderr.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "snapshot/records.h"

struct TestSnapshot {
    // vumo's buffer; a test of a whole machine's image makes it larger first.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kSnapshotSize);
    std::uint32_t used = sizeof(QTOPLEVEL);
    // The address of offset 0: ours unless the snapshot stands for one written
    // with another base (such a snapshot can only be kept in an image).
    std::uint32_t base = kAddressBase;
    // Set before global(): the snapshot carries full process and thread ids.
    bool wideIds = false;

    // The buffer's QTOPLEVEL, read with this snapshot's base from now on.
    QTOPLEVEL* top() {
        setSnapshotBuffer(bytes.data(), base, static_cast<std::uint32_t>(bytes.size()));
        return reinterpret_cast<QTOPLEVEL*>(bytes.data());
    }
    Addr alloc(std::uint32_t size);  // 4-byte aligned, zero-filled
    template <class T>
    T* at(Addr a) { return reinterpret_cast<T*>(bytes.data() + (a - base)); }
    Addr text(const char* s);

    Addr global(std::uint32_t threads, std::uint32_t processes, std::uint32_t modules);
    // One process with its threads right behind it (and its full ids between,
    // with wideIds); returns the record's address. An id above 0xFFFF is 0 in
    // the 16-bit fields, as the host layer writes it.
    Addr process(std::uint32_t pid, std::uint32_t ppid, std::uint32_t sid, std::uint32_t type, std::uint32_t status,
                 std::uint16_t module, std::vector<ThreadRecord> threads);
    // Links a module record into the chain (appended at the end).
    Addr module(std::uint16_t handle, std::uint16_t type, std::uint32_t segs, const char* name,
                std::vector<std::uint16_t> imports);
    // Chains of semaphores and shared-memory objects, in the order given; the
    // caller decides whether the last one is a closing record.
    struct SemRow {
        std::uint16_t index, requests;
        std::uint8_t flags, refCount;
        const char* name;
    };
    struct ShmRow {
        std::uint16_t handle, selector, refCount;
        const char* name;
    };
    Addr sem16(std::vector<SemRow> rows);
    Addr shmem(std::vector<ShmRow> rows);
    Addr file(std::uint32_t recType, std::uint32_t openCount, OpenFileEntry entry, const char* path);

    Addr lastModule = 0;
    Addr lastFile = 0;
};

ThreadRecord thread(std::uint32_t tid, std::uint16_t slot, std::uint32_t priority, std::uint8_t state,
                    std::uint32_t block, std::uint32_t sys, std::uint32_t user);

struct Captured {
    std::string out;
    std::string err;
    int result = 0;
    long peakKiB = 0;  // runMeasured's: the most memory the program held (its peak resident size)
};

// Runs fn with stdout and stderr redirected to files and returns what it wrote.
Captured capture(const std::function<int()>& fn);

// The whole content of a file ("" if it cannot be read).
std::string readFile(const std::string& path);

// A helper process that says "ready" on its stdout once it has done what it
// was told and lives until its stdin is closed: by end(), or the destructor,
// which then wait for it. argv[0] is the file run unless `program` is given.
struct ReadyChild {
    pid_t pid = -1;  // -1 if it did not start or never said "ready"
    int stdinFd = -1;
    explicit ReadyChild(std::vector<std::string> argv, const std::string& program = "");
    ReadyChild(const ReadyChild&) = delete;
    ReadyChild& operator=(const ReadyChild&) = delete;
    ~ReadyChild() { end(); }
    void end();
};

// A temporary folder under /tmp, removed with all it holds at the end.
struct TempDir {
    std::string path;
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
};

// Runs a program with arguments (its standard input the file `input`, where
// given); collects its stdout, stderr and exit status.
Captured runProgram(const std::vector<std::string>& argv, const std::string& input = "");
// The same, and the program's peak memory (measured by a small helper: a
// child's peak counts what it held before its exec, a test's memory too).
Captured runMeasured(const std::vector<std::string>& argv, const std::string& input = "");
