// An image's rows, table by table, as every database of ours holds them:
// SQLite (load.cpp) and PostgreSQL (pgsql.cpp) take the same rows from here.
// The tables and their columns are named once, below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/image/image.h"

enum RowTable {
    kSnapshotsRow, kProcessesRow, kThreadsRow, kArgsRow, kUsersRow, kModulesRow, kImportRowsRow, kSemaphoresRow,
    kSharedMemoryRow, kFilesRow, kFdRowsRow, kMapRowsRow, kSocketsRow, kProcessStatsRow, kHostStatsRow, kCpuStatsRow,
    kDiskStatsRow, kNetStatsRow, kCgroupStatsRow, kRowTables
};

// A table's name and its columns in the order a row gives them. Every table
// but snapshots begins with the snapshot's id, which the sink gives.
struct TableColumns {
    const char* table;
    const char* columns;  // comma-separated
    int count;
};
const TableColumns& tableColumns(RowTable t);

struct RowValue {
    enum Kind : std::uint8_t { kNull, kInteger, kText, kReal } kind = kNull;
    std::int64_t number = 0;
    std::string_view text;
    double real = 0;
};

// Where the rows go. begin() takes the snapshots row and says whether the
// image is to be added (false: its content is there already, or the sink
// failed: see ok()); row() takes every other row, the snapshot's id left out.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual int begin(const RowValue* values, int count) = 0;
    virtual bool row(RowTable table, const RowValue* values, int count) = 0;
    // After the image's last row: every value given so far may go.
    virtual bool end() = 0;
};

// What the snapshots row says of where an image came from.
struct ImageOrigin {
    const char* file = nullptr;         // as named; null: this machine's own snapshot
    const char* collectedAs = nullptr;  // the host name vumo-collect was given
    std::string sha256;
};

// The rows of a loaded image (its listings' walks, its readings beside
// them), into sink: the snapshot's, the files', then each process's own rows
// (threads, arguments, descriptors, mappings, sockets, counters) before the
// process's, the users', each module's before its imports, the IPC
// objects' and the machine's. False once the sink refuses one; *added says whether the
// image was added (its content was not there yet).
bool imageRows(const LoadedImage& image, const ImageOrigin& origin, RowSink* sink, bool* added);

// An image's rows as the COPY blocks of vumo-query --postgresql's script
// (query/postgresql/pgsql.cpp): its pieces and its own rows, in the text form, into
// the script's temporary tables, the image's place in a load for its
// snapshot, in blocks of a bounded size as they come; counts[t] the rows it
// gave to each documented table; tap, where given, sees each row as it is
// written. False where out could not be written or a value cannot be said
// in that form (a NUL: the checks refuse every image that keeps one).
struct CopyTap {
    virtual ~CopyTap() = default;
    virtual void row(const std::string& table, const RowValue* lead, std::size_t leading, const RowValue* values,
                     std::size_t count) = 0;
};
bool writeCopyRows(const LoadedImage& image, const ImageOrigin& origin, std::int64_t place, std::FILE* out,
                   std::uint64_t* counts, bool* added, CopyTap* tap = nullptr);

// When a process started, in UTC as the facts' times read
// (2026-12-17T01:33:50Z): the boot's time in seconds after the epoch plus its
// start in clock ticks. Empty where that is no time a machine can have (past
// the year 9999, or ticks of 0).
std::string startedText(std::uint64_t bootTime, std::uint32_t ticksPerSecond, std::uint64_t startTicks);
