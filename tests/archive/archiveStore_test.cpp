// The choice of the archive's store by its location.
#include "archive/archiveStore.h"

#include "archive/archive.h"
#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"

#include <gtest/gtest.h>

namespace {

TEST(PostgresUri, OnlyThePostgresSchemesNameADatabase) {
    struct {
        const char *archive;
        bool postgres;
    } cases[] = {
        {"postgresql:///backoffice", true},
        {"postgres://db.example/backoffice", true},
        {"postgresql://", true},
        {".fare-archive.sqlite", false},
        {"backoffice/postgresql://x", false},
        {"POSTGRESQL:///x", false},
        {"postgresql:/x", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPostgresUri(c.archive), c.postgres) << c.archive;
        // The location value is told its store once, and answers for it.
        const archiveLocation location(c.archive);
        EXPECT_EQ(&location.kind(), c.postgres ? &POSTGRES_STORE : &SQLITE_STORE) << c.archive;
        EXPECT_EQ(location.holdsManyNetworks(), c.postgres) << c.archive;
    }
}

}  // namespace
