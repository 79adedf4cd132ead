// A text as a JSON string: every control character, the line separators and
// every byte outside valid UTF-8 escaped, so that the string is safe on a
// terminal, one line in JSON lines, and gives back the very bytes.
#include "platform/safetext.h"
#include "query/query.h"

void appendJsonString(std::string* out, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    auto escape = [&](unsigned code) {
        char e[6] = {'\\', 'u', digits[(code >> 12) & 15], digits[(code >> 8) & 15], digits[(code >> 4) & 15],
                     digits[code & 15]};
        out->append(e, 6);
    };
    out->push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t plain = 0;  // the start of a run of bytes that need nothing
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        unsigned code = 0;
        bool control = false;
        const std::size_t len = c < 0x80 ? 1 : textCharacter(s + i, n - i, &code, &control);
        if (c >= 0x80 && len != 0 && !control && code != 0x2028 && code != 0x2029) {
            i += len;
            continue;
        }
        out->append(text.data() + plain, i - plain);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\t') {
            out->append("\\t");
        } else if (c == '\r') {
            out->append("\\r");
        } else if (c < 0x80) {
            escape(c);
        } else if (len == 0) {
            escape(0xDC00u | c);  // a byte outside valid UTF-8, kept reversibly
        } else {
            escape(code);  // a control character or a line separator, escaped
        }
        i += len == 0 ? 1 : len;
        plain = i;
    }
    out->append(text.data() + plain, n - plain);
    out->push_back('"');
}
