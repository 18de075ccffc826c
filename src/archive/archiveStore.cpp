// The choice of the archive's store by its location.
#include "archive/archiveStore.h"

#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"

// Sends a location to the PostgreSQL or the SQLite code by its prefix alone, so that opening a
// store and telling its place agree on the kind.
bool isPostgresUri(const std::string &archive) {
    return archive.rfind("postgresql://", 0) == 0 || archive.rfind("postgres://", 0) == 0;
}

std::unique_ptr<archiveStore> openArchiveStore(const std::string &location) {
    if (isPostgresUri(location)) return makePostgresStore(location);
    return makeSqliteStore(location);
}

archivePlace placeOfArchive(const std::string &location) {
    if (isPostgresUri(location)) return postgresPlace(location);
    return sqlitePlace(location);
}

bool samePlace(const archivePlace &a, const archivePlace &b) {
    if (a.database != b.database) return false;
    if (a.database) return a.host == b.host && a.port == b.port && a.dbname == b.dbname;
    // Another spelling of the path or a hard link still matches here; while either file is
    // missing, the resolved paths decide.
    if (a.fileExists && b.fileExists) return a.device == b.device && a.inode == b.inode;
    return a.path == b.path;
}
