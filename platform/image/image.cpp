#include "platform/image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/procfs.h"
#include "platform/safetext.h"
#include "snapshot/records.h"

namespace {
const char kMagic[8] = {'V', 'U', 'M', 'O', 'S', 'N', 'A', 'P'};

void putLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t getLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t snapshotLength(const void* buf, std::uint32_t size) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0 && p[size - 1] == 0) --size;
    return size;
}

std::vector<unsigned char> imageBytes(const void* buf, std::uint32_t length, std::uint32_t addressBase) {
    std::vector<unsigned char> image(kImageHeaderSize + length);
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    putLe32(image.data() + 8, kImageVersion);
    putLe32(image.data() + 12, addressBase);
    putLe32(image.data() + 16, length);
    std::memcpy(image.data() + kImageHeaderSize, buf, length);
    return image;
}

APIRET loadImage(const unsigned char* image, std::size_t imageSize, void* buf, std::uint32_t size) {
    std::uint32_t base = kAddressBase;
    const APIRET rc = checkImage(image, imageSize, buf, size, &base);
    if (rc == NO_ERROR) setSnapshotBase(buf, base);
    return rc;
}

APIRET checkImage(const unsigned char* image, std::size_t imageSize, void* buf, std::uint32_t size,
                  std::uint32_t* addressBase) {
    if (imageSize < kImageHeaderSize) {
        return imageSize >= sizeof kMagic && std::memcmp(image, kMagic, sizeof kMagic) == 0 ? ERROR_IMAGE_TRUNCATED
                                                                                          : ERROR_IMAGE_FORMAT;
    }
    if (std::memcmp(image, kMagic, sizeof kMagic) != 0 || getLe32(image + 8) != kImageVersion) return ERROR_IMAGE_FORMAT;
    const std::uint32_t base = getLe32(image + 12);
    const std::uint32_t length = getLe32(image + 16);
    if (length > size || size < kSnapshotSize) return ERROR_IMAGE_CORRUPT;
    if (imageSize - kImageHeaderSize < length) return ERROR_IMAGE_TRUNCATED;
    if (imageSize - kImageHeaderSize > length) return ERROR_IMAGE_CORRUPT;
    std::memcpy(buf, image + kImageHeaderSize, length);
    // The listings translate the address words with the image's own base:
    // nothing is rewritten, and the check reads exactly what they will read.
    *addressBase = base;
    return checkSnapshot(buf, kSnapshotSize, base);
}

APIRET readImage(const char* path, void* buf, std::uint32_t size) {
    // Only a regular file is opened: no FIFO is waited on, no device touched.
    // "-" is standard input, whatever it is, but never a terminal.
    const bool standardInput = std::strcmp(path, "-") == 0;
    if (standardInput && isatty(STDIN_FILENO)) return ERROR_IMAGE_OPEN;
    struct stat st;
    UniqueFd fd(standardInput ? -1 : openRegularAt(AT_FDCWD, path, &st));
    if (!standardInput && fd.fd < 0) return ERROR_IMAGE_OPEN;
    const int from = standardInput ? STDIN_FILENO : fd.fd;
    // Never more than the largest valid image, plus one byte to see that it is longer.
    const std::size_t cap = kImageHeaderSize + kSnapshotSize + 1;
    std::vector<unsigned char> image(cap);
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = read(from, image.data() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERROR_IMAGE_OPEN;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return loadImage(image.data(), got, buf, size);
}

namespace {
// One walk over every place that a listing follows, over the very bytes and
// with the very address base that the listings will use. It never writes.
//
// Besides where things lie, it holds an image to what a snapshot that we
// write could be: every text at most kMaxText bytes, NUL included; at most
// kMaxModuleImports imports a module; and every record counted at its own
// size (a process with its ids and threads, a module with its imports and its
// name, a named record with its name, a file with its path and its entry)
// adding up, all sections together, to no more than the buffer, as they do
// when a writer lays them side by side. Records may still overlap; they just
// cannot be counted twice for free. That is what bounds the listings: each
// row prints at most one text and a few numbers, and each costs its record's
// bytes, so no image prints more than kMaxListingBytes whatever it shares.
struct Checker {
    const unsigned char* base;
    std::uint32_t size;
    std::uint32_t addressBase;
    std::uint64_t counted = 0;  // the bytes of the records walked so far
    // Each text is checked once, whatever shares it: 0 not yet, 1 sound, 2 not.
    std::vector<unsigned char> textState;

    // The offset of `bytes` bytes at address a, or -1 if they are not all inside.
    long long place(Addr a, std::uint32_t bytes) const {
        if (a == 0) return -1;
        const std::uint32_t offset = a - addressBase;
        if (offset >= size || bytes > size - offset) return -1;
        return offset;
    }
    // The address word at byte offset `at`.
    Addr word(std::uint32_t at) const { return u32(at); }
    std::uint32_t u32(std::uint32_t at) const {
        std::uint32_t v;
        std::memcpy(&v, base + at, sizeof v);
        return v;
    }
    std::uint16_t u16(std::uint32_t at) const {
        std::uint16_t v;
        std::memcpy(&v, base + at, sizeof v);
        return v;
    }
    // Counts a record's bytes; false once all the records together would
    // need more than the buffer.
    bool count(std::uint64_t bytes) {
        counted += bytes;
        return counted <= size;
    }
    // The length of a text that ends inside the buffer within kMaxText bytes
    // and that our host layer would have written unchanged (nothing in it can
    // act on a terminal), or -1.
    long long text(std::uint32_t at) {
        const std::uint32_t room = size - at < kMaxText ? size - at : static_cast<std::uint32_t>(kMaxText);
        const void* nul = std::memchr(base + at, '\0', room);
        if (nul == nullptr) return -1;
        const auto len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (base + at));
        if (textState[at] == 0)
            textState[at] = isSafeText(reinterpret_cast<const char*>(base + at), len) ? 1 : 2;
        return textState[at] == 1 ? static_cast<long long>(len) : -1;
    }
};

bool checkProcesses(Checker& c, Addr first, bool wideIds) {
    // With full ids, each record is followed by its 32-bit PID and PPID before its threads.
    const std::uint32_t head = sizeof(ProcessRecord) + (wideIds ? sizeof(ProcessIds) : 0);
    for (Addr a = first; a != 0;) {
        const long long word = c.place(a, 4);
        if (word < 0) return false;  // the section must end on a word that can be read
        if (c.u32(static_cast<std::uint32_t>(word)) != kProcessRecordType) return true;
        const long long at = c.place(a, head);
        if (at < 0) return false;
        const Addr threads = c.word(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, threadRecs));
        const std::uint32_t count = c.u16(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, threadCount));
        // Counting the records also ends a chain that comes back on itself.
        if (!c.count(head + std::uint64_t{count} * kThreadRecordSize)) return false;
        if (threads == 0 || c.place(threads, count * kThreadRecordSize) < 0) return false;
        if (wideIds && c.place(threads, 0) < at + head) return false;
        a = threads + count * kThreadRecordSize;
    }
    return true;
}

bool checkModules(Checker& c, Addr first) {
    for (Addr a = first; a != 0;) {
        long long at = c.place(a, sizeof(ModuleRecord));
        if (at < 0) return false;
        const std::uint32_t imports = c.u32(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, importCount));
        if (imports > kMaxModuleImports || c.place(a, sizeof(ModuleRecord) + 2 * imports) < 0) return false;
        const Addr name = c.word(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, name));
        const long long nameAt = c.place(name, 1);
        if (nameAt < 0) return false;
        const long long len = c.text(static_cast<std::uint32_t>(nameAt));
        // A name shared by many records is counted for each: we give every record its own.
        if (len < 0 || !c.count(sizeof(ModuleRecord) + 2 * imports + static_cast<std::uint64_t>(len) + 1)) return false;
        a = c.word(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, next));
    }
    return true;
}

// The semaphore and shared-memory chains: records with an inline name at
// nameOffset. The record whose next is 0 is never printed, but it is checked too.
bool checkNamedChain(Checker& c, Addr first, std::uint32_t nameOffset) {
    for (Addr a = first; a != 0;) {
        const long long at = c.place(a, nameOffset + 1);
        if (at < 0) return false;
        const long long len = c.text(static_cast<std::uint32_t>(at) + nameOffset);
        if (len < 0 || !c.count(nameOffset + static_cast<std::uint64_t>(len) + 1)) return false;
        a = c.word(static_cast<std::uint32_t>(at));
    }
    return true;
}

bool checkFiles(Checker& c, Addr first) {
    for (Addr a = first; a != 0;) {
        const long long word = c.place(a, 4);
        if (word < 0) return false;
        if (c.u32(static_cast<std::uint32_t>(word)) != kFileRecordType) return true;  // the chain ends here
        const long long at = c.place(a, sizeof(FileRecord) + 1);
        if (at < 0) return false;
        const Addr entries = c.word(static_cast<std::uint32_t>(at) + offsetof(FileRecord, entries));
        if (c.place(entries, sizeof(OpenFileEntry)) < 0) return false;
        const long long len = c.text(static_cast<std::uint32_t>(at) + offsetof(FileRecord, path));
        if (len < 0 || !c.count(sizeof(FileRecord) + static_cast<std::uint64_t>(len) + 1 + sizeof(OpenFileEntry)))
            return false;
        a = c.word(static_cast<std::uint32_t>(at) + offsetof(FileRecord, next));
    }
    return true;
}

bool checkAll(Checker& c) {
    if (c.size < sizeof(QTOPLEVEL)) return false;
    const Addr global = c.word(offsetof(QTOPLEVEL, globalRec));
    const Addr processes = c.word(offsetof(QTOPLEVEL, processRec));
    const Addr sem16 = c.word(offsetof(QTOPLEVEL, sem16Rec));
    const Addr sharedMem = c.word(offsetof(QTOPLEVEL, sharedMemRec));
    const Addr modules = c.word(offsetof(QTOPLEVEL, moduleRec));
    const Addr files = c.word(offsetof(QTOPLEVEL, fileRec));
    const long long globalAt = c.place(global, sizeof(GlobalRecord));
    if (globalAt < 0 || !c.count(sizeof(QTOPLEVEL) + sizeof(GlobalRecord))) return false;
    // The marker of full ids is read where it lies, exactly as the listings read it.
    const long long markerAt = c.place(global, sizeof(GlobalRecord) + 4);
    const bool wideIds = markerAt >= 0 && c.u32(static_cast<std::uint32_t>(markerAt) + sizeof(GlobalRecord)) == kWideIdMarker;
    return checkProcesses(c, processes, wideIds) &&
           (sem16 == 0 || (c.place(sem16, kSem16HeaderSize) >= 0 && c.count(kSem16HeaderSize) &&
                           checkNamedChain(c, sem16 + kSem16HeaderSize, offsetof(Sem16Record, name)))) &&
           checkNamedChain(c, sharedMem, offsetof(SharedMemRecord, name)) && checkModules(c, modules) &&
           checkFiles(c, files);
}
}  // namespace

APIRET checkSnapshot(const void* buf, std::uint32_t size, std::uint32_t addressBase) {
    Checker c{static_cast<const unsigned char*>(buf), size, addressBase, 0, std::vector<unsigned char>(size)};
    return checkAll(c) ? NO_ERROR : ERROR_IMAGE_CORRUPT;
}
