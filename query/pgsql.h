// Our tables in PostgreSQL, as pgsql.cpp's script makes and fills them
// (pgschema.cpp says how they are laid out).
#pragma once

#include <string>

#include "query/rows.h"

// Every statement that makes our tables, functions and views where missing.
std::string postgresSchema();
// The table that keeps a table of a row a snapshot there (snapshots'
// too), with the day first; null for a view of pieces.
const char* pgTable(RowTable t);
// The tables made a day at a time, as an SQL array of their names.
std::string pgDayTables();
// Columns as PostgreSQL takes them: each quoted ("user" is a reserved word).
std::string quotedPgColumns(const char* columns);
// The day a snapshot is kept under there: the date its time names
// (2026-12-17T01:33:50Z: 2026-12-17), or -infinity where it names none a
// calendar has (or no time at all).
std::string pgDayOf(const RowValue& taken);
