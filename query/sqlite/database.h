// vumo-query's database of its own: made, checked and opened, and images
// added to it. The schema (schema.cpp, and the manual page) is an
// interface: columns are only ever added.
#pragma once

#include <string>
#include <vector>

#include "query/query.h"

struct sqlite3;
class ProgressLine;
class ImagesAhead;

// PRAGMA application_id of a database of ours ("VmQy"), and the schema's
// version (PRAGMA user_version).
inline constexpr int kQueryApplicationId = 0x566D5179;
inline constexpr int kQuerySchemaVersion = 8;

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
int addImages(sqlite3* db, const std::vector<ImageSource>& images, LoadResult* result, std::string* error,
              ProgressLine* progress = nullptr, ImagesAhead* ahead = nullptr);
