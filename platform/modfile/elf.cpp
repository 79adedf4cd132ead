/*
 * Parses an ELF file of either class and byte order into an ElfInfo, getting its bytes through a
 * callback so that the parser needs no descriptor. readElfFile supplies that callback and the size
 * for an open file. readElf goes from the file header to the program headers, then to the dynamic
 * section and last to the string table, each step using offsets found before it. Names are
 * resolved at the end because the dynamic section may give them ahead of the table they index.
 */
#include "platform/modfile/elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/procfs.h"

namespace {
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_DYNAMIC = 2;
constexpr std::uint64_t DT_NULL = 0;
constexpr std::uint64_t DT_NEEDED = 1;
constexpr std::uint64_t DT_STRTAB = 5;
constexpr std::uint64_t DT_STRSZ = 10;
constexpr std::uint64_t DT_SONAME = 14;
// Bounds the allocation made from header fields: 64 KiB holds 1170 program headers of 56 bytes, or
// 2048 of 32.
constexpr std::size_t kMaxPhdrBytes = 64 * 1024;

struct Layout {
    bool is64;
    bool bigEndian;
};

// Shifts bytes in from the most significant down, whatever the host's own order. Bytes 3E 00 give
// 0x003E when little-endian and 0x3E00 when big-endian. width must be at most 8, and p must have
// that many bytes.
std::uint64_t field(const unsigned char* p, std::size_t width, const Layout& l) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = l.bigEndian ? i : width - 1 - i;
        v = (v << 8) | p[at];
    }
    return v;
}

struct Segment {
    std::uint64_t offset, vaddr, filesz;
};

// File offset of a virtual address inside one of the loadable segments.
bool fileOffset(const std::vector<Segment>& loads, std::uint64_t vaddr, std::uint64_t* offset) {
    for (const Segment& s : loads) {
        // The difference is compared, not vaddr + filesz, which could wrap. With a segment at
        // vaddr 0x2000, offset 0x1000 and filesz 0x500, address 0x2100 maps to 0x1100, while
        // 0x2500 lies past the file's bytes and has no offset.
        if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
            *offset = s.offset + (vaddr - s.vaddr);
            return true;
        }
    }
    return false;
}

// at and limit are both file offsets, limit being one past the last usable byte. The longest name
// accepted is 255 bytes plus its NUL; *out is untouched on failure.
bool readString(ElfReadFn read, void* source, std::uint64_t size, std::uint64_t at, std::uint64_t limit,
                std::string* out) {
    if (at >= size || at >= limit) return false;
    char buf[kElfMaxName];
    std::uint64_t avail = (size < limit ? size : limit) - at;
    const std::size_t len = avail < sizeof buf ? static_cast<std::size_t>(avail) : sizeof buf;
    if (!read(source, at, buf, len)) return false;
    // A name must end inside the table (and within our limit): one cut off by
    // the end of the file is no name.
    const void* nul = std::memchr(buf, '\0', len);
    if (nul == nullptr) return false;
    out->assign(buf, static_cast<const char*>(nul) - buf);
    return true;
}
}  // namespace

bool readElf(ElfReadFn read, void* source, std::uint64_t size, ElfInfo* info) {
    *info = ElfInfo{};
    unsigned char eh[64];
    // 52 bytes is the whole 32-bit header and 64 the 64-bit one. For a size between them only 52
    // are read and the rest of eh stays unset, so the is64 size check below must come before any
    // 64-bit field is used.
    if (size < 52 || !read(source, 0, eh, size < sizeof eh ? 52 : sizeof eh)) return false;
    if (std::memcmp(eh, "\177ELF", 4) != 0) return false;
    if ((eh[4] != 1 && eh[4] != 2) || (eh[5] != 1 && eh[5] != 2)) return false;
    const Layout l{eh[4] == 2, eh[5] == 2};
    if (l.is64 && size < 64) return false;
    // Only the low byte of e_type is kept: a 64-bit shared object (class 2, type 3) gives 0x0203.
    info->moduleType = static_cast<std::uint16_t>((eh[4] << 8) | (field(eh + 16, 2, l) & 0xFF));

    const std::uint64_t phoff = l.is64 ? field(eh + 32, 8, l) : field(eh + 28, 4, l);
    const std::size_t phentsize = field(eh + (l.is64 ? 54 : 42), 2, l);
    const std::size_t phnum = field(eh + (l.is64 ? 56 : 44), 2, l);
    if (phnum == 0) return true;
    if (phentsize != (l.is64 ? 56u : 32u)) return false;
    const std::size_t phBytes = phentsize * phnum;
    // phoff is compared with size first, so that size - phoff cannot wrap. In a 1000-byte file
    // with phoff 900, three 56-byte headers need 168 bytes where 100 are left, and the file is
    // refused.
    if (phBytes > kMaxPhdrBytes || phoff > size || phBytes > size - phoff) return false;
    std::vector<unsigned char> ph(phBytes);
    if (!read(source, phoff, ph.data(), phBytes)) return false;

    std::vector<Segment> loads;
    std::uint64_t dynOffset = 0, dynSize = 0;
    bool haveDynamic = false;
    for (std::size_t i = 0; i < phnum; ++i) {
        const unsigned char* p = ph.data() + i * phentsize;
        const std::uint32_t ptype = static_cast<std::uint32_t>(field(p, 4, l));
        Segment s;
        if (l.is64) s = {field(p + 8, 8, l), field(p + 16, 8, l), field(p + 32, 8, l)};
        else s = {field(p + 4, 4, l), field(p + 8, 4, l), field(p + 16, 4, l)};
        if (ptype == PT_LOAD) {
            ++info->segmentCount;
            loads.push_back(s);
        } else if (ptype == PT_DYNAMIC && !haveDynamic) {
            // The first PT_DYNAMIC wins; later ones are ignored.
            haveDynamic = true;
            dynOffset = s.offset;
            dynSize = s.filesz;
        }
    }
    if (!haveDynamic) return true;

    const std::size_t entSize = l.is64 ? 16 : 8;
    if (dynOffset > size) return false;
    // A section running past the end of the file is shortened, not refused, and the division below
    // drops a partial last entry.
    if (dynSize > size - dynOffset) dynSize = size - dynOffset;
    std::size_t entries = static_cast<std::size_t>(dynSize / entSize);
    if (entries > kElfMaxDynamic) entries = kElfMaxDynamic;
    std::vector<unsigned char> dyn(entries * entSize);
    if (entries == 0 || !read(source, dynOffset, dyn.data(), dyn.size())) return false;

    std::uint64_t strtab = 0, strsz = 0, soname = 0;
    bool haveStrtab = false, haveSoname = false;
    std::vector<std::uint64_t> neededAt;
    for (std::size_t i = 0; i < entries; ++i) {
        const unsigned char* d = dyn.data() + i * entSize;
        const std::uint64_t tag = field(d, entSize / 2, l);
        const std::uint64_t val = field(d + entSize / 2, entSize / 2, l);
        if (tag == DT_NULL) break;
        if (tag == DT_NEEDED && neededAt.size() < kElfMaxNeeded) neededAt.push_back(val);
        else if (tag == DT_STRTAB) { strtab = val; haveStrtab = true; }
        else if (tag == DT_STRSZ) strsz = val;
        else if (tag == DT_SONAME) { soname = val; haveSoname = true; }
    }
    // Without a string table no name can be resolved, so this succeeds only if there was no name
    // to look up.
    if (!haveStrtab) return neededAt.empty() && !haveSoname;
    std::uint64_t strOffset;
    if (!fileOffset(loads, strtab, &strOffset) || strOffset >= size) return false;
    // A missing or oversized DT_STRSZ falls back to the end of the file. With size 5000 and
    // strOffset 1000, a strsz of 300 gives limit 1300 and one of 9000 gives 5000.
    const std::uint64_t limit = strsz != 0 && strsz < size - strOffset ? strOffset + strsz : size;

    bool ok = true;
    // The offset is checked against the table's length before it is added to strOffset, since a
    // huge value could wrap the sum back into range.
    if (haveSoname && (soname >= limit - strOffset ||
                       !readString(read, source, size, strOffset + soname, limit, &info->soname)))
        ok = false;
    for (std::uint64_t at : neededAt) {
        std::string name;
        // A bad name is skipped and turns the result false, but the names after it are still
        // collected.
        if (at >= limit - strOffset || !readString(read, source, size, strOffset + at, limit, &name) ||
            name.empty()) {
            ok = false;
            continue;
        }
        info->needed.push_back(std::move(name));
    }
    return ok;
}

namespace {
// pread leaves the descriptor's position alone, and the loop carries on after short reads.
bool preadAll(void* source, std::uint64_t offset, void* dst, std::size_t len) {
    const int fd = *static_cast<int*>(source);
    auto* out = static_cast<unsigned char*>(dst);
    while (len > 0) {
        const ssize_t n = pread(fd, out, len, static_cast<off_t>(offset));
        if (n < 0) noteFailure(errno);
        if (n <= 0) return false;  // error, or the file shrank under us
        out += n;
        offset += static_cast<std::uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

// The descriptor stays open and remains the caller's.
bool readElfFile(int fd, ElfInfo* info) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *info = ElfInfo{};
        return false;
    }
    return readElf(preadAll, &fd, static_cast<std::uint64_t>(st.st_size), info);
}
