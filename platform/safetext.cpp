/*
 * Decodes UTF-8 one character at a time and puts '?' in place of what could disturb a terminal:
 * control characters, bidirectional controls and malformed bytes. One decoder judges each
 * character for the copying, appending and checking functions alike, so text that passes the check
 * comes through the others unchanged, save where a fixed buffer cuts it. No state is kept between
 * calls.
 */
#include "platform/safetext.h"

#include <cstring>

// Returns the character's length in bytes, or 0 when malformed or cut short by avail. At least one
// byte must be readable, since s[0] is read before avail is looked at.
std::size_t textCharacter(const unsigned char* s, std::size_t avail, unsigned* codePoint, bool* control) {
    const unsigned char c = s[0];
    *control = c < 0x20 || c == 0x7F;
    *codePoint = c;
    std::size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (n > avail) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms and surrogates: E0 80 AF decodes to 0x2F, below the 0x800 that three
    // bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    // C1 controls act on many terminals; bidirectional controls make a
    // terminal show text in another order than it has ("abc<RLO>gpj.exe").
    *control = cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069);
    return n;
}

namespace {
std::size_t utf8Length(const unsigned char* s, std::size_t avail, bool* control) {
    unsigned cp;
    return textCharacter(s, avail, &cp, control);
}
}  // namespace

void appendSafeText(std::string* out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        bool control;
        const std::size_t n = utf8Length(s + i, text.size() - i, &control);
        if (n == 0 || control) {
            out->push_back('?');  // as safeText: one for a control character, one per byte of a broken sequence
            i += n == 0 ? 1 : n;
        } else {
            out->append(text.data() + i, n);
            i += n;
        }
    }
}

std::size_t safeText(char* dst, std::size_t cap, const char* src, std::size_t len) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < len) {
        bool control;
        const std::size_t n = utf8Length(s + i, len - i, &control);
        const bool bad = n == 0 || control;
        const std::size_t width = bad ? 1 : n;
        // One byte stays reserved for the NUL, so text of exactly cap - 1 bytes is kept whole. A
        // cut needs cap to be at least 4.
        if (out + width > cap - 1) {
            // Cut: back off so that "..." fits, never splitting a character.
            std::size_t keep = cap - 4 < out ? cap - 4 : out;
            // With cap 8, "abcéxyz" stops at z with out 7; keep starts at 4, inside é, and steps
            // back to 3, giving "abc...". When keep equals out, dst[keep] is not yet written, so
            // it isn't examined.
            if (keep < out)
                while (keep > 0 && (static_cast<unsigned char>(dst[keep]) & 0xC0) == 0x80) --keep;
            std::memcpy(dst + keep, "...", 3);
            dst[keep + 3] = '\0';
            return keep + 3;
        }
        if (bad) {
            dst[out++] = '?';  // one for a whole control character, one per byte of a broken sequence
            i += n == 0 ? 1 : n;
        } else {
            std::memcpy(dst + out, s + i, n);
            out += n;
            i += n;
        }
    }
    dst[out] = '\0';
    return out;
}

// Empty text passes.
bool isSafeText(const char* text, std::size_t len) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < len;) {
        bool control;
        const std::size_t n = utf8Length(s + i, len - i, &control);
        if (n == 0 || control) return false;
        i += n;
    }
    return true;
}

std::string safeString(std::string_view text) {
    std::string out;
    appendSafeText(&out, text);
    return out;
}
