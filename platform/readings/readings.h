// What an image keeps beside the snapshot: what administrators ask of a
// machine and the snapshot's record layout has no room for (each process's
// owners, start, identity, exact command line and memory; who holds which
// file and maps which module; whole file sizes; the exact bytes of every
// path and name; IPC keys, ids, owners and modes). The listings never read
// it; vumo-query and vumo-diff do. Only an image's capture reads it from the
// machine: vumo's own snapshot reads nothing it does not print.
//
// What it needs of the scan (platform/host/): a worker that is asked for
// readings (ScanWorker::readings) stages each process's ProcessFacts and its
// descriptors with their files as it reads the process; the merge hands
// each process's mapped modules and descriptors to noteReadings; once the
// snapshot is written, finishReadings lays everything out record by record,
// in the orders the listings walk the snapshot (platform/readings/gather.h).
//
// The encoded form (docs/image-format.md, "Readings") is untrusted input when
// read back. It belongs to its snapshot: one entry for each record that the
// listings walk, in their order, and nothing else. checkReadings holds it to
// that, reads each byte once, and keeps only an index of where each entry
// starts: what a reader holds grows with the bytes that are there.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The most bytes of a command line kept, as the kernel gives them (each
// argument ended by a NUL): the kernel keeps up to ARG_MAX (2 MiB and more),
// ps shows a screen's width; 4,096 shows every option that tells one
// daemon's instance from another. A longer one is cut, and says so.
inline constexpr std::size_t kMaxArgs = 4096;
// The most bytes of a path or name kept exactly (PATH_MAX).
inline constexpr std::size_t kMaxExactText = 4096;
// The most bytes of a user name kept (the system's limit is 32).
inline constexpr std::size_t kMaxUserName = 255;

// A process's namespaces, in the order kept.
inline constexpr const char* kNamespaceNames[7] = {"pid", "mnt", "net", "uts", "ipc", "user", "cgroup"};
inline constexpr std::size_t kNetNamespace = 2;

// A socket as the kernel's tables give it. The families and kinds kept
// (others are counted as kFamilyOther with their number).
inline constexpr std::uint8_t kFamilyUnknown = 0;  // in no table that was read
inline constexpr std::uint8_t kFamilyUnix = 1, kFamilyInet = 2, kFamilyInet6 = 10, kFamilyNetlink = 16, kFamilyPacket = 17;
inline constexpr std::uint8_t kKindTcp = 1, kKindUdp = 2, kKindRaw = 3;              // inet
inline constexpr std::uint8_t kKindStream = 1, kKindDgram = 2, kKindSeqpacket = 5;   // unix (the socket type)
inline constexpr std::uint8_t kUnixNoName = 0, kUnixPath = 1, kUnixAbstract = 2;
inline constexpr std::size_t kMaxUnixName = 108;  // sun_path
struct SocketFacts {
    std::uint64_t inode = 0;
    std::uint64_t netns = 0;   // the inode of the network namespace whose table holds it; 0: unknown
    std::uint8_t family = kFamilyUnknown;
    std::uint8_t kind = 0;     // kKind* for inet and unix; the protocol number for netlink and packet
    std::uint8_t state = 0;    // the kernel's TCP_* number (unix and UDP sockets use them too); 0: none
    // inet: addresses in network order (an IPv4 one in the first 4 bytes)
    // and ports in host order.
    unsigned char local[16] = {}, remote[16] = {};
    std::uint16_t localPort = 0, remotePort = 0;
    // unix: the name it is bound to (a path, or an abstract name without its
    // leading NUL), exactly, and the inode of its peer (0: none).
    std::uint8_t nameKind = kUnixNoName;
    std::string name;
    std::uint64_t peer = 0;
};

// What a process consumed, as the kernel counts it from the process's start:
// counters only, so that any two snapshots of it give what it did between
// them. Kept from version 7 on.
struct ProcessUsage {
    bool read = false;  // the stat line's figures below hold
    char state = 0;     // R, S, D, Z, T, t, X, I, ...
    std::int8_t nice = 0;
    std::uint32_t processor = 0;  // the processor it last ran on
    // Clock ticks (ReadingsView::ticksPerSecond): its own (every thread's,
    // ended ones too) and its waited-for children's.
    std::uint64_t userTicks = 0, systemTicks = 0, childUserTicks = 0, childSystemTicks = 0;
    std::uint64_t minorFaults = 0, majorFaults = 0;
    bool switchesRead = false;  // /proc/PID/status: context switches
    std::uint64_t voluntarySwitches = 0, involuntarySwitches = 0;
    // /proc/PID/io, which only who may trace the process reads (else NULL
    // in every table, never 0): bytes through read and write calls and those
    // calls, bytes fetched from and sent to storage, and the bytes written
    // whose writing was cancelled (a file truncated or removed first).
    bool ioRead = false;
    std::uint64_t readChars = 0, writeChars = 0, readCalls = 0, writeCalls = 0, readBytes = 0, writeBytes = 0,
                  cancelledWriteBytes = 0;
};

// What the whole machine consumed, as counters since its boot, and the
// moment they were read on the clock of the processes' starts, so that two
// snapshots of one boot give an exact interval. Kept from version 7 on.
inline constexpr std::size_t kCpuStates = 10;  // user nice system idle iowait irq softirq steal guest guest_nice
inline constexpr std::size_t kMaxDeviceName = 64;
struct PressureFacts {
    bool some = false, full = false;  // the lines the kernel gave
    std::uint32_t someAvg10 = 0, fullAvg10 = 0;  // hundredths of a percent
    std::uint64_t someTotal = 0, fullTotal = 0;  // microseconds stalled
};
struct MachineUsage {
    bool read = false;
    std::uint64_t uptimeNanos = 0;   // CLOCK_BOOTTIME when the machine was read
    std::uint64_t cpuTotal[kCpuStates] = {};  // clock ticks, every processor
    std::vector<std::array<std::uint64_t, kCpuStates>> cpus;  // each processor's, by number
    std::uint64_t contextSwitches = 0, forks = 0, running = 0, blocked = 0;
    std::uint32_t load[3] = {};  // hundredths
    // /proc/meminfo, bytes: MemTotal, MemFree, MemAvailable, Buffers, Cached,
    // SwapTotal, SwapFree, Shmem, Slab; and /proc/vmstat: pages swapped in
    // and out, major faults.
    std::uint64_t memory[9] = {};
    std::uint64_t swapIn = 0, swapOut = 0, majorFaults = 0;
    PressureFacts pressure[3];  // cpu, memory, io (none where the kernel has none)
    struct Disk {
        std::string name;  // as /proc/diskstats names it
        std::uint64_t reads = 0, readSectors = 0, writes = 0, writeSectors = 0, ioMillis = 0;
    };
    std::vector<Disk> disks;  // by name
    struct Interface {
        std::uint64_t netns = 0;  // the namespace whose /proc/net/dev gave it
        std::string name;
        std::uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
    };
    std::vector<Interface> interfaces;  // by namespace, then name
    // Each control group a process lives in (its unified path), as the
    // kernel counts it: cpu.stat, memory.current, io.stat and its pressure.
    struct Group {
        std::string path;
        std::uint16_t known = 0;  // bit i: values[i] was read
        std::uint64_t values[9] = {};  // usage_usec, user_usec, system_usec, memory.current, io rbytes, io wbytes,
                                       // cpu, memory and io pressure (some, total microseconds)
    };
    std::vector<Group> groups;  // by path
};

// One process, as a worker reads it for an image.
struct ProcessFacts {
    bool known = false;            // read: the fields below hold
    std::uint32_t uid = 0;         // the effective user (the owner, as ps calls it)
    std::uint32_t ruid = 0;        // the real user: who started it, where a set-user-ID program borrowed another
    std::uint64_t startTicks = 0;  // when it started, in clock ticks after boot
    // The kernel's identity of the process, never given to two processes in
    // one boot (its pidfd's inode, on kernels whose pidfds have inodes of
    // their own); 0 where the kernel has none.
    std::uint64_t identity = 0;
    std::uint64_t vsize = 0;  // virtual size, bytes
    std::uint64_t rss = 0;    // resident, bytes: VmRSS, the counter ps shows
    std::string args;         // the command line exactly: each argument ended by a NUL, at most kMaxArgs bytes
    bool argsCut = false;     // the command line was longer than kMaxArgs
    // Where it lives: the inodes of its namespaces (kNamespaceNames' order;
    // 0 where they may not be read), and its control groups, the text of
    // /proc/PID/cgroup exactly (a line a hierarchy), at most kMaxExactText
    // bytes. Not kept by an image older than version 5.
    std::uint64_t namespaces[7] = {};
    bool cgroupsRead = false;
    bool cgroupsCut = false;
    std::string cgroups;
    // Read from an image older than version 5, which kept the arguments
    // joined by blanks and cleaned, and neither the real user nor the identity.
    bool older = false;
    ProcessUsage usage;
};

// A SysV set or segment (key and id), or a POSIX object (none).
struct IpcFacts {
    bool known = false;   // owner and mode are known
    bool sysv = false;    // key and id are known
    std::uint32_t key = 0;  // as the system's IPC tool prints it (0xd3cd416f), whatever key_t's sign
    std::uint32_t id = 0;
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // permission bits
};

// The exact bytes of a path or name whose record holds it cleaned (and cut
// at 259 bytes): kept only where they differ from the record's text.
struct ExactText {
    bool differs = false;
    bool cut = false;    // longer than kMaxExactText: bytes holds the first kMaxExactText
    std::string bytes;   // where it differs
};
// The exact text for `raw` beside a record that holds `recordText`.
inline ExactText exactText(std::string_view raw, std::string_view recordText) {
    ExactText t;
    // (A text with a NUL is none the kernel gives: the record's stands.)
    if (raw == recordText || raw.empty() || raw.find('\0') != std::string_view::npos) return t;
    t.differs = true;
    t.cut = raw.size() > kMaxExactText;
    t.bytes.assign(raw.substr(0, kMaxExactText));
    return t;
}

// The readings of one snapshot, entry by entry, as a writer lays them out.
struct Readings {
    std::uint64_t bootTime = 0;          // the boot's time, seconds after the epoch (UTC)
    std::uint32_t ticksPerSecond = 100;  // the unit of startTicks
    struct User {
        std::uint32_t uid;
        std::string name;  // as the captured machine's /etc/passwd gives it
    };
    std::vector<User> users;  // each uid that a reading names, once, in uid order
    struct Process {
        std::uint32_t pid = 0;  // full: the record's own
        ProcessFacts facts;
        // When read: each descriptor of a file that the file section holds
        // (fd, the file's place in the file chain), and the handle of each
        // module it maps, rising.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> descriptors;
        std::vector<std::uint16_t> maps;
        // Each descriptor of a socket (fd, rising) and the socket's place in
        // `sockets`.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sockets;
    };
    std::vector<Process> processes;  // one for each process record, the closing one too
    std::vector<ExactText> modules;  // one for each module record, in chain order
    struct File {
        std::uint64_t size = 0;  // whole (the record keeps 32 bits)
        ExactText path;
    };
    std::vector<File> files;  // one for each file record the listing walks
    struct Ipc {
        IpcFacts facts;
        ExactText name;
    };
    std::vector<Ipc> semaphores, sharedMemory;  // one for each record the listings walk
    std::vector<SocketFacts> sockets;  // every socket a process holds, once, by inode rising
    MachineUsage machine;
};

// The readings' bytes; without places, as version 5 wrote them (what an
// image of that version holds, and nothing of where processes live or their
// sockets).
// Without usage, as version 6 wrote them (nothing of what anything consumed).
std::vector<unsigned char> encodeReadings(const Readings& r, bool places = true, bool usage = true);

// The records that readings must match, as the checks of the snapshot find
// them, in the order the listings walk them: each process record's full PID,
// each module record's handle and the place of its name, and the place of
// the text of each semaphore, shared-memory and file record. A text's place
// is an offset in `texts`, where it ends with a NUL (checked already).
struct SnapshotOutline {
    const unsigned char* texts = nullptr;
    std::vector<std::uint32_t> pids;
    std::vector<std::uint16_t> processModules;  // each process record's module handle
    std::vector<std::uint16_t> moduleHandles;
    std::vector<std::uint32_t> moduleNames, semaphoreNames, sharedMemoryNames, filePaths;
};

// Readings that passed their checks, read where they lie: the bytes, and
// where each entry starts (4 bytes an entry, however small). What it holds
// is a few bytes per record of the snapshot, never more than the readings'
// own bytes allow.
struct ReadingsView {
    bool present = false;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::uint64_t bootTime = 0;
    std::uint32_t ticksPerSecond = 0;
    // Whether they say where each process lives and hold its sockets (what
    // version 5 did not keep: then each process's namespaces are unknown, its
    // control groups unread, and it holds no socket).
    bool places = true;
    // Whether they keep what each process and the machine consumed (version
    // 7), and where the machine's figures start.
    bool usage = false;
    std::uint32_t machine = 0;
    std::vector<std::uint32_t> users, processes, modules, files, semaphores, sharedMemory, sockets;
};

// Checks readings against their snapshot's outline: every count must fit
// the bytes that are left and equal its section's records; each process
// reading names its record's PID, each descriptor a file record, each mapping
// (rising, each once) a module record's handle; each exact text differs from
// its record's text and cleans to exactly it; every user is named by a
// reading, once, in uid order; every length and flag is one a writer writes,
// and nothing follows the last entry. So what the check accepts is exactly
// what a writer writes, with one meaning. With out given, the index of it.
// With older, the processes may be ones read from an older image (what
// convertReadings4 lays out; no image of version 5 or 6 holds one). Without
// places, they are laid out as version 5 laid them: no namespaces, control
// groups or sockets.
bool checkReadings(const unsigned char* bytes, std::size_t size, const SnapshotOutline& outline, ReadingsView* out,
                   bool older = false, bool places = true, bool usage = false);

// An entry of checked readings, read in place.
struct ProcessReading {
    std::uint32_t pid = 0;
    ProcessFacts facts;  // args left empty: see argsBytes
    std::string_view argsBytes;
    std::uint32_t descriptorCount = 0;
    const unsigned char* descriptorBytes = nullptr;  // descriptorCount times fd, file (4 bytes each)
    std::uint16_t mapCount = 0;
    const unsigned char* mapBytes = nullptr;  // mapCount handles (2 bytes each)
    std::string_view cgroupBytes;             // facts.cgroups left empty
    std::uint32_t socketCount = 0;
    const unsigned char* socketBytes = nullptr;  // socketCount times fd, socket (4 bytes each)
};
ProcessReading processReading(const ReadingsView& v, std::size_t i);
std::pair<std::uint32_t, std::uint32_t> descriptorAt(const ProcessReading& p, std::uint32_t k);
std::uint16_t mapAt(const ProcessReading& p, std::uint16_t k);
std::pair<std::uint32_t, std::uint32_t> socketAt(const ProcessReading& p, std::uint32_t k);  // fd, socket
SocketFacts socketReading(const ReadingsView& v, std::size_t i);
// What the machine consumed (read false where the readings keep none).
MachineUsage machineReading(const ReadingsView& v);
// An exact text: null where the record's own text is exact.
struct ExactReading {
    bool differs = false, cut = false;
    std::string_view bytes;
};
ExactReading moduleReading(const ReadingsView& v, std::size_t i);
struct FileReading {
    std::uint64_t size = 0;
    ExactReading path;
};
FileReading fileReading(const ReadingsView& v, std::size_t i);
struct IpcReading {
    IpcFacts facts;
    ExactReading name;
};
IpcReading semaphoreReading(const ReadingsView& v, std::size_t i);
IpcReading sharedMemoryReading(const ReadingsView& v, std::size_t i);
// The name of a user, or false where the readings name none.
bool userName(const ReadingsView& v, std::uint32_t uid, std::string_view* name);
// The arguments of a command line as the kernel gives it: each ended by a
// NUL (the last may lack it where a process rewrote its own).
std::vector<std::string_view> splitArgs(std::string_view args);

// The readings back as a writer holds them (tests and the fuzz target: they
// encode to the very bytes that were checked).
Readings toReadings(const ReadingsView& v);

// What the scan gathers while it merges, by its own indices (the process's
// place in the scan's list, the file's in its table).
struct ScanReadings {
    std::vector<ProcessFacts> processes;
    std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> descriptors;  // fd, file
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> sockets;    // fd, socket inode
};
