// Snapshots into SQLite's tables: each image checked as vumo-replay checks
// one, then its rows (query/rows.h) into the store (query/sqlite/sink.h), in
// transactions of about kCommitBytes of images (one, for most loads).
//
// A load holds a few images at a time, whatever their number: every image is
// first read, checked and hashed (query/pieces/check.h) before the write lock is
// asked for; under the lock each one not kept is read again, checked again
// and must hash the same (an image that changed in between is refused, and
// nothing is added). So an image that arrives slowly holds up no other
// writer, a reader never waits (the database keeps a write-ahead log), and
// memory stays within a bound that does not grow with the number of images.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "platform/progress.h"
#include "platform/safetext.h"
#include "query/pieces/check.h"
#include "query/query.h"
#include "query/rows.h"
#include "query/sqlite/database.h"
#include "query/sqlite/sink.h"

namespace {
// The images added in one transaction, about (each whole in one).
constexpr std::uint64_t kCommitBytes = 64u << 20;
}  // namespace

int addImages(sqlite3* db, const std::vector<ImageSource>& sources, LoadResult* result, std::string* error,
              ProgressLine* progress, ImagesAhead* given) {
    *result = LoadResult{};
    // A database of this run alone (in memory) has no other writer to keep
    // waiting and goes whole if the load fails: its images are read once, a
    // little ahead of their rows. Any other is written only once every image
    // has been checked.
    const char* file = sqlite3_db_filename(db, "main");
    const bool ownDatabase = file == nullptr || *file == '\0';
    std::vector<CheckedImage> checked;
    std::unique_ptr<ImagesAhead> own;
    ImagesAhead* ahead = nullptr;
    if (ownDatabase) {
        if (given == nullptr) own = std::make_unique<ImagesAhead>(sources);
        ahead = given != nullptr ? given : own.get();
    } else {
        checked = checkImages(sources);
        if (const int status = firstUnusable(sources, checked, result)) return status;
    }
    // Under the write lock, image by image, in transactions of about
    // kCommitBytes of images: a write-ahead log is searched frame by frame
    // block, so one transaction of a year's images would make every page it
    // writes slower than the last.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return -1;
    }
    LoadResult committed;
    auto fail = [&](int status) {
        if (status < 0) *error = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        result->added = committed.added;
        result->present = committed.present;
        return status;
    };
    {
        StoreSink sink(db);
        if (!sink.prepare() || !sink.begun()) return fail(-1);
        std::uint64_t uncommitted = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            int status = 0;
            std::string sha;
            std::unique_ptr<PieceRecording> cut;
            const std::unique_ptr<LoadedImage> image = ahead != nullptr
                                                           ? ahead->take(i, &sha, result, &status, &cut)
                                                           : takeChecked(sources, i, &checked, result, &status);
            if (image == nullptr) return fail(status);
            if (ahead == nullptr) sha = checked[i].sha;
            bool added = false;
            if (cut != nullptr) {
                const int replayed = sink.replay(*cut);
                if (replayed < 0) return fail(-1);
                added = replayed == 1;
            } else if (!imageRows(*image, imageOrigin(sources[i], std::move(sha)), &sink, &added)) {
                return fail(-1);
            }
            // A load adds everything or fails loudly: each image's rows are
            // counted back before its transaction commits.
            std::string why;
            if (added && !sink.whole(sink.given(), &why)) {
                const int status = fail(-1);
                *error = safeString(sources[i].name.empty() ? "this machine" : sources[i].name) +
                         ": did not arrive whole (" + why + "); nothing of it was added";
                return status;
            }
            if (ahead != nullptr) ahead->giveBack(std::move(cut));
            ++(added ? result->added : result->present);
            if (progress != nullptr) progress->show(i + 1, sources.size());
            uncommitted += image->bytes.size();
            if (uncommitted >= kCommitBytes && i + 1 < sources.size()) {
                if (!sink.settle() || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
                committed = *result;
                uncommitted = 0;
                if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK || !sink.begun())
                    return fail(-1);
            }
        }
        if (!sink.settle()) return fail(-1);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(-1);
    return 0;
}
