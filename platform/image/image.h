// Snapshot images: one snapshot kept in a file, to be shown again later or
// on another machine. The file is untrusted input: nothing in it is used
// before every address, record, text and chain that a listing follows has been
// checked against the buffer.
//
// Layout, little-endian: "VUMOSNAP", u32 format version (1), u32 the address
// base that the address words were written with, u32 the length N of what
// follows, then N bytes: the start of the snapshot buffer up to its last
// non-zero byte (the rest of the buffer is zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "snapshot/records.h"
#include "snapshot/sysstate.h"

inline constexpr std::uint32_t kImageVersion = 1;
inline constexpr std::size_t kImageHeaderSize = 20;

// How many bytes of a filled snapshot buffer an image needs to keep.
std::uint32_t snapshotLength(const void* buf, std::uint32_t size);

// Writes an image of buf[0, length) to path ("-": standard output), mode
// 0600. A symbolic link is followed and its target replaced; the new file
// takes the name in one step, so that the name is always either the whole old
// file or the whole image, even when the writer is killed. Returns 0, the
// errno of what failed, or kImageNotRegular for an existing path that is not a
// regular file (left as it was). The address base is ours unless a test stands
// in for a snapshot written elsewhere.
inline constexpr int kImageNotRegular = -1;
int writeImage(const char* path, const void* buf, std::uint32_t length, std::uint32_t addressBase = kAddressBase);

// The image bytes (header and snapshot) that writeImage writes.
std::vector<unsigned char> imageBytes(const void* buf, std::uint32_t length, std::uint32_t addressBase = kAddressBase);

// Loads an image held in memory into buf (size bytes, zero-filled by the
// caller), rebases its address words to ours and checks the whole snapshot.
APIRET loadImage(const unsigned char* image, std::size_t imageSize, void* buf, std::uint32_t size);

// Reads the image file at path and loads it as loadImage does.
APIRET readImage(const char* path, void* buf, std::uint32_t size);

// Rewrites every address word that a listing follows from the image's base to
// ours, each word once. Returns 0 or ERROR_IMAGE_CORRUPT (a walk that leaves
// the buffer). What it leaves must still pass checkSnapshot.
APIRET rebaseSnapshot(void* buf, std::uint32_t size, std::uint32_t imageBase);

// Checks, without writing, every place that a listing will follow, in our
// address base. Returns 0 or ERROR_IMAGE_CORRUPT.
APIRET checkSnapshot(const void* buf, std::uint32_t size);
