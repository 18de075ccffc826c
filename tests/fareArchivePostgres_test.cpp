// The archive in a PostgreSQL database, against a real server that the test suite starts
// for itself (tests/postgresCluster): URIs and passwords, the schema laid out on first
// use and refused when it is anything else, every record once, several networks in one
// database side by side and at the same time, runs that die, servers that cannot be
// reached or refuse the password, and the report's figures.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fareArchivePostgres.h"

namespace {

// The socket folder of the test server, which the fixture that starts it writes down.
std::string serverHost() {
    std::ifstream f(std::string(FARE_BUILD_DIR) + "/postgres/host");
    std::string host;
    std::getline(f, host);
    return host;
}

// Runs statements as the server's superuser on a database; returns the rows, one line
// each with the columns joined by '|', or the error.
std::string sql(const std::string &database, const std::string &statements) {
    std::string conninfo = "host=" + serverHost() + " user=postgres dbname=" + database;
    PGconn *c = PQconnectdb(conninfo.c_str());
    std::string rows;
    if (PQstatus(c) != CONNECTION_OK) {
        rows = std::string("cannot connect: ") + PQerrorMessage(c);
    } else {
        PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(c, statements.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
            rows = std::string("error: ") + PQresultErrorMessage(r);
        } else {
            for (int i = 0; i < PQntuples(r); ++i) {
                for (int j = 0; j < PQnfields(r); ++j)
                    rows += (j > 0 ? "|" : "") + std::string(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
                rows += "\n";
            }
        }
        PQclear(r);
    }
    PQfinish(c);
    return rows;
}

// Each test gets a database of its own on the test server; PGHOST and PGUSER fill in
// what the URIs leave out, as they do for an operator.
class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = serverHost();
        ASSERT_FALSE(host.empty()) << "the test server is not running (tests/postgresCluster start)";
        setenv("PGHOST", host.c_str(), 1);
        setenv("PGUSER", "postgres", 1);
        unsetenv("PGPASSWORD");
        unsetenv("PGDATABASE");
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        database = "t" + std::to_string(getpid()) + "_";
        for (char c : std::string(info->name())) database += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        database = database.substr(0, 60);
        ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"), "");
        ASSERT_EQ(sql("postgres", "CREATE DATABASE " + database), "");
        uri = "postgresql:///" + database;
    }
    void TearDown() override {
        pgClose();
        EXPECT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"), "");
    }
    std::string query(const std::string &statements) { return sql(database, statements); }

    std::string host, database, uri;
};

pgLedgerRecord record(const std::string &ledger, long long generation, int recordNo, int payment,
                      const std::string &tappedAt = "2026-03-05 14:07:10") {
    return pgLedgerRecord{ledger,   generation, recordNo, 305140710, 0, 1, payment, 70030000,
                          "2026-03-05 15:00:00", tappedAt};
}

pgCardChange change(long long seq, const std::string &card, const std::string &kind, int before, int after) {
    return pgCardChange{seq, card, kind, kind != "issue", before, after, after - (kind == "issue" ? 0 : before),
                        "2026-03-05 09:00:00"};
}

// One run's transaction: begin, store both tables, commit. Returns the first failure.
std::string archiveRun(const std::string &network, const std::vector<pgLedgerRecord> &records,
                       const std::vector<pgCardChange> &changes, long long *addedRecords = nullptr,
                       long long *addedChanges = nullptr) {
    long long a = 0, b = 0;
    std::string e = pgBegin(network, "2026-03-05 15:00:00");
    if (e.empty()) e = pgStoreLedgerRecords(network, records, &a);
    if (e.empty()) e = pgStoreCardChanges(network, changes, &b);
    if (e.empty()) e = pgCommit();
    if (!e.empty()) pgRollback();
    if (addedRecords != nullptr) *addedRecords = a;
    if (addedChanges != nullptr) *addedChanges = b;
    return e;
}

const std::string RECORDS_QUERY =
    "SELECT network, ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, archived_at, "
    "tapped_at FROM fare.ledger_record ORDER BY 1, 2, 3, 4";
const std::string CHANGES_QUERY =
    "SELECT network, seq, card, kind, balance_before, balance_after, amount, changed_at FROM fare.card_change "
    "ORDER BY 1, 2";

TEST(PostgresUri, OnlyThePostgresSchemesNameADatabase) {
    struct {
        const char *archive;
        bool postgres;
    } cases[] = {
        {"postgresql:///backoffice", true}, {"postgres://db.example/backoffice", true},
        {"postgresql://", true},            {".fare-archive.sqlite", false},
        {"backoffice/postgresql://x", false}, {"POSTGRESQL:///x", false},
        {"postgresql:/x", false},           {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isPostgresUri(c.archive), c.postgres) << c.archive;
}

TEST(PostgresUri, ShownWithoutAnyPassword) {
    struct {
        const char *uri, *shown;
    } cases[] = {
        {"postgresql:///backoffice", "postgresql:///backoffice"},
        {"postgresql://ops:s3cret@db.example:5433/backoffice", "postgresql://ops@db.example:5433/backoffice"},
        {"postgres://ops:p%40ss@h1,h2/back", "postgres://ops@h1,h2/back"},
        {"postgresql://ops:@db/b", "postgresql://ops@db/b"},
        {"postgresql://:s3cret@db", "postgresql://@db"},
        {"postgresql://db/b?password=s3cret", "postgresql://db/b"},
        {"postgresql://db/b?sslmode=require&password=s3cret&sslpassword=k3y&application_name=x",
         "postgresql://db/b?sslmode=require&application_name=x"},
        {"postgresql://[::1]:5432/b", "postgresql://[::1]:5432/b"},
        {"postgresql://ops@db?host=/run/postgresql", "postgresql://ops@db?host=/run/postgresql"},
    };
    for (const auto &c : cases) EXPECT_EQ(uriShown(c.uri), c.shown) << c.uri;
}

TEST(PostgresUri, AUriWithAPasswordIsRefusedBeforeAnyConnection) {
    // No server listens at these hosts: the refusal comes before any attempt.
    for (const char *uri : {"postgresql://ops:s3cret@/nowhere?host=/nonexistent",
                            "postgresql:///nowhere?host=/nonexistent&password=s3cret",
                            "postgres://ops:s3%63ret@/nowhere?host=/nonexistent",
                            "postgresql:///nowhere?host=/nonexistent&sslpassword=s3cret"}) {
        std::string e = pgOpen(uri);
        EXPECT_NE(e.find("PGPASSFILE"), std::string::npos) << uri << ": " << e;
        EXPECT_NE(e.find("PGPASSWORD"), std::string::npos) << e;
        EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
        EXPECT_EQ(e.find("s3%63ret"), std::string::npos) << e;
    }
    // libpq cannot read it: its reason, which may quote the password, is not shown.
    std::string e = pgOpen("postgresql://ops:s3%zzret@db/b");
    EXPECT_NE(e.find("not a PostgreSQL connection URI"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3"), std::string::npos) << e;
}

TEST(PostgresCardText, PrintableAsciiStaysAndEveryOtherByteIsEscaped) {
    EXPECT_EQ(pgCardText("0012"), "0012");
    EXPECT_EQ(pgCardText("a\"b,c{}"), "a\"b,c{}");
    EXPECT_EQ(pgCardText("caf\xc3\xa9"), "caf\\xc3\\xa9");
    EXPECT_EQ(pgCardText("back\\slash"), "back\\x5cslash");
    EXPECT_EQ(pgCardText(std::string("a\x7f\x01", 3)), "a\\x7f\\x01");
}

TEST_F(PostgresTest, FirstUseLaysOutTheSchemaAndASecondRunStoresNothingNew) {
    ASSERT_EQ(pgOpen(uri), "");
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "1\n");
    std::vector<pgLedgerRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200, ""),
                                           record("paymentData_7003.txt", 1, 0, 1050)};
    // Names that need quoting inside an array, and one that is no UTF-8.
    std::vector<pgCardChange> changes = {change(1, "0012", "issue", 0, 5000), change(2, "0012", "topup", 5000, 6000),
                                         change(3, "a\"b\\c,{d}", "issue", 0, 10),
                                         change(4, "\xe9t\xe9", "replace", 10, 20)};
    long long added = 0, addedChanges = 0;
    ASSERT_EQ(archiveRun("north", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added, 3);
    EXPECT_EQ(addedChanges, 4);
    std::string stored = query(RECORDS_QUERY) + query(CHANGES_QUERY);
    EXPECT_EQ(stored,
              "north|paymentData_7003.txt|1|0|305140710|0|1|1050|70030000|2026-03-05 15:00:00|2026-03-05 14:07:10\n"
              "north|paymentData_UM.txt|1|0|305140710|0|1|1050|70030000|2026-03-05 15:00:00|2026-03-05 14:07:10\n"
              "north|paymentData_UM.txt|1|1|305140710|0|1|200|70030000|2026-03-05 15:00:00|NULL\n"
              "north|1|0012|issue|NULL|5000|5000|2026-03-05 09:00:00\n"
              "north|2|0012|topup|5000|6000|1000|2026-03-05 09:00:00\n"
              "north|3|a\"b\\x5cc,{d}|issue|NULL|10|10|2026-03-05 09:00:00\n"
              "north|4|\\xe9t\\xe9|replace|10|20|10|2026-03-05 09:00:00\n");
    // Again, in a new connection, with one record more: only that one is new.
    pgClose();
    ASSERT_EQ(pgOpen(uri), "");
    records.push_back(record("paymentData_UM.txt", 1, 2, 1250));
    ASSERT_EQ(archiveRun("north", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(addedChanges, 0);
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "4\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.card_change"), "4\n");
    EXPECT_EQ(query("SELECT network FROM fare.network"), "north\n");

    std::vector<pgLastGeneration> last;
    long long lastSeq = 0;
    ASSERT_EQ(pgLastGenerations("north", &last, &lastSeq), "");
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].ledger, "paymentData_7003.txt");
    EXPECT_EQ(last[1].ledger, "paymentData_UM.txt");
    ASSERT_EQ(last[1].records.size(), 3u);
    EXPECT_EQ(last[1].records[2][3], 1250);
    EXPECT_EQ(lastSeq, 4);
    // Only the last generation of each ledger.
    ASSERT_EQ(archiveRun("north", {record("paymentData_UM.txt", 2, 0, 700)}, {}), "");
    ASSERT_EQ(pgLastGenerations("north", &last, &lastSeq), "");
    EXPECT_EQ(last[1].generation, 2);
    ASSERT_EQ(last[1].records.size(), 1u);
    EXPECT_EQ(last[1].records[0][3], 700);
}

TEST_F(PostgresTest, TwoNetworksKeepTheirOwnRecordsUnderTheSameKeys) {
    ASSERT_EQ(pgOpen(uri), "");
    std::vector<pgLedgerRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200)};
    std::vector<pgCardChange> changes = {change(1, "0012", "issue", 0, 5000)};
    long long added = 0, addedChanges = 0;
    ASSERT_EQ(archiveRun("north", records, changes, &added, &addedChanges), "");
    ASSERT_EQ(archiveRun("south", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added, 2);
    EXPECT_EQ(addedChanges, 1);
    ASSERT_EQ(archiveRun("north", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added + addedChanges, 0);
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.ledger_record GROUP BY 1 ORDER BY 1"), "north|2\nsouth|2\n");
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.card_change GROUP BY 1 ORDER BY 1"), "north|1\nsouth|1\n");
    std::vector<pgLastGeneration> last;
    long long lastSeq = 0;
    ASSERT_EQ(pgLastGenerations("west", &last, &lastSeq), "");
    EXPECT_TRUE(last.empty());
    EXPECT_EQ(lastSeq, 0);
}

// Whatever else stands in schema fare, or whatever was changed in it, the archive is
// refused and nothing is written.
TEST_F(PostgresTest, AnyOtherSchemaIsRefusedAndNothingIsWritten) {
    ASSERT_EQ(pgOpen(uri), "");
    ASSERT_EQ(archiveRun("north", {record("paymentData_UM.txt", 1, 0, 1050)}, {}), "");
    pgClose();
    const char *plants[] = {
        // a trigger that eats each new row and plants a fake one
        "CREATE FUNCTION public.eat() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO fare.card_change VALUES (NEW.network, 99, 'x', 'topup', 0, 1, 1, now()); RETURN NULL; END $$; "
        "CREATE TRIGGER eat BEFORE INSERT ON fare.ledger_record FOR EACH ROW EXECUTE FUNCTION public.eat()",
        "CREATE RULE nothing AS ON INSERT TO fare.ledger_record DO INSTEAD NOTHING",
        "ALTER TABLE fare.ledger_record ADD COLUMN note text",
        "ALTER TABLE fare.ledger_record ALTER COLUMN payment SET DEFAULT 0",
        "ALTER TABLE fare.card_change DROP CONSTRAINT card_change_pkey",
        "CREATE TABLE fare.extra (x integer)",
        "CREATE VIEW fare.takings AS SELECT 1 AS one",
        "CREATE TABLE public.more () INHERITS (fare.ledger_record)",
        "ALTER TABLE fare.ledger_record ENABLE ROW LEVEL SECURITY",
        "CREATE FUNCTION fare.f() RETURNS integer LANGUAGE sql AS 'SELECT 1'",
        "UPDATE fare.archive_schema SET version = 2",
        "INSERT INTO fare.archive_schema VALUES (1)",
        "ALTER TABLE fare.network RENAME TO networks",
    };
    for (const char *plant : plants) {
        ASSERT_EQ(query("BEGIN; " + std::string(plant) + "; COMMIT"), "") << plant;
        std::string e = pgOpen(uri);
        EXPECT_NE(e.find("schema"), std::string::npos) << plant << ": " << e;
        EXPECT_EQ(archiveRun("north", {record("paymentData_UM.txt", 1, 1, 200)}, {}).empty(), false) << plant;
        pgClose();
        // Undo the plant: drop the schema and lay out a fresh one with the first record.
        ASSERT_EQ(query("DROP SCHEMA fare CASCADE; DROP TABLE IF EXISTS public.more; "
                        "DROP FUNCTION IF EXISTS public.eat()"),
                  "");
        ASSERT_EQ(pgOpen(uri), "");
        EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "0\n") << plant;
        ASSERT_EQ(archiveRun("north", {record("paymentData_UM.txt", 1, 0, 1050)}, {}), "");
        pgClose();
    }
    // A schema fare that something else made is refused as well, and is left as it was.
    ASSERT_EQ(query("DROP SCHEMA fare CASCADE; CREATE SCHEMA fare; CREATE TABLE fare.ledger_record (x integer)"), "");
    EXPECT_NE(pgOpen(uri).find("schema"), std::string::npos);
    EXPECT_EQ(query("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'fare'"), "1\n");
}

// A planted object named like a function of the system catalog does not run.
TEST_F(PostgresTest, NamesResolveInTheSystemCatalogFirst) {
    ASSERT_EQ(query("CREATE TABLE public.ran (x integer); "
                    "CREATE FUNCTION public.unnest(text[]) RETURNS SETOF text LANGUAGE sql AS "
                    "'INSERT INTO public.ran VALUES (1) RETURNING ''x''::text'; "
                    "ALTER DATABASE " + database + " SET search_path = public, pg_catalog"),
              "");
    ASSERT_EQ(pgOpen(uri), "");
    ASSERT_EQ(archiveRun("north", {record("paymentData_UM.txt", 1, 0, 1050)}, {change(1, "0012", "issue", 0, 1)}),
              "");
    EXPECT_EQ(query("SELECT count(*) FROM public.ran"), "0\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "1\n");
}

TEST_F(PostgresTest, ARunThatDiesBeforeItsCommitStoresNothing) {
    ASSERT_EQ(pgOpen(uri), "");
    pgClose();
    for (bool commits : {false, true}) {
        pid_t pid = fork();
        if (pid == 0) {
            long long added = 0;
            if (!pgOpen(uri).empty() || !pgBegin("north", "2026-03-05 15:00:00").empty() ||
                !pgStoreLedgerRecords("north", {record("paymentData_UM.txt", 1, 0, 1050),
                                                record("paymentData_UM.txt", 1, 1, 200)},
                                      &added)
                     .empty())
                _exit(1);
            if (commits && !pgCommit().empty()) _exit(1);
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The server rolls back the dead connection's transaction; a new run waits for that.
        ASSERT_EQ(pgOpen(uri), "");
        ASSERT_EQ(archiveRun("north", {}, {}), "");
        pgClose();
        EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), commits ? "2\n" : "0\n");
    }
}

// Polls the server until a backend waits for a lock (no sleeping on a guess).
bool someoneWaitsForALock(const std::string &database) {
    for (int i = 0; i < 2000; ++i) {
        if (sql(database, "SELECT count(*) FROM pg_catalog.pg_locks WHERE NOT granted") != "0\n") return true;
        usleep(5000);
    }
    return false;
}

TEST_F(PostgresTest, RunsOfTwoNetworksAtOnceDoNotWaitAndRunsOfOneDoNotDuplicate) {
    std::vector<pgLedgerRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200)};
    std::vector<pgCardChange> changes = {change(1, "0012", "topup", 0, 100)};
    // Two other runs, in processes of their own with connections of their own, each
    // started when the test writes to its pipe. Their status says what they stored.
    auto otherRun = [&](const std::string &network, int *go) {
        int p[2];
        if (pipe(p) != 0) std::abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(p[1]);
            char byte;
            if (read(p[0], &byte, 1) != 1) _exit(2);
            long long a = 0, b = 0;
            std::string e = pgOpen(uri);
            if (e.empty()) e = archiveRun(network, records, changes, &a, &b);
            _exit(!e.empty() ? 1 : a + b == 0 ? 10 : a == 2 && b == 1 ? 11 : 12);
        }
        close(p[0]);
        *go = p[1];
        return pid;
    };
    int goSouth = -1, goNorth = -1;
    pid_t south = otherRun("south", &goSouth);
    pid_t north = otherRun("north", &goNorth);
    // This run holds its transaction open meanwhile.
    ASSERT_EQ(pgOpen(uri), "");
    long long added = 0;
    ASSERT_EQ(pgBegin("north", "2026-03-05 15:00:00"), "");
    ASSERT_EQ(pgStoreLedgerRecords("north", records, &added), "");
    ASSERT_EQ(pgStoreCardChanges("north", changes, &added), "");
    // Another network: done while this one is still open, with every record its own.
    ASSERT_EQ(write(goSouth, "x", 1), 1);
    int status = 0;
    waitpid(south, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 11) << status;
    // The same network: it waits for this run, then finds everything stored.
    ASSERT_EQ(write(goNorth, "x", 1), 1);
    EXPECT_TRUE(someoneWaitsForALock(database));
    ASSERT_EQ(pgCommit(), "");
    waitpid(north, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
    close(goSouth);
    close(goNorth);
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.ledger_record GROUP BY 1 ORDER BY 1"), "north|2\nsouth|2\n");
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.card_change GROUP BY 1 ORDER BY 1"), "north|1\nsouth|1\n");
}

TEST_F(PostgresTest, AServerThatCannotBeReachedOrRefusesThePasswordIsOneLine) {
    std::string e = pgOpen("postgresql:///" + database + "?host=/nonexistent");
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    // A socket folder where no server listens.
    e = pgOpen("postgresql:///" + database + "?host=/tmp&port=1");
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;

    setenv("PGPASSWORD", "Wr0ng-Pa55word", 1);
    e = pgOpen("postgresql://fare_password@/" + database);
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;
    EXPECT_NE(e.find("password authentication failed"), std::string::npos) << e;
    EXPECT_EQ(e.find("Wr0ng-Pa55word"), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    // The right password, from the environment, is taken.
    ASSERT_EQ(query("GRANT CREATE ON DATABASE " + database + " TO fare_password"), "");
    setenv("PGPASSWORD", "right-password", 1);
    EXPECT_EQ(pgOpen("postgresql://fare_password@/" + database), "");
    unsetenv("PGPASSWORD");
}

TEST_F(PostgresTest, TheReportCountsEachNetworkOrAllOfThem) {
    ASSERT_EQ(pgOpen(uri), "");
    ASSERT_EQ(archiveRun("north",
                         {record("paymentData_7003.txt", 1, 0, 1050, "2026-03-05 14:07:10"),
                          record("paymentData_7003.txt", 1, 1, 1050, "2026-03-05 14:59:59"),
                          record("paymentData_7003.txt", 1, 2, 1050, "2026-03-06 00:00:00"),
                          record("paymentData_7003.txt", 1, 3, 1050, "2026-03-04 23:59:59"),
                          record("paymentData_7003.txt", 2, 0, 2147483647, ""),
                          record("paymentData_UM.txt", 1, 0, 2147483647, "2026-03-05 08:00:00"),
                          record("paymentData_UM.txt", 1, 1, 2147483647, "2026-03-05 08:00:01")},
                         {change(1, "0012", "issue", 0, 5000), change(2, "0012", "topup", 5000, 5100),
                          change(3, "0013", "topup", 0, 7)}),
              "");
    ASSERT_EQ(archiveRun("south", {record("paymentData_5001.txt", 1, 0, 700, "2026-03-05 10:00:00")},
                         {change(1, "0099", "issue", 0, 1)}),
              "");
    pgReportFigures f;
    ASSERT_EQ(pgReport("north", "2026-03-05", "2026-03-05", &f), "");
    ASSERT_EQ(f.taps.size(), 2u);
    EXPECT_EQ(f.taps[0].ledger, "paymentData_7003.txt");
    EXPECT_EQ(f.taps[0].hour, 14);
    EXPECT_EQ(f.taps[0].taps, 2);
    EXPECT_EQ(f.taps[0].charged, "2100");
    // Sums are exact past 32 bits.
    EXPECT_EQ(f.taps[1].ledger, "paymentData_UM.txt");
    EXPECT_EQ(f.taps[1].hour, 8);
    EXPECT_EQ(f.taps[1].charged, "4294967294");
    ASSERT_EQ(f.changes.size(), 2u);
    EXPECT_EQ(f.changes[0].kind, "issue");
    EXPECT_EQ(f.changes[1].kind, "topup");
    EXPECT_EQ(f.changes[1].changes, 2);
    EXPECT_EQ(f.changes[1].amount, "107");
    ASSERT_EQ(f.undated.size(), 1u);
    EXPECT_EQ(f.undated[0].records, 1);
    EXPECT_EQ((std::vector<std::string>{"north", "south"}), f.networks);

    ASSERT_EQ(pgReport("", "2026-03-04", "2026-03-06", &f), "");
    long long taps = 0;
    for (const pgTapFigure &t : f.taps) taps += t.taps;
    EXPECT_EQ(taps, 7);
    EXPECT_EQ(f.taps.back().network, "south");
    EXPECT_EQ(f.changes.size(), 3u);
}

}  // namespace
