// vumo-query's engine: snapshot images into SQLite tables, one table a
// section, and query results out of SQLite as a table, CSV or JSON. The
// schema (query/schema.cpp, and the manual page) is an interface: columns are
// only ever added.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct sqlite3;

// PRAGMA application_id of a database of ours ("VmQy"), and the schema's
// version (PRAGMA user_version).
inline constexpr int kQueryApplicationId = 0x566D5179;
inline constexpr int kQuerySchemaVersion = 1;

// The hex SHA-256 of data: an image's identity in a database is its content.
std::string sha256Hex(const unsigned char* data, std::size_t size);

// Opens the database at path (created with our schema when it is new or
// empty), or an in-memory one for an empty path. A file that is not an
// SQLite database, or one that is not ours, is refused: null, and why.
sqlite3* openQueryDatabase(const std::string& path, std::string* error);
void closeQueryDatabase(sqlite3* db);

// Adding images: one write transaction (taken at once, waiting for another
// writer as long as it takes, up to kBusyMillis) with prepared statements.
inline constexpr int kBusyMillis = 600000;
struct QueryLoad;
QueryLoad* beginLoad(sqlite3* db, std::string* error);
// Checks image bytes as vumo-replay checks an image and adds its snapshot
// (file is null for this machine's). Returns 0 (*added false when the same
// content is there already), the image's status (ERROR_IMAGE_*; nothing of
// it added), or -1 for a database error (*error).
int addImage(QueryLoad* load, const char* file, const std::vector<unsigned char>& image, bool* added,
             std::string* error);
// Commits (or, with commit false, rolls back) and frees the load. Returns
// false with *error if the commit failed.
bool endLoad(QueryLoad* load, bool commit, std::string* error);

// Adds image files ("-": standard input) in one load, as addImage adds each.
// Returns 0, the status of the first image that cannot be used (*failed names
// it; nothing is added), or -1 for a database error (*error). *added and
// *present count the images added and those whose content was there already.
int addImageFiles(sqlite3* db, const std::vector<std::string>& files, int* added, int* present, std::string* failed,
                  std::string* error);

enum class OutputFormat { kTable, kCsv, kJson, kJsonl };
// Runs every statement of sql and prints the rows of each in format. Returns
// false with SQLite's message in *error.
bool runQuery(sqlite3* db, const std::string& sql, OutputFormat format, std::string* error);
