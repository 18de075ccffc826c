// The choice of the archive's store by its location.
#include "archive/archiveStore.h"

#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"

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
