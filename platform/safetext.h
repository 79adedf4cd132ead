// The one place where text from the machine is made safe to print.
#pragma once

#include <cstddef>

// Longest text, NUL included, that the host layer puts into the snapshot.
// A longer one is cut at a character boundary and ends in "...".
inline constexpr std::size_t kMaxText = 260;

// Copies src[0, len) into dst (cap bytes, cap >= 4) as printable text: bytes
// below 0x20, 0x7F, C1 controls and every byte of an invalid UTF-8 sequence
// become '?'. Always NUL-terminates; returns the length written, NUL excluded.
std::size_t safeText(char* dst, std::size_t cap, const char* src, std::size_t len);

// True if text[0, len) is already what safeText makes of it (length aside):
// valid UTF-8 with no control character.
bool isSafeText(const char* text, std::size_t len);
