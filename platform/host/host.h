// The host scan behind our DosQuerySysState: one pass over /proc that writes
// the process section as it goes and gathers what the later sections need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/capacity/capacity.h"
#include "platform/host/writer.h"
#include "platform/modfile/modfile.h"
#include "platform/readings/readings.h"
#include "snapshot/sysstate.h"

// A module's place in HostScan::modules; handles are given only to the
// modules that the snapshot keeps, when it is written.
inline constexpr std::uint32_t kNoModule = 0xFFFFFFFFu;

struct ModuleEntry {
    std::string name;          // safe text, shown under Path and Executable
    std::string raw;           // the name exactly as it was first found, where no file stands behind it
    bool isFile = false;       // known by device and inode (from maps)
    FileKey key{};
    std::string openPath;      // the raw path, for reading the ELF file
    int mapPid = 0;            // the first process that maps it, and where, for map_files
    std::uint64_t mapStart = 0, mapEnd = 0;
    bool program = false;      // mapPid's own program (its exe link opens it)
    std::size_t space = 0;     // that process's entry in HostScan::addressSpaces
    std::uint32_t namedBy = 0; // process rows that name it, kept or not
    // Kept in the snapshot: a kept process row names it or maps it (the plan
    // says which, platform/host/plan.cpp).
    bool kept = false;
    bool read = false;         // its file was looked at: type, segments and imports are known
    ElfInfo elf;
    bool elfValid = false;
    std::vector<std::uint32_t> imports;  // elf.needed resolved to modules, or kNoModule
    std::uint16_t handle = 0;  // given when written, to the modules kept
};

struct FileEntry {
    FileKey key{};
    std::uint64_t size = 0;      // whole, where the record keeps 32 bits
    bool kept = false;           // in the snapshot, as the plan says
    std::string path;            // safe text
    std::string raw;             // the path exactly, for an image (readings asked for)
    std::uint32_t descriptors = 0;
    std::uint32_t processes = 0;
    OpenFileEntry first{};       // from the first descriptor seen
};

struct Mappers {
    std::uint32_t processes = 0;
};

// A SysV set or segment, or a POSIX semaphore or shared-memory object.
struct IpcObject {
    std::string name;        // safe text
    std::string raw;         // the name exactly, where it is a file's (a POSIX object)
    IpcFacts facts;          // key, id, owner and mode, for an image
    std::uint32_t count;     // semaphores in the set, or processes attached
    std::uint64_t size;      // bytes, for shared memory
    std::uint16_t waiters;   // processes waiting on a SysV set
    std::uint8_t flags;
    // Whose share it costs when not all fits: a SysV object's creator, a
    // POSIX object's owner.
    std::uint32_t chargedTo = 0;
    bool kept = false;       // in the snapshot, as the plan says
};

// What one worker read of one executable mapping of a process.
struct StagedMapping {
    FileKey key;
    std::uint64_t start, end;
    bool carriesPath;   // the first time this worker met the file: path holds it
    std::string path;   // raw, as maps names it (unescaped)
};

// One distinct open file of a process, with its descriptors counted.
struct StagedFile {
    FileKey key;
    std::uint64_t size;  // whole, from the first descriptor
    std::uint32_t descriptors;
    bool carriesFirst;  // the first time this worker met the file: path and first hold it
    std::string path;   // safe text
    std::string raw;    // the path exactly, for an image (readings asked for)
    OpenFileEntry first;
};

// Everything the scan read of one process, staged by a worker for the merge,
// which lays it out in /proc order as if one reader had read it all.
struct StagedProcess {
    bool present = false;  // stat and at least one thread could be read
    long long pid = 0, ppid = 0;
    std::uint64_t start = 0;  // clock ticks after boot: who came first, when something must give way
    std::uint32_t processType = 0, status = 0, sid = 0;
    bool kernelThread = false;
    std::vector<ThreadRecord> threads;
    std::vector<StagedMapping> mappings;  // executable, side-by-side repeats dropped
    int exeMapping = -1;                  // the first of them that is the program itself
    std::vector<FileKey> shmMaps;         // files under /dev/shm that it maps, once each
    std::vector<StagedFile> files;        // in the order first met
    std::uint32_t exhausted = 0;          // the reader ran out of descriptors or memory (its code)
    std::string name;                     // the program's name where no mapping is the program
    // Read only for an image (ScanWorker::readings): see platform/readings/.
    ProcessFacts facts;
    std::vector<std::pair<std::uint32_t, FileKey>> descriptors;  // each descriptor of a file, and its file
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sockets;  // each descriptor of a socket, and its inode
};

// A process as the merge keeps it until the plan says whether it goes in.
struct ProcessEntry {
    long long pid, ppid;
    std::uint64_t start;  // clock ticks after boot
    // owner: the user responsible for it, whose share it counts against;
    // learnt only when something must be cut (platform/host/plan.cpp).
    std::uint32_t processType, status, sid, owner;
    std::uint32_t module;                    // in HostScan::modules
    std::uint32_t firstThread, threadCount;  // in HostScan::threadRecords
    // What it maps and holds: ranges of HostScan::mappedBy and heldBy.
    std::uint32_t firstMapped, mappedCount, firstHeld, heldCount;
    bool kept;
};

// A worker's own state: nothing in it is shared.
struct ScanWorker {
    std::vector<char> io = std::vector<char>(64 * 1024);  // one reusable read buffer
    std::vector<char> dirents = std::vector<char>(32 * 1024);  // directory entries, read straight
    std::unordered_set<FileKey, FileKeyHash> modulesSent;  // module files whose facts went out
    // Every open file this worker has met, and whether it has a path (a
    // file) or not (a pipe, a socket): the first holder carried its facts.
    std::unordered_map<FileKey, bool, FileKeyHash> filesSeen;
    std::unordered_map<FileKey, std::size_t, FileKeyHash> processFiles;    // this process's, to its entry
    std::unordered_set<FileKey, FileKeyHash> processShm;                   // this process's /dev/shm files
    std::vector<long long> descriptors;                                    // this process's, in order
    std::string mapsPath;                                                  // a maps path told apart from its escape
    // What the current process's reading marked as met: a try whose staging
    // is dropped (a thread that ended while read) takes the marks back, so
    // the next holder carries the facts again.
    struct {
        std::vector<FileKey> files, modules;
    } sentThisTry;
    long ticksPerSecond = 100;
    bool readings = false;    // read what an image keeps beside the snapshot (platform/readings/)
    bool kernelProc = false;  // the tree is the kernel's /proc: its ids are processes to ask the kernel about
};

// The merge's state: the tables that turn staged processes into the snapshot.
struct HostScan {
    SnapWriter w;
    int procFd = -1;  // the proc root: /proc, or a tree that stands for it in tests
    int shmFd = -1;   // /dev/shm, or its stand-in; -1 for none
    bool kernelProc = false;  // procFd is the kernel's own /proc (not a tree that stands for it)
    bool ownersKnown = false;  // learnOwners has run
    unsigned workers = 1;
    APIRET failure = 0;     // the machine could not be read whole: the code to return
    std::vector<ProcessEntry> processList;  // every process found, kept or not, in /proc order
    std::vector<ThreadRecord> threadRecords;  // and their threads
    // The modules each process maps and the files it holds, each once, for
    // the plan: what a process's row needs is charged to its owner.
    std::vector<std::uint32_t> mappedBy, heldBy;
    std::uint64_t processBytes = 0;  // what every process found would take, with ids and threads

    std::vector<ModuleEntry> modules;  // in the order found
    // Where each process record's module handle goes, once handles are given.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> processModules;  // record offset, module
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> moduleByFile;
    std::unordered_map<std::string, std::uint32_t> moduleByName;
    // The modules mapped together in one process, kept for each process that
    // mapped a module first: its imports are looked up among them.
    std::vector<std::vector<std::uint32_t>> addressSpaces;

    std::vector<FileEntry> files;
    std::unordered_map<FileKey, std::size_t, FileKeyHash> fileByKey;

    std::unordered_map<FileKey, Mappers, FileKeyHash> shmMappers;  // files under /dev/shm

    MountTables mounts;  // reading module files: see platform/modfile/modfile.h

    std::vector<IpcObject> semaphores;
    std::vector<IpcObject> sharedMemory;

    // What an image keeps beside the snapshot, gathered as the scan goes;
    // null for vumo's own snapshot, which reads nothing it does not print.
    ScanReadings* readings = nullptr;

    std::vector<char> io = std::vector<char>(64 * 1024);  // the merge's read buffer (mountinfo, IPC tables)
};

// The bytes a record takes in the snapshot, padding included.
inline std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The bytes that every snapshot holds beside its records: the word that ends
// the process section, the semaphore section's header and closing record,
// and the shared-memory chain's closing record.
inline constexpr std::uint64_t kFixedBytes = 4 + 16 + 20 + 12;

// Room set aside for the closing records of the modules, the semaphores, the
// shared memory and the open files, whatever their counts: the processes and
// the modules they name never take it.
inline constexpr std::uint64_t kClosingReserve = 400;

// The bytes of a process record with its full ids and its threads.
inline std::uint64_t processRecordBytes(std::uint32_t threads) {
    return sizeof(ProcessRecord) + sizeof(ProcessIds) + std::uint64_t{threads} * kThreadRecordSize;
}

// In HostScan::processModules: the closing process record, which names the
// module record that holds its text.
inline constexpr std::uint32_t kProcessClosing = 0xFFFFFFFEu;

std::uint64_t moduleBytes(const ModuleEntry& m);  // with its imports and name
std::uint64_t fileBytes(const FileEntry& f);      // with its path and entry
std::uint64_t semaphoreBytes(const IpcObject& o);
std::uint64_t sharedMemoryBytes(const IpcObject& o);

// Writes the processes that the plan keeps, and the closing record, in /proc order.
Addr writeProcesses(HostScan* scan, const SnapshotPlan& plan);

// What goes into the snapshot (platform/host/plan.cpp): everything where it
// fits, else the fair cut (platform/capacity/), whose kept flags the writers
// follow. False only when not even the closing records fit.
bool planHostSnapshot(HostScan* scan, SnapshotPlan* plan);

// The owners of the processes found: each one's real user (who started it;
// a set-user-ID program runs as another), or, for a process in a user
// namespace of its own, the user who owns that namespace.
void learnOwners(HostScan* scan);

// The bytes of the closing records of each section, for n records left out.
std::uint64_t processClosingBytes(std::size_t n);

// The whole snapshot from a proc root and a /dev/shm (or -1), read by
// `workers` threads; the bytes are the same for any number of workers.
APIRET hostSnapshot(int procFd, int shmFd, unsigned workers, void* buf, std::uint32_t bufSize);
// The same in a buffer made as large as the machine needs (see whole.h), up
// to `ceiling` bytes, past which the cuts apply.
// With readings given, it also gathers what an image keeps beside the snapshot.
APIRET hostWholeSnapshot(int procFd, int shmFd, unsigned workers, std::uint32_t ceiling,
                         std::vector<unsigned char>* buffer, Readings* readings = nullptr);

// An id that does not fit 16 bits is stored as 0, which no listed process has,
// rather than a truncated value that could be another process's id.
inline std::uint16_t fit16(long long id) { return id >= 0 && id <= 0xFFFF ? static_cast<std::uint16_t>(id) : 0; }

// Processes and threads: reads every process (on scan->workers threads),
// writes the process section in /proc order and fills the tables.
void scanProcesses(HostScan* scan);

// A worker's reading of one process (the directory pidName below procFd).
void stageProcess(ScanWorker* worker, int procFd, const char* pidName, long long pid, StagedProcess* out);
// The merge of one staged process: its modules, files and record.
void mergeProcess(HostScan* scan, StagedProcess* p);

// The executable mappings (and /dev/shm ones) of a process, from its maps.
void stageMaps(ScanWorker* worker, int pidDir, std::string_view exePath, StagedProcess* out);
// Returns the module of the staged program mapping, or kNoModule; records the address space.
// The modules of every mapping go to *mapped where it is given.
std::uint32_t mergeMappings(HostScan* scan, const StagedProcess& p, std::vector<std::uint32_t>* mapped = nullptr);
// Opens a regular file for reading (the mapped one, when key is given) without
// ever opening a FIFO or a device that has taken its name; -1 if it cannot.
int openRegular(int dirfd, const char* path, const FileKey* key);
std::size_t unescapeMapsPath(char* path, std::size_t len);
// Looks at a module's file: type, segments, soname and imports. On a network
// or FUSE file system even the path lookup can hang: such a module keeps its
// name, with no type, segments or imports.
void readModule(HostScan* scan, ModuleEntry* m);
// The module that stands for a program name (made the first time), or kNoModule for an empty one.
std::uint32_t moduleForName(HostScan* scan, const char* name, std::size_t len);
// Reads the modules' files (those that process rows name first, then the
// others in their order while they could still fit) and resolves imports.
void resolveModules(HostScan* scan);
// Writes the modules the plan keeps, gives them handles, and puts each
// process record's handle in place.
Addr writeModules(HostScan* scan, const SnapshotPlan& plan);

// The process's open files: the descriptor table read through readDir (the
// process's folder, or a living thread's where the first thread has ended,
// readTid that thread), and every other table that one of its threads has,
// through processDir's task/TID.
void stageOpenFiles(ScanWorker* worker, int processDir, int readDir, long long readTid, StagedProcess* out);
void mergeOpenFiles(HostScan* scan, const StagedProcess& p);
Addr writeFiles(HostScan* scan, const SnapshotPlan& plan);

// SysV objects and /dev/shm, each read once; needs the mappers from the maps.
void scanIpc(HostScan* scan);
Addr writeSemaphores(HostScan* scan, const SnapshotPlan& plan);
Addr writeSharedMemory(HostScan* scan, const SnapshotPlan& plan);
