// Today's schema for a new database as one script: the statements that the
// chain of every schema's statements leaves, in the order it made them. The
// build makes the script from the chain itself (query/sqlite/schemascript.cpp), so
// the two cannot differ; running it costs a new database a third of what
// running the chain does, which a question without a database pays each run.
#pragma once

#include <sqlite3.h>

#include <string>

// The script; null in the program that makes it.
extern const char* const kFreshSchema;

// Every schema's statements in turn, from the first, into a new database.
bool buildSchemaChain(sqlite3* db, int version, std::string* error);
