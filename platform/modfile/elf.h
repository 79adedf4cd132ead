// What vumo needs from an ELF file: its class and type, its loadable segments,
// its soname and the libraries it needs. Every read is bounds-checked against
// the file's size; nothing in the file is ever run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/records.h"

struct ElfInfo {
    std::uint16_t moduleType = 0;     // (class << 8) | e_type; 0 when not ELF
    std::uint32_t segmentCount = 0;   // PT_LOAD program headers
    std::string soname;               // DT_SONAME, may be empty
    std::vector<std::string> needed;  // DT_NEEDED, in file order
};

// Reads `len` bytes at `offset` into dst; false if they are not all there.
using ElfReadFn = bool (*)(void* source, std::uint64_t offset, void* dst, std::size_t len);

// Fills *info from the file that `read` serves (`size` bytes long). Returns
// false, with whatever was understood so far, for a file that is not ELF or is
// malformed; a malformed dynamic section costs only the imports.
bool readElf(ElfReadFn read, void* source, std::uint64_t size, ElfInfo* info);

// readElf over an open regular file.
bool readElfFile(int fd, ElfInfo* info);

// Limits that keep a hostile file from costing time or memory.
inline constexpr std::size_t kElfMaxNeeded = kMaxModuleImports;  // a module record holds no more
inline constexpr std::size_t kElfMaxName = 256;
inline constexpr std::size_t kElfMaxDynamic = 4096;
