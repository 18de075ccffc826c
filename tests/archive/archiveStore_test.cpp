// The choice of the archive's store by its location.
#include "archive/archiveStore.h"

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
    // The location is printed on failure, as the cases have no names.
    for (const auto &c : cases) EXPECT_EQ(isPostgresUri(c.archive), c.postgres) << c.archive;
}

}  // namespace
