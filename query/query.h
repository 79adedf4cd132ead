// vumo-query's engine, what its every part shares: the images a load takes
// and what became of them, an image's identity (its SHA-256), and query
// results out of SQLite as a table, CSV or JSON. The database of our own is
// query/sqlite/ (database.h), a load into PostgreSQL query/postgresql/; both
// keep an image's rows (query/rows.h) as the pieces that query/pieces/ cuts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// The hex SHA-256 of data: an image's identity in a database is its content.
std::string sha256Hex(const unsigned char* data, std::size_t size);
// The same as its 32 bytes.
void sha256Bytes(const unsigned char* data, std::size_t size, unsigned char out[32]);
// The same by the portable rounds alone, whatever the processor has (held to
// the processor's own by a test).
std::string sha256HexPortable(const unsigned char* data, std::size_t size);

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
