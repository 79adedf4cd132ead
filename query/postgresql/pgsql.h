// Our tables in PostgreSQL, as pgsql.cpp's script makes and fills them
// (pgschema.cpp says how they are laid out).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "query/query.h"
#include "query/rows.h"

class ProgressLine;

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

// Writes to out a script for psql that adds the images to a PostgreSQL
// database (pgsql.cpp): our tables, indexes and views made where missing,
// each image's rows, an image whose content is there already not
// added again, all in one transaction. Every image is read and checked
// before a byte is written. Returns 0, the status of the first image that
// cannot be used (result->failed says which; nothing is written, or, for an
// image that changed since its check, a script that fails), or -1 when out
// could not be written.
int writePostgresLoad(const std::vector<ImageSource>& images, std::FILE* out, LoadResult* result,
                      ProgressLine* progress = nullptr);
