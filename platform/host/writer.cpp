/*
 * Hands out the snapshot buffer in one forward pass: writerInit starts past the top-level record,
 * writerAlloc moves `used` on, and writerString copies text into the bytes it gets.
 */
#include "platform/host/writer.h"

#include <cstring>

void writerInit(SnapWriter* w, void* buf, std::uint32_t size) {
    w->base = static_cast<unsigned char*>(buf);
    w->size = size;
    w->used = sizeof(QTOPLEVEL);
    w->overflow = size < sizeof(QTOPLEVEL);
}

std::uint32_t writerAlloc(SnapWriter* w, std::uint32_t bytes) {
    if (w->overflow) return 0;
    const std::uint32_t start = (w->used + 3u) & ~3u;
    // Subtracting avoids a 32-bit wrap: at size 100 and start 96, a request for 8 exceeds the 4
    // left.
    if (start > w->size || bytes > w->size - start) {
        w->overflow = true;
        return 0;
    }
    w->used = start + bytes;
    std::memset(w->base + start, 0, bytes);
    return start;
}

Addr writerString(SnapWriter* w, const char* text, std::size_t len) {
    const std::uint32_t offset = writerAlloc(w, static_cast<std::uint32_t>(len) + 1);
    if (offset == 0) return 0;
    std::memcpy(w->base + offset, text, len);
    return snapAddress(offset);
}
