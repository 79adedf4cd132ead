// The snapshot's records, exactly as they lie in the 0x80000-byte buffer (or,
// for an image of a whole machine, a larger one of the same layout).
//
// Every record is packed and read in place. Address words are 32 bits wide on
// every build: they hold the snapshot's address base plus the byte offset of
// the place inside the buffer, never a native pointer, so the same system
// state gives the same bytes wherever the buffer happens to lie (and a
// snapshot written by a 64-bit build reads the same in a 32-bit one). Our own
// layer writes with kAddressBase; an image keeps whatever base it was written
// with, and the service that filled a buffer says which (setSnapshotBase).
// snapAt() is the one way back from an address word to a pointer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "snapshot fields are little-endian and read in place");

using Addr = std::uint32_t;

inline constexpr std::uint32_t kSnapshotSize = 0x80000;
// The largest buffer that an image of a whole machine may take: the kernel
// gives at most 2^22 ids (PID_MAX_LIMIT), and a process of one thread takes
// 64 bytes, so every id the kernel can give fits in half of it; the other
// half holds the modules, files and IPC objects. Address words still fit 32
// bits with room to spare.
inline constexpr std::uint32_t kMaxSnapshotSize = 0x20000000;
// Where offset 0 of the buffer lies in the snapshot's own 32-bit address space.
// Non-zero, so that no place in the buffer has the address 0 ("none").
inline constexpr std::uint32_t kAddressBase = 0x00010000;

inline constexpr std::uint32_t kProcessRecordType = 1;
inline constexpr std::uint32_t kFileRecordType = 8;
inline constexpr std::uint32_t kThreadRecordSize = 28;
inline constexpr std::uint32_t kSem16HeaderSize = 16;
// The most imports that one module record holds: every library a file names
// as needed is looked up at most this once, so a hostile file costs no more.
inline constexpr std::uint32_t kMaxModuleImports = 256;

struct [[gnu::packed]] QTOPLEVEL {
    Addr globalRec;
    Addr processRec;
    Addr sem16Rec;
    Addr reserved0C;
    Addr sharedMemRec;
    Addr moduleRec;
    Addr reserved18;
    Addr fileRec;
};

struct [[gnu::packed]] GlobalRecord {
    std::uint32_t threads;
    std::uint32_t processes;
    std::uint32_t modules;
};

struct [[gnu::packed]] ProcessRecord {
    std::uint32_t recType;
    Addr threadRecs;
    std::uint16_t pid;
    std::uint16_t ppid;
    std::uint32_t processType;
    std::uint32_t status;
    std::uint32_t sid;
    std::uint16_t moduleHandle;
    std::uint16_t threadCount;
};

struct [[gnu::packed]] ThreadRecord {
    std::uint32_t wideTid;  // the full thread id, read only where the snapshot is marked (below)
    std::uint16_t tid;
    std::uint16_t slot;
    std::uint32_t blockId;
    std::uint32_t priority;
    std::uint32_t sysTime;
    std::uint32_t userTime;
    std::uint8_t state;
    std::uint8_t reserved19[3];
};

// Process and thread ids of this host can pass 0xFFFF, which the 16-bit
// fields cannot hold. A snapshot that carries the full ids says so with this
// word right after the GlobalRecord's counts; it then holds a ProcessIds
// between every ProcessRecord and its first thread record, and the full TID
// in each ThreadRecord's first four bytes. Snapshots without the word (older
// images, other writers) are read through the 16-bit fields alone.
inline constexpr std::uint32_t kWideIdMarker = 0x44493233;  // "32ID"

struct [[gnu::packed]] ProcessIds {
    std::uint32_t pid;
    std::uint32_t ppid;
};

struct [[gnu::packed]] ImportEntry {
    std::uint16_t handle;
};

struct [[gnu::packed]] ModuleRecord {
    Addr next;
    std::uint16_t handle;
    std::uint16_t moduleType;
    std::uint32_t importCount;
    std::uint32_t segmentCount;
    std::uint8_t reserved10[4];
    Addr name;
    ImportEntry imports[];  // importCount handles
};

struct [[gnu::packed]] Sem16Record {
    Addr next;
    std::uint16_t requests;
    std::uint8_t flags;
    std::uint8_t refCount;
    std::uint8_t reserved08[4];
    std::uint16_t index;
    std::uint8_t reserved0E[3];
    char name[];  // inline, at an odd offset
};

struct [[gnu::packed]] SharedMemRecord {
    Addr next;
    std::uint16_t handle;
    std::uint16_t selector;
    std::uint16_t refCount;
    char name[];  // inline
};

struct [[gnu::packed]] FileRecord {
    std::uint32_t recType;
    Addr next;
    std::uint32_t openCount;
    Addr entries;
    char path[];  // inline
};

struct [[gnu::packed]] OpenFileEntry {
    std::uint16_t sfn;
    std::uint16_t refCount;
    std::uint32_t flags;
    std::uint32_t accessMode;
    std::uint32_t size;
    std::uint16_t volumeHandle;
    std::uint16_t attributes;
};

static_assert(sizeof(QTOPLEVEL) == 0x20);
static_assert(offsetof(QTOPLEVEL, globalRec) == 0x00);
static_assert(offsetof(QTOPLEVEL, processRec) == 0x04);
static_assert(offsetof(QTOPLEVEL, sem16Rec) == 0x08);
static_assert(offsetof(QTOPLEVEL, reserved0C) == 0x0C);
static_assert(offsetof(QTOPLEVEL, sharedMemRec) == 0x10);
static_assert(offsetof(QTOPLEVEL, moduleRec) == 0x14);
static_assert(offsetof(QTOPLEVEL, reserved18) == 0x18);
static_assert(offsetof(QTOPLEVEL, fileRec) == 0x1C);

static_assert(sizeof(GlobalRecord) == 0x0C);
static_assert(offsetof(GlobalRecord, threads) == 0x00);
static_assert(offsetof(GlobalRecord, processes) == 0x04);
static_assert(offsetof(GlobalRecord, modules) == 0x08);

static_assert(sizeof(ProcessRecord) == 0x1C);
static_assert(offsetof(ProcessRecord, recType) == 0x00);
static_assert(offsetof(ProcessRecord, threadRecs) == 0x04);
static_assert(offsetof(ProcessRecord, pid) == 0x08);
static_assert(offsetof(ProcessRecord, ppid) == 0x0A);
static_assert(offsetof(ProcessRecord, processType) == 0x0C);
static_assert(offsetof(ProcessRecord, status) == 0x10);
static_assert(offsetof(ProcessRecord, sid) == 0x14);
static_assert(offsetof(ProcessRecord, moduleHandle) == 0x18);
static_assert(offsetof(ProcessRecord, threadCount) == 0x1A);

static_assert(sizeof(ThreadRecord) == kThreadRecordSize);
static_assert(offsetof(ThreadRecord, wideTid) == 0x00);
static_assert(offsetof(ThreadRecord, tid) == 0x04);
static_assert(offsetof(ThreadRecord, slot) == 0x06);
static_assert(offsetof(ThreadRecord, blockId) == 0x08);
static_assert(offsetof(ThreadRecord, priority) == 0x0C);
static_assert(offsetof(ThreadRecord, sysTime) == 0x10);
static_assert(offsetof(ThreadRecord, userTime) == 0x14);
static_assert(offsetof(ThreadRecord, state) == 0x18);

static_assert(sizeof(ProcessIds) == 8);
static_assert(offsetof(ProcessIds, pid) == 0x00);
static_assert(offsetof(ProcessIds, ppid) == 0x04);

static_assert(sizeof(ImportEntry) == 2);
static_assert(sizeof(ModuleRecord) == 0x18);
static_assert(offsetof(ModuleRecord, next) == 0x00);
static_assert(offsetof(ModuleRecord, handle) == 0x04);
static_assert(offsetof(ModuleRecord, moduleType) == 0x06);
static_assert(offsetof(ModuleRecord, importCount) == 0x08);
static_assert(offsetof(ModuleRecord, segmentCount) == 0x0C);
static_assert(offsetof(ModuleRecord, name) == 0x14);
static_assert(offsetof(ModuleRecord, imports) == 0x18);

static_assert(sizeof(Sem16Record) == 0x11);
static_assert(offsetof(Sem16Record, next) == 0x00);
static_assert(offsetof(Sem16Record, requests) == 0x04);
static_assert(offsetof(Sem16Record, flags) == 0x06);
static_assert(offsetof(Sem16Record, refCount) == 0x07);
static_assert(offsetof(Sem16Record, index) == 0x0C);
static_assert(offsetof(Sem16Record, name) == 0x11);

static_assert(sizeof(SharedMemRecord) == 0x0A);
static_assert(offsetof(SharedMemRecord, next) == 0x00);
static_assert(offsetof(SharedMemRecord, handle) == 0x04);
static_assert(offsetof(SharedMemRecord, selector) == 0x06);
static_assert(offsetof(SharedMemRecord, refCount) == 0x08);
static_assert(offsetof(SharedMemRecord, name) == 0x0A);

static_assert(sizeof(FileRecord) == 0x10);
static_assert(offsetof(FileRecord, recType) == 0x00);
static_assert(offsetof(FileRecord, next) == 0x04);
static_assert(offsetof(FileRecord, openCount) == 0x08);
static_assert(offsetof(FileRecord, entries) == 0x0C);
static_assert(offsetof(FileRecord, path) == 0x10);

static_assert(sizeof(OpenFileEntry) == 0x14);
static_assert(offsetof(OpenFileEntry, sfn) == 0x00);
static_assert(offsetof(OpenFileEntry, refCount) == 0x02);
static_assert(offsetof(OpenFileEntry, flags) == 0x04);
static_assert(offsetof(OpenFileEntry, accessMode) == 0x08);
static_assert(offsetof(OpenFileEntry, size) == 0x0C);
static_assert(offsetof(OpenFileEntry, volumeHandle) == 0x10);
static_assert(offsetof(OpenFileEntry, attributes) == 0x12);

// The address base that the snapshot in buf was written with, and the
// buffer's size: the service that fills a buffer sets them, and every read of
// the buffer translates its address words with the base and stays inside the
// size, so nothing is ever rewritten. A buffer that no service has named has
// our own base and kSnapshotSize bytes. Set those to forget a buffer. The
// names are the calling thread's: a thread walks what it named.
struct SnapshotView {
    std::uint32_t base = kAddressBase;
    std::uint32_t size = kSnapshotSize;
};
void setSnapshotBuffer(const void* buf, std::uint32_t base, std::uint32_t size);
inline void setSnapshotBase(const void* buf, std::uint32_t base) { setSnapshotBuffer(buf, base, kSnapshotSize); }
SnapshotView snapshotView(const void* buf);
inline std::uint32_t snapshotBase(const void* buf) { return snapshotView(buf).base; }

// The place an address word names, or null for 0 and for any address whose
// record would not lie wholly inside the buffer. Every walk goes through here.
template <class T>
const T* snapAt(const QTOPLEVEL* top, Addr address) {
    if (address == 0) return nullptr;
    const SnapshotView view = snapshotView(top);
    const std::uint32_t offset = address - view.base;  // wraps below the base
    if (view.size < sizeof(T) || offset > view.size - sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(top) + offset);
}

// The address word of a byte offset inside a buffer that we write, and of a
// place inside the snapshot at top.
constexpr Addr snapAddress(std::uint32_t offset) { return kAddressBase + offset; }
inline Addr snapAddressOf(const QTOPLEVEL* top, const void* place) {
    return snapshotBase(top) + static_cast<std::uint32_t>(static_cast<const unsigned char*>(place) -
                                                          reinterpret_cast<const unsigned char*>(top));
}

// Whether the snapshot carries full process and thread ids (kWideIdMarker).
inline bool hasWideIds(const QTOPLEVEL* top) {
    if (top->globalRec == 0) return false;
    const auto* marker = snapAt<unsigned char[4]>(top, top->globalRec + sizeof(GlobalRecord));
    std::uint32_t word = 0;
    if (marker != nullptr) std::memcpy(&word, marker, sizeof word);  // records need not be aligned
    return word == kWideIdMarker;
}

// A process's full ids where the snapshot carries them, else its 16-bit ones.
inline ProcessIds processIds(const QTOPLEVEL* top, const ProcessRecord* p, bool wide) {
    if (wide) {
        const auto* ids = snapAt<ProcessIds>(top, snapAddressOf(top, p) + sizeof(ProcessRecord));
        if (ids != nullptr) return *ids;
    }
    return {p->pid, p->ppid};
}

inline std::uint32_t threadId(const ThreadRecord* t, bool wide) { return wide ? t->wideTid : t->tid; }

