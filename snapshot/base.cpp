#include "snapshot/records.h"

namespace {
// The buffers whose snapshot was written with another base than ours. A run
// holds one snapshot, vumo-diff two; the oldest entry gives way to a new one.
struct BaseEntry {
    const void* buf;
    std::uint32_t base;
};
constexpr unsigned kBaseEntries = 8;
BaseEntry bases[kBaseEntries];
unsigned nextEntry = 0;
}  // namespace

void setSnapshotBase(const void* buf, std::uint32_t base) {
    for (BaseEntry& e : bases) {
        if (e.buf != buf) continue;
        e.base = base;
        if (base == kAddressBase) e.buf = nullptr;
        return;
    }
    if (base == kAddressBase) return;
    for (BaseEntry& e : bases) {
        if (e.buf != nullptr) continue;
        e = {buf, base};
        return;
    }
    bases[nextEntry] = {buf, base};
    nextEntry = (nextEntry + 1) % kBaseEntries;
}

std::uint32_t snapshotBase(const void* buf) {
    for (const BaseEntry& e : bases)
        if (e.buf == buf) return e.base;
    return kAddressBase;
}
