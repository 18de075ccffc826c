// The archive in an SQLite file, which keeps the records of the one network that adopted
// it: its path checks, its schema (four versions), and its SQL.
#pragma once

#include <memory>
#include <string>

#include "archive/archiveStore.h"

// The store of SQLite archives: any location that no other store names.
extern const storeKind SQLITE_STORE;

// The store of the SQLite archive at path (a relative one is taken from the network
// folder). Nothing is looked at before the first operation.
[[nodiscard]] std::unique_ptr<archiveStore> makeSqliteStore(const std::string &path);

// Resolves a path as SQLite opens a database (from the working folder, "." skipped, ".."
// taking the last component away) and refuses one that passes through a symbolic link:
// nullptr with the absolute path in *resolved, or what is wrong. It only looks.
[[nodiscard]] const char *resolveAsSqliteOpens(const std::string &path, std::string *resolved);

// Where the SQLite archive at path is (archiveStore.h): its resolved path, recorded
// relative to the network folder when it lies inside it, and the file it names.
[[nodiscard]] archivePlace sqlitePlace(const std::string &path);
