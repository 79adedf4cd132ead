// libFuzzer target: the ELF reader on any bytes.
#include <cstdint>
#include <cstring>

#include "platform/modfile/elf.h"

namespace {
struct Memory {
    const std::uint8_t* data;
    std::size_t size;
};

bool readMemory(void* source, std::uint64_t offset, void* dst, std::size_t len) {
    const auto* m = static_cast<const Memory*>(source);
    // Comparing offset first keeps the subtraction from wrapping; offset + len could overflow for
    // a huge offset.
    if (offset > m->size || len > m->size - offset) return false;
    std::memcpy(dst, m->data + offset, len);
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Memory m{data, size};
    ElfInfo info;
    // The result is ignored, since any bytes may be refused; the target fails only on a crash,
    // hang or sanitizer report.
    readElf(readMemory, &m, size, &info);
    return 0;
}
