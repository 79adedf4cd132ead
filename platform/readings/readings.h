// What an image keeps beside the snapshot: what administrators ask of a
// machine and the snapshot's record layout has no room for (each process's
// owner, start, command line and memory; who holds which file and maps which
// module; whole file sizes; IPC keys, ids, owners and modes). The listings
// never read it; vumo-query and vumo-diff do. Only an image's capture reads
// it from the machine: vumo's own snapshot reads nothing it does not print.
//
// What it needs of the scan (platform/host/): a worker that is asked for
// readings (ScanWorker::readings) stages each process's ProcessFacts and its
// descriptors with their files as it reads the process, from the folder and
// the stat line that it reads anyway, plus the command line; the merge hands
// each process's mapped modules and descriptors to noteReadings; once the
// snapshot is written, finishReadings lays everything out in the snapshot's
// own orders (processes as the process section lists them, files, semaphores
// and shared-memory objects by their place in their chains, modules by the
// handles the snapshot gave them) and leaves out what the snapshot left out.
//
// The encoded form (docs/image-format.md, "Readings") is untrusted input when
// read back: decodeReadings checks every count against the bytes that are
// there, every text for length and cleanness, and reads each byte once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The most bytes of a command line kept, after cleaning: the kernel keeps up
// to ARG_MAX (2 MiB and more), ps shows a screen's width; 4,096 shows every
// option that tells one daemon's instance from another.
inline constexpr std::size_t kMaxArgs = 4096;
// The most bytes of a user name kept (the system's limit is 32).
inline constexpr std::size_t kMaxUserName = 255;

// One process, as a worker reads it for an image.
struct ProcessFacts {
    bool known = false;          // read: the fields below hold
    std::uint32_t uid = 0;       // the owner (effective uid)
    std::uint64_t startTicks = 0;  // when it started, in clock ticks after boot: with the PID, names it within a boot
    std::uint64_t vsize = 0;     // virtual size, bytes
    std::uint64_t rss = 0;       // resident, bytes
    std::string args;            // the command line, arguments apart by blanks, cleaned, at most kMaxArgs bytes
};

// A SysV set or segment (key and id), or a POSIX object (none).
struct IpcFacts {
    bool known = false;   // owner and mode are known
    bool sysv = false;    // key and id are known
    std::int32_t key = 0;
    std::uint32_t id = 0;
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // permission bits
};

// The readings of one snapshot, in the snapshot's own orders.
struct Readings {
    std::uint64_t bootTime = 0;         // the boot's time, seconds after the epoch (UTC)
    std::uint32_t ticksPerSecond = 100; // the unit of startTicks
    struct User {
        std::uint32_t uid;
        std::string name;  // as the captured machine resolves it
    };
    std::vector<User> users;  // each uid once, in uid order
    struct Process {
        std::uint32_t pid;  // full
        ProcessFacts facts;
    };
    std::vector<Process> processes;  // as the process section lists them
    struct Descriptor {
        std::uint32_t pid, fd;
        std::uint32_t file;  // the file's place in the file chain, from 0
    };
    std::vector<Descriptor> descriptors;
    struct Mapping {
        std::uint32_t pid;
        std::uint16_t handle;  // the module's handle in the snapshot
    };
    std::vector<Mapping> maps;
    std::vector<std::uint64_t> fileSizes;  // by the file's place in the file chain
    std::vector<IpcFacts> semaphores, sharedMemory;  // by place in their chains
};

// What the scan gathers while it merges, by its own indices (the process's
// place in the scan's list, the module's and the file's in its tables).
struct ScanReadings {
    std::vector<ProcessFacts> processes;
    std::vector<std::vector<std::uint32_t>> modules;
    std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> descriptors;  // fd, file
};

std::vector<unsigned char> encodeReadings(const Readings& r);
// Strict: false for anything that encodeReadings could not have written.
bool decodeReadings(const unsigned char* bytes, std::size_t size, Readings* out);
