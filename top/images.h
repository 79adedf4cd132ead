// vumo-top's frames from images (files, a folder, or this machine's
// snapshot taken in memory) and from a database of vumo-query's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "top/frame.h"

// A frame for `now`, over the interval from `before` (null: none).
TopFrame imageFrame(const LoadedImage& now, const LoadedImage* before);

struct sqlite3;
// The snapshots of a database to show (host: all hosts where empty; begin
// and end: times as the snapshots keep them, inclusive, empty for none), by
// host and time; and the frame of one of them, read from its rows alone.
struct DatabaseSnapshot {
    std::int64_t id;
    std::string taken;
};
std::vector<DatabaseSnapshot> databaseSnapshots(sqlite3* db, const std::string& host, const std::string& begin,
                                                const std::string& end, std::string* error);
TopFrame databaseFrame(sqlite3* db, std::int64_t snapshot);
