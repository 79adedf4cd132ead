// Lays records into the snapshot buffer, front to back. Every record starts on
// a 4-byte boundary; once a record does not fit, the writer stays overflowed
// and hands out nothing more, and the whole snapshot fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshot/records.h"

struct SnapWriter {
    unsigned char* base;
    std::uint32_t size;
    std::uint32_t used;
    bool overflow;
};

void writerInit(SnapWriter* w, void* buf, std::uint32_t size);

// Offset of `bytes` fresh zero bytes, or 0 once the buffer is full (offset 0
// holds QTOPLEVEL, so it never names a record).
std::uint32_t writerAlloc(SnapWriter* w, std::uint32_t bytes);

// Allocates a record of type T followed by `tail` extra bytes.
template <class T>
T* writerRecord(SnapWriter* w, std::uint32_t tail, Addr* address) {
    const std::uint32_t offset = writerAlloc(w, static_cast<std::uint32_t>(sizeof(T)) + tail);
    if (offset == 0) return nullptr;
    if (address != nullptr) *address = snapAddress(offset);
    return reinterpret_cast<T*>(w->base + offset);
}

// Places a text that is already safe (see safeText) with its NUL, and
// returns its address, or 0 once the buffer is full.
Addr writerString(SnapWriter* w, const char* text, std::size_t len);
