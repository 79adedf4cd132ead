/*
 * Turns a snapshot buffer into an image file and back, and checks a loaded one before it is used.
 * Writing puts a small little-endian header before the snapshot's bytes and replaces the target by
 * rename. Reading goes from readImage through loadImage, which tests header and lengths, to
 * checkSnapshot, which follows the record chains from the top-level record. That walk also changes
 * the buffer: address words move from the image's base to kAddressBase as they are reached, so it
 * must run once per loaded buffer.
 */
#include "platform/image.h"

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

// Byte by byte, so an image is the same on any host: 0x01020304 is stored as 04 03 02 01.
void putLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t getLe32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// write may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, or the loop might never end.
bool writeAll(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

// Cuts the zero tail, so an image holds only the used part: bytes 5 0 7 0 0 give 3, and an
// all-zero buffer gives 0. Zeros that end the last record go too, so a reader needs zeros after
// the stored bytes.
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

// Returns 0 or an errno value. The temporary file lies beside the target, so the rename stays
// within one directory and a reader finds either the old image or the complete new one.
int writeImage(const char* path, const void* buf, std::uint32_t length, std::uint32_t addressBase) {
    const std::vector<unsigned char> image = imageBytes(buf, length, addressBase);
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return errno;
    // mkstemp creates the file for its owner alone; this lets others read the image.
    fchmod(fd, 0644);
    int error = 0;
    // Cleared so that a write that returns 0 without setting errno is reported as EIO, not as some
    // earlier call's error.
    errno = 0;
    if (!writeAll(fd, image.data(), image.size()) || fsync(fd) != 0) error = errno ? errno : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path) != 0) error = errno;
    if (error != 0) unlink(temp.c_str());
    return error;
}

APIRET loadImage(const unsigned char* image, std::size_t imageSize, void* buf, std::uint32_t size) {
    // A file too short for the header is truncated only if its magic is there and matches;
    // otherwise it is no image at all. Past this test, the subtractions of kImageHeaderSize below
    // cannot wrap.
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
    // The check spans kSnapshotSize bytes, not just length: whatever buf held past the copied
    // bytes is read as part of the snapshot.
    return checkSnapshot(buf, kSnapshotSize, base);
}

APIRET readImage(const char* path, void* buf, std::uint32_t size) {
    // Non-blocking and checked as a regular file: a FIFO or a device must not hang us.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_IMAGE_OPEN;
    // Never more than the largest valid image, plus one byte to see that it is longer.
    const std::size_t cap = kImageHeaderSize + kSnapshotSize + 1;
    std::vector<unsigned char> image(cap);
    std::size_t got = 0;
    // A read may return less than asked, so this goes on until the end of the file or cap.
    while (got < cap) {
        const ssize_t n = read(fd.fd, image.data() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERROR_IMAGE_OPEN;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return loadImage(image.data(), got, buf, size);
}

namespace {
// The checks run over the buffer as the listings will see it. Each address
// word is rebased in place (from the image's base to ours) the one time its
// record is visited, then checked.
struct Checker {
    unsigned char* base;
    std::uint32_t size;
    std::uint32_t imageBase;

    // The offset of `bytes` bytes at address a, or -1 if they are not all inside.
    long long place(Addr a, std::uint32_t bytes) const {
        // An address below kAddressBase wraps to a huge offset and fails the same test as one past
        // the end. With size 100, offset 96 and 8 bytes, only 4 remain, so the result is -1.
        if (a == 0) return -1;
        const std::uint32_t offset = a - kAddressBase;
        if (offset >= size || bytes > size - offset) return -1;
        return offset;
    }
    // 0 means no record and must stay 0; any other address keeps its distance from the base, so
    // imageBase + 0x40 becomes kAddressBase + 0x40.
    Addr rebase(Addr a) const { return a == 0 ? 0 : a - imageBase + kAddressBase; }
    // Rebases the address word at byte offset `at` and returns it.
    Addr word(std::uint32_t at) const {
        Addr a;
        // Copied rather than dereferenced, since an address from an image need not be aligned.
        std::memcpy(&a, base + at, sizeof a);
        a = rebase(a);
        std::memcpy(base + at, &a, sizeof a);
        return a;
    }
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
    // A text that ends inside the buffer and that our host layer would have
    // written unchanged: nothing in it can act on a terminal.
    bool text(std::uint32_t at) const {
        // Callers place the record first, so `at` lies inside the buffer and size - at cannot
        // wrap.
        const void* nul = std::memchr(base + at, '\0', size - at);
        if (nul == nullptr) return false;
        return isSafeText(reinterpret_cast<const char*>(base + at),
                          static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (base + at)));
    }
};

// Process records have no next field: each is followed by its thread records, and the next process
// starts where those end. With 3 threads at T, that is T + 3 * kThreadRecordSize. The first word
// of another type ends the section.
bool checkProcesses(const Checker& c, Addr first) {
    std::uint32_t steps = 0;
    for (Addr a = first; a != 0;) {
        const long long word = c.place(a, 4);
        if (word < 0) return false;  // the section must end on a word that can be read
        if (c.u32(static_cast<std::uint32_t>(word)) != kProcessRecordType) return true;
        const long long at = c.place(a, sizeof(ProcessRecord));
        if (at < 0 || ++steps > c.size / sizeof(ProcessRecord)) return false;  // cut off, or a cycle
        const Addr threads = c.word(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, threadRecs));
        const std::uint32_t count = c.u16(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, threadCount));
        if (threads == 0 || c.place(threads, count * kThreadRecordSize) < 0) return false;
        a = threads + count * kThreadRecordSize;
    }
    return true;
}

bool checkModules(const Checker& c, Addr first) {
    std::uint32_t steps = 0;
    for (Addr a = first; a != 0;) {
        long long at = c.place(a, sizeof(ModuleRecord));
        if (at < 0 || ++steps > c.size / sizeof(ModuleRecord)) return false;
        const std::uint32_t imports = c.u32(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, importCount));
        // The first test keeps 2 * imports from wrapping: a count of 0x80000000 would double to 0
        // in 32 bits and pass as a record without imports.
        if (imports > c.size / 2 || c.place(a, sizeof(ModuleRecord) + 2 * imports) < 0) return false;
        const Addr name = c.word(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, name));
        const long long nameAt = c.place(name, 1);
        if (nameAt < 0 || !c.text(static_cast<std::uint32_t>(nameAt))) return false;
        a = c.word(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, next));
    }
    return true;
}

// The semaphore and shared-memory chains: records with an inline name at
// nameOffset. The record whose next is 0 is never printed, but it is checked too.
bool checkNamedChain(const Checker& c, Addr first, std::uint32_t nameOffset) {
    std::uint32_t steps = 0;
    for (Addr a = first; a != 0;) {
        const long long at = c.place(a, nameOffset + 1);
        // No more records than this fit side by side, so a higher count means that the chain loops
        // or overlaps itself.
        if (at < 0 || ++steps > c.size / (nameOffset + 1)) return false;
        if (!c.text(static_cast<std::uint32_t>(at) + nameOffset)) return false;
        // The link to the next record is the first word of each.
        a = c.word(static_cast<std::uint32_t>(at));
    }
    return true;
}

bool checkFiles(const Checker& c, Addr first) {
    std::uint32_t steps = 0;
    for (Addr a = first; a != 0;) {
        if (c.place(a, 4) < 0) return false;
        const long long at = c.place(a, sizeof(FileRecord) + 1);
        // Tested before `at`, because the closing word may stand too near the buffer's end for a
        // whole file record to fit there.
        if (c.u32(a - kAddressBase) != kFileRecordType) return true;  // the chain ends here
        if (at < 0 || ++steps > c.size / sizeof(FileRecord)) return false;
        const Addr entries = c.word(static_cast<std::uint32_t>(at) + offsetof(FileRecord, entries));
        if (c.place(entries, sizeof(OpenFileEntry)) < 0) return false;
        if (!c.text(static_cast<std::uint32_t>(at) + offsetof(FileRecord, path))) return false;
        a = c.word(static_cast<std::uint32_t>(at) + offsetof(FileRecord, next));
    }
    return true;
}
}  // namespace

// Returns NO_ERROR or ERROR_IMAGE_CORRUPT. The walk stops at the first bad record, so after a
// failure some address words are rebased and others are not.
APIRET checkSnapshot(void* buf, std::uint32_t size, std::uint32_t imageBase) {
    const Checker c{static_cast<unsigned char*>(buf), size, imageBase};
    if (size < sizeof(QTOPLEVEL)) return ERROR_IMAGE_CORRUPT;
    const Addr global = c.word(offsetof(QTOPLEVEL, globalRec));
    const Addr processes = c.word(offsetof(QTOPLEVEL, processRec));
    const Addr sem16 = c.word(offsetof(QTOPLEVEL, sem16Rec));
    const Addr sharedMem = c.word(offsetof(QTOPLEVEL, sharedMemRec));
    const Addr modules = c.word(offsetof(QTOPLEVEL, moduleRec));
    const Addr files = c.word(offsetof(QTOPLEVEL, fileRec));

    // The global record is required, while an address of 0 for any other section means that it is
    // empty. The semaphore chain starts right after its header, so the header must be placed
    // before the first record's address is worked out.
    const bool ok = c.place(global, sizeof(GlobalRecord)) >= 0 && checkProcesses(c, processes) &&
                    (sem16 == 0 || (c.place(sem16, kSem16HeaderSize) >= 0 &&
                                    checkNamedChain(c, sem16 + kSem16HeaderSize, offsetof(Sem16Record, name)))) &&
                    checkNamedChain(c, sharedMem, offsetof(SharedMemRecord, name)) && checkModules(c, modules) &&
                    checkFiles(c, files);
    return ok ? NO_ERROR : ERROR_IMAGE_CORRUPT;
}
