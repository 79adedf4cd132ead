// The one place where text from the machine is made safe to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The character at s (avail bytes): its length in bytes (1 to 4), or 0 where
// s does not start a valid UTF-8 sequence. *codePoint is what it stands for,
// and *control whether a terminal could act on it (C0 and C1 controls, DEL,
// and the bidirectional controls that make a terminal show text in another
// order than it has): the one classification that every cleaning uses.
std::size_t textCharacter(const unsigned char* s, std::size_t avail, unsigned* codePoint, bool* control);

// Appends text as safeText cleans it, whatever its length: what any text of
// any source (a file name, a database, an SQL result) becomes on a terminal.
void appendSafeText(std::string* out, std::string_view text);

// The same, as a new string.
std::string safeString(std::string_view text);
