// vumo-query's engine: snapshot images into SQLite tables, one table a
// section, and query results out of SQLite as a table, CSV or JSON. The
// schema (query/schema.cpp, and the manual page) is an interface: columns are
// only ever added.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
class ProgressLine;

// PRAGMA application_id of a database of ours ("VmQy"), and the schema's
// version (PRAGMA user_version).
inline constexpr int kQueryApplicationId = 0x566D5179;
inline constexpr int kQuerySchemaVersion = 7;

// The hex SHA-256 of data: an image's identity in a database is its content.
std::string sha256Hex(const unsigned char* data, std::size_t size);
// The same as its 32 bytes.
void sha256Bytes(const unsigned char* data, std::size_t size, unsigned char out[32]);
// The same by the portable rounds alone, whatever the processor has (held to
// the processor's own by a test).
std::string sha256HexPortable(const unsigned char* data, std::size_t size);

// Opens the database at path (created, mode 0600, with our schema when it is
// new or empty), or an in-memory one for an empty path. The path is walked as
// every file we write is (platform/safepath.h); a file that is not an SQLite
// database, or not ours in every detail (application id, schema version,
// exactly our tables and indices, no trigger or view of anyone else's), is
// refused: null, and why. kRead opens an existing file read-only: such a
// reader never waits for a writer (the database keeps a write-ahead log).
enum class QueryAccess { kRead, kWrite };
sqlite3* openQueryDatabase(const std::string& path, QueryAccess access, std::string* error);
void closeQueryDatabase(sqlite3* db);

// A load waits for another writer as long as it takes, up to kBusyMillis.
inline constexpr int kBusyMillis = 600000;

// An image to load: a file ("-": standard input), a file held open, or
// bytes held in memory (this machine's own snapshot: no file), and the host
// name vumo-collect collected it as (snapshots.collected_as), if any.
struct ImageSource {
    std::string name;
    const std::vector<unsigned char>* bytes = nullptr;
    int fd = -1;  // a file held open (vumo-collect's), read through it rather than by name
    std::string collectedAs;
};

// The image that a load could not use: its name, and why it could not be
// read (an errno, or kImageNotRegular; 0 when it was read but is no image),
// or that it changed between its check and its insert.
struct ImageFailure {
    std::string name;
    int readError = 0;
    bool changed = false;
};
struct LoadResult {
    int added = 0;    // images added
    int present = 0;  // images whose content was there already
    ImageFailure failed;
};

// Adds images (see load.cpp): each is read, checked as vumo-replay checks
// one and hashed before the write lock is asked for, and an image whose
// content is there already is not added again; they are added in
// transactions of about 64 MiB of images, each image whole in one. Returns
// 0, the status of the first image that cannot be used (result->failed says
// which; nothing is added, or, for an image that changed since its check,
// nothing after the last transaction committed), or -1 for a database error
// (*error).
// With progress, how many images have been added so far is shown on it.
// ahead: the images of a database of this run alone, already being read
// (while the database was made); none: the load starts reading them.
class ImagesAhead;
int addImages(sqlite3* db, const std::vector<ImageSource>& images, LoadResult* result, std::string* error,
              ProgressLine* progress = nullptr, ImagesAhead* ahead = nullptr);

// Writes to out a script for psql that adds the images to a PostgreSQL
// database (query/pgsql.cpp): our tables, indexes and views made where
// missing, each image's rows, an image whose content is there already not
// added again, all in one transaction. Every image is read and checked
// before a byte is written. Returns 0, the status of the first image that
// cannot be used (result->failed says which; nothing is written, or, for an
// image that changed since its check, a script that fails), or -1 when out
// could not be written.
int writePostgresLoad(const std::vector<ImageSource>& images, std::FILE* out, LoadResult* result,
                      ProgressLine* progress = nullptr);

// Appends text as a JSON string (quotes included): control characters (C0,
// DEL, C1, the bidirectional controls) and U+2028 and U+2029 as \uXXXX, and
// a byte that is not part of valid UTF-8 as \uDCXX, XX the byte (the
// "surrogateescape" form): reversible, and pure printable text.
void appendJsonString(std::string* out, std::string_view text);

enum class OutputFormat { kTable, kCsv, kJson, kJsonl };
// Runs every statement of sql, which may only read (query/output.cpp says
// what that allows), and prints the rows of each in format. Returns
// kQueryOk, kQueryFailed with SQLite's message in *error, or
// kQueryOutputFailed when standard output could not be written (a reader
// that went away among them): the run stops there.
inline constexpr int kQueryOk = 0;
inline constexpr int kQueryFailed = 1;
inline constexpr int kQueryOutputFailed = 2;
int runQuery(sqlite3* db, const std::string& sql, OutputFormat format, std::string* error);
