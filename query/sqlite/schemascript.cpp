// Writes today's schema as one script (query/sqlite/freshschema.h): the chain run
// into a database in memory, and the statements it left, in the order it
// made them, as a C++ source.
//   usage: vumo-schema-script OUTPUT.cpp
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "query/query.h"
#include "query/sqlite/database.h"
#include "query/sqlite/freshschema.h"

extern const char* const kFreshSchema = nullptr;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vumo-schema-script OUTPUT.cpp\n");
        return 2;
    }
    sqlite3* db = nullptr;
    std::string error, script;
    bool ok = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
              buildSchemaChain(db, kQuerySchemaVersion, &error);
    sqlite3_stmt* s = nullptr;
    // (SQLite's own tables are made by SQLite, never by a statement)
    ok = ok && sqlite3_prepare_v2(db,
                                  "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' "
                                  "ESCAPE '\\' ORDER BY rowid",
                                  -1, &s, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        script += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        script += ";\n";
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok && error.empty() && db != nullptr) error = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    const std::string end = ")vumo_schema\"";
    if (ok && script.find(end) != std::string::npos) {
        ok = false;
        error = "the schema holds the script's own end mark";
    }
    std::FILE* out = ok ? std::fopen(argv[1], "w") : nullptr;
    if (out == nullptr) {
        std::fprintf(stderr, "vumo-schema-script: %s\n", ok ? argv[1] : error.c_str());
        return 1;
    }
    std::fprintf(out, "// Made by the build from the chain of schemas (query/sqlite/schemascript.cpp).\n");
    std::fprintf(out, "#include \"query/sqlite/freshschema.h\"\n\n");
    std::fprintf(out, "extern const char* const kFreshSchema = R\"vumo_schema(%s%s;\n", script.c_str(), end.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
}
