// The choice of the archive's store by its location: the table of the stores.
#include "archive/archiveStore.h"

#include <cstring>

#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"

namespace {

// In the order they are asked: a PostgreSQL URI is told by its beginning, and any other
// location is an SQLite file.
const storeKind *const STORE_KINDS[] = {&POSTGRES_STORE, &SQLITE_STORE};

}  // namespace

const storeKind &storeKindOf(const std::string &location) {
    for (const storeKind *kind : STORE_KINDS)
        if (kind->names(location)) return *kind;
    return SQLITE_STORE;
}

const storeKind *storeKindRecordedAs(const std::string &word) {
    for (const storeKind *kind : STORE_KINDS)
        if (word == kind->recordedAs) return kind;
    return nullptr;
}

std::string movedRefusal(const std::string &movedTo, const std::string &at) {
    return "the books of this network were moved to " + movedTo + " on " + at +
           "; this archive no longer keeps them; 'fare-network move-archive " + movedTo + "' records that place again";
}

bool samePlace(const archivePlace &a, const archivePlace &b) {
    if (a.database != b.database) return false;
    if (a.database) return a.host == b.host && a.port == b.port && a.dbname == b.dbname;
    // Another spelling of the path or a hard link still matches here; while either file is
    // missing, the resolved paths decide.
    if (a.fileExists && b.fileExists) return a.device == b.device && a.inode == b.inode;
    return a.path == b.path;
}
