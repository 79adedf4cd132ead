// An image's rows cut into pieces (query/store.h): each process three (what
// stays, its descriptors, what moves), each module and each open file one,
// named by the SHA-256 of what it holds; the rest rows of the snapshot's
// own. The cut is the same whatever keeps the pieces: SQLite's store
// (sink.h) and a script for PostgreSQL (pgsql.cpp) each give a PieceWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "query/rows.h"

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

class PieceWriter {
public:
    virtual ~PieceWriter() = default;
    // The snapshots row: 1 with the snapshot's id in *id where the image is
    // to be added, 0 where its content is there already, -1 on a failure.
    virtual int snapshot(const RowValue* values, int count, std::int64_t* id) = 0;
    // The piece whose content hashes to sha, found or made: its id, with
    // *fresh where its rows are still to be written; -1 on a failure.
    // `shared`: a module's or a file's, which any host's snapshot may hold;
    // else a process's, which the next snapshot of its host holds again.
    virtual std::int64_t piece(const unsigned char* sha, bool shared, bool* fresh) = 0;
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
