// An image's rows into a database of ours (query/sqlite/store.h): each process,
// module and file a piece, kept once whatever the number of snapshots that
// hold it; the rest a row a snapshot. Within the load's transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "query/rows.h"

struct PieceRecording;

class StoreSink : public RowSink {
public:
    explicit StoreSink(sqlite3* db);
    ~StoreSink() override;
    StoreSink(const StoreSink&) = delete;
    StoreSink& operator=(const StoreSink&) = delete;

    // The statements it needs; false where the database refused one.
    bool prepare();

    int begin(const RowValue* values, int count) override;
    bool row(RowTable table, const RowValue* values, int count) override;
    bool end() override;

    // An image cut ahead (pieces.h), in place of its rows: 1 where it was
    // added, 0 where its content was there already, -1 on a failure.
    int replay(const PieceRecording& recording);

    // Before each commit: what the transaction's images made of the pieces
    // that were there already (how many snapshots hold each) is written.
    bool settle();
    // After each BEGIN: what it keeps from the transactions before goes
    // where another connection wrote since.
    bool begun();

    // The last image added, and the rows it gave to each documented table.
    struct Given {
        std::int64_t id = 0;
        std::int64_t rows[kRowTables] = {};
    };
    Given given() const;
    // Whether the database answers with exactly the rows an image gave,
    // table by table, through the documented tables; where not, *why says
    // which table.
    bool whole(const Given& g, std::string* why);

private:
    struct State;
    std::unique_ptr<State> s_;
};
