// Images into PostgreSQL: a script for psql that creates our tables where
// they are missing and adds the images, with the same documented tables,
// columns and views as a database of vumo-query's own. vumo-query writes
// it, psql runs it:
//
//     vumo-query --postgresql fleet/*.img | psql -q -d vumo
//
// A script rather than a client library: vumo needs nothing of PostgreSQL's
// to build, and psql already knows how to reach a server (its socket, host,
// password file, TLS and service files), so whatever a dashboard's database
// asks of a client, the load asks the same.
//
// The images are cut into pieces as SQLite's store cuts them (pieces.h),
// each piece once in the script for each day it is held on; its rows and
// every snapshot's own go first into temporary tables, numbered by the
// script. Then, one loader at a time, the days' tables are made where
// missing, the snapshots whose content (by SHA-256) the database does not
// hold yet are added, the pieces they hold that their day does not hold yet
// are added with their rows, and the snapshots' holds on pieces and their
// own rows follow. So loading an image twice leaves one snapshot, and two
// loads at once never clash: the second waits for the first and then finds
// what it added there. Every image's rows are counted back through the
// documented tables before the transaction ends.
//
// Texts go in as the machine gave them, byte for byte, so the database must
// take any byte: its encoding SQL_ASCII and its collation C (which also
// orders names as SQLite does). The script checks that first and refuses
// any other database with a message.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/progress.h"
#include "platform/safetext.h"
#include "query/pieces/check.h"
#include "query/pieces/pieces.h"
#include "query/postgresql/pgsql.h"
#include "query/query.h"
#include "query/rows.h"

namespace {
// The script's start: the database checked, the tables made where missing
// (one loader at a time: two CREATE ... IF NOT EXISTS at once may clash).
const char* const kStart = R"(-- Images of vumo, for psql: vumo-query --postgresql IMAGE... | psql -q -d DATABASE
\set ON_ERROR_STOP on
SET client_encoding = 'SQL_ASCII';
SET client_min_messages = warning;
BEGIN;
DO $vumo$ BEGIN
  IF current_setting('server_encoding') <> 'SQL_ASCII' OR
     (SELECT datcollate FROM pg_database WHERE datname = current_database()) NOT IN ('C', 'POSIX') THEN
    RAISE EXCEPTION 'vumo: the database must keep any byte and order names as bytes (encoding SQL_ASCII, collation C): make it with createdb -E SQL_ASCII --locale=C -T template0 NAME';
  END IF;
  PERFORM pg_advisory_xact_lock(1447907673);
  IF EXISTS (SELECT 1 FROM pg_class c WHERE c.relname = 'processes' AND c.relkind = 'r'
             AND c.relnamespace = to_regnamespace(current_schema())) THEN
    RAISE EXCEPTION 'vumo: this database keeps every row of every snapshot, as vumo-query did before it kept what changed: load into a new database (createdb -E SQL_ASCII --locale=C -T template0 NAME)';
  END IF;
END $vumo$;
)";

// One value in COPY's text form: NULL as \N; a backslash, tab, newline and
// carriage return escaped; every other byte as it is. A NUL cannot be
// written at all (a server's text holds none, and psql reads a COPY line
// only up to one, taking the lines after it for data): the checks refuse
// every image that keeps one, so false here is a fault of ours, and the
// script then fails rather than load what it cannot say.
bool copyValue(std::string* out, const RowValue& v) {
    if (v.kind == RowValue::kNull) {
        *out += "\\N";
    } else if (v.kind == RowValue::kInteger) {
        *out += std::to_string(v.number);
    } else if (v.kind == RowValue::kReal) {
        char text[32];  // 17 digits: read back as the very same double
        std::snprintf(text, sizeof text, "%.17g", v.real);
        *out += text;
    } else {
        for (const char c : v.text) switch (c) {
                case '\\': *out += "\\\\"; break;
                case '\t': *out += "\\t"; break;
                case '\n': *out += "\\n"; break;
                case '\r': *out += "\\r"; break;
                case '\0': return false;
                default: *out += c;
            }
    }
    return true;
}


}  // namespace

std::string pgDayOf(const RowValue& taken) {
    const std::string_view t = taken.text;
    auto digits = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (taken.kind != RowValue::kText || t.size() < 10 || t[4] != '-' || t[7] != '-' ||
        (t.size() > 10 && t[10] != 'T'))
        return "-infinity";
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return "-infinity";
    return std::string(t.substr(0, 10));
}

namespace {

// The script's temporary tables: one a table of a snapshot's own rows
// (snapshots' with the image's place and day), one a store table, and the
// pieces by the script's number for each.
constexpr int kPlainSlots = kRowTables;
constexpr int kPiecesSlot = kPlainSlots + kStoreTables;
constexpr int kSlots = kPiecesSlot + 1;

const char* slotTable(int slot) {
    if (slot < kPlainSlots) return pgTable(static_cast<RowTable>(slot));
    if (slot < kPiecesSlot) return storeColumns(static_cast<StoreTable>(slot - kPlainSlots)).table;
    return "pieces";
}
// Its columns as the script gives them, quoted.
std::string slotColumns(int slot) {
    if (slot == kSnapshotsRow) return "place, day, " + quotedPgColumns(tableColumns(kSnapshotsRow).columns);
    if (slot < kPlainSlots) return "snapshot, " + quotedPgColumns(tableColumns(static_cast<RowTable>(slot)).columns + 10);
    if (slot < kPiecesSlot) return quotedPgColumns(storeColumns(static_cast<StoreTable>(slot - kPlainSlots)).columns);
    return "local, day, sha";
}
bool slotUsed(int slot) { return slot >= kPlainSlots || pgTable(static_cast<RowTable>(slot)) != nullptr; }

// A table's rows go out in COPY blocks of about this many bytes, as they
// come: what the script holds is a block a table, whatever an image holds.
constexpr std::size_t kCopyBlockBytes = 64 << 10;
// The pieces the script remembers having written, at most: past that it
// forgets them all and writes each again the next time it is held (the
// server keeps one of each), so that the script's memory has a bound
// whatever the number of images.
constexpr std::size_t kKnownPieces = 1u << 20;
// Up to this many images a load counts its rows back through the indexes.
constexpr int kFewImages = 64;

// A piece as the script knows it: its day and its hash.
struct PieceKey {
    char day[10];
    unsigned char sha[32];
    bool operator==(const PieceKey& o) const {
        return std::memcmp(day, o.day, sizeof day) == 0 && std::memcmp(sha, o.sha, sizeof sha) == 0;
    }
};
struct PieceKeyHash {
    std::size_t operator()(const PieceKey& k) const {
        std::size_t h;
        std::memcpy(&h, k.sha, sizeof h);
        return h ^ static_cast<std::size_t>(k.day[8] * 31 + k.day[9]);
    }
};

// An image's pieces and rows as COPY text into the script's temporary
// tables. Each image's snapshot is its place in the load.
class CopyWriter final : public PieceWriter {
public:
    CopyWriter(std::FILE* out, CopyTap* tap) : out_(out), tap_(tap) {}
    void next(std::int64_t place) { place_ = place; }
    const std::uint64_t* sent() const { return sent_; }

    int snapshot(const RowValue* values, int count, std::int64_t* id) override {
        day_ = pgDayOf(values[4]);
        std::memset(key_.day, 0, sizeof key_.day);
        std::memcpy(key_.day, day_.data(), std::min(day_.size(), sizeof key_.day));
        const RowValue lead[2] = {{RowValue::kInteger, place_, {}}, {RowValue::kText, 0, day_}};
        if (!add(kSnapshotsRow, lead, 2, values, static_cast<std::size_t>(count))) return -1;
        *id = place_;
        return 1;
    }
    std::int64_t piece(const unsigned char* sha, PieceKind, bool* fresh) override {
        std::memcpy(key_.sha, sha, sizeof key_.sha);
        if (const auto at = known_.find(key_); at != known_.end()) {
            *fresh = false;
            return at->second;
        }
        if (known_.size() >= kKnownPieces) known_.clear();
        const std::int64_t local = ++pieces_;
        known_.emplace(key_, local);
        static const char kHex[] = "0123456789abcdef";
        std::string hex = "\\x";
        for (int i = 0; i < 32; ++i) {
            hex += kHex[sha[i] >> 4];
            hex += kHex[sha[i] & 15];
        }
        // (bytea's text form; copyValue doubles the backslash for COPY)
        const RowValue row[3] = {{RowValue::kInteger, local, {}}, {RowValue::kText, 0, day_}, {RowValue::kText, 0, hex}};
        *fresh = true;
        return add(kPiecesSlot, row, 3, nullptr, 0) ? local : -1;
    }
    bool put(StoreTable table, std::initializer_list<RowValue> key, const RowValue* values, std::size_t count) override {
        return add(kPlainSlots + table, key.begin(), key.size(), values, count);
    }
    bool plain(RowTable table, std::int64_t snapshot, const RowValue* values, std::size_t count) override {
        const RowValue lead = {RowValue::kInteger, snapshot, {}};
        return add(table, &lead, 1, values, count);
    }
    bool end() override { return ok_; }
    // Every block still held, out.
    bool finish() {
        for (int i = 0; i < kSlots; ++i) flush(i);
        return ok_ && std::ferror(out_) == 0;
    }

private:
    bool add(int slot, const RowValue* lead, std::size_t leading, const RowValue* values, std::size_t count) {
        std::string& t = text_[slot];
        for (std::size_t i = 0; i < leading + count; ++i) {
            if (i > 0) t += '\t';
            if (!copyValue(&t, i < leading ? lead[i] : values[i - leading])) return ok_ = false;
        }
        t += '\n';
        ++sent_[slot];
        if (tap_ != nullptr) tap_->row(std::string("vumo_") + slotTable(slot), lead, leading, values, count);
        if (t.size() >= kCopyBlockBytes) flush(slot);
        return ok_;
    }
    void flush(int slot) {
        std::string& t = text_[slot];
        if (t.empty()) return;
        std::fprintf(out_, "COPY vumo_%s (%s) FROM STDIN;\n", slotTable(slot), slotColumns(slot).c_str());
        ok_ = std::fwrite(t.data(), 1, t.size(), out_) == t.size() && ok_;
        std::fputs("\\.\n", out_);
        t.clear();
    }

    std::FILE* out_;
    CopyTap* tap_;
    std::int64_t place_ = 0, pieces_ = 0;
    std::string day_;
    PieceKey key_{};
    bool ok_ = true;
    std::string text_[kSlots];
    std::uint64_t sent_[kSlots] = {};
    std::unordered_map<PieceKey, std::int64_t, PieceKeyHash> known_;
};

// What each image gave, table by table: a block of COPY after its rows.
void writeExpected(std::FILE* out, std::size_t place, const std::string& name, const std::int64_t* counts) {
    std::string text = "COPY vumo_expected FROM STDIN;\n";
    for (int t = 0; t < kRowTables; ++t) {
        text += std::to_string(place) + '\t' + tableColumns(static_cast<RowTable>(t)).table + '\t' +
                std::to_string(counts[t]) + '\t';
        copyValue(&text, RowValue{RowValue::kText, 0, name});
        text += '\n';
    }
    text += "\\.\n";
    std::fwrite(text.data(), 1, text.size(), out);
}

// The temporary tables, made anew (a session that ran the script before
// may still hold them).
void writeStaging(std::FILE* out) {
    for (int i = 0; i < kSlots; ++i) {
        if (!slotUsed(i)) continue;
        std::fprintf(out, "DROP TABLE IF EXISTS pg_temp.vumo_%s;\n", slotTable(i));
        if (i == kPiecesSlot)
            std::fputs("CREATE TEMP TABLE vumo_pieces (local bigint PRIMARY KEY, day date NOT NULL, sha bytea NOT NULL);\n", out);
        else if (i == kPlainSlots + kSnapshotProcesses)  // (kept a row a snapshot)
            std::fputs("CREATE TEMP TABLE vumo_snapshot_processes (snapshot bigint, pid bigint, place bigint, piece bigint,\n"
                       "  descriptors bigint, counters bigint);\n",
                       out);
        else if (i == kPlainSlots + kThreadRows)  // (kept a row a piece)
            std::fputs("CREATE TEMP TABLE vumo_thread_rows (piece bigint, seq bigint, tid bigint, slot bigint, priority bigint,\n"
                       "  state bigint, block bigint, sys_time bigint, user_time bigint);\n",
                       out);
        else
            std::fprintf(out, "CREATE TEMP TABLE vumo_%s AS SELECT %s%s FROM %s WITH NO DATA;\n", slotTable(i),
                         i == kSnapshotsRow ? "0::bigint AS place, " : "", slotColumns(i).c_str() + (i == kSnapshotsRow ? 7 : 0),
                         slotTable(i));
    }
    for (const char* t : {"vumo_expected", "vumo_sent", "vumo_added", "vumo_wanted", "vumo_made", "vumo_map"})
        std::fprintf(out, "DROP TABLE IF EXISTS pg_temp.%s;\n", t);
    std::fputs("CREATE TEMP TABLE vumo_expected (place bigint, tbl text, n bigint, image text);\n"
               "CREATE TEMP TABLE vumo_sent (tbl text, n bigint);\n",
               out);
}

// Each temporary table holds what the script wrote into it; where not,
// psql did not read it as written, and nothing is added.
void writeSentCheck(std::FILE* out, const std::uint64_t* sent) {
    std::string text = "COPY vumo_sent FROM STDIN;\n", counted;
    for (int i = 0; i < kSlots; ++i) {
        if (!slotUsed(i)) continue;
        text += std::string(slotTable(i)) + '\t' + std::to_string(sent[i]) + '\n';
        counted += std::string(counted.empty() ? "    " : "    UNION ALL ") + "SELECT '" + slotTable(i) +
                   "', count(*) FROM vumo_" + slotTable(i) + "\n";
    }
    text += "\\.\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fprintf(out,
                 "DO $vumo$ DECLARE bad text; BEGIN\n"
                 "  SELECT s.tbl || ': ' || coalesce(c.n, 0) || ' rows where it wrote ' || s.n INTO bad\n"
                 "  FROM vumo_sent s LEFT JOIN (\n%s  ) c (tbl, n) ON c.tbl = s.tbl WHERE coalesce(c.n, 0) <> s.n LIMIT 1;\n"
                 "  IF bad IS NOT NULL THEN\n"
                 "    RAISE EXCEPTION 'vumo: the script was not read as written (%%); nothing added', bad;\n"
                 "  END IF;\n"
                 "END $vumo$;\n",
                 counted.c_str());
}

// The rows added for each snapshot, through the documented tables, are
// exactly what its image gave; where not, the script fails with the first
// image's name and nothing is added.
void writeAddedCheck(std::FILE* out) {
    std::string counted;
    for (int i = 0; i < kRowTables; ++i) {
        const TableColumns& c = tableColumns(static_cast<RowTable>(i));
        counted += i == 0 ? "    " : "    UNION ALL ";
        counted += std::string("SELECT a.place, '") + c.table + "', count(*) FROM vumo_added a JOIN " + c.table +
                   " r ON r." + (i == kSnapshotsRow ? "id" : "snapshot") + " = a.id GROUP BY 1\n";
    }
    std::fprintf(out,
                 "DO $vumo$ DECLARE bad text; BEGIN\n"
                 "  SELECT coalesce(e.image, 'an image') || ' (' || coalesce(e.tbl, c.tbl) || ': ' || coalesce(c.n, 0) ||\n"
                 "         ' rows where it has ' || coalesce(e.n, 0) || ')' INTO bad\n"
                 "  FROM (SELECT * FROM vumo_expected WHERE place IN (SELECT place FROM vumo_added)) e FULL JOIN (\n%s  ) c (place, tbl, n)\n"
                 "    ON c.place = e.place AND c.tbl = e.tbl\n"
                 "  WHERE coalesce(c.n, 0) <> coalesce(e.n, 0) ORDER BY coalesce(e.place, c.place) LIMIT 1;\n"
                 "  IF bad IS NOT NULL THEN\n"
                 "    RAISE EXCEPTION 'vumo: an image was not added whole: %% did not arrive whole; nothing added', bad;\n"
                 "  END IF;\n"
                 "END $vumo$;\n",
                 counted.c_str());
}

// "r.a, r.b" for "a, b" (quoted), past its first `skip` columns.
std::string prefixed(const std::string& quoted, const char* prefix, int skip) {
    std::string out;
    int column = 0;
    for (std::size_t at = 0; at < quoted.size();) {
        std::size_t end = quoted.find(", ", at);
        if (end == std::string::npos) end = quoted.size();
        if (column++ >= skip) out += (out.empty() ? "" : ", ") + std::string(prefix) + quoted.substr(at, end - at);
        at = end == quoted.size() ? end : end + 2;
    }
    return out;
}

// The snapshots not there yet, in the order given; the pieces they hold
// that their day does not hold yet, with their rows; their holds on pieces
// and their own rows.
void writeAdd(std::FILE* out) {
    const std::string s = quotedPgColumns(tableColumns(kSnapshotsRow).columns);
    std::fprintf(out,
                 "CREATE TEMP TABLE vumo_added (place bigint PRIMARY KEY, id bigint NOT NULL, day date NOT NULL);\n"
                 "WITH added AS (INSERT INTO snapshot_rows (day, %s) SELECT day, %s FROM vumo_snapshot_rows ORDER BY place\n"
                 "  ON CONFLICT (sha256, day) DO NOTHING RETURNING id, sha256, day)\n"
                 "INSERT INTO vumo_added SELECT v.place, a.id, a.day FROM added a\n"
                 "  JOIN vumo_snapshot_rows v ON v.sha256 = a.sha256 AND v.day = a.day;\n",
                 s.c_str(), s.c_str());
    std::fputs("CREATE TEMP TABLE vumo_wanted AS SELECT DISTINCT x.local FROM (\n"
               "  SELECT r.piece FROM vumo_snapshot_processes r JOIN vumo_added a ON a.place = r.snapshot\n"
               "  UNION ALL SELECT r.descriptors FROM vumo_snapshot_processes r JOIN vumo_added a ON a.place = r.snapshot\n"
               "  UNION ALL SELECT r.counters FROM vumo_snapshot_processes r JOIN vumo_added a ON a.place = r.snapshot\n"
               "  UNION ALL SELECT r.piece FROM vumo_snapshot_modules r JOIN vumo_added a ON a.place = r.snapshot\n"
               "  UNION ALL SELECT r.piece FROM vumo_snapshot_files r JOIN vumo_added a ON a.place = r.snapshot) x (local);\n"
               "CREATE TEMP TABLE vumo_made (local bigint PRIMARY KEY, id bigint NOT NULL, day date NOT NULL);\n"
               "WITH w AS (SELECT p.day, p.sha, min(p.local) AS first FROM vumo_pieces p JOIN vumo_wanted w USING (local)\n"
               "    GROUP BY p.day, p.sha),\n"
               "  made AS (INSERT INTO pieces (day, sha) SELECT day, sha FROM w ORDER BY first\n"
               "    ON CONFLICT (sha, day) DO NOTHING RETURNING id, day, sha)\n"
               "INSERT INTO vumo_made SELECT w.first, m.id, m.day FROM made m JOIN w ON w.day = m.day AND w.sha = m.sha;\n"
               "CREATE TEMP TABLE vumo_map (local bigint PRIMARY KEY, id bigint NOT NULL);\n"
               "INSERT INTO vumo_map SELECT p.local, q.id FROM vumo_pieces p JOIN vumo_wanted w USING (local)\n"
               "  JOIN pieces q ON q.day = p.day AND q.sha = p.sha;\n"
               "ANALYZE vumo_added, vumo_made, vumo_map;\n",
               out);
    for (int i = 0; i < kStoreTables; ++i) {
        const StoreTable t = static_cast<StoreTable>(i);
        const char* name = storeColumns(t).table;
        const std::string columns = quotedPgColumns(storeColumns(t).columns);
        if (t == kSnapshotProcesses)
            // A row a snapshot, its processes in their order.
            std::fputs("INSERT INTO snapshot_processes (day, snapshot, pids, pieces, descriptors, counters)\n"
                       "  SELECT a.day, a.id, array_agg(r.pid ORDER BY r.place), array_agg(p.id ORDER BY r.place),\n"
                       "    array_agg(d.id ORDER BY r.place), array_agg(c.id ORDER BY r.place) FROM vumo_snapshot_processes r\n"
                       "  JOIN vumo_added a ON a.place = r.snapshot JOIN vumo_map p ON p.local = r.piece\n"
                       "  JOIN vumo_map d ON d.local = r.descriptors JOIN vumo_map c ON c.local = r.counters\n"
                       "  GROUP BY a.day, a.id;\n",
                       out);
        else if (t == kSnapshotModules)
            std::fprintf(out,
                         "INSERT INTO %s (day, %s) SELECT a.day, a.id, r.handle, r.place, p.id FROM vumo_%s r\n"
                         "  JOIN vumo_added a ON a.place = r.snapshot JOIN vumo_map p ON p.local = r.piece;\n",
                         name, columns.c_str(), name);
        else if (t == kSnapshotFiles)
            std::fprintf(out,
                         "INSERT INTO %s (day, %s) SELECT a.day, a.id, p.id, r.position FROM vumo_%s r\n"
                         "  JOIN vumo_added a ON a.place = r.snapshot JOIN vumo_map p ON p.local = r.piece;\n",
                         name, columns.c_str(), name);
        else if (t == kThreadRows)
            // A row a piece, its threads in their order.
            std::fputs("INSERT INTO thread_rows (day, piece, threads)\n"
                       "  SELECT m.day, m.id, array_agg(v ORDER BY r.seq, k) FROM vumo_thread_rows r\n"
                       "  JOIN vumo_made m ON m.local = r.piece CROSS JOIN LATERAL unnest(ARRAY[r.tid, r.slot, r.priority,\n"
                       "    r.state, r.block, r.sys_time, r.user_time]) WITH ORDINALITY AS x (v, k)\n"
                       "  GROUP BY m.day, m.id;\n",
                       out);
        else if (t == kDescriptorRows)
            // A descriptor's file by the piece of its content in the day:
            // the one its snapshot holds.
            std::fprintf(out,
                         "INSERT INTO %s (day, %s) SELECT m.day, m.id, r.seq, r.fd, fq.id, r.file FROM vumo_%s r\n"
                         "  JOIN vumo_made m ON m.local = r.piece LEFT JOIN vumo_pieces fp ON fp.local = r.file_piece\n"
                         "  LEFT JOIN pieces fq ON fq.day = fp.day AND fq.sha = fp.sha;\n",
                         name, columns.c_str(), name);
        else
            std::fprintf(out, "INSERT INTO %s (day, %s) SELECT m.day, m.id, %s FROM vumo_%s r JOIN vumo_made m ON m.local = r.piece;\n",
                         name, columns.c_str(), prefixed(columns, "r.", 1).c_str(), name);
    }
    for (int i = 0; i < kRowTables; ++i) {
        const RowTable t = static_cast<RowTable>(i);
        if (t == kSnapshotsRow || pgTable(t) == nullptr) continue;
        const std::string columns = quotedPgColumns(tableColumns(t).columns);
        std::fprintf(out,
                     "INSERT INTO %s (day, %s) SELECT a.day, a.id, %s FROM vumo_%s r JOIN vumo_added a ON a.place = r.snapshot;\n",
                     pgTable(t), columns.c_str(), prefixed(columns, "r.", 1).c_str(), pgTable(t));
    }
    std::fputs("DO $vumo$ BEGIN\n"
               "  IF EXISTS (SELECT 1 FROM descriptor_rows d JOIN vumo_made m ON m.day = d.day AND m.id = d.piece\n"
               "             WHERE d.file_piece IS NULL AND d.file IS NULL) THEN\n"
               "    RAISE EXCEPTION 'vumo: a descriptor lost its file; nothing added';\n"
               "  END IF;\n"
               "END $vumo$;\n",
               out);
}

// The days of the staged snapshots, their tables made where missing.
const char* const kMakeDays =
    "DO $vumo$ DECLARE d date; BEGIN\n"
    "  PERFORM pg_advisory_xact_lock(1447907673);\n"
    "  FOR d IN SELECT DISTINCT day FROM vumo_snapshot_rows ORDER BY 1 LOOP PERFORM vumo_make_day(d); END LOOP;\n"
    "END $vumo$;\n";
}  // namespace

bool writeCopyRows(const LoadedImage& image, const ImageOrigin& origin, std::int64_t place, std::FILE* out,
                   std::uint64_t* counts, bool* added, CopyTap* tap) {
    CopyWriter writer(out, tap);
    PieceSink sink(&writer);
    writer.next(place);
    const bool ok = imageRows(image, origin, &sink, added) && writer.finish();
    for (int t = 0; t < kRowTables; ++t) counts[t] = static_cast<std::uint64_t>(sink.given()[t]);
    return ok;
}

int writePostgresLoad(const std::vector<ImageSource>& sources, std::FILE* out, LoadResult* result,
                      ProgressLine* progress) {
    *result = LoadResult{};
    std::vector<CheckedImage> checked = checkImages(sources);
    if (const int status = firstUnusable(sources, checked, result)) return status;
    std::fputs(kStart, out);
    std::fputs(postgresSchema().c_str(), out);
    std::fputs("COMMIT;\nBEGIN;\n", out);
    writeStaging(out);
    CopyWriter writer(out, nullptr);
    PieceSink sink(&writer);
    std::unordered_set<std::string> seen;  // an image given twice is added once
    for (std::size_t i = 0; i < sources.size(); ++i) {
        int status = 0;
        const std::unique_ptr<LoadedImage> image = takeChecked(sources, i, &checked, result, &status);
        if (image == nullptr) {
            // Nothing is added: psql stops at the error, and the transaction
            // with it.
            std::fputs("DO $vumo$ BEGIN RAISE EXCEPTION 'vumo: an image changed while it was loaded: nothing added'; END $vumo$;\n",
                       out);
            return status;
        }
        if (!seen.insert(checked[i].sha).second) {
            ++result->present;
            continue;
        }
        ImageOrigin origin;
        origin.file = sources[i].name.empty() ? nullptr : sources[i].name.c_str();
        origin.collectedAs = sources[i].collectedAs.empty() ? nullptr : sources[i].collectedAs.c_str();
        origin.sha256 = checked[i].sha;
        bool added = false;
        writer.next(static_cast<std::int64_t>(i + 1));
        if (!imageRows(*image, origin, &sink, &added)) {
            std::fputs("DO $vumo$ BEGIN RAISE EXCEPTION 'vumo: an image could not be written: nothing added'; END $vumo$;\n", out);
            return -1;
        }
        ++result->added;
        if (progress != nullptr) progress->show(i + 1, sources.size());
        writeExpected(out, i + 1, safeString(sources[i].name.empty() ? "this machine" : sources[i].name), sink.given());
    }
    if (!writer.finish()) {
        std::fputs("DO $vumo$ BEGIN RAISE EXCEPTION 'vumo: an image could not be written: nothing added'; END $vumo$;\n", out);
        return -1;
    }
    writeSentCheck(out, writer.sent());
    std::fputs("ANALYZE pg_temp.vumo_snapshot_rows, pg_temp.vumo_pieces, pg_temp.vumo_snapshot_processes;\nCOMMIT;\n", out);
    // The days' tables in a transaction of their own (making one locks its
    // table's readers out until the transaction ends); again under the
    // load's lock, should a day have been dropped in between.
    std::fprintf(out, "BEGIN;\n%sCOMMIT;\nBEGIN;\n%s", kMakeDays, kMakeDays);
    writeAdd(out);
    // The count back needs plans that know what the day's tables hold: a
    // day's new tables have no statistics yet, with which a plan may join a
    // snapshot's every process with every row of its day. A few images are
    // counted snapshot by snapshot through the indexes; many, with the
    // statistics of their days' tables taken first (a sample of each, a
    // second or so), by whatever plan those make cheapest.
    if (result->added <= kFewImages)
        std::fputs("SET LOCAL enable_hashjoin = off;\nSET LOCAL enable_mergejoin = off;\n", out);
    else
        std::fprintf(out,
                     "DO $vumo$ DECLARE d date; t text; BEGIN\n"
                     "  FOR d IN SELECT DISTINCT day FROM vumo_added LOOP\n"
                     "    FOREACH t IN ARRAY %s LOOP\n"
                     "      EXECUTE format('ANALYZE %%I', t || '_' || CASE WHEN d = '-infinity' THEN 'undated'\n"
                     "        ELSE to_char(d, 'YYYYMMDD') END);\n"
                     "    END LOOP;\n"
                     "  END LOOP;\n"
                     "END $vumo$;\n",
                     pgDayTables().c_str());
    writeAddedCheck(out);
    std::fputs("COMMIT;\n", out);
    return std::fflush(out) == 0 && std::ferror(out) == 0 ? 0 : -1;
}
