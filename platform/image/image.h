// Snapshot images: one snapshot kept in a file, to be shown again later or
// on another machine. The file is untrusted input: nothing in it is used
// before every address, record, text and chain that a listing follows has been
// checked against the buffer.
//
// Layout, little-endian: "VUMOSNAP", u32 format version, u32 the address
// base that the address words were written with, u32 the length N of the
// snapshot bytes; versions 2 and 3 then have u32 the length F of the facts
// and F bytes of facts (where and when the snapshot was taken); then N bytes.
// Versions 1 and 2 hold the start of the 0x80000-byte buffer up to its last
// non-zero byte (the rest is zero); version 3 holds a whole machine's
// snapshot, taken in a buffer as large as it needed, all N bytes of it. Version
// 1 has no facts. See docs/image-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/readings/readings.h"
#include "platform/safepath.h"
#include "platform/safetext.h"
#include "snapshot/records.h"
#include "snapshot/sysstate.h"

// What we write: version 2 for a snapshot that fits the listing's buffer
// (every reader since version 2 reads it), version 3 for a larger one.
inline constexpr std::uint32_t kImageVersion = 2;
inline constexpr std::uint32_t kWholeImageVersion = 3;
// Version 3's layout with the readings beside the snapshot (after it: their
// length R and R bytes; platform/readings/readings.h): what vumo-capture
// writes is version 7. Version 6 held the same readings without what each
// process and the machine consumed, version 5 without where each process
// lives and its sockets either, version 4 an older form of them: every
// reader still reads them all.
inline constexpr std::uint32_t kOlderReadingsVersion = 4;
inline constexpr std::uint32_t kExactReadingsVersion = 5;
inline constexpr std::uint32_t kPlacesVersion = 6;         // where processes live, and their sockets
inline constexpr std::uint32_t kReadingsImageVersion = 7;  // what each process and the machine consumed
inline constexpr std::size_t kMaxImageReadings = 0x20000000;
inline constexpr std::size_t kImageHeaderSize = 20;  // version 1's; later versions add the facts' length
inline constexpr std::size_t kMaxImageFacts = 2048;
// The largest image of any version.
inline constexpr std::size_t kMaxImageSize =
    kImageHeaderSize + 4 + kMaxImageFacts + kMaxSnapshotSize + 4 + kMaxImageReadings;

// Where and when a snapshot was taken, as version 2 keeps it: lines of
// "key=value", each value printable ASCII (at most 255 bytes), none empty:
//   taken    the capture's time in UTC, as 2026-12-17T01:33:50Z
//   host     the machine's host name
//   boot_id  the kernel's id of the boot the snapshot was taken in
//   kernel   the kernel's release
//   version  the version of vumo that took it
// A version-1 image has none (present is false).
struct ImageFacts {
    bool present = false;
    std::string taken, host, bootId, kernel, version;
};

// How many bytes of a filled snapshot buffer an image needs to keep: of the
// listing's buffer, up to its last non-zero byte; of a larger one, all of it
// (a reader gives a version-3 image a buffer of exactly its length).
std::uint32_t snapshotLength(const void* buf, std::uint32_t size);

// The version an image of `length` snapshot bytes is written as.
std::uint32_t imageVersionFor(std::uint32_t length, bool facts, bool readings = false);

// Writes an image of buf[0, length) to path ("-": standard output), version 2
// with the facts given (else version 1), mode 0600. path is walked as every
// file we write is (platform/safepath.h): a link followed only where the
// kernel would, no folder that another user may write to, and a followed last
// link stays a link while its target is replaced. The new file takes the name
// in one step, so that the name is always either the whole old file or the
// whole image, even when the writer is killed. Returns 0, the errno of what
// failed, kImageNotRegular for an existing path that is not a regular file
// (left as it was), kImageUnsafeLink or kImageSharedFolder. The address base
// is ours unless a test stands in for a snapshot written elsewhere.
inline constexpr int kImageNotRegular = kPathNotRegular;
inline constexpr int kImageUnsafeLink = kPathUnsafeLink;
inline constexpr int kImageSharedFolder = kPathSharedFolder;
// With readings (encoded), version 4 with them after the snapshot.
// A refusal of the walk (kPath*) is said whole in *why, where given: what,
// where, why, and what to do.
int writeImage(const char* path, const void* buf, std::uint32_t length, std::uint32_t addressBase = kAddressBase,
               const ImageFacts* facts = nullptr, const std::vector<unsigned char>* readings = nullptr,
               std::string* why = nullptr);

// Writes image bytes (a header and a snapshot) to path as writeImage does.
int writeImageFile(const char* path, const std::vector<unsigned char>& image, std::string* why = nullptr);

// Writes image bytes as a new file `name` in the folder dir (a descriptor),
// mode 0600, for a writer that chose the name itself: nothing that exists
// under the name is followed or replaced (EEXIST), and the file takes the name
// only once it is whole. Returns 0 or an errno.
int writeNewImageAt(int dir, const std::string& name, const std::vector<unsigned char>& image);
// The same in steps, for an image written as it arrives: a new file in dir,
// mode 0600, with no name yet (or, where the file system makes no unnamed
// files, a scratch name nobody guesses, in *scratch); then the name it takes
// once it is whole and checked, never following or replacing anything
// (EEXIST); or dropped. Each returns 0 or an errno.
int openNewImageAt(int dir, UniqueFd* fd, std::string* scratch);
int nameNewImageAt(int dir, int fd, const std::string& scratch, const std::string& name);
void dropNewImageAt(int dir, const std::string& scratch);

// What a stream says of the image it begins, as its bytes arrive in pieces
// of any size: kNoImageStart once its start is no image's (not the magic, a
// version no program writes, a length past its version's bounds), the whole
// length its start states once that is there (0 until then). It holds the
// header and the facts at most, whatever comes after them.
class ImageStream {
public:
    std::uint64_t feed(const unsigned char* bytes, std::size_t size);
    std::uint64_t received() const { return received_; }
    std::uint64_t stated() const { return stated_; }

private:
    std::vector<unsigned char> head_;  // the header, the facts and (version 4 and later) the readings' length
    std::uint64_t received_ = 0, stated_ = 0;
    std::uint64_t lengthAt_ = 0;  // where the readings' length lies, once known
};

// The whole length that the start of an image states (header, facts,
// snapshot and, in version 4, readings), as far as the bytes given tell it:
// 0 while they do not tell yet, kNoImageStart once they are no image's
// start (not the magic, or a version that no program writes). What receives
// an image as a stream stops at it.
inline constexpr std::uint64_t kNoImageStart = ~std::uint64_t{0};
std::uint64_t imageStatedSize(const unsigned char* bytes, std::size_t size);

// What a result of writeImage or writeImageFile means, as text.
const char* imageWriteErrorText(int error);

// The scratch name that replacing `base` uses, next to it: a run killed with
// its helper between linking and renaming leaves this file, and the next run
// to the same file removes it.
std::string imageScratchName(const std::string& base);

// The image bytes (header and snapshot) that writeImage writes: version 3
// past the listing's buffer, else version 2 with the facts given, else 1.
std::vector<unsigned char> imageBytes(const void* buf, std::uint32_t length, std::uint32_t addressBase = kAddressBase,
                                      const ImageFacts* facts = nullptr,
                                      const std::vector<unsigned char>* readings = nullptr);

// The header alone, as imageBytes begins.
std::vector<unsigned char> imageHeader(std::uint32_t length, std::uint32_t addressBase, const ImageFacts* facts,
                                       bool readings = false);
// What follows the snapshot in version 4: the readings' length and the readings.
std::vector<unsigned char> imageTrailer(const std::vector<unsigned char>& readings);

// This machine's facts now (its platform layer; see platform/image/facts.cpp).
ImageFacts machineFacts();

// Bytes read from a file or a stream, in memory that grows with what
// arrives: a small image on the heap, a larger one in pages of its own,
// moved as it grows (mremap), never copied; nothing is reserved ahead of
// what is there, whatever a header claims.
class ImageBytes {
public:
    ImageBytes() = default;
    ImageBytes(const ImageBytes&) = delete;
    ImageBytes& operator=(const ImageBytes&) = delete;
    ImageBytes(ImageBytes&& other) noexcept { swap(other); }
    ImageBytes& operator=(ImageBytes&& other) noexcept {
        swap(other);
        return *this;
    }
    ~ImageBytes();
    const unsigned char* data() const { return data_; }
    unsigned char* data() { return data_; }
    std::size_t size() const { return size_; }
    // Room for at least n bytes in all; false if there is no memory for it.
    bool reserve(std::size_t n);
    // The first n bytes (n at most what was reserved) are the bytes.
    void resize(std::size_t n) { size_ = n; }
    bool assign(const unsigned char* bytes, std::size_t n);
    // vumo's whole buffer, zero but for `snapshot` bytes at its start: a
    // room given back is zeroed where its snapshot lay and kept for the
    // next (a few are), so a load of many short snapshots neither maps nor
    // unmaps one each.
    bool room(const unsigned char* snapshot, std::size_t n);
    void clear();

private:
    void swap(ImageBytes& other) noexcept;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    enum : unsigned char { kMapped, kHeap, kRoom } kind_ = kMapped;
    std::size_t written_ = 0;  // a room's: the bytes of its snapshot
};

// An image read and checked: its facts, its snapshot where the listings read
// it, and its readings where they were asked for. A snapshot of at least
// vumo's buffer is read where it lies in the image's own bytes; a shorter
// one in a buffer of vumo's size (zero past it). What it holds is the image's
// bytes, that buffer, and a few bytes for each record of the readings.
struct LoadedImage {
    ImageBytes bytes;                 // the image as read
    ImageBytes room;                  // a snapshot shorter than vumo's buffer (pages past it never touched)
    std::vector<unsigned char> older; // a version-4 image's readings, as version 5 lays them out
    const QTOPLEVEL* top = nullptr;   // the snapshot's buffer
    SnapshotView view;                // its address base and size
    std::uint32_t version = 0;
    ImageFacts facts;
    bool hasReadings = false;         // version 4 or later
    std::size_t readingsAt = 0, readingsSize = 0;  // where their bytes lie in bytes
    ReadingsView readings;            // where asked for (present then)
};

// Checks a whole image held in bytes (taken over) as every reader does, and
// fills *out; the readings' index only with keepReadings (they are checked
// either way). Nothing global is touched: threads may check at once. Before
// the listings read it, useImage gives the buffer its base and size.
APIRET loadImage(ImageBytes bytes, LoadedImage* out, bool keepReadings = false);
// The same for bytes held elsewhere (copied).
APIRET loadImage(const unsigned char* image, std::size_t imageSize, LoadedImage* out, bool keepReadings = false);
const QTOPLEVEL* useImage(const LoadedImage& image);

// Reads an image file's bytes (a regular file only; "-": standard input,
// unless it is a terminal), without checking them, at most one byte past
// what its own start says it holds (and nothing past its first bytes where
// they are no image's start). Returns 0 or ERROR_IMAGE_OPEN, and then why in
// *error (an errno, or kImageNotRegular) where error is given.
APIRET readImageBytes(const char* path, ImageBytes* image, int* error = nullptr);

// Reads the image in a regular file held open (from its start, as much as
// it holds, at most the largest image) into *image. 0, or why not.
APIRET readImageAt(int fd, ImageBytes* image);

// Reads the image file at path and loads it as loadImage does.
APIRET readImage(const char* path, LoadedImage* out, int* error = nullptr, bool keepReadings = false);

// Why an image could not be opened or read, as text (null for 0).
const char* imageReadErrorText(int error);

// The most that the listings can print from any image that the checks
// accept whose snapshot is read in a buffer of `size` bytes, in one run of
// every listing at once (vumo-replay FILE -a -p), and what vumo-diff can
// print from two. Every row prints one text of at most kMaxText - 1 bytes and
// at most 90 bytes of numbers and blanks, and the checks count each row's
// record at its own size, all of them within the buffer. The dearest row for
// its bytes is an import (2 bytes, a row of at most 17 + 259 + 1 bytes): at
// most 139 bytes printed per byte counted; every other kind prints less (a
// process, with a short, a long and a thread-list row, at most 33 per byte).
// See docs/image-format.md.
constexpr std::uint64_t maxListingBytes(std::uint64_t size) { return 139 * size + 4096; }
// Both images' rows, each marked with two more bytes (an import row then
// costs 140 per byte), and a module's row again above its changed imports.
constexpr std::uint64_t maxDiffBytes(std::uint64_t oldSize, std::uint64_t newSize) {
    return 141 * (oldSize + newSize) + 2 * 4096;
}
inline constexpr std::uint64_t kMaxListingBytes = maxListingBytes(kSnapshotSize);
inline constexpr std::uint64_t kMaxDiffBytes = maxDiffBytes(kSnapshotSize, kSnapshotSize);

// Checks, without writing, every place that a listing will follow, with the
// given address base. Returns 0 or ERROR_IMAGE_CORRUPT. With outline given,
// the records that readings must match (SnapshotOutline).
APIRET checkSnapshot(const void* buf, std::uint32_t size, std::uint32_t addressBase,
                     SnapshotOutline* outline = nullptr);
