// An image's rows cut into pieces (query/sqlite/store.h): each process three (what
// stays, its descriptors, what moves), each module and each open file one,
// named by the SHA-256 of what it holds; the rest rows of the snapshot's
// own. The cut is the same whatever keeps the pieces: SQLite's store
// (sink.h) and a script for PostgreSQL (pgsql.cpp) each give a PieceWriter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "query/rows.h"

// A piece's hash as a key. Its bucket is a few of its bytes mixed with a
// seed of this run's own: the hashes come from what an image holds, and an
// image made to fill one bucket would make every search a walk along it.
struct PieceKey {
    std::array<unsigned char, 32> sha;
    bool operator==(const PieceKey&) const = default;
};
struct PieceKeyHash {
    std::size_t operator()(const PieceKey& k) const;
};
PieceKey pieceKey(const void* sha);

// The store's own tables: a piece's rows, and a snapshot's hold on a piece.
enum StoreTable {
    kProcessRows, kCounterRows, kThreadRows, kArgRows, kDescriptorRows, kMappingRows, kSocketRows, kProcessStatRows,
    kModuleRows, kModuleImportRows, kFileRows, kSnapshotProcesses, kSnapshotModules, kSnapshotFiles, kStoreTables
};
struct StoreColumns {
    const char* table;
    const char* columns;  // comma-separated, in the order a row gives them
    std::size_t width;
};
const StoreColumns& storeColumns(StoreTable t);

// What a piece is, and so which tables hold its rows (a database keeps it:
// query/sqlite/store.h). A module's and a file's are the pieces that any
// host's snapshot may hold (shared); a process's, those the next snapshot
// of its host holds again.
// The numbers are kept in a database (pieces.kind) and named by its trigger.
enum PieceKind : std::uint8_t {
    kStaysPiece = 1, kDescriptorsPiece = 2, kMovesPiece = 3, kModulePiece = 4, kFilePiece = 5
};
inline bool sharedPiece(PieceKind kind) { return kind == kModulePiece || kind == kFilePiece; }

class PieceWriter {
public:
    virtual ~PieceWriter() = default;
    // The snapshots row: 1 with the snapshot's id in *id where the image is
    // to be added, 0 where its content is there already, -1 on a failure.
    virtual int snapshot(const RowValue* values, int count, std::int64_t* id) = 0;
    // The piece of a kind whose content hashes to sha, found or made: its
    // id, with *fresh where its rows are still to be written; -1 on a
    // failure.
    virtual std::int64_t piece(const unsigned char* sha, PieceKind kind, bool* fresh) = 0;
    // A row of a store table: its key values, then count more.
    virtual bool put(StoreTable table, std::initializer_list<RowValue> key, const RowValue* values,
                     std::size_t count) = 0;
    // A row of a table kept a row a snapshot: its values, the snapshot's id
    // not among them.
    virtual bool plain(RowTable table, std::int64_t snapshot, const RowValue* values, std::size_t count) = 0;
    // After the image's last row.
    virtual bool end() = 0;
};

// The sink that cuts an image's rows into pieces for a writer.
class PieceSink : public RowSink {
public:
    explicit PieceSink(PieceWriter* writer);
    ~PieceSink() override;
    PieceSink(const PieceSink&) = delete;
    PieceSink& operator=(const PieceSink&) = delete;

    int begin(const RowValue* values, int count) override;
    bool row(RowTable table, const RowValue* values, int count) override;
    bool end() override;

    // The last image begun: its snapshot's id and the rows it gave to each
    // documented table.
    std::int64_t id() const;
    const std::int64_t* given() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// An image cut into pieces ahead of its load, on another thread than the
// one that writes: every call the cut makes of its writer, each piece named
// by its place in the image (1, 2, ...) until the writer names it. Replayed,
// a writer gets exactly the calls the cut would have made of it, and the
// load's writing thread pays for no hashing and no walk. The values are
// kept as bytes (a kind, then eight bytes or a text's length and bytes), a
// few times smaller than as RowValues.
struct PieceRecording {
    struct Piece {
        unsigned char sha[32];
        PieceKind kind;
    };
    enum OpKind : std::uint8_t { kSnapshotOp, kPieceOp, kPutOp, kPlainOp };
    struct Op {
        OpKind kind;
        std::uint8_t table;   // a StoreTable (kPutOp) or a RowTable (kPlainOp)
        std::uint16_t count;  // its values
        std::uint32_t at;     // where they begin in `data`; a piece's place (kPieceOp)
    };
    std::vector<Piece> pieces;
    std::vector<Op> ops;
    std::vector<unsigned char> data;
    std::int64_t given[kRowTables] = {};
    bool whole = false;  // the cut reached the image's end

    // What it holds in memory (its room, used or not).
    std::size_t bytes() const;
    // Empty, its room kept.
    void clear();
};

// The image's rows cut into pieces as a PieceSink cuts them, recorded (in
// `room`, where given: a recording done with); null where the cut could not
// be made or would hold more than `limit` bytes (a load then cuts the image
// itself, and fails as it would have).
std::unique_ptr<PieceRecording> recordPieces(const LoadedImage& image, const ImageOrigin& origin, std::size_t limit,
                                             std::unique_ptr<PieceRecording> room = nullptr);

// The recorded calls, of writer: 1 with the snapshot's id in *id where the
// image was added, 0 where its content was there already, -1 on a failure.
int replayPieces(const PieceRecording& recording, PieceWriter* writer, std::int64_t* id);
