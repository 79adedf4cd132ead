#include "platform/image/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/procfs.h"
#include "platform/readings/older.h"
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
    if (size > kSnapshotSize) return size;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0 && p[size - 1] == 0) --size;
    return size;
}

namespace {
constexpr std::size_t kMaxFactValue = 255;

bool factKeyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// A time as the facts keep it: 2026-12-17T01:33:50Z, a real date and time of
// day (years 0000 to 9999, as SQL's time functions read them).
bool validTaken(const std::string& t) {
    const char* const form = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != std::strlen(form)) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (form[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != form[i]) return false;
    auto number = [&t](std::size_t at, std::size_t digits) {
        int n = 0;
        for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (t[at + i] - '0');
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

// "key=value\n" lines, each key at most once, each value 1 to 255 printable
// ASCII bytes; a time of the one form we write, and a real one. Unknown keys
// are passed over (a later writer may add facts), each still at most once;
// what is read is exactly what was checked.
bool parseFacts(const unsigned char* text, std::size_t size, ImageFacts* facts) {
    ImageFacts f;
    f.present = true;
    std::vector<std::string> keys;  // at most kMaxImageFacts / 2 of them
    for (std::size_t at = 0; at < size;) {
        const unsigned char* end = static_cast<const unsigned char*>(std::memchr(text + at, '\n', size - at));
        if (end == nullptr) return false;
        const std::string line(reinterpret_cast<const char*>(text + at), static_cast<std::size_t>(end - (text + at)));
        at = static_cast<std::size_t>(end - text) + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || eq > 32) return false;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        for (const char c : key)
            if (!factKeyChar(c)) return false;
        if (value.empty() || value.size() > kMaxFactValue) return false;
        for (const char c : value)
            if (c < 0x20 || c > 0x7E) return false;
        // The facts are at most kMaxImageFacts bytes: this stays small.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.push_back(key);
        std::string* const fields[5] = {&f.taken, &f.host, &f.bootId, &f.kernel, &f.version};
        const char* const names[5] = {"taken", "host", "boot_id", "kernel", "version"};
        for (int i = 0; i < 5; ++i)
            if (key == names[i]) *fields[i] = value;
    }
    // 2026-12-17T01:33:50Z, so that SQL's time functions read it.
    if (!f.taken.empty() && !validTaken(f.taken)) return false;
    if (facts != nullptr) *facts = std::move(f);
    return true;
}

std::string factsText(const ImageFacts& f) {
    std::string text;
    auto add = [&text](const char* key, const std::string& value) {
        if (value.empty()) return;
        std::string v = value.substr(0, kMaxFactValue);
        for (char& c : v)
            if (c < 0x20 || c > 0x7E) c = '?';
        text += std::string(key) + "=" + v + "\n";
    };
    // Only what a reader accepts: a clock outside the years 0000 to 9999
    // (or a date that cannot be) leaves the time out.
    if (validTaken(f.taken)) add("taken", f.taken);
    add("host", f.host);
    add("boot_id", f.bootId);
    add("kernel", f.kernel);
    add("version", f.version);
    return text;
}
}  // namespace

std::uint32_t imageVersionFor(std::uint32_t length, bool facts, bool readings) {
    return readings ? kReadingsImageVersion : length > kSnapshotSize ? kWholeImageVersion : facts ? 2 : 1;
}

std::vector<unsigned char> imageTrailer(const std::vector<unsigned char>& readings) {
    std::vector<unsigned char> t(4 + readings.size());
    putLe32(t.data(), static_cast<std::uint32_t>(readings.size()));
    std::copy(readings.begin(), readings.end(), t.begin() + 4);
    return t;
}

std::vector<unsigned char> imageHeader(std::uint32_t length, std::uint32_t addressBase, const ImageFacts* facts,
                                       bool readings) {
    const std::uint32_t version = imageVersionFor(length, facts != nullptr, readings);
    const std::string text = facts != nullptr ? factsText(*facts) : std::string();
    const std::size_t header = version >= 2 ? kImageHeaderSize + 4 + text.size() : kImageHeaderSize;
    std::vector<unsigned char> image(header);
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    putLe32(image.data() + 8, version);
    putLe32(image.data() + 12, addressBase);
    putLe32(image.data() + 16, length);
    if (version >= 2) {
        putLe32(image.data() + 20, static_cast<std::uint32_t>(text.size()));
        std::memcpy(image.data() + 24, text.data(), text.size());
    }
    return image;
}

std::vector<unsigned char> imageBytes(const void* buf, std::uint32_t length, std::uint32_t addressBase,
                                      const ImageFacts* facts, const std::vector<unsigned char>* readings) {
    std::vector<unsigned char> image = imageHeader(length, addressBase, facts, readings != nullptr);
    const std::size_t header = image.size();
    image.resize(header + length);
    std::memcpy(image.data() + header, buf, length);
    if (readings != nullptr) {
        const std::vector<unsigned char> trailer = imageTrailer(*readings);
        image.insert(image.end(), trailer.begin(), trailer.end());
    }
    return image;
}

std::uint64_t imageStatedSize(const unsigned char* bytes, std::size_t size) {
    // Every bound that the header's fields must keep is checked as soon as
    // the field is there: a stream that breaks one is no image from then on.
    if (std::memcmp(bytes, kMagic, std::min(size, sizeof kMagic)) != 0) return kNoImageStart;
    if (size < 12) return 0;
    const std::uint32_t version = getLe32(bytes + 8);
    if (version < 1 || version > kReadingsImageVersion) return kNoImageStart;
    if (size < kImageHeaderSize) return 0;
    const std::uint64_t length = getLe32(bytes + 16);
    if (length > (version >= kWholeImageVersion ? kMaxSnapshotSize : kSnapshotSize)) return kNoImageStart;
    if (version == 1) return kImageHeaderSize + length;
    if (size < kImageHeaderSize + 4) return 0;
    const std::uint64_t facts = getLe32(bytes + 20);
    if (facts > kMaxImageFacts) return kNoImageStart;
    const std::uint64_t snapshotEnd = kImageHeaderSize + 4 + facts + length;
    if (version < kOlderReadingsVersion) return snapshotEnd;
    if (size < snapshotEnd + 4) return 0;
    const std::uint64_t readings = getLe32(bytes + snapshotEnd);
    if (readings > kMaxImageReadings) return kNoImageStart;
    return snapshotEnd + 4 + readings;
}

std::uint64_t ImageStream::feed(const unsigned char* bytes, std::size_t size) {
    const std::uint64_t from = received_;
    received_ += size;
    if (stated_ != 0) return stated_;
    // The header and facts are kept as they arrive (at most 2,072 bytes),
    // until they tell where the readings' length lies: from then on head_
    // holds the header and those four bytes alone.
    constexpr std::size_t kHead = kImageHeaderSize + 4 + kMaxImageFacts;
    if (lengthAt_ == 0 && from < kHead) head_.insert(head_.end(), bytes, bytes + std::min<std::uint64_t>(size, kHead - from));
    if (lengthAt_ == 0) {
        const std::uint64_t said = imageStatedSize(head_.data(), head_.size());
        if (said == kNoImageStart || said != 0) return stated_ = said;  // no image, or a version without readings
        // Version 4 or later: the readings' length lies right after the
        // snapshot, which may be far; where, the header already says.
        if (head_.size() >= kImageHeaderSize + 4) {
            const std::uint64_t facts = getLe32(head_.data() + 20), length = getLe32(head_.data() + 16);
            if (getLe32(head_.data() + 8) >= kOlderReadingsVersion && head_.size() >= kImageHeaderSize + 4 + facts)
                lengthAt_ = kImageHeaderSize + 4 + facts + length;
        }
        if (lengthAt_ == 0) return 0;
        head_.resize(std::min<std::uint64_t>(head_.size(), kImageHeaderSize));
    }
    // The four bytes of the readings' length, wherever they fall in this piece.
    for (std::uint64_t at = std::max(from, lengthAt_); at < received_ && at < lengthAt_ + 4; ++at)
        head_.push_back(bytes[at - from]);
    if (head_.size() < kImageHeaderSize + 4) return 0;
    const std::uint64_t readings = getLe32(head_.data() + kImageHeaderSize);
    return stated_ = readings > kMaxImageReadings ? kNoImageStart : lengthAt_ + 4 + readings;
}

namespace {
// Up to this many bytes an image lies on the heap: a mapping of its own
// costs two system calls and a fault a page, which is most of what reading
// a short image costs.
constexpr std::size_t kHeapBytes = 64 << 10;

// The rooms given back, each all zero, at most kRooms of them: what a
// load's images in flight hold at once (a few, on a few threads).
constexpr std::size_t kRooms = 16;
struct Rooms {
    std::mutex lock;
    std::vector<unsigned char*> free;
};
Rooms& rooms() {
    static Rooms* r = new Rooms;  // never freed: a room may be given back as the program ends
    return *r;
}

// n bytes of pages of their own; fresh anonymous pages read as zeros, and
// cost no memory and no time until something writes them.
unsigned char* freshPages(std::size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}
}  // namespace

ImageBytes::~ImageBytes() { clear(); }

void ImageBytes::swap(ImageBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(kind_, other.kind_);
    std::swap(written_, other.written_);
}

void ImageBytes::clear() {
    if (data_ != nullptr) {
        if (kind_ == kHeap) {
            std::free(data_);
        } else if (kind_ == kRoom) {
            std::memset(data_, 0, written_);
            Rooms& r = rooms();
            const std::lock_guard<std::mutex> held(r.lock);
            if (r.free.size() < kRooms) r.free.push_back(data_);
            else munmap(data_, capacity_);
        } else {
            munmap(data_, capacity_);
        }
    }
    data_ = nullptr;
    size_ = capacity_ = written_ = 0;
    kind_ = kMapped;
}

bool ImageBytes::reserve(std::size_t n) {
    if (n <= capacity_) return true;
    if (kind_ == kRoom) return false;  // a room is vumo's buffer, no more
    if (data_ == nullptr && n <= kHeapBytes) {
        data_ = static_cast<unsigned char*>(std::malloc(n));
        if (data_ == nullptr) return false;
        kind_ = kHeap;
        capacity_ = n;
        return true;
    }
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    const std::size_t want = (n + page - 1) / page * page;
    unsigned char* p;
    if (data_ == nullptr || kind_ == kHeap) {
        p = freshPages(want);
    } else {
        void* moved = mremap(data_, capacity_, want, MREMAP_MAYMOVE);
        p = moved == MAP_FAILED ? nullptr : static_cast<unsigned char*>(moved);
    }
    if (p == nullptr) return false;
    if (kind_ == kHeap) {  // out of the heap once, at most kHeapBytes copied (all of it: a
        std::memcpy(p, data_, capacity_);  // reader may fill what it reserved before it sets the size)
        std::free(data_);
        kind_ = kMapped;
    }
    data_ = p;
    capacity_ = want;
    return true;
}

bool ImageBytes::room(const unsigned char* snapshot, std::size_t n) {
    clear();
    if (n > kSnapshotSize) return false;
    {
        Rooms& r = rooms();
        const std::lock_guard<std::mutex> held(r.lock);
        if (!r.free.empty()) {
            data_ = r.free.back();
            r.free.pop_back();
        }
    }
    // (the buffer past the snapshot costs nothing until something writes it)
    if (data_ == nullptr && (data_ = freshPages(kSnapshotSize)) == nullptr) return false;
    kind_ = kRoom;
    size_ = capacity_ = kSnapshotSize;
    written_ = n;
    if (n > 0) std::memcpy(data_, snapshot, n);
    return true;
}

bool ImageBytes::assign(const unsigned char* bytes, std::size_t n) {
    if (!reserve(n)) return false;
    if (n > 0) std::memcpy(data_, bytes, n);
    size_ = n;
    return true;
}

const QTOPLEVEL* useImage(const LoadedImage& image) {
    setSnapshotBuffer(image.top, image.view.base, image.view.size);
    return image.top;
}

APIRET loadImage(const unsigned char* image, std::size_t imageSize, LoadedImage* out, bool keepReadings) {
    ImageBytes bytes;
    if (!bytes.assign(image, imageSize)) throw std::bad_alloc();
    return loadImage(std::move(bytes), out, keepReadings);
}

APIRET loadImage(ImageBytes bytes, LoadedImage* out, bool keepReadings) {
    *out = LoadedImage{};
    out->bytes = std::move(bytes);
    const unsigned char* image = out->bytes.data();
    const std::size_t imageSize = out->bytes.size();
    if (imageSize < kImageHeaderSize) {
        return imageSize >= sizeof kMagic && std::memcmp(image, kMagic, sizeof kMagic) == 0 ? ERROR_IMAGE_TRUNCATED
                                                                                          : ERROR_IMAGE_FORMAT;
    }
    const std::uint32_t version = getLe32(image + 8);
    if (std::memcmp(image, kMagic, sizeof kMagic) != 0 || version < 1 || version > kReadingsImageVersion)
        return ERROR_IMAGE_FORMAT;
    out->version = version;
    const std::uint32_t base = getLe32(image + 12);
    const std::uint32_t length = getLe32(image + 16);
    std::size_t header = kImageHeaderSize;
    if (version >= 2) {
        if (imageSize < kImageHeaderSize + 4) return ERROR_IMAGE_TRUNCATED;
        const std::uint32_t factsSize = getLe32(image + 20);
        if (factsSize > kMaxImageFacts) return ERROR_IMAGE_CORRUPT;
        header += 4 + factsSize;
        if (imageSize < header) return ERROR_IMAGE_TRUNCATED;
        if (!parseFacts(image + 24, factsSize, &out->facts)) return ERROR_IMAGE_CORRUPT;
    }
    // Versions 1 and 2 were taken in the 0x80000-byte buffer; version 3 and
    // later in one as large as the machine needed, all of it kept: the buffer
    // is its length, and never less than the listing's own.
    const std::uint32_t limit = version >= kWholeImageVersion ? kMaxSnapshotSize : kSnapshotSize;
    if (length > limit) return ERROR_IMAGE_CORRUPT;
    if (imageSize - header < length) return ERROR_IMAGE_TRUNCATED;
    std::size_t end = header + length;
    std::size_t readingsAt = 0, readingsSize = 0;
    if (version >= kOlderReadingsVersion) {
        if (imageSize - end < 4) return ERROR_IMAGE_TRUNCATED;
        readingsSize = getLe32(image + end);
        if (readingsSize > kMaxImageReadings) return ERROR_IMAGE_CORRUPT;
        end += 4;
        if (imageSize - end < readingsSize) return ERROR_IMAGE_TRUNCATED;
        readingsAt = end;
        end += readingsSize;
    }
    if (imageSize > end) return ERROR_IMAGE_CORRUPT;
    // The listings translate the address words with the image's own base and
    // stay inside its buffer: nothing is rewritten, and the check reads
    // exactly what they will read, where it lies.
    if (length >= kSnapshotSize) {
        out->top = reinterpret_cast<const QTOPLEVEL*>(image + header);
        out->view = {base, length};
    } else {
        if (!out->room.room(image + header, length)) throw std::bad_alloc();
        out->top = reinterpret_cast<const QTOPLEVEL*>(out->room.data());
        out->view = {base, kSnapshotSize};
    }
    out->hasReadings = version >= kOlderReadingsVersion;
    out->readingsAt = readingsAt;
    out->readingsSize = readingsSize;
    SnapshotOutline outline;
    const APIRET rc = checkSnapshot(out->top, out->view.size, base, out->hasReadings ? &outline : nullptr);
    if (rc != NO_ERROR || !out->hasReadings) return rc;
    // The readings belong to the snapshot: checked against its records.
    outline.texts = reinterpret_cast<const unsigned char*>(out->top);
    ReadingsView* const view = keepReadings ? &out->readings : nullptr;
    if (version == kOlderReadingsVersion) {
        if (!convertReadings4(image + readingsAt, readingsSize, outline, &out->older) ||
            !checkReadings(out->older.data(), out->older.size(), outline, view, true))
            return ERROR_IMAGE_CORRUPT;
        if (!keepReadings) out->older = {};
        return NO_ERROR;
    }
    return checkReadings(image + readingsAt, readingsSize, outline, view, false, version != kExactReadingsVersion,
                         version >= kReadingsImageVersion)
               ? NO_ERROR
               : ERROR_IMAGE_CORRUPT;
}

APIRET readImageBytes(const char* path, ImageBytes* image, int* error) {
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    why = 0;
    image->clear();
    // Only a regular file is opened: no FIFO is waited on, no device touched.
    // "-" is standard input, whatever it is, but never a terminal.
    const bool standardInput = std::strcmp(path, "-") == 0;
    if (standardInput && isatty(STDIN_FILENO)) {
        why = ENOTTY;
        return ERROR_IMAGE_OPEN;
    }
    struct stat st;
    errno = 0;
    UniqueFd fd(standardInput ? -1 : openRegularAt(AT_FDCWD, path, &st));
    if (!standardInput && fd.fd < 0) {
        why = errno != 0 ? errno : kImageNotRegular;
        return ERROR_IMAGE_OPEN;
    }
    const int from = standardInput ? STDIN_FILENO : fd.fd;
    // Never more than the largest valid image, plus one byte to see that it
    // is longer. The room grows with what is read, in steps of what is there
    // (a file's own size first), and its pages move rather than being copied.
    // Once its start says that it is no image, or how long it is, nothing
    // past that (and one byte to see that it is longer) is read: a stream of
    // anything else costs a few bytes, and a header's claim is only a bound.
    const std::size_t cap = kMaxImageSize + 1;
    std::size_t room = 64 * 1024;
    if (!standardInput && S_ISREG(st.st_mode) && st.st_size > 0)
        room = std::min(cap, static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0, limit = cap;
    std::uint64_t stated = 0;
    if (!image->reserve(room)) throw std::bad_alloc();
    while (got < limit) {
        if (got == room) {
            room = std::min(limit, room + std::max<std::size_t>(room / 4, 64 * 1024));
            if (!image->reserve(room)) throw std::bad_alloc();
        }
        const ssize_t n = read(from, image->data() + got, std::min(room, limit) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errno;
            image->resize(got);
            return ERROR_IMAGE_OPEN;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (stated == 0) stated = imageStatedSize(image->data(), got);
        if (stated == kNoImageStart) break;
        if (stated != 0 && stated < cap) limit = static_cast<std::size_t>(stated) + 1;
    }
    image->resize(got);
    return NO_ERROR;
}

APIRET readImageAt(int fd, ImageBytes* image) {
    image->clear();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_IMAGE_OPEN;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageSize) return ERROR_IMAGE_CORRUPT;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!image->reserve(size + 1)) throw std::bad_alloc();
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, image->data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    image->resize(got);
    return NO_ERROR;
}

APIRET readImage(const char* path, LoadedImage* out, int* error, bool keepReadings) {
    ImageBytes bytes;
    const APIRET rc = readImageBytes(path, &bytes, error);
    if (rc != NO_ERROR) {
        *out = LoadedImage{};
        return rc;
    }
    return loadImage(std::move(bytes), out, keepReadings);
}

const char* imageReadErrorText(int error) {
    if (error == ENOTTY) return "standard input is a terminal";
    if (error == kImageNotRegular) return "not a regular file";
    return error != 0 ? std::strerror(error) : nullptr;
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
// bytes, so no image prints more than maxListingBytes of its buffer whatever it shares.
struct Checker {
    const unsigned char* base;
    std::uint32_t size;
    std::uint32_t addressBase;
    std::uint64_t counted = 0;  // the bytes of the records walked so far
    // Each text is checked once, whatever shares it: two bits a byte of the
    // buffer, 0 not yet, 1 sound, 2 not; grown as far as texts are found (a
    // short snapshot's buffer is mostly zeros that no record names).
    std::vector<unsigned char> textState;
    // The records that readings must match, where asked for.
    SnapshotOutline* outline = nullptr;
    unsigned state(std::uint32_t at) const {
        return at / 4 < textState.size() ? (textState[at / 4] >> (2 * (at % 4))) & 3u : 0u;
    }
    void setState(std::uint32_t at, unsigned v) {
        if (at / 4 >= textState.size()) textState.resize(std::max<std::size_t>(at / 4 + 1, 2 * textState.size()));
        textState[at / 4] |= static_cast<unsigned char>(v << (2 * (at % 4)));
    }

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
        if (state(at) == 0) setState(at, isSafeText(reinterpret_cast<const char*>(base + at), len) ? 1 : 2);
        return state(at) == 1 ? static_cast<long long>(len) : -1;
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
        if (c.outline != nullptr) {
            c.outline->pids.push_back(wideIds ? c.u32(static_cast<std::uint32_t>(at) + sizeof(ProcessRecord))
                                              : c.u16(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, pid)));
            c.outline->processModules.push_back(c.u16(static_cast<std::uint32_t>(at) + offsetof(ProcessRecord, moduleHandle)));
        }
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
        if (c.outline != nullptr) {
            c.outline->moduleHandles.push_back(c.u16(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, handle)));
            c.outline->moduleNames.push_back(static_cast<std::uint32_t>(nameAt));
        }
        a = c.word(static_cast<std::uint32_t>(at) + offsetof(ModuleRecord, next));
    }
    return true;
}

// The semaphore and shared-memory chains: records with an inline name at
// nameOffset. The record whose next is 0 is never printed, but it is checked too.
bool checkNamedChain(Checker& c, Addr first, std::uint32_t nameOffset, std::vector<std::uint32_t>* names) {
    for (Addr a = first; a != 0;) {
        const long long at = c.place(a, nameOffset + 1);
        if (at < 0) return false;
        const long long len = c.text(static_cast<std::uint32_t>(at) + nameOffset);
        if (len < 0 || !c.count(nameOffset + static_cast<std::uint64_t>(len) + 1)) return false;
        a = c.word(static_cast<std::uint32_t>(at));
        if (names != nullptr && a != 0) names->push_back(static_cast<std::uint32_t>(at) + nameOffset);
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
        if (c.outline != nullptr) c.outline->filePaths.push_back(static_cast<std::uint32_t>(at) + offsetof(FileRecord, path));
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
                           checkNamedChain(c, sem16 + kSem16HeaderSize, offsetof(Sem16Record, name),
                                           c.outline != nullptr ? &c.outline->semaphoreNames : nullptr))) &&
           checkNamedChain(c, sharedMem, offsetof(SharedMemRecord, name),
                           c.outline != nullptr ? &c.outline->sharedMemoryNames : nullptr) &&
           checkModules(c, modules) &&
           checkFiles(c, files);
}
}  // namespace

APIRET checkSnapshot(const void* buf, std::uint32_t size, std::uint32_t addressBase, SnapshotOutline* outline) {
    Checker c{static_cast<const unsigned char*>(buf), size, addressBase, 0, std::vector<unsigned char>(),
              outline};
    return checkAll(c) ? NO_ERROR : ERROR_IMAGE_CORRUPT;
}
