// A query's rows out: an aligned table, CSV (RFC 4180), one JSON array of
// objects, or JSON lines. What a query may do, and every way its texts can
// reach a terminal or a parser, is decided here.
//
// - A query only reads: an authorizer lets through reading statements alone
//   (no ATTACH, no change, no PRAGMA that writes, no function that hands out
//   or takes an address in this process), and a statement that would write
//   (VACUUM INTO, and any change the authorizer let be prepared) is refused
//   before it runs. Table-valued functions (json_each, pragma_table_info)
//   read as tables.
// - The table cleans every text as the listings do (control characters and
//   broken UTF-8 become '?'). CSV carries the bytes as they are, quoted as
//   RFC 4180 says; written to a terminal it is cleaned as the table is.
// - JSON escapes every control character (C0, DEL, C1, the bidirectional
//   controls) and U+2028 and U+2029 as \uXXXX, and a byte that is not part of
//   valid UTF-8 as \uDCXX (XX the byte: the "surrogateescape" form, which
//   Python's os.fsencode turns back into the bytes). A BLOB is the string of
//   its hex digits; an infinite REAL is 1e999 or -1e999 (SQLite keeps no NaN).
// - Output is one document or nothing: it is held until the last statement
//   has run, up to kHeldOutput bytes; a larger output is written as it comes,
//   and an error after that leaves a JSON array unclosed (no parser takes it
//   as whole) besides the message and status 1.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safetext.h"
#include "query/query.h"

namespace {
constexpr std::size_t kHeldOutput = 64u << 20;
constexpr std::size_t kChunk = 1u << 16;  // what a streaming output writes at once
constexpr std::size_t kWidthRows = 1000;  // the table's widths come from this many rows

// Standard output, held whole while it is small enough: in parts of about
// kChunk bytes, each written once, so that holding it costs what it holds
// (one growing string would copy itself as it doubles, and hold twice that).
struct Out {
    std::string buf;                // the part being written
    std::vector<std::string> held;  // the full parts before it
    std::size_t heldBytes = 0;
    bool streaming = false;
    bool failed = false;  // a write failed (the reader went away, or worse)
    void write(const std::string& part) {
        if (!part.empty() && !failed && std::fwrite(part.data(), 1, part.size(), stdout) != part.size()) failed = true;
    }
    void flush() {
        for (const std::string& part : held) write(part);
        held.clear();
        heldBytes = 0;
        write(buf);
        buf.clear();
        if (!failed && std::fflush(stdout) != 0) failed = true;
    }
    void grew() {
        if (buf.size() < kChunk) return;
        if (!streaming) {
            heldBytes += buf.size();
            held.push_back(std::move(buf));
            buf = std::string();
            buf.reserve(kChunk + kChunk / 4);
            if (heldBytes <= kHeldOutput) return;
            streaming = true;
        }
        flush();
    }
};

// What a query may do: read. Anything else is denied when it is prepared.
int onlyReading(void*, int action, const char* a, const char* b, const char*, const char* innermost) {
    switch (action) {
        case SQLITE_FUNCTION: {
            // A function that hands out an address in this process, or takes
            // one (fts3_tokenizer with one argument gives its tokenizer's, with
            // two sets one), or loads code.
            static const char* const refused[] = {"fts3_tokenizer", "load_extension", "fts5"};
            for (const char* f : refused)
                if (b != nullptr && sqlite3_stricmp(b, f) == 0) return SQLITE_DENY;
            return SQLITE_OK;
        }
        case SQLITE_UPDATE:
            // A table-valued function (json_each, pragma_table_info) declares
            // its table as it is prepared, which SQLite checks as a change of
            // the schema table. No statement that writes runs at all: each is
            // asked whether it only reads before it runs.
            return a != nullptr && innermost == nullptr && sqlite3_stricmp(a, "sqlite_master") == 0 ? SQLITE_OK
                                                                                                  : SQLITE_DENY;
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            return SQLITE_OK;
        case SQLITE_PRAGMA: {
            // Pragmas that only tell; those that take no argument only while
            // they have none (PRAGMA user_version = 3 writes).
            static const char* const withArgument[] = {"table_info",  "table_xinfo",       "table_list",
                                                       "index_list",  "index_info",        "index_xinfo",
                                                       "foreign_key_list", "integrity_check", "quick_check",
                                                       "foreign_key_check"};
            static const char* const bare[] = {"user_version", "application_id", "schema_version", "page_count",
                                               "page_size",    "freelist_count", "encoding",       "database_list",
                                               "collation_list", "function_list", "module_list",   "pragma_list",
                                               "compile_options", "data_version"};
            for (const char* p : withArgument)
                if (sqlite3_stricmp(a, p) == 0) return SQLITE_OK;
            for (const char* p : bare)
                if (sqlite3_stricmp(a, p) == 0 && b == nullptr) return SQLITE_OK;
            return SQLITE_DENY;
        }
        default:
            return SQLITE_DENY;
    }
}

void appendHex(std::string* out, const void* data, int size) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < size; ++i) {
        out->push_back(digits[p[i] >> 4]);
        out->push_back(digits[p[i] & 15]);
    }
}

void appendInt(std::string* out, sqlite3_int64 v) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out->append(text, static_cast<std::size_t>(end - text));
}

std::string_view textOf(sqlite3_stmt* s, int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return {t != nullptr ? reinterpret_cast<const char*>(t) : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c))};
}

// One value as the table and a cleaned CSV show it: NULL empty, a BLOB its
// hex digits, anything else SQLite's text of it, cleaned.
void appendShown(std::string* out, sqlite3_stmt* s, int c) {
    switch (sqlite3_column_type(s, c)) {
        case SQLITE_NULL: return;
        case SQLITE_INTEGER: appendInt(out, sqlite3_column_int64(s, c)); return;
        case SQLITE_BLOB: appendHex(out, sqlite3_column_blob(s, c), sqlite3_column_bytes(s, c)); return;
        default: appendSafeText(out, textOf(s, c)); return;
    }
}

void appendJson(std::string* out, sqlite3_stmt* s, int c) {
    switch (sqlite3_column_type(s, c)) {
        case SQLITE_NULL: out->append("null"); return;
        case SQLITE_INTEGER: appendInt(out, sqlite3_column_int64(s, c)); return;
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(s, c);
            if (std::isinf(v)) out->append(v > 0 ? "1e999" : "-1e999");
            else out->append(textOf(s, c));  // SQLite's %!.15g: a JSON number
            return;
        }
        case SQLITE_BLOB:
            out->push_back('"');
            appendHex(out, sqlite3_column_blob(s, c), sqlite3_column_bytes(s, c));
            out->push_back('"');
            return;
        default: appendJsonString(out, textOf(s, c)); return;
    }
}

void appendCsvField(std::string* out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out->append(text);
        return;
    }
    out->push_back('"');
    for (const char c : text) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

void appendCsv(std::string* out, sqlite3_stmt* s, int c, bool clean, std::string* scratch) {
    const int type = sqlite3_column_type(s, c);
    if (type == SQLITE_NULL) return;
    if (type == SQLITE_INTEGER) return appendInt(out, sqlite3_column_int64(s, c));
    scratch->clear();
    if (type == SQLITE_BLOB) appendHex(scratch, sqlite3_column_blob(s, c), sqlite3_column_bytes(s, c));
    else if (clean) appendSafeText(scratch, textOf(s, c));
    else scratch->assign(textOf(s, c));
    appendCsvField(out, *scratch);
}

// Width on a terminal of a cleaned text: one column a character.
std::size_t width(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The table: the widths come from the names and the first kWidthRows rows;
// later rows are written as they come, a wider cell pushing the ones after it.
struct Table {
    std::vector<std::string> names;
    std::vector<std::size_t> widths;
    std::vector<bool> numeric;
    std::vector<std::vector<std::string>> held;
    bool started = false;

    void line(Out* out, const std::vector<std::string>& cells) const {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::size_t w = width(cells[c]);
            const std::size_t room = widths[c] > w ? widths[c] - w : 0;
            if (c > 0) out->buf.append("  ");
            if (numeric[c]) out->buf.append(room, ' ');
            out->buf.append(cells[c]);
            if (!numeric[c] && c + 1 < cells.size()) out->buf.append(room, ' ');
        }
        out->buf.push_back('\n');
        out->grew();
    }
    void start(Out* out) {
        started = true;
        line(out, names);
        std::vector<std::string> rule(names.size());
        for (std::size_t c = 0; c < names.size(); ++c) rule[c] = std::string(widths[c], '-');
        line(out, rule);
        for (const auto& row : held) line(out, row);
        held.clear();
        held.shrink_to_fit();
    }
    void row(Out* out, sqlite3_stmt* s) {
        std::vector<std::string> cells(names.size());
        for (std::size_t c = 0; c < names.size(); ++c) {
            const int type = sqlite3_column_type(s, static_cast<int>(c));
            appendShown(&cells[c], s, static_cast<int>(c));
            // Right-aligned where every value of the held rows is a number.
            if (!started && type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL) numeric[c] = false;
            if (!started) widths[c] = std::max(widths[c], width(cells[c]));
        }
        if (started) return line(out, cells);
        held.push_back(std::move(cells));
        if (held.size() >= kWidthRows) start(out);
    }
};
}  // namespace

int runQuery(sqlite3* db, const std::string& sql, OutputFormat format, std::string* error) {
    sqlite3_set_authorizer(db, onlyReading, nullptr);
    Out out;
    const bool cleanCsv = isatty(STDOUT_FILENO) != 0;
    std::string scratch;
    bool anyArray = false;  // -o json: the one array has begun
    int status = kQueryOk;
    const char* rest = sql.c_str();
    while (*rest != '\0' && status == kQueryOk && !out.failed) {
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, rest, -1, &s, &tail) != SQLITE_OK) {
            *error = sqlite3_errmsg(db);
            if (sqlite3_errcode(db) == SQLITE_AUTH) *error += " (a query only reads the snapshots)";
            status = kQueryFailed;
            break;
        }
        rest = tail;
        if (s == nullptr) continue;  // only blanks or a comment
        if (!sqlite3_stmt_readonly(s)) {
            *error = "a query only reads the snapshots; this statement would write";
            sqlite3_finalize(s);
            status = kQueryFailed;
            break;
        }
        const int columns = sqlite3_column_count(s);
        std::vector<std::string> names(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            const char* n = sqlite3_column_name(s, c);
            names[static_cast<std::size_t>(c)] = n != nullptr ? n : "";
        }
        Table table;
        if (format == OutputFormat::kTable && columns > 0) {
            for (const std::string& n : names) {
                std::string shown;
                appendSafeText(&shown, n);
                table.widths.push_back(width(shown));
                table.names.push_back(std::move(shown));
            }
            table.numeric.assign(names.size(), true);
        }
        // The keys as JSON strings, and the CSV header, once a statement.
        std::vector<std::string> keys;
        for (const std::string& n : names) {
            std::string k;
            appendJsonString(&k, n);
            k.push_back(':');
            keys.push_back(std::move(k));
        }
        if (format == OutputFormat::kCsv && columns > 0) {
            for (int c = 0; c < columns; ++c) {
                if (c > 0) out.buf.push_back(',');
                scratch.clear();
                if (cleanCsv) appendSafeText(&scratch, names[static_cast<std::size_t>(c)]);
                else scratch = names[static_cast<std::size_t>(c)];
                appendCsvField(&out.buf, scratch);
            }
            out.buf.append("\r\n");
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW && !out.failed) {
            switch (format) {
                case OutputFormat::kTable: table.row(&out, s); continue;
                case OutputFormat::kCsv:
                    for (int c = 0; c < columns; ++c) {
                        if (c > 0) out.buf.push_back(',');
                        appendCsv(&out.buf, s, c, cleanCsv, &scratch);
                    }
                    out.buf.append("\r\n");
                    break;
                case OutputFormat::kJson:
                case OutputFormat::kJsonl:
                    if (format == OutputFormat::kJson) out.buf.append(anyArray ? ",\n" : "[\n");
                    anyArray = true;
                    for (int c = 0; c < columns; ++c) {
                        out.buf.push_back(c == 0 ? '{' : ',');
                        out.buf.append(keys[static_cast<std::size_t>(c)]);
                        appendJson(&out.buf, s, c);
                    }
                    out.buf.append(format == OutputFormat::kJsonl ? "}\n" : "}");
                    break;
            }
            out.grew();
        }
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            *error = sqlite3_errmsg(db);
            status = kQueryFailed;
        } else if (format == OutputFormat::kTable && columns > 0 && !table.started) {
            table.start(&out);
        }
        sqlite3_finalize(s);
    }
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (status == kQueryOk && format == OutputFormat::kJson) out.buf.append(anyArray ? "\n]\n" : "[]\n");
    if (status == kQueryOk || out.streaming) out.flush();
    if (out.failed) return kQueryOutputFailed;
    if (status != kQueryOk && out.streaming) *error += " (the output above is incomplete)";
    return status;
}
