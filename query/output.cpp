// A query's rows out: an aligned table, CSV (RFC 4180), a JSON array of
// objects, or JSON lines. Every quoted or escaped value is SQLite's own
// work (json_quote, and CSV's doubled quotes by replace()), never ours.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "query/query.h"

namespace {
// One value as SQLite quotes it for the format, by a prepared statement.
struct Quoter {
    sqlite3_stmt* s = nullptr;
    ~Quoter() { sqlite3_finalize(s); }
    bool prepare(sqlite3* db, OutputFormat format) {
        // CSV: a field that holds a comma, a quote, CR or LF is quoted, its
        // quotes doubled; NULL is an empty field.
        const char* sql = format == OutputFormat::kCsv
                              ? "SELECT CASE WHEN ?1 IS NULL THEN '' "
                                "WHEN instr(?1, ',') OR instr(?1, '\"') OR instr(?1, char(10)) OR instr(?1, char(13)) "
                                "THEN '\"' || replace(?1, '\"', '\"\"') || '\"' ELSE CAST(?1 AS TEXT) END"
                              : "SELECT json_quote(?1)";
        return sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK;
    }
    // False for what the format cannot hold (a BLOB in JSON), with SQLite's word.
    bool quote(sqlite3_value* v, std::string* out) {
        sqlite3_bind_value(s, 1, v);
        return step(out);
    }
    std::string quote(const std::string& name) {
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        std::string out;
        step(&out);
        return out;
    }
    bool step(std::string* out) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            out->assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        }
        sqlite3_reset(s);
        return rc == SQLITE_ROW;
    }
};

// Width on a terminal: one column a UTF-8 character (the names hold no
// control characters; wide characters are rare in what vumo shows).
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void pad(std::size_t n) {
    for (; n > 0; --n) std::fputc(' ', stdout);
}

// The table: every row is held until the widths are known.
void printTable(sqlite3_stmt* s, const std::vector<std::string>& names, int* rc) {
    const int columns = static_cast<int>(names.size());
    std::vector<std::size_t> widths(names.size());
    std::vector<bool> numeric(names.size(), true);
    for (int c = 0; c < columns; ++c) widths[c] = width(names[c]);
    std::vector<std::vector<std::string>> rows;
    while ((*rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back(names.size());
        for (int c = 0; c < columns; ++c) {
            const int type = sqlite3_column_type(s, c);
            if (type != SQLITE_NULL) {
                const unsigned char* text = sqlite3_column_text(s, c);
                row[c].assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
            }
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL) numeric[c] = false;
            widths[c] = std::max(widths[c], width(row[c]));
        }
    }
    if (*rc != SQLITE_DONE) return;
    auto line = [&](const std::vector<std::string>& cells) {
        for (int c = 0; c < columns; ++c) {
            const std::size_t room = widths[c] - width(cells[c]);
            const bool last = c + 1 == columns;
            if (c > 0) std::fputs("  ", stdout);
            if (numeric[c]) pad(room);
            std::fputs(cells[c].c_str(), stdout);
            if (!numeric[c] && !last) pad(room);
        }
        std::fputc('\n', stdout);
    };
    line(names);
    std::vector<std::string> rule(names.size());
    for (int c = 0; c < columns; ++c) rule[c] = std::string(widths[c], '-');
    line(rule);
    for (const auto& row : rows) line(row);
}
}  // namespace

bool runQuery(sqlite3* db, const std::string& sql, OutputFormat format, std::string* error) {
    Quoter quoter;
    if (format != OutputFormat::kTable && !quoter.prepare(db, format)) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    const char* rest = sql.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, rest, -1, &s, &tail) != SQLITE_OK) {
            *error = sqlite3_errmsg(db);
            return false;
        }
        rest = tail;
        if (s == nullptr) continue;  // only blanks or a comment
        const int columns = sqlite3_column_count(s);
        std::vector<std::string> names;
        for (int c = 0; c < columns; ++c) names.emplace_back(sqlite3_column_name(s, c));
        int rc = SQLITE_DONE;
        if (columns == 0) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            }
        } else if (format == OutputFormat::kTable) {
            printTable(s, names, &rc);
        } else {
            std::vector<std::string> keys;
            for (const std::string& n : names) keys.push_back(quoter.quote(n));
            if (format == OutputFormat::kCsv) {
                for (int c = 0; c < columns; ++c) std::printf("%s%s", c > 0 ? "," : "", keys[c].c_str());
                std::fputs("\r\n", stdout);
            }
            if (format == OutputFormat::kJson) std::fputs("[", stdout);
            bool first = true;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                if (format == OutputFormat::kJson) std::fputs(first ? "\n" : ",\n", stdout);
                first = false;
                for (int c = 0; c < columns; ++c) {
                    std::string value;
                    if (!quoter.quote(sqlite3_column_value(s, c), &value)) {
                        *error = sqlite3_errmsg(db);
                        sqlite3_finalize(s);
                        return false;
                    }
                    if (format == OutputFormat::kCsv) std::fputs(c > 0 ? "," : "", stdout);
                    else std::printf("%s%s:", c > 0 ? "," : "{", keys[c].c_str());
                    std::fwrite(value.data(), 1, value.size(), stdout);
                }
                if (format == OutputFormat::kCsv) std::fputs("\r\n", stdout);
                else std::fputs(format == OutputFormat::kJsonl ? "}\n" : "}", stdout);
            }
            if (format == OutputFormat::kJson) std::fputs(first ? "]\n" : "\n]\n", stdout);
        }
        if (rc != SQLITE_DONE) {
            *error = sqlite3_errmsg(db);
            sqlite3_finalize(s);
            return false;
        }
        sqlite3_finalize(s);
    }
    return true;
}
