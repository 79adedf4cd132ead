#include "snapshot/records.h"

namespace {
// The buffers whose snapshot was written with another base than ours, or that
// are not kSnapshotSize bytes. A run holds one snapshot, vumo-diff two; the
// oldest entry gives way to a new one. Each thread has its own: a thread
// walks the snapshots it named (a load cuts images on several at once), and
// one thread's images never push out another's, nor race with them.
struct BufferEntry {
    const void* buf;
    SnapshotView view;
};
constexpr unsigned kBufferEntries = 8;
thread_local BufferEntry buffers[kBufferEntries];
thread_local unsigned nextEntry = 0;
}  // namespace

void setSnapshotBuffer(const void* buf, std::uint32_t base, std::uint32_t size) {
    const bool plain = base == kAddressBase && size == kSnapshotSize;
    for (BufferEntry& e : buffers) {
        if (e.buf != buf) continue;
        e.view = {base, size};
        if (plain) e.buf = nullptr;
        return;
    }
    if (plain) return;
    for (BufferEntry& e : buffers) {
        if (e.buf != nullptr) continue;
        e = {buf, {base, size}};
        return;
    }
    buffers[nextEntry] = {buf, {base, size}};
    nextEntry = (nextEntry + 1) % kBufferEntries;
}

SnapshotView snapshotView(const void* buf) {
    for (const BufferEntry& e : buffers)
        if (e.buf == buf) return e.view;
    return {};
}
