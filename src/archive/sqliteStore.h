// The archive in an SQLite file, which keeps the records of the one network that adopted
// it: its path checks, its schema (two versions), and its SQL.
#pragma once

#include <memory>
#include <string>

#include "archive/archiveStore.h"

// The store of the SQLite archive at path (a relative one is taken from the network
// folder). Nothing is looked at before the first operation.
[[nodiscard]] std::unique_ptr<archiveStore> makeSqliteStore(const std::string &path);
