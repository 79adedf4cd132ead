// Every text that vumo prints, whatever its bytes: cleaned for a terminal it
// holds no control character and no broken UTF-8; as a JSON string it is
// printable ASCII or valid UTF-8 with no control character and no line
// separator, and a JSON reader gets the very bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/safetext.h"
#include "query/query.h"

namespace {
unsigned hex4(const std::string& s, std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

void putUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A JSON string's value as a reader that keeps lone \uDCXX as byte XX gets it.
std::string decode(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
    std::string out;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') std::abort();  // an unescaped quote ends the string early
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const char e = json[++i];
        if (e == 'n') out.push_back('\n');
        else if (e == 't') out.push_back('\t');
        else if (e == 'r') out.push_back('\r');
        else if (e == '"' || e == '\\') out.push_back(e);
        else if (e == 'u') {
            const unsigned cp = hex4(json, i + 1);
            i += 4;
            if (cp >= 0xDC80 && cp <= 0xDCFF) out.push_back(static_cast<char>(cp & 0xFF));
            else if (cp >= 0xD800 && cp <= 0xDFFF) std::abort();  // no other surrogate is written
            else putUtf8(&out, cp);
        } else {
            std::abort();
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string clean = safeString(text);
    if (!isSafeText(clean.data(), clean.size())) std::abort();
    std::string json;
    appendJsonString(&json, text);
    if (!isSafeText(json.data(), json.size())) std::abort();  // no raw control, separator or broken byte
    for (std::size_t i = 0; i + 2 < json.size(); ++i)
        if (json.compare(i, 3, "\xe2\x80\xa8") == 0 || json.compare(i, 3, "\xe2\x80\xa9") == 0) std::abort();
    if (decode(json) != text) std::abort();
    return 0;
}
