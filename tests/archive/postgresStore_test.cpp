// The archive in a PostgreSQL database, against a real server that the test suite starts
// for itself (tests/postgresCluster): URIs and passwords, the schema laid out on first
// use and refused when it is anything else, every record once, several networks in one
// database side by side and at the same time, runs that die, servers that cannot be
// reached or refuse the password, and the report's figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"
#include "injection.h"
#include "shared/fileAccess.h"
#include "shared/record.h"
#include "testSupport.h"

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
        PQsetNoticeProcessor(
            c, [](void *, const char *) {}, nullptr);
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

// A database of the test's own on the test server, named after the test; PGHOST and
// PGUSER fill in what the URIs leave out, as they do for an operator.
struct testDatabase {
    std::string name, uri;

    void create(const std::string &suffix = "") {
        std::string host = serverHost();
        ASSERT_FALSE(host.empty()) << "the test server is not running (tests/postgresCluster start)";
        setenv("PGHOST", host.c_str(), 1);
        setenv("PGUSER", "postgres", 1);
        unsetenv("PGPASSWORD");
        unsetenv("PGDATABASE");
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        name = "t" + std::to_string(getpid()) + "_";
        for (char c : std::string(info->name()))
            name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        name = name.substr(0, 60) + suffix;
        ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), "");
        ASSERT_EQ(sql("postgres", "CREATE DATABASE " + name), "");
        uri = "postgresql:///" + name;
    }
    void drop() { EXPECT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"), ""); }
};

// How the refusal of another place than the books' says that they are moved.
constexpr const char *MOVE_BOOKS_HINT =
    "to move them, 'fare-network move-archive LOCATION' copies them into LOCATION and records it";

// What an operation of a store threw, or an empty text when it did its work.
template <class work>
std::string failureOf(work w) {
    try {
        w();
    } catch (const archiveFailure &f) {
        return f.what()[0] == '\0' ? "(no reason)" : f.what();
    }
    return "";
}

class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.create();
        database = db.name;
        uri = db.uri;
    }
    void TearDown() override {
        store.reset();
        db.drop();
    }
    std::string query(const std::string &statements) { return sql(database, statements); }
    // A store of its own, with a connection of its own, opened on the test's database.
    std::string open(const std::string &at = "") {
        store = makePostgresStore(at.empty() ? uri : at);
        return failureOf([&] { store->openStore(storeAccess::write); });
    }

    testDatabase db;
    std::string database, uri;
    std::unique_ptr<archiveStore> store;
};

archivedRecord record(const std::string &ledger, long long generation, int recordNo, int payment,
                      const std::string &tappedAt = "2026-03-05 14:07:10") {
    return archivedRecord{
        ledger, generation, recordNo, paymentData{305140710, 0, 1, payment, 70030000}, "2026-03-05 15:00:00", tappedAt};
}

storedChange change(long long seq, const std::string &card, const std::string &kind, int before, int after) {
    return storedChange{
        seq, card, kind, kind != "issue", before, after, after - (kind == "issue" ? 0 : before), "2026-03-05 09:00:00"};
}

// One run's transaction: begin, store both tables, commit. Returns the first failure.
std::string archiveRun(archiveStore &store, const std::string &network, const std::vector<archivedRecord> &records,
                       const std::vector<storedChange> &changes, long long *addedRecords = nullptr,
                       long long *addedChanges = nullptr) {
    long long a = 0, b = 0;
    std::string e = failureOf([&] {
        store.beginWrite(network, "2026-03-05 15:00:00");
        a = store.storeRecords(network, records);
        b = store.storeChanges(network, changes);
        store.commit();
    });
    if (addedRecords != nullptr) *addedRecords = a;
    if (addedChanges != nullptr) *addedChanges = b;
    return e;
}

// What the store holds of each ledger of a network, by ledger name, and the highest
// card change sequence number.
struct held {
    std::map<std::string, heldLedger> ledgers;
    long long lastSeq = 0;
};
held heldOf(archiveStore &store, const std::string &network) {
    heldLedger each[NUM_LEDGERS];
    held h;
    EXPECT_EQ(failureOf([&] { store.readHeld(network, each, &h.lastSeq); }), "");
    for (int k = 0; k < NUM_LEDGERS; ++k)
        if (each[k].hasState || each[k].lastGeneration > 0) h.ledgers[LEDGERS[k]] = each[k];
    return h;
}

const std::string RECORDS_QUERY =
    "SELECT network, ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, archived_at, "
    "tapped_at FROM fare.ledger_record ORDER BY 1, 2, 3, 4";
const std::string CHANGES_QUERY =
    "SELECT network, seq, card, kind, balance_before, balance_after, amount, changed_at FROM fare.card_change "
    "ORDER BY 1, 2";

// A location is shown as libpq parses it: the user, the hosts with their ports and the
// database, and nothing else of what was typed; one that libpq cannot read as the store
// alone.
TEST(PostgresUri, ShownAsLibpqParsesItWithoutAnyPassword) {
    struct {
        const char *uri, *shown;
    } cases[] = {
        {"postgresql:///backoffice", "postgresql:///backoffice"},
        {"postgresql://ops:s3cret@db.example:5433/backoffice", "postgresql://ops@db.example:5433/backoffice"},
        {"postgres://ops:p%40ss@h1,h2/back", "postgresql://ops@h1,h2/back"},
        {"postgresql://ops:@db/b", "postgresql://ops@db/b"},
        {"postgresql://:s3cret@db", "postgresql://db"},
        {"postgresql://db/b?password=s3cret", "postgresql://db/b"},
        {"postgresql://db/b?pass%77ord=s3cret", "postgresql://db/b"},
        {"postgresql://db/b?%70assword=s3cret", "postgresql://db/b"},
        {"postgresql://db/b?sslmode=require&password=s3cret&sslpassword=k3y&application_name=x", "postgresql://db/b"},
        {"postgresql://db/b?service=s3cret", "postgresql://db/b"},
        {"postgresql://[::1]:5432/b", "postgresql://[::1]:5432/b"},
        {"postgresql://h1:5432,h2:5433/b", "postgresql://h1:5432,h2:5433/b"},
        {"postgresql:///b?host=h1,h2&port=5433", "postgresql://h1:5433,h2:5433/b"},
        {"postgresql://ops@db?host=/run/postgresql", "postgresql://ops@%2Frun%2Fpostgresql"},
        {"postgresql://o%40ps@db/back%20office", "postgresql://o%40ps@db/back%20office"},
        {"postgresql:///?dbname=host%3Ddb%20password%3Ds3cret", "postgresql:///..."},
        {"postgresql://", "postgresql://"},
        // libpq cannot read these: nothing of them is shown.
        {"postgresql://db/b?PASSWORD=s3cret", "postgresql://..."},
        {"postgresql://ops:s3%zzret@db/b", "postgresql://..."},
        {"postgresql://db/b?pass%77ord%20=s3cret", "postgresql://..."},
    };
    for (const auto &c : cases) EXPECT_EQ(uriShown(c.uri), c.shown) << c.uri;
}

TEST(PostgresUri, AUriWithAPasswordIsRefusedBeforeAnyConnection) {
    // No server listens at these hosts: the refusal comes before any attempt.
    for (const char *uri : {"postgresql://ops:s3cret@/nowhere?host=/nonexistent",
                            "postgresql:///nowhere?host=/nonexistent&password=s3cret",
                            "postgres://ops:s3%63ret@/nowhere?host=/nonexistent",
                            "postgresql:///nowhere?host=/nonexistent&sslpassword=s3cret",
                            "postgresql:///nowhere?host=/nonexistent&pass%77ord=s3cret",
                            "postgresql:///nowhere?host=/nonexistent&%70assword=s3cret"}) {
        std::string e = failureOf([&] { makePostgresStore(uri)->openStore(storeAccess::write); });
        EXPECT_NE(e.find("PGPASSFILE"), std::string::npos) << uri << ": " << e;
        EXPECT_NE(e.find("PGPASSWORD"), std::string::npos) << e;
        EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
        EXPECT_EQ(e.find("s3%63ret"), std::string::npos) << e;
    }
    // Nor one that names a file of settings, in any spelling that libpq decodes.
    for (const char *uri : {"postgresql:///nowhere?host=/nonexistent&passfile=/tmp/p",
                            "postgresql:///nowhere?pass%66ile=/tmp/p&host=/nonexistent",
                            "postgresql:///nowhere?host=/nonexistent&servicefile=/tmp/s"}) {
        std::string e = failureOf([&] { makePostgresStore(uri)->openStore(storeAccess::write); });
        EXPECT_NE(e.find("file"), std::string::npos) << uri << ": " << e;
        EXPECT_EQ(e.find("cannot reach"), std::string::npos) << uri << ": " << e;
        EXPECT_EQ(e.find("/tmp/"), std::string::npos) << uri << ": " << e;
    }
    EXPECT_EQ(refusedFileSetting("postgresql:///b?service=north&sslrootcert=/etc/ca.pem"), "");
    // libpq cannot read it: its reason, which may quote the password, is not shown.
    std::string e =
        failureOf([&] { makePostgresStore("postgresql://ops:s3%zzret@db/b")->openStore(storeAccess::write); });
    EXPECT_NE(e.find("not a PostgreSQL connection URI"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3"), std::string::npos) << e;
}

TEST_F(PostgresTest, FirstUseLaysOutTheSchemaAndASecondRunStoresNothingNew) {
    ASSERT_EQ(open(), "");
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    std::vector<archivedRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200, ""),
                                           record("paymentData_7003.txt", 1, 0, 1050)};
    // Names that need quoting inside an array, and one that is no UTF-8.
    std::vector<storedChange> changes = {change(1, "0012", "issue", 0, 5000), change(2, "0012", "topup", 5000, 6000),
                                         change(3, "a\"b\\c,{d}", "issue", 0, 10),
                                         change(4, "\xe9t\xe9", "replace", 10, 20)};
    long long added = 0, addedChanges = 0;
    ASSERT_EQ(archiveRun(*store, "north", records, changes, &added, &addedChanges), "");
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
    ASSERT_EQ(open(), "");
    records.push_back(record("paymentData_UM.txt", 1, 2, 1250));
    ASSERT_EQ(archiveRun(*store, "north", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(addedChanges, 0);
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "4\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.card_change"), "4\n");
    EXPECT_EQ(query("SELECT network FROM fare.network"), "north\n");

    held last = heldOf(*store, "north");
    ASSERT_EQ(last.ledgers.size(), 2u);
    EXPECT_EQ(last.ledgers.begin()->first, "paymentData_7003.txt");
    const heldLedger &metro = last.ledgers["paymentData_UM.txt"];
    ASSERT_EQ(metro.lastRecords.size(), 3u);
    EXPECT_EQ(metro.lastRecords[2].payment, 1250);
    EXPECT_EQ(last.lastSeq, 4);
    // Only the last generation of each ledger.
    ASSERT_EQ(archiveRun(*store, "north", {record("paymentData_UM.txt", 2, 0, 700)}, {}), "");
    last = heldOf(*store, "north");
    EXPECT_EQ(last.ledgers["paymentData_UM.txt"].lastGeneration, 2);
    ASSERT_EQ(last.ledgers["paymentData_UM.txt"].lastRecords.size(), 1u);
    EXPECT_EQ(last.ledgers["paymentData_UM.txt"].lastRecords[0].payment, 700);
}

// Either store holds one change under a number and reuse: the same change again is
// passed over, another under them stops the run with nothing of it stored (never passed
// over), and a change under another reuse of the number is one of its own.
TEST_F(PostgresTest, EitherStoreHoldsOneChangeUnderANumberAndReuse) {
    const std::string path = ::testing::TempDir() + "/" + database + ".sqlite";
    std::remove(path.c_str());
    std::unique_ptr<archiveStore> stores[] = {makeSqliteStore(path), makePostgresStore(uri)};
    for (std::unique_ptr<archiveStore> &each : stores) {
        archiveStore &into = *each;
        SCOPED_TRACE(into.shown());
        auto runOf = [&](const std::vector<storedChange> &changes, long long *added) {
            std::string e = failureOf([&] { into.openStore(storeAccess::write); });
            return e.empty() ? archiveRun(into, "north", {}, changes, nullptr, added) : e;
        };
        long long added = -1;
        ASSERT_EQ(runOf({change(1, "0012", "issue", 0, 5000)}, &added), "");
        EXPECT_EQ(added, 1);
        ASSERT_EQ(runOf({change(1, "0012", "issue", 0, 5000)}, &added), "");
        EXPECT_EQ(added, 0);
        EXPECT_NE(runOf({change(2, "2002", "issue", 0, 10), change(1, "2002", "topup", 10, 19)}, &added), "");
        storedChange second = change(1, "2002", "topup", 10, 19);
        second.reuse = 1;
        ASSERT_EQ(runOf({second}, &added), "");
        EXPECT_EQ(added, 1);
        std::vector<storedChange> held;
        ASSERT_EQ(failureOf([&] {
                      into.openStore(storeAccess::read);
                      into.beginRead();
                      held = into.changesNumbered("north", {1, 2});
                      into.commit();
                  }),
                  "");
        ASSERT_EQ(held.size(), 2u);
        EXPECT_TRUE(held[0].card == "0012" && held[0].reuse == 0) << held[0].card;
        EXPECT_TRUE(held[1].card == "2002" && held[1].reuse == 1 && held[1].kind == "topup") << held[1].card;
    }
    std::remove(path.c_str());
}

TEST_F(PostgresTest, TwoNetworksKeepTheirOwnRecordsUnderTheSameKeys) {
    ASSERT_EQ(open(), "");
    std::vector<archivedRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200)};
    std::vector<storedChange> changes = {change(1, "0012", "issue", 0, 5000)};
    long long added = 0, addedChanges = 0;
    ASSERT_EQ(archiveRun(*store, "north", records, changes, &added, &addedChanges), "");
    ASSERT_EQ(archiveRun(*store, "south", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added, 2);
    EXPECT_EQ(addedChanges, 1);
    ASSERT_EQ(archiveRun(*store, "north", records, changes, &added, &addedChanges), "");
    EXPECT_EQ(added + addedChanges, 0);
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.ledger_record GROUP BY 1 ORDER BY 1"), "north|2\nsouth|2\n");
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.card_change GROUP BY 1 ORDER BY 1"), "north|1\nsouth|1\n");
    held last = heldOf(*store, "west");
    EXPECT_TRUE(last.ledgers.empty());
    EXPECT_EQ(last.lastSeq, 0);
}

// A run sets each ledger's state as it found it; a copy from elsewhere carries a state
// forward only. Losses are stored once.
TEST_F(PostgresTest, LedgerStatesAreSetByRunsAndCarriedOnlyForwardByCopies) {
    ASSERT_EQ(open(), "");
    auto stateRun = [&](const std::map<std::string, archivedLedgerState> &states, bool onlyLater) {
        return failureOf([&] {
            store->beginWrite("north", "2026-03-05 15:00:00");
            store->storeStates("north", states, onlyLater);
            store->storeLosses("north", {{"paymentData_UM.txt", 1, 3, "2026-03-05 15:00:00"}});
            store->commit();
        });
    };
    auto states = [&] {
        std::string text;
        for (const auto &[ledger, st] : heldOf(*store, "north").ledgers)
            if (st.hasState)
                text += ledger + " " + std::to_string(st.resets) + " " + std::to_string(st.removed) + " " +
                        std::to_string(st.generation) + " " + std::to_string(st.archived) + "\n";
        return text;
    };
    ASSERT_EQ(stateRun({{"paymentData_UM.txt", {2, 10, 3, 5}}, {"paymentData_UB.txt", {0, 0, 1, 7}}}, false), "");
    EXPECT_EQ(states(), "paymentData_UB.txt 0 0 1 7\npaymentData_UM.txt 2 10 3 5\n");
    // A copy of an older state changes nothing; a later one moves the state on.
    ASSERT_EQ(stateRun({{"paymentData_UM.txt", {1, 4, 2, 50}}, {"paymentData_UB.txt", {0, 0, 1, 9}}}, true), "");
    EXPECT_EQ(states(), "paymentData_UB.txt 0 0 1 9\npaymentData_UM.txt 2 10 3 5\n");
    // A run sets what it found, whatever stood before.
    ASSERT_EQ(stateRun({{"paymentData_UM.txt", {3, 15, 4, 0}}}, false), "");
    EXPECT_EQ(states(), "paymentData_UB.txt 0 0 1 9\npaymentData_UM.txt 3 15 4 0\n");
    EXPECT_EQ(query("SELECT network, ledger, generation, lost FROM fare.lost_record"),
              "north|paymentData_UM.txt|1|3\n");
    EXPECT_TRUE(heldOf(*store, "south").ledgers.empty());
}

// A schema of version 1 has no taps of the card changes, and one of version 2 no reuse:
// it is read as it is, each change noting no tap and each reuse 0, and the first run
// that writes adds the columns in its own transaction, the changes it held before
// keeping NULL and 0; a run that fails leaves it at its version.
TEST_F(PostgresTest, ASchemaOfTheVersionBeforeIsReadAndUpgradedByTheFirstWrite) {
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north", {}, {change(1, "0012", "issue", 0, 5000)}), "");
    store.reset();
    const std::string toVersion2 =
        std::string(POSTGRES_TO_VERSION_6) +
        "ALTER TABLE fare.network DROP COLUMN name; DROP TABLE fare.card_tap; DROP TABLE fare.books_moved; ALTER TABLE "
        "fare.card_change DROP COLUMN adjusted_card, DROP CONSTRAINT card_change_pkey, DROP COLUMN reuse, "
        "ADD PRIMARY KEY (network, seq); UPDATE fare.archive_schema SET version = 2";
    ASSERT_EQ(query(toVersion2 + "; ALTER TABLE fare.card_change DROP COLUMN tap_time, DROP COLUMN tap_value; "
                                 "UPDATE fare.archive_schema SET version = 1"),
              "");
    auto books = [&] {
        archiveBooks read;
        EXPECT_EQ(open(), "");
        EXPECT_EQ(failureOf([&] {
                      store->beginRead();
                      EXPECT_TRUE(store->readBooks("north", 100, false, &read));
                      store->commit();
                  }),
                  "");
        store.reset();
        return read;
    };
    archiveBooks before = books();
    ASSERT_EQ(before.changes.size(), 1u);
    EXPECT_FALSE(before.changes[0].hasTap);
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "1\n");

    storedChange tapped = change(2, "0012", "topup", 5000, 5100);
    tapped.hasTap = true;
    tapped.tapTime = 305140710;
    tapped.tapValue = -70030000;
    // A change that no store takes stops the run after the upgrade: it is rolled back with it.
    storedChange bad = tapped;
    bad.changedAt = "no time";
    ASSERT_EQ(open(), "");
    EXPECT_NE(archiveRun(*store, "north", {}, {bad}), "");
    store.reset();
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "1\n");
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north", {}, {tapped}), "");
    store.reset();
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    EXPECT_EQ(query("SELECT seq, tap_time, tap_value, reuse FROM fare.card_change ORDER BY seq"),
              "1|NULL|NULL|0\n2|305140710|-70030000|0\n");
    archiveBooks after = books();
    ASSERT_EQ(after.changes.size(), 2u);
    EXPECT_FALSE(after.changes[0].hasTap);
    EXPECT_TRUE(after.changes[1].hasTap && after.changes[1].tapTime == 305140710 &&
                after.changes[1].tapValue == -70030000);

    // Version 2: read with every reuse 0, and upgraded by the next write.
    ASSERT_EQ(query(toVersion2), "");
    ASSERT_EQ(open(), "");
    archiveContent held;
    ASSERT_EQ(failureOf([&] {
                  store->beginRead();
                  held = store->readContent("north");
                  store->commit();
              }),
              "");
    ASSERT_EQ(held.changes.size(), 2u);
    EXPECT_TRUE(held.changes[0].reuse == 0 && held.changes[1].reuse == 0 && held.changes[1].hasTap);
    ASSERT_EQ(archiveRun(*store, "north", {}, {change(3, "0012", "topup", 5100, 5200)}), "");
    store.reset();
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    EXPECT_EQ(query("SELECT seq, reuse FROM fare.card_change ORDER BY seq"), "1|0\n2|0\n3|0\n");

    // Version 4: no card taps, each record read with none; the next write adds the table,
    // and a tap's card goes in with its record, escaped as card_change's are.
    const std::string toVersion4 = POSTGRES_TO_VERSION_6
        "ALTER TABLE fare.network DROP COLUMN name; DROP TABLE fare.card_tap; ALTER TABLE fare.card_change DROP COLUMN "
        "adjusted_card; UPDATE fare.archive_schema SET version = 4";
    ASSERT_EQ(query(toVersion4), "");
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north", {record("paymentData_7003.txt", 1, 0, 1050)}, {}), "");
    store.reset();
    ASSERT_EQ(query(toVersion4), "");
    // Version 4 keeps the mark of a move: a network marked there is refused as it is.
    ASSERT_EQ(query("INSERT INTO fare.books_moved VALUES ('north', 'books/net.sqlite', '2026-03-06 09:00:00')"), "");
    ASSERT_EQ(open(), "");
    EXPECT_NE(failureOf([&] {
                  store->beginRead();
                  held = store->readContent("north");
                  store->commit();
              }).find("were moved to books/net.sqlite on 2026-03-06 09:00:00"),
              std::string::npos);
    store.reset();
    ASSERT_EQ(query("DELETE FROM fare.books_moved"), "");
    ASSERT_EQ(open(), "");
    ASSERT_EQ(failureOf([&] {
                  store->beginRead();
                  held = store->readContent("north");
                  store->commit();
              }),
              "");
    ASSERT_EQ(held.records.size(), 1u);
    EXPECT_FALSE(held.records[0].hasCardTap);
    archivedRecord tap = record("paymentData_7003.txt", 1, 1, 0);
    tap.hasCardTap = true;
    tap.card = "00\n12";
    tap.balanceAfter = -40;
    ASSERT_EQ(archiveRun(*store, "north", {tap}, {}), "");
    store.reset();
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    EXPECT_EQ(query("SELECT ledger, generation, record_no, terminal, card, charged, balance_after FROM fare.card_tap"),
              "paymentData_7003.txt|1|1|7003|00\\x0a12|0|-40\n");
    ASSERT_EQ(open(), "");
    ASSERT_EQ(failureOf([&] {
                  store->beginRead();
                  held = store->readContent("north");
                  store->commit();
              }),
              "");
    ASSERT_EQ(held.records.size(), 2u);
    EXPECT_FALSE(held.records[0].hasCardTap);
    EXPECT_TRUE(held.records[1].hasCardTap && held.records[1].card == "00\n12" && held.records[1].balanceAfter == -40);

    // Version 5: no network has a name, and its card taps are read as they are; the next
    // write adds the column, and the run's name is kept beside the identity (none again is
    // NULL).
    ASSERT_EQ(query(POSTGRES_TO_VERSION_6 "ALTER TABLE fare.network DROP COLUMN name; UPDATE fare.archive_schema SET "
                                          "version = 5"),
              "");
    ASSERT_EQ(open(), "");
    storedFigures figures;
    ASSERT_EQ(failureOf([&] {
                  store->beginRead();
                  figures = store->figures("", "2026-03-01", "2026-03-31");
                  held = store->readContent("north");
                  store->commit();
              }),
              "");
    EXPECT_EQ(figures.networks, std::vector<std::string>{"north"});
    EXPECT_TRUE(figures.names.empty());
    ASSERT_EQ(held.records.size(), 2u);
    EXPECT_TRUE(held.records[1].hasCardTap && held.records[1].card == "00\n12");
    auto named = [&](const std::string &name) {
        return failureOf([&] {
            store->beginWrite("north", "2026-03-05 15:00:00");
            store->storeName("north", name);
            store->commit();
        });
    };
    ASSERT_EQ(named("North line"), "");
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    EXPECT_EQ(query("SELECT coalesce(name, 'NULL') FROM fare.network"), "North line\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.card_tap"), "1\n");
    ASSERT_EQ(failureOf([&] {
                  store->beginRead();
                  figures = store->figures("", "2026-03-01", "2026-03-31");
                  store->commit();
              }),
              "");
    EXPECT_EQ(figures.names, (std::map<std::string, std::string>{{"north", "North line"}}));
    ASSERT_EQ(named(""), "");
    EXPECT_EQ(query("SELECT coalesce(name, 'NULL') FROM fare.network"), "NULL\n");
}

// The figures of every network as the store sums them, a line a row, sorted.
std::string figuresText(archiveStore &store, const std::string &network, const std::string &from,
                        const std::string &to) {
    std::vector<std::string> lines;
    EXPECT_EQ(
        failureOf([&] {
            store.beginRead();
            const storedFigures f = store.figures(network, from, to);
            store.commit();
            for (const auto &t : f.tapRows)
                lines.push_back(t.network + " " + t.day + " " + t.ledger + " " + std::to_string(t.hour) + " " +
                                std::to_string(t.taps) + " " + std::to_string(t.charged));
            for (const auto &u : f.undatedRows)
                lines.push_back(u.network + " undated " + std::to_string(u.records) + " " + std::to_string(u.charged));
        }),
        "");
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

// A database of the version before holds two networks' records without totals. The run
// that upgrades the schema leaves them; the next run of a network lays that network's
// totals out in its own transaction, while the other network's runs go on beside it (a
// run bounded as under the folder lock stores and commits while the layout is open), and
// the other network's figures still come from its records, and
// every figure stays what the records give. Each later run adds the totals of what it
// stores, and a run whose totals do not add up to their generation's records stores
// nothing; check's recount finds such totals.
TEST_F(PostgresTest, EachNetworksTotalsAreLaidOutByItsNextRunAndStayItsRecordsSums) {
    ASSERT_EQ(open(), "");
    const std::vector<archivedRecord> north = {
        record("paymentData_UM.txt", 1, 0, 1050, "2026-03-05 07:10:00"),
        record("paymentData_UM.txt", 1, 1, 200, "2026-03-05 07:50:00"),
        record("paymentData_UM.txt", 1, 2, 1050, "2026-03-06 23:59:59"),
        record("paymentData_7003.txt", 1, 0, 1050, "2026-03-05 07:10:00"),
        record("paymentData_7003.txt", 2, 0, 0, ""),
    };
    ASSERT_EQ(archiveRun(*store, "north", north, {}), "");
    ASSERT_EQ(archiveRun(*store, "south", {record("paymentData_UB.txt", 1, 0, 1050, "2026-03-05 08:00:00")}, {}), "");
    store.reset();
    ASSERT_EQ(query(POSTGRES_ARCHIVE_TO_VERSION_6), "");
    ASSERT_EQ(open(), "");
    const std::string every = figuresText(*store, "", "2026-03-01", "2026-03-31");
    const std::string day = figuresText(*store, "", "2026-03-06", "2026-03-06");
    EXPECT_EQ(every,
              "north 2026-03-05 paymentData_7003.txt 7 1 1050\n"
              "north 2026-03-05 paymentData_UM.txt 7 2 1250\n"
              "north 2026-03-06 paymentData_UM.txt 23 1 1050\n"
              "north undated 1 0\n"
              "south 2026-03-05 paymentData_UB.txt 8 1 1050\n");
    // The run that upgrades the schema holds its tables whole until it commits, so it
    // leaves the totals to the next run.
    auto layOut = [&](const std::string &network, const std::string &now) {
        return failureOf([&] {
            store->beginWrite(network, now);
            store->layOutTotals(network);
            store->commit();
        });
    };
    ASSERT_EQ(layOut("north", "2026-03-07 08:00:00"), "");
    EXPECT_EQ(query("SELECT version FROM fare.archive_schema"), "7\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.tap_total_kept"), "0\n");
    EXPECT_EQ(figuresText(*store, "", "2026-03-01", "2026-03-31"), every);
    store.reset();
    ASSERT_EQ(open(), "");
    std::unique_ptr<archiveStore> laying = makePostgresStore(uri);
    ASSERT_EQ(failureOf([&] {
                  laying->openStore(storeAccess::write);
                  laying->beginWrite("north", "2026-03-07 09:00:00");
                  laying->layOutTotals("north");
              }),
              "");
    store.reset();
    ASSERT_EQ(open(), "");
    store->boundWaits();
    ASSERT_EQ(archiveRun(*store, "south", {record("paymentData_UB.txt", 1, 1, 0, "2026-04-02 08:00:00")}, {}), "");
    EXPECT_EQ(figuresText(*store, "south", "2026-04-02", "2026-04-02"), "south 2026-04-02 paymentData_UB.txt 8 1 0\n");
    ASSERT_EQ(failureOf([&] { laying->commit(); }), "");
    store.reset();
    ASSERT_EQ(open(), "");
    EXPECT_EQ(query("SELECT network, kept_since FROM fare.tap_total_kept"), "north|2026-03-07 09:00:00\n");
    EXPECT_EQ(query("SELECT DISTINCT network FROM fare.tap_total"), "north\n");
    EXPECT_EQ(figuresText(*store, "", "2026-03-01", "2026-03-31"), every);
    EXPECT_EQ(figuresText(*store, "", "2026-03-06", "2026-03-06"), day);
    EXPECT_EQ(figuresText(*store, "north", "2026-03-05", "2026-03-05"),
              "north 2026-03-05 paymentData_7003.txt 7 1 1050\nnorth 2026-03-05 paymentData_UM.txt 7 2 1250\n"
              "north undated 1 0\n");
    // The next run adds to the totals what it stores, the same groups as the records.
    ASSERT_EQ(archiveRun(*store, "north",
                         {record("paymentData_UM.txt", 1, 3, 200, "2026-03-06 23:10:00"),
                          record("paymentData_UM.txt", 1, 4, 1050, "2026-03-07 06:00:00")},
                         {}),
              "");
    EXPECT_EQ(query("SELECT taps, charged, first_record, last_record FROM fare.tap_total WHERE ledger = "
                    "'paymentData_UM.txt' AND day = '2026-03-06'"),
              "2|1250|2|3\n");
    auto books = [&](bool recount) {
        archiveBooks read;
        EXPECT_EQ(failureOf([&] {
                      store->beginRead();
                      EXPECT_TRUE(store->readBooks("north", 100, recount, &read));
                      store->commit();
                  }),
                  "");
        return read;
    };
    const archiveBooks kept = books(false), recounted = books(true);
    ASSERT_EQ(kept.generations.size(), 3u);
    for (std::size_t i = 0; i < kept.generations.size(); ++i) {
        const archivedGeneration &a = kept.generations[i], &b = recounted.generations[i];
        EXPECT_EQ(std::tie(a.ledger, a.generation, a.records, a.charged, a.firstRecordNo, a.lastRecordNo),
                  std::tie(b.ledger, b.generation, b.records, b.charged, b.firstRecordNo, b.lastRecordNo));
    }
    EXPECT_EQ(recounted.totalsProblem, "");
    // Totals that no run wrote: the next run into their generation stores nothing, and
    // the recount names the group.
    ASSERT_EQ(query("UPDATE fare.tap_total SET taps = taps + 1 WHERE ledger = 'paymentData_UM.txt' AND day = "
                    "'2026-03-07'"),
              "");
    const std::string before = query(RECORDS_QUERY);
    EXPECT_NE(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 5, 200, "2026-03-07 06:30:00")}, {})
                  .find("the archive's totals of the ledger records do not add up to its records "
                        "(paymentData_UM.txt generation 1, 2026-03-07 hour 6); nothing was archived"),
              std::string::npos);
    EXPECT_EQ(query(RECORDS_QUERY), before);
    store.reset();
    ASSERT_EQ(open(), "");
    EXPECT_EQ(books(true).totalsProblem,
              "the archive's totals of the ledger records differ from what its records add up to in 1 group (the "
              "first: paymentData_UM.txt generation 1, 2026-03-07 hour 6), so its reports are not its records'");
    EXPECT_EQ(books(false).totalsProblem, "");
}

// Whatever else stands in schema fare, or whatever was changed in it, the archive is
// refused and nothing is written.
TEST_F(PostgresTest, AnyOtherSchemaIsRefusedAndNothingIsWritten) {
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 0, 1050)}, {}), "");
    store.reset();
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
        "CREATE FUNCTION fare.f() RETURNS integer LANGUAGE sql AS 'SELECT 1'",
        "UPDATE fare.archive_schema SET version = 8",
        "INSERT INTO fare.archive_schema VALUES (2)",
        // a version before, with the columns of this one, and the other way round
        "UPDATE fare.archive_schema SET version = 1",
        "UPDATE fare.archive_schema SET version = 2",
        "UPDATE fare.archive_schema SET version = 3",
        "UPDATE fare.archive_schema SET version = 4",
        "UPDATE fare.archive_schema SET version = 5",
        "UPDATE fare.archive_schema SET version = 6",
        "DROP TABLE fare.tap_total_kept",
        "ALTER TABLE fare.tap_total DROP CONSTRAINT tap_total_pkey",
        "DROP TABLE fare.books_moved",
        "DROP TABLE fare.card_tap",
        "ALTER TABLE fare.card_change DROP COLUMN adjusted_card",
        "ALTER TABLE fare.network DROP COLUMN name",
        "ALTER TABLE fare.card_change DROP COLUMN reuse",
        "ALTER TABLE fare.card_change ALTER COLUMN reuse DROP DEFAULT",
        "ALTER TABLE fare.card_change DROP COLUMN tap_time, DROP COLUMN tap_value",
        "ALTER TABLE fare.card_change DROP COLUMN tap_value; UPDATE fare.archive_schema SET version = 1",
        "ALTER TABLE fare.network RENAME TO networks",
    };
    for (const char *plant : plants) {
        ASSERT_EQ(query("BEGIN; " + std::string(plant) + "; COMMIT"), "") << plant;
        std::string e = open();
        EXPECT_NE(e.find("schema"), std::string::npos) << plant << ": " << e;
        EXPECT_EQ(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 1, 200)}, {}).empty(), false) << plant;
        store.reset();
        // Undo the plant: drop the schema and lay out a fresh one with the first record.
        ASSERT_EQ(query("DROP SCHEMA fare CASCADE; DROP TABLE IF EXISTS public.more; "
                        "DROP FUNCTION IF EXISTS public.eat()"),
                  "");
        ASSERT_EQ(open(), "");
        EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "0\n") << plant;
        ASSERT_EQ(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 0, 1050)}, {}), "");
        store.reset();
    }
    // A schema fare that something else made is refused as well, and is left as it was.
    ASSERT_EQ(query("DROP SCHEMA fare CASCADE; CREATE SCHEMA fare; CREATE TABLE fare.ledger_record (x integer)"), "");
    EXPECT_NE(open().find("schema"), std::string::npos);
    EXPECT_EQ(query("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'fare'"), "1\n");
}

// A table that would not keep its rows (unlogged, so a crash empties it; owned by another
// role than schema fare's; hidden by row-level security) is refused, with nothing
// written, by a line that names the statement that mends it; once mended, the archive is
// used again with every row it held.
TEST_F(PostgresTest, ATableThatWouldNotKeepItsRowsIsRefusedWithItsMend) {
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 0, 1050)}, {}), "");
    store.reset();
    struct {
        const char *plant, *mend;
    } cases[] = {
        {"ALTER TABLE fare.ledger_record SET UNLOGGED", "ALTER TABLE fare.ledger_record SET LOGGED"},
        {"ALTER TABLE fare.card_change OWNER TO fare_password", "ALTER TABLE fare.card_change OWNER TO postgres"},
        {"ALTER TABLE fare.ledger_state ENABLE ROW LEVEL SECURITY",
         "ALTER TABLE fare.ledger_state DISABLE ROW LEVEL SECURITY"},
        {"ALTER TABLE fare.network FORCE ROW LEVEL SECURITY",
         "ALTER TABLE fare.network DISABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(query(c.plant), "") << c.plant;
        std::string e = open();
        // The line ends with the statement, as it may be run.
        EXPECT_TRUE(e.size() > std::strlen(c.mend) && e.substr(e.size() - std::strlen(c.mend)) == c.mend)
            << c.plant << ": " << e;
        EXPECT_NE(archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 1, 200)}, {}), "") << c.plant;
        store.reset();
        EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "1\n") << c.plant;
        ASSERT_EQ(query(c.mend), "") << c.mend;
        EXPECT_EQ(open(), "") << c.mend;
        EXPECT_EQ(heldOf(*store, "north").ledgers.count("paymentData_UM.txt"), 1u) << c.mend;
        store.reset();
    }
}

// A planted object named like a function of the system catalog does not run.
TEST_F(PostgresTest, NamesResolveInTheSystemCatalogFirst) {
    ASSERT_EQ(query("CREATE TABLE public.ran (x integer); "
                    "CREATE FUNCTION public.unnest(text[]) RETURNS SETOF text LANGUAGE sql AS "
                    "'INSERT INTO public.ran VALUES (1) RETURNING ''x''::text'; "
                    "ALTER DATABASE " +
                    database + " SET search_path = public, pg_catalog"),
              "");
    ASSERT_EQ(open(), "");
    ASSERT_EQ(
        archiveRun(*store, "north", {record("paymentData_UM.txt", 1, 0, 1050)}, {change(1, "0012", "issue", 0, 1)}),
        "");
    EXPECT_EQ(query("SELECT count(*) FROM public.ran"), "0\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "1\n");
}

TEST_F(PostgresTest, ARunThatDiesBeforeItsCommitStoresNothing) {
    ASSERT_EQ(open(), "");
    store.reset();
    for (bool commits : {false, true}) {
        pid_t pid = fork();
        if (pid == 0) {
            std::unique_ptr<archiveStore> run = makePostgresStore(uri);
            std::string e = failureOf([&] {
                run->openStore(storeAccess::write);
                run->beginWrite("north", "2026-03-05 15:00:00");
                (void)run->storeRecords(
                    "north", {record("paymentData_UM.txt", 1, 0, 1050), record("paymentData_UM.txt", 1, 1, 200)});
                if (commits) run->commit();
            });
            if (!e.empty()) _exit(1);
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The server rolls back the dead connection's transaction; a new run waits for that.
        ASSERT_EQ(open(), "");
        ASSERT_EQ(archiveRun(*store, "north", {}, {}), "");
        store.reset();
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
    std::vector<archivedRecord> records = {record("paymentData_UM.txt", 1, 0, 1050),
                                           record("paymentData_UM.txt", 1, 1, 200)};
    std::vector<storedChange> changes = {change(1, "0012", "topup", 0, 100)};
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
            std::unique_ptr<archiveStore> run = makePostgresStore(uri);
            std::string e = failureOf([&] { run->openStore(storeAccess::write); });
            if (e.empty()) e = archiveRun(*run, network, records, changes, &a, &b);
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
    ASSERT_EQ(open(), "");
    ASSERT_EQ(failureOf([&] {
                  store->beginWrite("north", "2026-03-05 15:00:00");
                  (void)store->storeRecords("north", records);
                  (void)store->storeChanges("north", changes);
              }),
              "");
    // Another network: done while this one is still open, with every record its own.
    ASSERT_EQ(write(goSouth, "x", 1), 1);
    int status = 0;
    waitpid(south, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 11) << status;
    // The same network: it waits for this run, then finds everything stored.
    ASSERT_EQ(write(goNorth, "x", 1), 1);
    EXPECT_TRUE(someoneWaitsForALock(database));
    ASSERT_EQ(failureOf([&] { store->commit(); }), "");
    waitpid(north, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
    close(goSouth);
    close(goNorth);
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.ledger_record GROUP BY 1 ORDER BY 1"), "north|2\nsouth|2\n");
    EXPECT_EQ(query("SELECT network, count(*) FROM fare.card_change GROUP BY 1 ORDER BY 1"), "north|1\nsouth|1\n");
}

TEST_F(PostgresTest, AServerThatCannotBeReachedOrRefusesThePasswordIsOneLine) {
    std::string e = open("postgresql:///" + database + "?host=/nonexistent");
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    // A socket folder where no server listens.
    e = open("postgresql:///" + database + "?host=/tmp&port=1");
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;

    setenv("PGPASSWORD", "Wr0ng-Pa55word", 1);
    e = open("postgresql://fare_password@/" + database);
    EXPECT_EQ(e.rfind("cannot reach the archive: ", 0), 0u) << e;
    EXPECT_NE(e.find("password authentication failed"), std::string::npos) << e;
    EXPECT_EQ(e.find("Wr0ng-Pa55word"), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    // The right password, from the environment, is taken.
    ASSERT_EQ(query("GRANT CREATE ON DATABASE " + database + " TO fare_password"), "");
    setenv("PGPASSWORD", "right-password", 1);
    EXPECT_EQ(open("postgresql://fare_password@/" + database), "");
    unsetenv("PGPASSWORD");
}

TEST_F(PostgresTest, TheReportCountsEachNetworkOrAllOfThem) {
    ASSERT_EQ(open(), "");
    ASSERT_EQ(archiveRun(*store, "north",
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
    ASSERT_EQ(archiveRun(*store, "south", {record("paymentData_5001.txt", 1, 0, 700, "2026-03-05 10:00:00")},
                         {change(1, "0099", "issue", 0, 1)}),
              "");
    storedFigures f;
    ASSERT_EQ(failureOf([&] { f = store->figures("north", "2026-03-05", "2026-03-05"); }), "");
    ASSERT_EQ(f.tapRows.size(), 2u);
    EXPECT_EQ(f.tapRows[0].ledger, "paymentData_7003.txt");
    EXPECT_EQ(f.tapRows[0].hour, 14);
    EXPECT_EQ(f.tapRows[0].taps, 2);
    EXPECT_EQ(f.tapRows[0].charged, 2100);
    // Sums are exact past 32 bits.
    EXPECT_EQ(f.tapRows[1].ledger, "paymentData_UM.txt");
    EXPECT_EQ(f.tapRows[1].hour, 8);
    EXPECT_EQ(f.tapRows[1].charged, 4294967294);
    ASSERT_EQ(f.changeRows.size(), 2u);
    EXPECT_EQ(f.changeRows[0].kind, "issue");
    EXPECT_EQ(f.changeRows[1].kind, "topup");
    EXPECT_EQ(f.changeRows[1].changes, 2);
    EXPECT_EQ(f.changeRows[1].amount, 107);
    ASSERT_EQ(f.undatedRows.size(), 1u);
    EXPECT_EQ(f.undatedRows[0].records, 1);
    EXPECT_EQ((std::vector<std::string>{"north", "south"}), f.networks);

    ASSERT_EQ(failureOf([&] { f = store->figures("", "2026-03-04", "2026-03-06"); }), "");
    long long taps = 0;
    for (const storedFigures::taps &t : f.tapRows) taps += t.taps;
    EXPECT_EQ(taps, 7);
    EXPECT_EQ(f.tapRows.back().network, "south");
    EXPECT_EQ(f.changeRows.size(), 3u);
}

// ---- fare-network with its archive in the database ----

// A network folder whose archive is a database of the test's own.
class PostgresNetwork : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        db.create();
        archive = " --archive " + db.uri + " ";
    }
    void TearDown() override {
        db.drop();
        FolderTest::TearDown();
    }
    // fare-network in dir with the test's database as its archive.
    runResult tool(const std::string &dir, const std::string &moment, const std::string &args) {
        return networkAt(dir, moment, "-C " + dir + archive + args);
    }
    // A network in dir with two cards, and a day of taps: 1050 at the bus, a metro trip
    // of 1050 + 200. Laid out with the test's database as where its books are kept, or
    // (inDatabase false) with no place recorded yet, as a network that archives into
    // SQLite starts.
    void dayOfTaps(const std::string &dir, bool inDatabase = true) {
        ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "-C " + dir + (inDatabase ? archive : " ") + "init").status, 0);
        ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "-C " + dir + " card 0012 5000").status, 0);
        ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "-C " + dir + " card 1001 20000").status, 0);
        for (const auto &[input, moment] :
             std::vector<std::pair<const char *, const char *>>{{"1001 5001\n", "2026-03-05 08:15:00"},
                                                                {"0012 7003\n", "2026-03-05 14:07:10"},
                                                                {"0012 7005\n", "2026-03-05 14:07:50"}})
            ASSERT_EQ(runTerminal(dir, input, moment).status, 0) << input << moment;
    }
    std::string query(const std::string &statements) { return sql(db.name, statements); }
    // The test's database as messages name it once the folder records it: with the host
    // that PGHOST gave, which the record holds.
    std::string keptIn() const {
        std::string host;
        for (char c : serverHost()) host += c == '/' ? std::string("%2F") : std::string(1, c);
        return "postgresql://" + host + "/" + db.name;
    }

    testDatabase db;
    std::string archive;
};

TEST_F(PostgresNetwork, ArchivingTwiceStoresEachRecordOnceAndAResetStartsAGeneration) {
    dayOfTaps(folder);
    runResult first = tool(folder, "2026-03-06 09:00:00", "archive");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "archived 6 new ledger records into " + db.uri + "\narchived 2 card changes from .card-changes\n");
    runResult second = tool(folder, "2026-03-06 09:05:00", "archive");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "archived 0 new ledger records into " + db.uri + "\n");
    EXPECT_EQ(query("SELECT ledger, generation, record_no, payment, archived_at, tapped_at FROM fare.ledger_record "
                    "ORDER BY 1, 2, 3"),
              "paymentData_5001.txt|1|0|1050|2026-03-06 09:00:00|2026-03-05 08:15:00\n"
              "paymentData_7003.txt|1|0|1050|2026-03-06 09:00:00|2026-03-05 14:07:10\n"
              "paymentData_7005.txt|1|0|200|2026-03-06 09:00:00|2026-03-05 14:07:50\n"
              "paymentData_UB.txt|1|0|1050|2026-03-06 09:00:00|2026-03-05 08:15:00\n"
              "paymentData_UM.txt|1|0|1050|2026-03-06 09:00:00|2026-03-05 14:07:10\n"
              "paymentData_UM.txt|1|1|200|2026-03-06 09:00:00|2026-03-05 14:07:50\n");
    // Each tap of a terminal ledger with the card it charged, joined to its record.
    const std::string taps =
        "SELECT t.terminal, t.generation, t.record_no, t.card, t.charged, t.balance_after, r.payment FROM "
        "fare.card_tap t JOIN fare.ledger_record r USING (network, ledger, generation, record_no) ORDER BY 1, 2, 3";
    EXPECT_EQ(query(taps), "5001|1|0|1001|1050|18950|1050\n7003|1|0|0012|1050|3950|1050\n7005|1|0|0012|200|3750|200\n");

    // maintenance on archives first; after the reset of 7003 the same boarding again,
    // with the same terminal info value, is a new record of a new generation.
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 10:00:00").status, 0);
    runResult on = tool(folder, "2026-03-06 10:01:00", "maintenance on");
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "8\n");
    ASSERT_EQ(runTerminal(folder, "x 7003\n", "2026-03-06 10:02:00").status, 0);
    ASSERT_EQ(tool(folder, "2026-03-06 10:03:00", "maintenance off").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-06 14:07:10").status, 0);
    runResult third = tool(folder, "2026-03-06 15:00:00", "archive");
    EXPECT_EQ(third.out, "archived 2 new ledger records into " + db.uri + "\n") << third.err;
    EXPECT_EQ(query("SELECT ledger, generation, record_no, terminal_info FROM fare.ledger_record "
                    "WHERE generation > 1 ORDER BY 1"),
              "paymentData_7003.txt|2|0|70030000\npaymentData_UM.txt|2|0|70030000\n");
    EXPECT_EQ(tool(folder, "2026-03-06 15:05:00", "archive").out,
              "archived 0 new ledger records into " + db.uri + "\n");
    // The card changes came from .card-changes, which the first run emptied.
    EXPECT_EQ(query("SELECT seq, card, kind, balance_before, balance_after, amount, changed_at FROM fare.card_change "
                    "ORDER BY 1"),
              "1|0012|issue|NULL|5000|5000|2026-03-05 07:00:00\n2|1001|issue|NULL|20000|20000|2026-03-05 07:00:00\n");
    EXPECT_EQ(readFile(".card-changes"), "fare-card-changes next 3\n");

    // init --force archives first, and counts as a reset of every ledger: the same taps
    // after it are records of new generations.
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 16:00:00").status, 0);
    runResult init = tool(folder, "2026-03-06 16:05:00", "init --force");
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find("archived 2 new ledger records into " + db.uri + " first"), std::string::npos) << init.out;
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 16:00:00").status, 0);
    EXPECT_EQ(tool(folder, "2026-03-06 16:10:00", "archive").out,
              "archived 2 new ledger records into " + db.uri + "\n");
    EXPECT_EQ(query("SELECT ledger, generation, record_no FROM fare.ledger_record WHERE ledger = "
                    "'paymentData_5001.txt' ORDER BY 2, 3"),
              "paymentData_5001.txt|1|0\npaymentData_5001.txt|1|1\npaymentData_5001.txt|1|2\n"
              "paymentData_5001.txt|2|0\n");
    // init --force emptied the records of the card taps with the ledgers: the tap after it
    // is line 1 of the new generation, and each tap is kept once.
    EXPECT_EQ(query("SELECT generation, record_no, card FROM fare.card_tap WHERE terminal = 5001 ORDER BY 1, 2"),
              "1|0|1001\n1|1|1001\n1|2|1001\n2|0|1001\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.card_tap"), "7\n");
}

// reset archives into the database before it empties a ledger, and resets each terminal
// in a commit of its own.
// A card's statement from the database and the folder together adds up to its balance
// through an archive run and a reset; money moved between two tapped cards is a fault of
// each card, whose taps the database holds, and so are rows planted that balance each other.
TEST_F(PostgresNetwork, ACardsStatementAddsUpAndEachCardIsProven) {
    dayOfTaps(".");
    if (HasFatalFailure()) return;
    ASSERT_EQ(tool(".", "2026-03-05 15:00:00", "archive").status, 0);
    ASSERT_EQ(runTerminal(".", "0012 7003\n", "2026-03-05 16:00:00").status, 0);
    ASSERT_EQ(tool(".", "2026-03-05 16:05:00", "reset 7003").status, 0);
    ASSERT_EQ(tool(".", "2026-03-05 16:10:00", "topup 0012 700").status, 0);
    ASSERT_EQ(runTerminal(".", "1001 5001\n", "2026-03-05 16:20:00").status, 0);
    runResult statement = tool(".", "2026-03-05 17:00:00", "history 0012 --csv");
    EXPECT_EQ(statement.status, 0) << statement.err;
    EXPECT_EQ(statement.out,
              "time,kind,terminal,amount,balance,note\n"
              "2026-03-05 07:00:00,issue,,5000,5000,\n"
              "2026-03-05 14:07:10,boarding,7003,-1050,3950,\n"
              "2026-03-05 14:07:50,alighting,7005,-200,3750,\n"
              "2026-03-05 16:00:00,boarding,7003,-1050,2700,\n"
              "2026-03-05 16:10:00,topup,,700,3400,\n");
    runResult clean = tool(".", "2026-03-05 17:00:00", "check");
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    // 0012 is aboard at 7003 with 3400; 1001 holds 20000 less a boarding at the bus and
    // one of an unclosed trip (1750). 500 moves from the first to the second.
    writeFile("0012", "305160000,0,1,2900,70030001");
    writeFile("1001", "305162000,1,1,17700,50010002");
    runResult moved = tool(".", "2026-03-05 17:00:00", "check");
    EXPECT_EQ(moved.status, 1) << moved.out;
    EXPECT_NE(
        moved.out.find("fault: 0012: the card holds 2900, but since its issue on 2026-03-05 07:00:00 its recorded "
                       "changes (5700) less its named taps (2300) give 3400"),
        std::string::npos)
        << moved.out;
    EXPECT_NE(moved.out.find("fault: 1001: the card holds 17700, but since its issue on 2026-03-05 07:00:00 its "
                             "recorded changes (20000) less its named taps (2800) give 17200"),
              std::string::npos)
        << moved.out;
    EXPECT_EQ(moved.out.find("fault: amount"), std::string::npos) << moved.out;
    EXPECT_EQ(tool(".", "2026-03-05 17:00:00", "history 9999").status, 2);

    // Rows planted in the database that balance each other: records of a generation before
    // the first paying 99999, and a top-up of 99999 that never reached 0012.
    writeFile("0012", "305160000,0,1,3400,70030001");
    writeFile("1001", "305162000,1,1,17200,50010002");
    ASSERT_EQ(tool(".", "2026-03-05 17:10:00", "archive").status, 0);
    EXPECT_EQ(query("INSERT INTO fare.ledger_record SELECT network, l, 0, 0, 305060000, 0, 1, 99999, 70030000, "
                    "'2026-03-05 17:10:00', '2026-03-05 06:00:00' FROM fare.network, (VALUES ('paymentData_UM.txt'), "
                    "('paymentData_7003.txt')) v(l); INSERT INTO fare.card_change (network, seq, card, kind, "
                    "balance_before, balance_after, amount, changed_at) SELECT network, 4, '0012', 'topup', 3400, "
                    "103399, 99999, '2026-03-05 06:30:00' FROM fare.network; " +
                    std::string(POSTGRES_TOTALS_FROM_RECORDS)),
              "");
    writeFile(".card-changes", "fare-card-changes next 5\n");
    forgetArchivedRecord(".");
    runResult planted = tool(".", "2026-03-05 17:20:00", "check");
    EXPECT_EQ(planted.status, 1) << planted.out;
    EXPECT_NE(planted.out.find("fault: 0012: the card holds 3400, but since its issue on 2026-03-05 07:00:00 its "
                               "recorded changes (105699) less its named taps (2300) give 103399"),
              std::string::npos)
        << planted.out;
    EXPECT_NE(planted.out.find("fault: paymentData_7003.txt: the archive holds a generation 0 of the ledger"),
              std::string::npos)
        << planted.out;
    EXPECT_EQ(planted.out.find("fault: amount"), std::string::npos) << planted.out;
}

// Money moved by hand between two tapped cards is closed by an adjustment of each card's
// books: the database holds the adjustments with their cards, and the statement and the
// proof of each card count them from there.
TEST_F(PostgresNetwork, AnAdjustmentOfACardsBooksStandsInItsStatementAndProof) {
    dayOfTaps(".");
    if (HasFatalFailure()) return;
    ASSERT_EQ(tool(".", "2026-03-05 15:00:00", "archive").status, 0);
    auto moveBalance = [](const std::string &card, int by) {
        std::vector<std::string> fields;
        std::istringstream in(readFile(card));
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 5u) << card;
        fields[3] = std::to_string(std::stoi(fields[3]) + by);
        writeFile(card, fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4]);
    };
    moveBalance("0012", -500);
    moveBalance("1001", 500);
    runResult moved = tool(".", "2026-03-05 16:00:00", "check");
    EXPECT_EQ(moved.status, 1) << moved.out;
    EXPECT_NE(moved.out.find("fault: 0012: the card holds 3250"), std::string::npos) << moved.out;
    ASSERT_EQ(tool(".", "2026-03-05 16:10:00", "adjust -500 'moved to 1001' --card 0012").status, 0);
    ASSERT_EQ(tool(".", "2026-03-05 16:10:00", "adjust 500 'moved from 0012' --card 1001").status, 0);
    ASSERT_EQ(tool(".", "2026-03-05 16:20:00", "archive").status, 0);
    EXPECT_EQ(query("SELECT adjusted_card, amount FROM fare.card_change WHERE kind = 'adjust' ORDER BY seq"),
              "0012|-500\n1001|500\n");
    runResult checked = tool(".", "2026-03-05 16:30:00", "check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    runResult statement = tool(".", "2026-03-05 16:30:00", "history 0012 --csv");
    EXPECT_EQ(statement.status, 0) << statement.err;
    EXPECT_EQ(statement.out,
              "time,kind,terminal,amount,balance,note\n"
              "2026-03-05 07:00:00,issue,,5000,5000,\n"
              "2026-03-05 14:07:10,boarding,7003,-1050,3950,\n"
              "2026-03-05 14:07:50,alighting,7005,-200,3750,\n"
              "2026-03-05 16:10:00,adjust,,-500,3250,moved to 1001\n");
}

TEST_F(PostgresNetwork, ResetArchivesIntoTheDatabaseFirst) {
    dayOfTaps(folder);
    runResult reset = tool(folder, "2026-03-06 09:00:00", "reset 7003 5001");
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out.substr(0, reset.out.find('\n') + 1),
              "archived 6 new ledger records into " + db.uri + " first\n");
    EXPECT_NE(reset.out.find("reset 7003: removed 3 ledger records (2 of paymentData_UM.txt, 1 of "
                             "paymentData_7003.txt), counter now 0 (was 1)\n"),
              std::string::npos)
        << reset.out;
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "6\n");
    for (const char *emptied :
         {"paymentData_UB.txt", "paymentData_UM.txt", "paymentData_5001.txt", "paymentData_7003.txt"})
        EXPECT_EQ(readFile(emptied), "") << emptied;
    EXPECT_EQ(readFile("paymentData_7005.txt"), "305140750,0,0,200,70050000\n");
}

TEST_F(PostgresNetwork, TwoNetworksInOneDatabaseKeepTheirOwnRecords) {
    std::string north = folder + "/north", south = folder + "/south";
    ASSERT_EQ(mkdir(north.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(south.c_str(), 0755), 0);
    dayOfTaps(north);
    dayOfTaps(south);
    // The same records in both, archived in turns, three times each.
    for (int run = 0; run < 3; ++run) {
        for (const std::string &dir : {north, south}) {
            runResult r = tool(dir, "2026-03-06 09:00:00", "archive");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "archived " + std::string(run == 0 ? "6" : "0") + " new ledger records into " + db.uri +
                                 (run == 0 ? "\narchived 2 card changes from .card-changes\n" : "\n"));
        }
    }
    EXPECT_EQ(query("SELECT count(DISTINCT network), count(*), sum(payment) FROM fare.ledger_record"), "2|12|9200\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.network"), "2\n");
    // Each network's report counts its own taps only.
    for (const std::string &dir : {north, south}) {
        runResult r = tool(dir, "2026-03-06 09:00:00", "report --from 2026-03-05 --to 2026-03-05 --csv");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("2026-03-05,2026-03-05,mode,total,3,2300\n"), std::string::npos) << r.out;
    }
}

// Each message to the server, in turn, kills the run, and each answer from it, in turn,
// fails as on a dropped connection: the database then holds all of that run's records
// or none, and the folder is as it was.
TEST_F(PostgresNetwork, ARunKilledOrCutOffAtAnyMessageToTheServerStoresAllOrNothing) {
    dayOfTaps(folder);
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 10:00:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7001\n", "2026-03-06 10:05:00").status, 0);
    const std::map<std::string, std::string> start = folderSnapshot();
    for (const std::string action : {"sendto:signal=SIGKILL", "recvfrom:error=ECONNRESET"}) {
        // The run that completes empties .card-changes, whose changes the database then
        // holds; each action starts from the folder as it was, before any run.
        for (const auto &[name, content] : start) writeFile(folder + "/" + name, content);
        std::map<std::string, std::string> before = folderSnapshot();
        const std::string all =
            "10 records, " +
            std::to_string(std::count(before[".card-changes"].begin(), before[".card-changes"].end(), '\n') - 1) +
            " changes\n";
        bool completed = false;
        for (int n = 1; n < 80 && !completed; ++n) {
            // Each run starts from a database that holds nothing of the network.
            ASSERT_EQ(query("DROP SCHEMA IF EXISTS fare CASCADE"), "");
            runResult r = runNetworkUnderStrace(
                folder, "-f -o /dev/null -e trace=sendto,recvfrom -e inject=" + action + ":when=" + std::to_string(n),
                "-C " + folder + archive + "archive", "FARE_TEST_NOW='2026-03-06 11:00:00' ");
            completed = r.status == 0;
            if (completed) break;
            if (action == "sendto:signal=SIGKILL") {
                EXPECT_EQ(r.status, 128 + SIGKILL) << n << ": " << r.err;
            } else {
                EXPECT_EQ(r.status, 2) << n << ": " << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
            std::string count = query("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = 'fare'") == "0\n"
                                    ? "0 records, 0 changes\n"
                                    : query(
                                          "SELECT (SELECT count(*) FROM fare.ledger_record) || ' records, ' || "
                                          "(SELECT count(*) FROM fare.card_change) || ' changes'");
            EXPECT_TRUE(count == "0 records, 0 changes\n" || count == all)
                << action << " at send " << n << ": " << count;
            EXPECT_EQ(folderSnapshot(), before) << action << " at send " << n;
        }
        EXPECT_TRUE(completed) << action;
        EXPECT_EQ(query("SELECT count(*), sum(payment) FROM fare.ledger_record"), "10|10200\n") << action;
        EXPECT_EQ(tool(folder, "2026-03-06 11:00:00", "archive").out,
                  "archived 0 new ledger records into " + db.uri + "\n");
    }
}

// When the archive cannot be reached, or refuses, maintenance on and init --force change
// nothing: one line on standard error, status 2, and no password shown.
TEST_F(PostgresNetwork, AnArchiveThatCannotBeReachedOrRefusesStopsTheResetWithNothingChanged) {
    // No place recorded yet, so that each --archive is tried.
    dayOfTaps(folder, false);
    std::map<std::string, std::string> before = folderSnapshot();
    struct {
        const char *environment;
        std::string uri;
        const char *says;
    } cases[] = {
        {"", "postgresql:///" + db.name + "?host=/nonexistent", "cannot reach the archive"},
        {"", "postgresql:///" + db.name + "?host=/tmp&port=1", "cannot reach the archive"},
        {"PGPASSWORD=Wr0ng-Pa55word ", "postgresql://fare_password@/" + db.name, "password authentication failed"},
        {"", "postgresql://ops:Wr0ng-Pa55word@/" + db.name, "PGPASSFILE"},
        {"", "postgresql:///" + db.name + "?password=Wr0ng-Pa55word", "PGPASSWORD"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"maintenance on", "init --force", "archive", "reset"}) {
            runResult r = runShell(folder, std::string(c.environment) + "FARE_TEST_NOW='2026-03-06 09:00:00' " +
                                               FARE_NETWORK_BIN + " --archive '" + c.uri + "' " + command);
            EXPECT_EQ(r.status, 2) << c.uri << " " << command;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("fare-network: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.find("Wr0ng"), std::string::npos) << r.err;
            EXPECT_EQ(folderSnapshot(), before) << c.uri << " " << command;
        }
    }
    EXPECT_EQ(query("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'fare'"), "0\n");
}

// Whatever spelling libpq takes a password under, no command prints it: the location is
// refused and shown as libpq parses it, or by its store alone when libpq cannot read it.
TEST_F(PostgresNetwork, APasswordInTheLocationIsNeverPrintedUnderAnySpelling) {
    dayOfTaps(folder);
    std::map<std::string, std::string> before = folderSnapshot();
    const std::string parsed = "(postgresql:///" + db.name + ")\n", unread = "(postgresql://...)\n";
    struct {
        std::string uri, shown;
    } cases[] = {
        {"postgresql:///" + db.name + "?password=S3cretPW", parsed},
        {"postgresql:///" + db.name + "?PASSWORD=S3cretPW", unread},
        {"postgresql:///" + db.name + "?pass%77ord=S3cretPW", parsed},
        {"postgresql:///" + db.name + "?%70assword=S3cretPW", parsed},
        {"postgresql:///" + db.name + "?sslpassword=S3cretPW", parsed},
        {"postgres://fare_password:S3cret%50W@/" + db.name, "(postgresql://fare_password@/" + db.name + ")\n"},
        {"postgresql:///?dbname=dbname%3D" + db.name + "%20password%3DS3cretPW", "(postgresql:///...)\n"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"archive", "report", "check", "maintenance on"}) {
            runResult r =
                networkAt(folder, "2026-03-06 09:00:00", "-C " + folder + " --archive '" + c.uri + "' " + command);
            EXPECT_EQ(r.status, 2) << c.uri << " " << command;
            EXPECT_EQ(r.out.find("S3cret"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("S3cret"), std::string::npos) << r.err;
            EXPECT_TRUE(r.err.size() > c.shown.size() && r.err.substr(r.err.size() - c.shown.size()) == c.shown)
                << c.uri << " " << command << ": " << r.err;
            EXPECT_EQ(folderSnapshot(), before) << c.uri << " " << command;
        }
    }
    EXPECT_EQ(query("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'fare'"), "0\n");
}

// An archive whose tables would not keep their rows stops every other command that uses
// it, with nothing changed: one line that names the mend, status 2. check reports it as a
// fault (status 1) and still compares what the archive holds with the folder.
TEST_F(PostgresNetwork, AnArchiveThatWouldNotKeepItsRowsStopsEveryWritingCommandAndCheckReportsIt) {
    dayOfTaps(folder);
    ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 10:00:00").status, 0);
    const runResult mendedCheck = tool(folder, "2026-03-06 11:00:00", "check");
    ASSERT_EQ(mendedCheck.status, 0) << mendedCheck.out << mendedCheck.err;
    const std::map<std::string, std::string> before = folderSnapshot();
    const std::string rows = query("SELECT count(*) FROM fare.ledger_record");
    struct {
        const char *plant, *mend;
    } cases[] = {
        {"ALTER TABLE fare.ledger_record SET UNLOGGED", "ALTER TABLE fare.ledger_record SET LOGGED"},
        {"ALTER TABLE fare.ledger_record OWNER TO fare_password", "ALTER TABLE fare.ledger_record OWNER TO postgres"},
        {"ALTER TABLE fare.card_change ENABLE ROW LEVEL SECURITY",
         "ALTER TABLE fare.card_change DISABLE ROW LEVEL SECURITY"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(query(c.plant), "") << c.plant;
        for (const char *command : {"archive", "maintenance on", "report"}) {
            runResult r = tool(folder, "2026-03-06 11:00:00", command);
            EXPECT_EQ(r.status, 2) << c.plant << " " << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_NE(r.err.find(std::string(c.mend) + " (postgresql:///" + db.name + ")\n"), std::string::npos)
                << c.plant << " " << command << ": " << r.err;
            EXPECT_EQ(folderSnapshot(), before) << c.plant << " " << command;
            EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), rows) << c.plant << " " << command;
        }
        // check reports it as a fault, and still compares the books with what the archive
        // holds: they balance, so the fault is the only finding.
        runResult checked = tool(folder, "2026-03-06 11:00:00", "check");
        EXPECT_EQ(checked.status, 1) << c.plant << ": " << checked.out << checked.err;
        EXPECT_EQ(checked.err, "");
        EXPECT_NE(checked.out.find("fault: postgresql:///" + db.name + ": the archive's table "), std::string::npos)
            << checked.out;
        EXPECT_NE(checked.out.find(std::string(c.mend) + "\n"), std::string::npos) << checked.out;
        EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n') -
                      std::count(mendedCheck.out.begin(), mendedCheck.out.end(), '\n'),
                  1)
            << checked.out;
        EXPECT_EQ(folderSnapshot(), before) << c.plant;
        ASSERT_EQ(query(c.mend), "") << c.mend;
    }
    runResult mended = tool(folder, "2026-03-06 11:00:00", "check");
    EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
}

// copy-archive, the old name of a move from an SQLite file into a database, still moves
// an operator's SQLite archive over: every record and card change with its generation,
// once however often it is run, and later archive runs without --archive go on in the
// database where the SQLite archive stopped.
TEST_F(PostgresNetwork, TheOldSpellingCopyArchiveMovesAnSqliteArchiveIntoTheDatabase) {
    dayOfTaps(folder, false);
    // Into the SQLite archive: the day's records, a reset of 7003, and a tap after it.
    ASSERT_EQ(networkAt(folder, "2026-03-05 20:00:00", "maintenance on").status, 0);
    ASSERT_EQ(runTerminal(folder, "x 7003\n", "2026-03-05 20:01:00").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 20:02:00", "maintenance off").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 21:00:00").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 22:00:00", "archive").status, 0);
    runResult sqliteReport = networkAt(folder, "2026-03-06 09:00:00", "report --from 2026-03-05 --to 2026-03-05 --csv");
    ASSERT_EQ(sqliteReport.status, 0) << sqliteReport.err;

    runResult copy = tool(folder, "2026-03-06 09:00:00", "copy-archive");
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.out, "copied 8 ledger records (8 new) and 2 card changes (2 new) from .fare-archive.sqlite into " +
                            db.uri + "\nthe books of this network are now recorded as kept in " + keptIn() + "\n");
    runResult again = tool(folder, "2026-03-06 09:01:00", "copy-archive .fare-archive.sqlite");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "the books of this network are kept in " + db.uri + " already; nothing to move\n");
    EXPECT_EQ(query("SELECT ledger, generation, record_no, payment, archived_at, tapped_at FROM fare.ledger_record "
                    "WHERE ledger = 'paymentData_7003.txt' ORDER BY 2, 3"),
              "paymentData_7003.txt|1|0|1050|2026-03-05 20:00:00|2026-03-05 14:07:10\n"
              "paymentData_7003.txt|2|0|1050|2026-03-05 22:00:00|2026-03-05 21:00:00\n");
    EXPECT_EQ(query("SELECT seq, card, kind, balance_before, balance_after, amount FROM fare.card_change ORDER BY 1"),
              "1|0012|issue|NULL|5000|5000\n2|1001|issue|NULL|20000|20000\n");
    // The same report from the database, reached without --archive.
    runResult postgresReport =
        networkAt(folder, "2026-03-06 09:00:00", "report --from 2026-03-05 --to 2026-03-05 --csv");
    EXPECT_EQ(postgresReport.status, 0) << postgresReport.err;
    EXPECT_EQ(postgresReport.out, sqliteReport.out);

    // Archiving into the database finds every standing record there already; a tap
    // made since is the only new record.
    EXPECT_EQ(networkAt(folder, "2026-03-06 09:02:00", "archive").out,
              "archived 0 new ledger records into " + keptIn() + "\n");
    ASSERT_EQ(runTerminal(folder, "1001 7001\n", "2026-03-06 10:00:00").status, 0);
    EXPECT_EQ(networkAt(folder, "2026-03-06 10:05:00", "-C " + folder + " archive").out,
              "archived 2 new ledger records into " + keptIn() + "\n");
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "10\n");
}

TEST_F(PostgresNetwork, AMoveRefusesWhatIsNoArchiveToMoveFromOrInto) {
    dayOfTaps(folder, false);
    ASSERT_EQ(networkAt(folder, "2026-03-05 22:00:00", "archive").status, 0);
    // As a network that archived before the folder recorded where: the place to move
    // from is the one given, which must hold everything archived.
    std::filesystem::remove(".fare-books");
    writeFile(".not-an-archive.sqlite",
              "plain text, no database, but longer than a header of one hundred bytes would be: "
              ".................................................");
    const auto before = folderSnapshot();
    struct {
        std::string args;
        const char *says;
    } cases[] = {
        {"copy-archive", "must be a PostgreSQL database"},  // no --archive: the default is a file
        {archive + "copy-archive .missing.sqlite", "there is no archive yet"},
        {archive + "copy-archive .not-an-archive.sqlite", "not a database"},
        {archive + "copy-archive " + db.uri, "must be an SQLite archive file"},
        {archive + "copy-archive a b", "at most one"},
        {"move-archive", "move-archive needs the archive to move the books into"},
        {"move-archive a b", "move-archive takes one archive"},
        {"move-archive --force", "unknown option"},
        {"--archive .missing.sqlite move-archive " + db.uri, "there is no archive yet"},
        {"move-archive x.sqlite", "may not be one of the network's own files or a card"},
    };
    for (const auto &c : cases) {
        runResult r = networkAt(folder, "2026-03-06 09:00:00", "-C " + folder + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(folderSnapshot(), before) << c.args;
    }
    EXPECT_EQ(query("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'fare'"), "0\n");
    // A database that does not hold what the folder archived is no place to move from.
    runResult empty = tool(folder, "2026-03-06 09:00:00", "move-archive .moved.sqlite");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("does not hold everything this network archived before"), std::string::npos) << empty.err;
    EXPECT_EQ(folderSnapshot(), before);
    EXPECT_FALSE(fileExists(".moved.sqlite"));
}

// The report covers its own network unless told otherwise; --networks all adds up every
// network of the database, --networks each shows them apart, each by its identity and
// the name its last archive run stored, and both say that other networks are counted
// from their archived records.
TEST_F(PostgresNetwork, TheReportCoversItsOwnNetworkOrEveryNetworkTogetherOrApart) {
    std::string north = folder + "/north", south = folder + "/south";
    ASSERT_EQ(mkdir(north.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(south.c_str(), 0755), 0);
    dayOfTaps(north);
    dayOfTaps(south);
    ASSERT_EQ(tool(north, "2026-03-05 22:00:00", "name 'North, line \\1'").status, 0);
    ASSERT_EQ(runTerminal(south, "1001 7001\n", "2026-03-05 18:00:00").status, 0);  // an unclosed trip: 1750
    for (const std::string &dir : {north, south}) ASSERT_EQ(tool(dir, "2026-03-05 23:00:00", "archive").status, 0);
    const std::string period = "report --from 2026-03-05 --to 2026-03-05 ";

    runResult own = tool(north, "2026-03-06 09:00:00", period + "--csv");
    EXPECT_NE(own.out.find("\n2026-03-05,2026-03-05,terminal,total,3,2300\n"), std::string::npos) << own.out;
    EXPECT_EQ(
        tool(north, "2026-03-06 09:00:00", period)
            .out.rfind("report from 2026-03-05 to 2026-03-05, archive " + db.uri + ", network North, line \\\\1\n", 0),
        0u);
    const runResult checked = tool(north, "2026-03-06 09:00:00", "check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.rfind("check: network North, line \\\\1: no faults (", 0), 0u) << checked.out;
    runResult all = tool(north, "2026-03-06 09:00:00", period + "--csv --networks all");
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.rfind("from,to,table,row,count,amount\n", 0), 0u);
    EXPECT_NE(all.out.find("\n2026-03-05,2026-03-05,terminal,total,7,6350\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\n2026-03-05,2026-03-05,terminal,7001,1,1750\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\n2026-03-05,2026-03-05,hour,18,1,1750\n"), std::string::npos) << all.out;

    runResult each = tool(south, "2026-03-06 09:00:00", period + "--networks each --csv");
    EXPECT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(each.out.rfind("network,network_name,from,to,table,row,count,amount\n", 0), 0u);
    // Each folder's identity, from its state file "fare-network <identity>".
    auto identityOf = [](const std::string &dir) { return readFile(dir + "/.network").substr(13, 32); };
    const std::string northId = identityOf(north), southId = identityOf(south);
    ASSERT_EQ(query("SELECT count(*) FROM fare.network WHERE network IN ('" + northId + "', '" + southId + "')"),
              "2\n");
    EXPECT_EQ(query("SELECT network, coalesce(name, 'none') FROM fare.network ORDER BY name"),
              northId + "|North, line \\1\n" + southId + "|none\n");
    EXPECT_NE(each.out.find("\n" + northId + ",\"North, line \\\\1\",2026-03-05,2026-03-05,terminal,total,3,2300\n"),
              std::string::npos)
        << each.out;
    EXPECT_NE(each.out.find("\n" + southId + ",,2026-03-05,2026-03-05,terminal,total,4,4050\n"), std::string::npos)
        << each.out;

    runResult text = tool(south, "2026-03-06 09:00:00", period + "--networks each");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("report from 2026-03-05 to 2026-03-05, archive " + db.uri +
                                 ", 2 networks apart\nother networks are counted from their archived records only\n",
                             0),
              0u)
        << text.out;
    EXPECT_NE(text.out.find("\nnetwork " + southId + " (this network)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nnetwork " + northId + ": North, line \\\\1\n"), std::string::npos) << text.out;
    runResult together = tool(south, "2026-03-06 09:00:00", period + "--networks all");
    EXPECT_NE(together.out.find(", 2 networks added up\nother networks are counted from their archived records only\n"),
              std::string::npos)
        << together.out;

    // An identity that someone planted in the database is shown as data.
    ASSERT_EQ(
        query("INSERT INTO fare.network VALUES (E'evil,\"\\x1b[2J\\nx', '2026-03-05 00:00:00', E'\\x1b]0;x\\x07<b>')"),
        "");
    runResult planted = tool(north, "2026-03-06 09:00:00", period + "--networks each");
    EXPECT_EQ(planted.status, 0) << planted.err;
    EXPECT_EQ(planted.out.find('\x1b'), std::string::npos);
    EXPECT_NE(planted.out.find("\nnetwork evil,\"\\x1b[2J\\x0ax: \\x1b]0;x\\x07<b>\n"), std::string::npos)
        << planted.out;
    runResult plantedCsv = tool(north, "2026-03-06 09:00:00", period + "--networks each --csv");
    EXPECT_NE(plantedCsv.out.find("\n\"evil,\"\"\\x1b[2J\\x0ax\",\\x1b]0;x\\x07<b>,2026-03-05,"), std::string::npos)
        << plantedCsv.out;
    runResult plantedPage = tool(north, "2026-03-06 09:00:00", period + "--networks each --html -");
    EXPECT_EQ(plantedPage.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plantedPage.out.find("<b>"), std::string::npos);
    EXPECT_NE(plantedPage.out.find("<h2>network " + northId + " (this network): North, line \\\\1</h2>"),
              std::string::npos)
        << plantedPage.out;
    EXPECT_NE(plantedPage.out.find(": \\x1b]0;x\\x07&lt;b&gt;</h2>"), std::string::npos) << plantedPage.out;

    // An SQLite archive holds one network; a value other than all or each is refused.
    std::string lone = folder + "/lone";
    ASSERT_EQ(mkdir(lone.c_str(), 0755), 0);
    ASSERT_EQ(networkAt(lone, "2026-03-06 09:00:00", "-C " + lone + " init").status, 0);
    runResult sqliteAll = networkAt(lone, "2026-03-06 09:00:00", "-C " + lone + " " + period + "--networks all");
    EXPECT_EQ(sqliteAll.status, 2);
    EXPECT_NE(sqliteAll.err.find("only a PostgreSQL archive holds other networks"), std::string::npos) << sqliteAll.err;
    runResult odd = tool(north, "2026-03-06 09:00:00", period + "--networks some");
    EXPECT_EQ(odd.status, 2);
    EXPECT_NE(odd.err.find("--networks is all"), std::string::npos) << odd.err;
}

// The report's days and kinds of card change are the same from either store: over the
// turn of the year, with records and changes archived before it, after it and not yet.
TEST_F(PostgresNetwork, TheReportByDayAndByKindIsTheSameFromEitherStore) {
    struct store {
        const char *name;
        bool postgres;
    };
    struct step {
        const char *moment;
        const char *terminalInput;  // a tap, or else the fare-network command
        const char *command;
    };
    const std::string byDay =
        "day,taps,charged,bus,metro,changes,amount\n"
        "2026-12-30,0,0,0,0,2,25000\n"
        "2026-12-31,4,2300,1050,1250,0,0\n"
        "2027-01-01,2,1250,0,1250,2,700\n"
        "2027-01-02,0,0,0,0,2,-21950\n"
        "total,6,3550,1050,2500,6,3750\n";
    const std::string kinds =
        "card,issue,2,25000\ncard,replace,1,-17200\ncard,topup,1,1000\ncard,correct,0,0\ncard,retire,1,-4750\n"
        "card,adjust,1,-300\ncard,open,0,0\ncard,opening,0,0\ncard,total,6,3750\n";
    for (const store &st : {store{"sqlite", false}, store{"postgres", true}}) {
        const std::string dir = folder + "/" + st.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto run = [&](const std::string &moment, const std::string &args) {
            return st.postgres ? tool(dir, moment, args) : networkAt(dir, moment, "-C " + dir + " " + args);
        };
        for (const step &s : {
                 step{"2026-12-30 22:00:00", nullptr, "init"}, step{"2026-12-30 22:00:00", nullptr, "card 0012 5000"},
                 step{"2026-12-30 22:01:00", nullptr, "card 1001 20000"},
                 step{"2026-12-31 23:50:00", "1001 5001\n", nullptr},  // 1050
                 step{"2026-12-31 23:50:40", "1001 5001\n", nullptr},  // 0
                 step{"2026-12-31 23:55:00", nullptr, "archive"},
                 step{"2026-12-31 23:58:10", "0012 7003\n", nullptr},  // 1050
                 step{"2026-12-31 23:58:50", "0012 7005\n", nullptr},  // 200
                 step{"2027-01-01 09:00:00", nullptr, "topup 0012 1000"},
                 step{"2027-01-01 09:30:00", nullptr, "adjust -300 'a top-up counted twice'"},
                 step{"2027-01-01 10:00:00", nullptr, "archive"},
                 step{"2027-01-01 12:00:00", "1001 7001\n", nullptr},            // 1050
                 step{"2027-01-01 12:00:40", "1001 7004\n", nullptr},            // 200
                 step{"2027-01-02 08:00:00", nullptr, "retire 0012"},            // -4750
                 step{"2027-01-02 08:10:00", nullptr, "card 1001 500 --force"},  // 17700 to 500
             }) {
            runResult r =
                s.terminalInput != nullptr ? runTerminal(dir, s.terminalInput, s.moment) : run(s.moment, s.command);
            ASSERT_EQ(r.status, 0) << st.name << " " << s.moment << ": " << r.err;
        }
        const std::string now = "2027-01-02 09:00:00", period = "report --from 2026-12-30 --to 2027-01-02 ";
        runResult days = run(now, period + "--by day --csv");
        EXPECT_EQ(days.status, 0) << st.name << ": " << days.err;
        EXPECT_EQ(days.out, byDay) << st.name;
        std::string cards;
        std::istringstream lines(run(now, period + "--csv").out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(",card,") != std::string::npos) cards += line.substr(22) + "\n";
        EXPECT_EQ(cards, kinds) << st.name;
        if (!st.postgres) continue;
        // The one network of the database, added up or apart.
        EXPECT_EQ(run(now, period + "--by day --csv --networks all").out, byDay);
        const std::string id = readFile(dir + "/.network").substr(13, 32);
        std::string each = "network,network_name," + byDay.substr(0, byDay.find('\n') + 1);
        std::istringstream rows(byDay.substr(byDay.find('\n') + 1));
        for (std::string line; std::getline(rows, line);) each += id + ",," + line + "\n";
        EXPECT_EQ(run(now, period + "--by day --csv --networks each").out, each);
        runResult text = run(now, period + "--by day --networks each");
        EXPECT_NE(text.out.find("\nnetwork " + id +
                                " (this network)\ncounted too: 4 ledger records and 2 card changes "
                                "not archived yet\n\nby day: "),
                  std::string::npos)
            << text.out;
    }
}

// Resets are told by the reset counts of .network, also when the new records repeat the
// old ones; records that a reset removed before any run archived them are counted; and
// the report counts what the ledgers hold and no run has archived yet.
TEST_F(PostgresNetwork, ResetsAreToldByTheirCountsAndTheReportCountsWhatIsNotArchivedYet) {
    ASSERT_EQ(tool(folder, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "-C " + folder + " card A 5000").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "-C " + folder + " card B 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "A 7001\n", "2026-03-05 10:00:00").status, 0);
    ASSERT_EQ(tool(folder, "2026-03-05 11:00:00", "maintenance on").status, 0);
    ASSERT_EQ(runTerminal(folder, "x 7001\n", "2026-03-05 11:01:00").status, 0);
    ASSERT_EQ(tool(folder, "2026-03-05 11:02:00", "maintenance off").status, 0);
    // A year later the same record again, at the same second.
    ASSERT_EQ(runTerminal(folder, "B 7001\n", "2027-03-05 10:00:00").status, 0);
    runResult again = tool(folder, "2027-03-05 10:00:00", "archive");
    EXPECT_EQ(again.out, "archived 2 new ledger records into " + db.uri + "\n") << again.err;
    EXPECT_EQ(query("SELECT ledger, generation, record_no, tapped_at FROM fare.ledger_record "
                    "WHERE ledger = 'paymentData_7001.txt' ORDER BY 2"),
              "paymentData_7001.txt|1|0|2026-03-05 10:00:00\npaymentData_7001.txt|2|0|2027-03-05 10:00:00\n");

    // A reset made with the flag set by hand, with no archive run first: the record is
    // lost, and said so.
    ASSERT_EQ(runTerminal(folder, "A 7002\n", "2027-03-05 12:00:00").status, 0);
    writeFile("enable.txt", "1");
    ASSERT_EQ(runTerminal(folder, "x 7002\n", "2027-03-05 12:01:00").status, 0);
    writeFile("enable.txt", "0");
    runResult lost = tool(folder, "2027-03-05 13:00:00", "archive");
    EXPECT_EQ(lost.status, 0) << lost.err;
    EXPECT_NE(lost.out.find("resets emptied 1 record of paymentData_7002.txt that no archive run had seen"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(query("SELECT ledger, lost FROM fare.lost_record ORDER BY 1"),
              "paymentData_7002.txt|1\npaymentData_UM.txt|1\n");

    // A tap not archived yet is in the report, and said to be counted.
    ASSERT_EQ(runTerminal(folder, "B 5001\n", "2027-03-05 14:00:00").status, 0);
    runResult report = tool(folder, "2027-03-05 15:00:00", "report");
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("counted too: 2 ledger records and 0 card changes not archived yet\n"), std::string::npos)
        << report.out;
    runResult csv = tool(folder, "2027-03-05 15:00:00", "report --csv");
    EXPECT_NE(csv.out.find("\n2027-03-05,2027-03-05,terminal,5001,1,1250\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\n2027-03-05,2027-03-05,terminal,7001,1,1050\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\n2027-03-05,2027-03-05,lost,records,2,0\n"), std::string::npos) << csv.out;
}

// A network laid out before identities gets one before its first record reaches the
// database, in a commit of its own.
TEST_F(PostgresNetwork, ANetworkWithNoIdentityGetsOneBeforeItsRecordsReachTheDatabase) {
    dayOfTaps(folder);
    std::string state = readFile(".network");
    std::string id = state.substr(std::string("fare-network ").size(), 32);
    writeFile(".network", "fare-network -" + state.substr(std::string("fare-network ").size() + 32));
    runResult r = tool(folder, "2026-03-06 09:00:00", "archive");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string made = readFile(".network").substr(std::string("fare-network ").size(), 32);
    EXPECT_NE(made, id);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
    EXPECT_EQ(query("SELECT DISTINCT network FROM fare.ledger_record"), made + "\n");
}

// The identity that a run gives a network before its records reach the database is
// committed on its own: when the server cannot be reached after it, the run ends with 3,
// the identity kept and nothing else changed, and the next run goes on with it.
TEST_F(PostgresNetwork, AnIdentityCommittedBeforeTheServerIsFoundUnreachableEndsTheRunWithThree) {
    dayOfTaps(folder, false);
    const std::string state = readFile(".network");
    const std::string rest = state.substr(std::string("fare-network ").size() + 32);
    auto othersThanTheState = [] {
        std::map<std::string, std::string> files = folderSnapshot();
        for (auto f = files.begin(); f != files.end();)
            f = f->first == ".network" || f->first.rfind(".fare-", 0) == 0 ? files.erase(f) : std::next(f);
        return files;
    };
    const std::map<std::string, std::string> before = othersThanTheState();
    const std::string unreachable = "postgresql:///" + db.name + "?host=/nonexistent";
    for (const char *command : {"archive", "maintenance on", "init --force", "reset 7003"}) {
        SCOPED_TRACE(command);
        writeFile(".network", "fare-network -" + rest);
        runResult r = runShell(folder, "FARE_TEST_NOW='2026-03-06 09:00:00' " + std::string(FARE_NETWORK_BIN) +
                                           " --archive '" + unreachable + "' " + command);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("fare-network: cannot reach the archive", 0), 0u) << r.err;
        const std::string made = readFile(".network");
        EXPECT_EQ(made.substr(std::string("fare-network ").size() + 32), rest) << made;
        EXPECT_EQ(made.substr(std::string("fare-network ").size(), 32).find_first_not_of("0123456789abcdef"),
                  std::string::npos)
            << made;
        EXPECT_EQ(othersThanTheState(), before);
    }
    runResult archived = tool(folder, "2026-03-06 09:01:00", "archive");
    ASSERT_EQ(archived.status, 0) << archived.err;
    EXPECT_EQ(query("SELECT DISTINCT network FROM fare.ledger_record"),
              readFile(".network").substr(std::string("fare-network ").size(), 32) + "\n");
}

// Each table's new rows go to the server in one statement: an archive run of forty
// records sends as many messages as one of a single record. (libpq sends a message of
// 8 kB or more in pieces, so the records are few enough to stay below that.)
TEST_F(PostgresNetwork, AnArchiveRunSendsAsManyMessagesForManyRecordsAsForOne) {
    auto sends = [&](const std::string &dir) {
        std::string log = dir + ".sends";
        runResult r =
            runNetworkUnderStrace(dir, "-f -o " + log + " -e trace=sendto", "-C " + dir + archive + "archive");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string calls = readFile(log);
        return std::count(calls.begin(), calls.end(), '\n');
    };
    std::string empty = folder + "/empty", one = folder + "/one", many = folder + "/many";
    for (const std::string &dir : {empty, one, many}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "-C " + dir + " init").status, 0);
    }
    // The schema is laid out by a run of its own.
    ASSERT_EQ(tool(empty, "2026-03-05 07:00:00", "archive").status, 0);
    std::string records;
    for (int i = 0; i < 40; ++i)
        records += "3051407" + std::to_string(10 + i % 50) + ",0,1,1050,7003" + std::to_string(1000 + i) + "\n";
    writeFile(one + "/paymentData_UM.txt", records.substr(0, records.find('\n') + 1));
    writeFile(many + "/paymentData_UM.txt", records);
    long long forOne = sends(one), forMany = sends(many);
    EXPECT_GT(forOne, 0);
    EXPECT_EQ(forMany, forOne);
    EXPECT_EQ(query("SELECT count(*) FROM fare.ledger_record"), "41\n");
}

// open-books and the retirement of a card without its file read the books of either
// store, as check does: the same runs give the same lines on both.
struct booksStore {
    const char *name;
    bool postgres;
};
constexpr booksStore BOOKS_STORES[] = {{"sqlite", false}, {"postgres", true}};

TEST_F(PostgresNetwork, TheBooksOfAnOlderNetworkOpenOnceOnEitherStore) {
    for (const booksStore &store : BOOKS_STORES) {
        SCOPED_TRACE(store.name);
        const std::string dir = folder + "/" + store.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto run = [&](const std::string &args, const char *moment = "2026-03-05 16:00:00") {
            return networkAt(dir, moment, "-C " + dir + (store.postgres ? archive : " ") + args);
        };
        ASSERT_EQ(run("init").status, 0);
        forgetBooksOpened(dir);
        // Cards that no change issued, more than one commit of the opening holds, so that
        // the archive takes the lines in between.
        for (int i = 0; i < 300; ++i) writeFile(dir + "/c" + std::to_string(i), "0,0,0,2000,0");
        writeFile(dir + "/0012", "0,0,0,5000,0");
        ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
        ASSERT_EQ(runTerminal(dir, "0012 7005\n", "2026-03-05 14:07:55").status, 0);
        ASSERT_EQ(run("archive").status, 0);

        runResult refused = run("check");
        EXPECT_EQ(refused.status, 2) << refused.out;
        EXPECT_NE(refused.err.find("the books have no opening: 301 card files have no recorded issue"),
                  std::string::npos)
            << refused.err;
        runResult opened = run("open-books", "2026-03-06 09:00:00");
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(opened.out, "opened the books: 301 cards holding 603750, and 1250 for what stood before\n");
        runResult checked = run("check");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("notice: .card-changes: the books run from 2026-03-06 09:00:00, when they were "
                                   "opened: the books open with 301 cards holding 603750"),
                  std::string::npos)
            << checked.out;
        runResult again = run("open-books");
        EXPECT_EQ(again.status, 2);
        EXPECT_NE(again.err.find("the books were opened on 2026-03-06 09:00:00 already"), std::string::npos)
            << again.err;
    }
    // The lines of the opening that the archive took in between are the database's.
    EXPECT_NE(query("SELECT count(*) FROM fare.card_change WHERE kind = 'open'"), "0\n");
}

TEST_F(PostgresNetwork, ACardWithoutItsFileIsRetiredAndACardCorrectedAgainstTheBooksOfEitherStore) {
    for (const booksStore &store : BOOKS_STORES) {
        SCOPED_TRACE(store.name);
        const std::string dir = folder + "/" + store.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto run = [&](const std::string &args) {
            return networkAt(dir, "2026-03-05 16:00:00", "-C " + dir + (store.postgres ? archive : " ") + args);
        };
        ASSERT_EQ(run("init").status, 0);
        ASSERT_EQ(run("card 2002 150").status, 0);
        ASSERT_EQ(run("card 3003 500").status, 0);
        // The issues are in the archive alone once it has taken them from .card-changes.
        ASSERT_EQ(run("archive").status, 0);
        ASSERT_EQ(readFile(dir + "/.card-changes"), "fare-card-changes next 3\n");
        ASSERT_EQ(unlink((dir + "/2002").c_str()), 0);
        struct {
            const char *args;
            int status;
            const char *says;
        } cases[] = {
            {"retire neverissued 5000", 2, "the books hold no issue of this card"},
            {"retire 2002 150", 0, "retired card 2002, recording -150\n"},
            {"retire 2002 150", 2, "the card was retired on "},
        };
        for (const auto &c : cases) {
            runResult r = run(c.args);
            EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
            EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << c.args << ": " << r.err;
        }
        // A correction keeps its card and its reason through either store.
        ASSERT_EQ(run("correct 3003 -200 'a top-up typed twice, caf\xc3\xa9'").status, 0);
        // Both are notices of check until they are archived.
        for (bool archived : {false, true}) {
            if (archived) {
                ASSERT_EQ(run("archive").status, 0);
            }
            runResult checked = run("check");
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            for (const char *notice : {"notice: 2002: the card was retired, recording -150\n",
                                       "notice: 3003: a correction of -200 was recorded on the card: a top-up typed "
                                       "twice, caf\\xc3\\xa9\n"})
                EXPECT_EQ(checked.out.find(notice) != std::string::npos, !archived) << notice << checked.out;
        }
    }
    EXPECT_EQ(query("SELECT card FROM fare.card_change WHERE kind = 'correct'"),
              "3003\\x20a\\x20top-up\\x20typed\\x20twice,\\x20caf\\xc3\\xa9\n");
}

// The first archive run into a place other than the default records it in .fare-books,
// and says so once; every later command without --archive reaches it. init --archive
// records it before any run.
TEST_F(PostgresNetwork, TheFolderRecordsWhereItsBooksAreKeptAndEveryCommandReachesThem) {
    for (const booksStore &store : BOOKS_STORES) {
        for (const bool byInit : {false, true}) {
            const std::string dir = folder + "/" + store.name + (byInit ? "-init" : "-archive");
            SCOPED_TRACE(dir);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir + "/books").c_str(), 0755), 0);
            if (store.postgres) {
                ASSERT_EQ(query("DROP SCHEMA IF EXISTS fare CASCADE"), "");
            }
            const std::string given = store.postgres ? db.uri : "books/net.sqlite";
            const std::string shown = store.postgres ? keptIn() : given;
            const std::string recorded = store.postgres
                                             ? "fare-books postgresql postgresql:///?host=" +
                                                   keptIn().substr(13, keptIn().size() - 14 - db.name.size()) +
                                                   "&dbname=" + db.name + "\n"
                                             : "fare-books sqlite books/net.sqlite\n";
            auto run = [&](const std::string &args, bool withArchive = false) {
                return networkAt(dir, "2026-03-05 16:00:00",
                                 "-C " + dir + (withArchive ? " --archive " + given + " " : " ") + args);
            };
            const std::string saysRecorded = "the books of this network are now recorded as kept in " + shown + "\n";
            runResult laidOut = run("init", byInit);
            ASSERT_EQ(laidOut.status, 0) << laidOut.err;
            EXPECT_EQ(laidOut.out.find(saysRecorded) != std::string::npos, byInit) << laidOut.out;
            ASSERT_EQ(run("card 0012 5000").status, 0);
            ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
            runResult first = run("archive", !byInit);
            ASSERT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(first.out.find(saysRecorded) != std::string::npos, !byInit) << first.out;
            EXPECT_EQ(readFile(dir + "/.fare-books"), recorded);

            runResult report = run("report --from 2026-03-05 --to 2026-03-05 --csv");
            EXPECT_EQ(report.status, 0) << report.err;
            EXPECT_NE(report.out.find("\n2026-03-05,2026-03-05,terminal,total,1,1050\n"), std::string::npos)
                << report.out;
            EXPECT_NE(report.out.find("\n2026-03-05,2026-03-05,card,issue,1,5000\n"), std::string::npos) << report.out;
            runResult checked = run("check");
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            runResult on = run("maintenance on");
            EXPECT_EQ(on.status, 0) << on.err;
            EXPECT_EQ(on.out.rfind("maintenance on\narchived 0 new ledger records into " + shown + " first\n", 0), 0u)
                << on.out;
            EXPECT_EQ(on.out.find("now recorded"), std::string::npos) << on.out;
            EXPECT_FALSE(fileExists(dir + "/.fare-archive.sqlite"));
            EXPECT_EQ(readFile(dir + "/.fare-books"), recorded);
        }
    }
}

// card --from on a network just laid out, with the database as its archive: the first
// archive run that the list needs records the database in .fare-books, and the runs after
// it find the books there and go on. 400 cards fill the record of card changes twice over.
TEST_F(PostgresNetwork, ACardListOnANewNetworkRecordsTheDatabaseAtItsFirstArchiveRunAndGoesOn) {
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "-C " + folder + " init").status, 0);
    std::string list;
    for (int i = 1; i <= 400; ++i) list += "L" + std::to_string(i) + "," + std::to_string(100 + i) + "\n";
    writeFile(".list", list);
    runResult r = tool(folder, "2026-03-05 08:00:00", "card --from .list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "issued 400 cards from .list\narchived 330 card changes into " + db.uri +
                         " in 2 runs to make room in .card-changes\nthe books of this network are now recorded as "
                         "kept in " +
                         keptIn() + "\n");
    // Each change stored once: L1 to L330, 100 + i each.
    EXPECT_EQ(query("SELECT count(*), count(DISTINCT card), sum(amount) FROM fare.card_change"), "330|330|87615\n");
    EXPECT_EQ(readFile(".fare-books").rfind("fare-books postgresql ", 0), 0u) << readFile(".fare-books");
    // Without --archive, the books are found where the run recorded them.
    auto plain = [&](const std::string &args) { return networkAt(folder, "2026-03-05 09:00:00", args); };
    runResult again = plain("card --from .list");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out,
              "issued 0 cards from .list\nskipped 400 cards issued before with the balance the list gives\n");
    ASSERT_EQ(plain("archive").status, 0);
    EXPECT_EQ(query("SELECT count(*), count(DISTINCT card), sum(amount) FROM fare.card_change"), "400|400|120200\n");
    runResult checked = plain("check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_FALSE(fileExists(".fare-archive.sqlite"));
}

// Once the folder records where its books are kept, an --archive that names another
// place is refused by every command with nothing changed; another spelling of the same
// place is that place.
TEST_F(PostgresNetwork, AnArchiveElsewhereThanTheRecordedOneIsRefused) {
    for (const booksStore &store : BOOKS_STORES) {
        SCOPED_TRACE(store.name);
        const std::string dir = folder + "/" + store.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string kept = store.postgres ? db.uri : ".books.sqlite";
        const std::string mistyped = store.postgres ? db.uri + "x" : ".bokos.sqlite";
        const std::string sameElsewise =
            store.postgres ? "postgres://" + keptIn().substr(13) + "?port=5432" : dir + "/./.books.sqlite";
        auto run = [&](const std::string &archiveGiven, const std::string &args) {
            return networkAt(dir, "2026-03-05 16:00:00", "-C " + dir + " --archive '" + archiveGiven + "' " + args);
        };
        ASSERT_EQ(run(kept, "init").status, 0);
        ASSERT_EQ(networkAt(dir, "2026-03-05 16:00:00", "-C " + dir + " card 0012 5000").status, 0);
        ASSERT_EQ(run(kept, "archive").status, 0);
        const auto before = folderSnapshot(dir);
        for (const char *command : {"archive", "report", "check", "maintenance on", "open-books", "init --force",
                                    "topup 0012 5", "card 0013 100", "show"}) {
            runResult r = run(mistyped, command);
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, "fare-network: the books of this network are kept in " +
                                 (store.postgres ? keptIn() : std::string(".books.sqlite")) +
                                 ", not in this archive; " + MOVE_BOOKS_HINT + " (" + mistyped + ")\n")
                << command;
            EXPECT_EQ(folderSnapshot(dir), before) << command;
        }
        EXPECT_FALSE(fileExists(dir + "/.bokos.sqlite"));
        runResult same = run(sameElsewise, "check");
        EXPECT_EQ(same.status, 0) << same.out << same.err;
    }
}

// Where a move takes the books: an SQLite file of the network folder, or a database of the
// test server (the fixture's, or a second one).
struct movePlace {
    const char *name;
    bool postgres;
    std::string location;  // as given to --archive and move-archive
    std::string database;  // PostgreSQL: the database's name
};

// The network's identity, as .network holds it.
std::string identityOf(const std::string &dir) {
    const std::string state = readFile(dir + "/.network");
    return state.substr(13, 32);
}

// Rows of fare.card_change with the card (the third field) as the folder writes it,
// unescaped, as SQLite keeps it.
std::string changesAsTheFolderNamesThem(const std::string &rows) {
    std::istringstream lines(rows);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t from = line.find('|', line.find('|') + 1) + 1, to = line.find('|', from);
        std::string card;
        EXPECT_TRUE(unescapeText(line.substr(from, to - from), &card, 1000)) << line;
        out += line.substr(0, from) + card + line.substr(to) + "\n";
    }
    return out;
}

// Everything a place holds of the network, in one text that is the same for the same
// books in either store: every ledger record, card change, ledger state and loss.
std::string booksAt(const std::string &dir, const movePlace &place) {
    if (place.postgres) {
        const std::string id = "'" + identityOf(dir) + "'";
        const std::string t = "'YYYY-MM-DD HH24:MI:SS'";
        return sql(place.database,
                   "SELECT 'record', ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, "
                   "to_char(archived_at, " +
                       t + "), to_char(tapped_at, " + t + ") FROM fare.ledger_record WHERE network = " + id +
                       " ORDER BY 2, 3, 4") +
               sql(place.database,
                   "SELECT 'tap', t.ledger, t.generation, t.record_no, t.terminal, t.card, t.charged, t.balance_after "
                   "FROM fare.card_tap t JOIN fare.ledger_record USING (network, ledger, generation, record_no) "
                   "WHERE network = " +
                       id + " ORDER BY 2, 3, 4") +
               changesAsTheFolderNamesThem(
                   sql(place.database,
                       "SELECT 'change', seq, card, kind, balance_before, balance_after, amount, to_char("
                       "changed_at, " +
                           t + "), tap_time, tap_value FROM fare.card_change WHERE network = " + id + " ORDER BY 2")) +
               sql(place.database,
                   "SELECT 'state', ledger, resets, removed, generation, archived FROM fare.ledger_state WHERE "
                   "network = " +
                       id + " ORDER BY 2") +
               sql(place.database, "SELECT 'loss', ledger, generation, lost, to_char(noticed_at, " + t +
                                       ") FROM fare.lost_record WHERE network = " + id + " ORDER BY 2, 3");
    }
    const std::string path = dir + "/" + place.location;
    if (!std::filesystem::exists(path)) return "";
    return sqliteRows(path,
                      "SELECT 'record', ledger, generation, record_no, packed_time, mot, in_out, payment, "
                      "terminal_info, archived_at, tapped_at FROM ledger_record ORDER BY 2, 3, 4") +
           sqliteRows(path,
                      "SELECT 'tap', t.ledger, t.generation, t.record_no, t.terminal, t.card, t.charged, "
                      "t.balance_after FROM card_tap t JOIN ledger_record USING (ledger, generation, record_no) "
                      "ORDER BY 2, 3, 4") +
           sqliteRows(path,
                      "SELECT 'change', coalesce(l.sequence, -c.id), c.card, c.kind, c.balance_before, "
                      "c.balance_after, c.amount, c.changed_at, c.tap_time, c.tap_value FROM card_change c LEFT JOIN "
                      "card_change_line l ON l.change_id = c.id ORDER BY 2") +
           sqliteRows(path,
                      "SELECT 'state', ledger, resets, removed, generation, archived FROM ledger_state ORDER BY 2") +
           sqliteRows(path, "SELECT 'loss', ledger, generation, lost, noticed_at FROM lost_record ORDER BY 2, 3");
}

// A record of card changes set back (here removed) gives numbers again that the archive
// holds under other changes. Every run that archives refuses such a line, on either
// store, naming it, the change the archive holds and what mends it, and nothing changes
// in the folder or the archive; check counts the line as a change of its own and names
// it. Numbered past the archive's, the lines are archived once, and again nothing more.
TEST_F(PostgresNetwork, ACardChangeUnderANumberTheArchiveHoldsOtherwiseIsRefusedByEveryRunOnEitherStore) {
    for (const booksStore &store : BOOKS_STORES) {
        SCOPED_TRACE(store.name);
        const std::string dir = folder + "/" + store.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto run = [&](const std::string &args, const char *moment = "2026-03-06 10:00:00") {
            return networkAt(dir, moment, "-C " + dir + " " + args);
        };
        // What the archive holds, whichever store it is.
        auto held = [&] {
            if (store.postgres)
                return query(
                           "SELECT seq, reuse, card, kind, balance_before, balance_after, changed_at FROM "
                           "fare.card_change ORDER BY 1, 2") +
                       query("SELECT count(*) FROM fare.ledger_record") +
                       query("SELECT ledger, resets, generation, archived FROM fare.ledger_state ORDER BY 1");
            return sqliteRows(dir + "/.fare-archive.sqlite",
                              "SELECT sequence, reuse, card, kind, balance_before, balance_after, changed_at FROM "
                              "card_change JOIN card_change_line ON change_id = id ORDER BY 1, 2");
        };
        ASSERT_EQ(run(std::string(store.postgres ? archive : " ") + "init", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(run("card 2002 10", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
        ASSERT_EQ(run("archive", "2026-03-05 20:00:00").status, 0);
        ASSERT_EQ(unlink((dir + "/.card-changes").c_str()), 0);
        // A state file from before the folder recorded what its runs archived, so that
        // nothing stops the record from giving the numbers again.
        ASSERT_NE(readFile(dir + "/.network").find("\narchived "), std::string::npos);
        forgetArchivedRecord(dir);
        ASSERT_EQ(run("topup 2002 9", "2026-03-06 09:00:00").status, 0);
        ASSERT_EQ(run("card NEW1 300", "2026-03-06 09:01:00").status, 0);
        const std::string lines =
            "fare-card-changes next 3\n1 2026-03-06 09:00:00 topup 10 19 2002 tap=0:0\n"
            "2 2026-03-06 09:01:00 issue - 300 NEW1 tap=0:0\n";
        ASSERT_EQ(readFile(dir + "/.card-changes"), lines);
        const std::string refusal =
            "fare-network: card change 1 of the record of card changes ('1 2026-03-06 09:00:00 topup 10 19 2002 "
            "tap=0:0') is not the change that the archive holds under that number ('1 2026-03-05 07:00:00 issue - "
            "5000 0012 tap=0:0'): the record was set back (removed, or restored from an older copy) or copied from "
            "another folder of this network, and gave the number again; nothing was archived; the archive holds "
            "changes up to 2; 'fare-network rejoin' brings the folder back to its books (.card-changes)\n";
        const std::string heldBefore = held();
        const auto before = folderSnapshot(dir);
        writeFile(folder + "/list.csv", "NEW2,100\n");
        for (const char *args : {"archive", "maintenance on", "reset 7003", "init --force"}) {
            runResult refused = run(args);
            EXPECT_EQ(refused.status, 2) << args;
            EXPECT_EQ(refused.out, "") << args;
            EXPECT_EQ(refused.err, refusal) << args;
            EXPECT_EQ(folderSnapshot(dir), before) << args;
            EXPECT_EQ(held(), heldBefore) << args;
        }
        // A record that is full: card and topup archive to make room, and are refused alike.
        std::string full = "fare-card-changes next 202\n" + lines.substr(lines.find('\n') + 1);
        for (int n = 3; n <= 201; ++n) full += std::to_string(n) + " 2026-03-06 09:02:00 topup 19 19 2002\n";
        ASSERT_GT(full.size() + 45, 8192u);
        writeFile(dir + "/.card-changes", full);
        const auto fullBefore = folderSnapshot(dir);
        for (const std::string &args : {std::string("topup 0012 1"), "card --from " + folder + "/list.csv"}) {
            runResult refused = run(args);
            EXPECT_EQ(refused.status, 2) << args;
            EXPECT_EQ(refused.err, refusal) << args;
            EXPECT_EQ(folderSnapshot(dir), fullBefore) << args;
            EXPECT_EQ(held(), heldBefore) << args;
        }
        writeFile(dir + "/.card-changes", lines);

        // The report and check count both lines as changes of their own: the books balance,
        // and check names each line as one that the archive cannot take.
        const std::string report = run("report --from 2026-03-05 --csv").out;
        EXPECT_NE(report.find(",card,issue,3,5310\n"), std::string::npos) << report;
        EXPECT_NE(report.find(",card,topup,1,9\n"), std::string::npos) << report;
        runResult checked = run("check");
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("than the books explain"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find("fault: .card-changes line 2: card change 1 'topup 2002 of 9 on 2026-03-06 "
                                   "09:00:00' is not the change that the archive holds under that number, 'issue "
                                   "0012 of 5000 on 2026-03-05 07:00:00': the record was set back or copied from "
                                   "another folder of this network and gave the number again; both count in the "
                                   "books, but no archive run takes the line until the record's lines are numbered "
                                   "past 2\n"),
                  std::string::npos)
            << checked.out;
        EXPECT_NE(checked.out.find("fault: .card-changes line 3: card change 2 'issue NEW1 of 300"), std::string::npos)
            << checked.out;

        // Numbered past the archive's, as the refusal says: archived once, and a copy of
        // the same lines again (a run stopped before it emptied the record) adds nothing.
        const std::string renumbered =
            "fare-card-changes next 5\n3 2026-03-06 09:00:00 topup 10 19 2002 tap=0:0\n"
            "4 2026-03-06 09:01:00 issue - 300 NEW1 tap=0:0\n";
        for (int pass = 0; pass < 2; ++pass) {
            writeFile(dir + "/.card-changes", renumbered);
            runResult archived = run("archive");
            EXPECT_EQ(archived.status, 0) << archived.err;
            EXPECT_EQ(archived.out.find("archived 2 card changes") != std::string::npos, pass == 0) << archived.out;
            EXPECT_EQ(readFile(dir + "/.card-changes"), "fare-card-changes next 5\n");
            checked = run("check");
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        }
        const std::string after = held();
        EXPECT_NE(after.find("3|0|2002|topup|10|19|2026-03-06 09:00:00\n4|0|NEW1|issue|NULL|300|"), std::string::npos)
            << after;
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n') - std::count(heldBefore.begin(), heldBefore.end(), '\n'),
                  2)
            << after;
    }
}

class PostgresMove : public PostgresNetwork {
protected:
    void SetUp() override {
        PostgresNetwork::SetUp();
        second.create("_b");
    }
    void TearDown() override {
        second.drop();
        PostgresNetwork::TearDown();
    }
    movePlace sqlitePlace(const char *path) const { return {"sqlite", false, path, ""}; }
    movePlace firstDatabase() const { return {"postgres", true, db.uri, db.name}; }
    movePlace secondDatabase() const { return {"postgres-b", true, second.uri, second.name}; }
    // The place as messages name it once the folder records it.
    std::string shownOnceKept(const movePlace &place) const {
        if (!place.postgres) return place.location;
        return keptIn().substr(0, keptIn().size() - db.name.size()) + place.database;
    }
    // A network in dir whose books are kept in place: a day of taps and card changes,
    // archived; a reset by maintenance on; a reset by a flag set by hand, which loses a
    // record that the next archive run notes; a tap after it, archived.
    void networkWithBooks(const std::string &dir, const movePlace &place) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/books").c_str(), 0755), 0);
        auto run = [&](const std::string &args, const char *moment) {
            return networkAt(dir, moment, "-C " + dir + " " + args);
        };
        ASSERT_EQ(run("--archive " + place.location + " init", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(run("card 1001 20000", "2026-03-05 07:00:00").status, 0);
        ASSERT_EQ(runTerminal(dir, "1001 5001\n", "2026-03-05 08:15:00").status, 0);
        ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
        ASSERT_EQ(runTerminal(dir, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
        ASSERT_EQ(run("archive", "2026-03-05 20:00:00").status, 0);
        ASSERT_EQ(run("maintenance on", "2026-03-05 20:01:00").status, 0);
        ASSERT_EQ(runTerminal(dir, "x 7003\n", "2026-03-05 20:02:00").status, 0);
        ASSERT_EQ(run("maintenance off", "2026-03-05 20:03:00").status, 0);
        ASSERT_EQ(run("topup 0012 1000", "2026-03-05 20:04:00").status, 0);
        ASSERT_EQ(runTerminal(dir, "1001 5001\n", "2026-03-05 21:00:00").status, 0);
        writeFile(dir + "/enable.txt", "1");
        ASSERT_EQ(runTerminal(dir, "x 5001\n", "2026-03-05 21:05:00").status, 0);
        writeFile(dir + "/enable.txt", "0");
        ASSERT_EQ(runTerminal(dir, "0012 7001\n", "2026-03-05 21:10:00").status, 0);
        ASSERT_EQ(run("archive", "2026-03-05 22:00:00").status, 0);
        // The boarding that reset lost was charged 1750: the books close it.
        ASSERT_EQ(run("adjust -1750 'a boarding lost to a reset by hand'", "2026-03-05 22:01:00").status, 0);
        ASSERT_EQ(run("archive", "2026-03-05 22:02:00").status, 0);
        runResult checked = run("check", "2026-03-05 22:03:00");
        ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    }

    void killEveryPointOfAMove(const movePlace &to);

    testDatabase second;
};

// The books move from either store to either store: the new place then holds exactly
// what the old one held, every command without --archive reaches it, and the old place
// is refused by the folder's record alone, even once it cannot be reached.
TEST_F(PostgresMove, TheBooksMoveFromEitherStoreToEitherAndTheOldPlaceIsRefused) {
    const movePlace sqliteFile = sqlitePlace("books/net.sqlite"), otherFile = sqlitePlace(".moved.sqlite");
    const struct {
        movePlace from, to;
    } moves[] = {
        {sqliteFile, otherFile},
        {sqliteFile, firstDatabase()},
        {firstDatabase(), otherFile},
        {firstDatabase(), secondDatabase()},
    };
    // Another network keeps its books in the first database all along: a move there or
    // from there leaves them as they are.
    const std::string neighbour = folder + "/neighbour";
    networkWithBooks(neighbour, firstDatabase());
    std::string neighbourBooks = booksAt(neighbour, firstDatabase());
    for (const auto &m : moves) {
        const std::string dir = folder + "/" + m.from.name + "-to-" + m.to.name;
        SCOPED_TRACE(dir);
        networkWithBooks(dir, m.from);
        if (HasFatalFailure()) return;
        auto run = [&](const std::string &args, const char *moment = "2026-03-06 09:00:00") {
            return networkAt(dir, moment, "-C " + dir + " " + args);
        };
        const std::string held = booksAt(dir, m.from);
        ASSERT_NE(held.find("\nloss|paymentData_5001.txt|"), std::string::npos) << held;
        ASSERT_NE(held.find("|topup|"), std::string::npos) << held;
        ASSERT_NE(held.find("tap|paymentData_7003.txt|1|0|7003|0012|"), std::string::npos) << held;

        const std::string booksBefore = readFile(dir + "/.fare-books");
        runResult moved = run("move-archive " + m.to.location);
        ASSERT_EQ(moved.status, 0) << moved.err;
        EXPECT_EQ(moved.out, "copied 8 ledger records (8 new) and 4 card changes (4 new) from " +
                                 shownOnceKept(m.from) + " into " + m.to.location +
                                 "\nthe books of this network are now recorded as kept in " + shownOnceKept(m.to) +
                                 "\n");
        EXPECT_EQ(moved.err, "");
        EXPECT_EQ(booksAt(dir, m.to), held);
        EXPECT_EQ(booksAt(dir, m.from), held) << "the old place is only read";
        EXPECT_EQ(booksAt(neighbour, firstDatabase()), neighbourBooks);
        // The old place is marked for this network alone: with .fare-books restored from
        // before the move, every command there is refused naming the new place, while the
        // neighbour in the same database goes on.
        const std::string movedBooks = readFile(dir + "/.fare-books");
        writeFile(dir + "/.fare-books", booksBefore);
        const auto restored = folderSnapshot(dir);
        for (const char *command : {"archive", "report", "check", "maintenance on"}) {
            runResult r = run(command);
            EXPECT_NE(r.status, 0) << command;
            EXPECT_NE(r.err.find("fare-network: the books of this network were moved to " + m.to.location +
                                 " on 2026-03-06 09:00:00; this archive no longer keeps them; 'fare-network "
                                 "move-archive " +
                                 m.to.location + "' records that place again (" + shownOnceKept(m.from) + ")\n"),
                      std::string::npos)
                << command << ": " << r.err;
            EXPECT_EQ(folderSnapshot(dir), restored) << command;
        }
        // The way the refusal names records the new place again, copying nothing.
        runResult recorded = run("move-archive " + m.to.location);
        EXPECT_EQ(recorded.status, 0) << recorded.err;
        EXPECT_EQ(recorded.out, "the books of this network were moved out of " + shownOnceKept(m.from) + " into " +
                                    m.to.location +
                                    "; nothing was copied\nthe books of this network are now "
                                    "recorded as kept in " +
                                    shownOnceKept(m.to) + "\n");
        EXPECT_EQ(readFile(dir + "/.fare-books"), movedBooks);
        EXPECT_EQ(booksAt(dir, m.to), held);
        writeFile(dir + "/.fare-books", movedBooks);
        runResult neighbourChecked = networkAt(neighbour, "2026-03-06 09:01:00", "-C " + neighbour + " check");
        EXPECT_EQ(neighbourChecked.status, 0) << neighbourChecked.out << neighbourChecked.err;
        const auto after = folderSnapshot(dir);
        runResult again = run("move-archive " + m.to.location);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out,
                  "the books of this network are kept in " + shownOnceKept(m.to) + " already; nothing to move\n");
        EXPECT_EQ(folderSnapshot(dir), after);

        // Without --archive: a tap archived goes to the new place, and check and the
        // report read it.
        ASSERT_EQ(runTerminal(dir, "0012 7002\n", "2026-03-06 10:00:00").status, 0);
        EXPECT_EQ(run("archive", "2026-03-06 10:05:00").out,
                  "archived 2 new ledger records into " + shownOnceKept(m.to) + "\n");
        EXPECT_EQ(booksAt(dir, m.from), held);
        runResult checked = run("check", "2026-03-06 10:06:00");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        runResult report = run("report --from 2026-03-05 --to 2026-03-06 --csv", "2026-03-06 10:06:00");
        EXPECT_NE(report.out.find("\n2026-03-05,2026-03-06,terminal,7002,1,"), std::string::npos) << report.out;

        // The old place is refused by the record alone: reachable, and then gone.
        const std::string refusal = "fare-network: the books of this network are kept in " + shownOnceKept(m.to) +
                                    ", not in this archive; " + MOVE_BOOKS_HINT + " (" + m.from.location + ")\n";
        for (const bool gone : {false, true}) {
            if (gone && m.from.postgres) {
                ASSERT_EQ(sql("postgres", "DROP DATABASE " + m.from.database + " WITH (FORCE)"), "");
            } else if (gone) {
                std::filesystem::rename(dir + "/books", dir + "/gone");
            }
            const auto settled = folderSnapshot(dir);
            for (const char *command : {"archive", "report", "check", "maintenance on"}) {
                runResult r = run("--archive " + m.from.location + " " + command);
                EXPECT_EQ(r.status, 2) << command << " gone " << gone;
                EXPECT_EQ(r.err, refusal) << command << " gone " << gone;
                EXPECT_EQ(folderSnapshot(dir), settled) << command;
            }
        }
        if (m.from.postgres) {
            // The first database again, for the next move and the neighbour.
            ASSERT_EQ(sql("postgres", "CREATE DATABASE " + db.name), "");
            networkWithBooks(neighbour + "2", firstDatabase());
            std::filesystem::remove_all(neighbour);
            std::filesystem::rename(neighbour + "2", neighbour);
            neighbourBooks = booksAt(neighbour, firstDatabase());
        }
    }
    // A move back into a marked database clears its mark, and marks the place it leaves.
    const std::string last = folder + "/" + firstDatabase().name + "-to-" + secondDatabase().name;
    ASSERT_EQ(networkAt(last, "2026-03-07 09:00:00", "-C " + last + " move-archive " + db.uri).status, 0);
    const std::string id = identityOf(last);
    EXPECT_EQ(sql(second.name, "SELECT network, moved_to, moved_at FROM fare.books_moved"),
              id + "|" + db.uri + "|2026-03-07 09:00:00\n");
    ASSERT_EQ(networkAt(last, "2026-03-07 10:00:00", "-C " + last + " move-archive " + second.uri).status, 0);
    EXPECT_EQ(sql(second.name, "SELECT count(*) FROM fare.books_moved"), "0\n");
    EXPECT_EQ(sql(db.name, "SELECT network, moved_to FROM fare.books_moved"), id + "|" + second.uri + "\n");
    runResult checked = networkAt(last, "2026-03-07 10:01:00", "-C " + last + " check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// An adjustment of one card's books keeps its card beside its reason in either store:
// an archive run stores it, check holds the card's balance to it from the archive as
// from the folder (naming the card while it is not archived), and a move carries it both
// ways. An SQLite archive of the version before, which has no such card, is read as it
// is and upgraded by the run.
TEST_F(PostgresMove, AnAdjustmentOfACardsBooksKeepsItsCardInEitherStoreAndMovesWithIt) {
    const std::string dir = folder + "/net";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/books").c_str(), 0755), 0);
    auto run = [&](const std::string &args) { return networkAt(dir, "2026-03-07 09:00:00", "-C " + dir + " " + args); };
    ASSERT_EQ(run("--archive books/net.sqlite init").status, 0);
    ASSERT_EQ(run("card 0012 5000").status, 0);
    // Adjustments of the books as a whole, which close each other.
    ASSERT_EQ(run("adjust 40 'a books-wide one'").status, 0);
    ASSERT_EQ(run("adjust -40 'taken back'").status, 0);
    ASSERT_EQ(run("archive").status, 0);
    changeSqlite(dir + "/books/net.sqlite", SQLITE_ARCHIVE_TO_VERSION_4);
    ASSERT_FALSE(HasFatalFailure());
    // The card raised by hand by 25, and the difference closed on its books.
    writeFile(dir + "/0012", "0,0,0,5025,0");
    ASSERT_EQ(run("adjust 25 '0012 counted short' --card 0012").status, 0);
    // check holds the card's balance to the adjustment of its books, from the folder as from
    // either store; it names the card while the adjustment is not archived yet.
    auto checksNamingTheCard = [&](const std::string &where, bool unarchived = false) {
        runResult checked = run("check");
        EXPECT_EQ(checked.status, 0) << where << ": " << checked.out << checked.err;
        EXPECT_NE(checked.out.find("check: no faults (1 card,"), std::string::npos) << where << ": " << checked.out;
        EXPECT_EQ(checked.out.find("notice: 0012: an adjustment of 25 was recorded for the card's books: 0012 counted "
                                   "short\n") != std::string::npos,
                  unarchived)
            << where << ": " << checked.out;
    };
    checksNamingTheCard("in the folder", true);
    ASSERT_EQ(run("archive").status, 0);
    const std::string adjusted = "a books-wide one|40|NULL\ntaken back|-40|NULL\n0012 counted short|25|0012\n";
    const std::string inSqlite =
        "SELECT card, amount, adjusted_card FROM card_change WHERE kind = 'adjust' ORDER BY id";
    EXPECT_EQ(sqliteRows(dir + "/books/net.sqlite", "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(dir + "/books/net.sqlite", inSqlite), adjusted);
    checksNamingTheCard("archived in SQLite");

    // Into the database, where an archive run stores another; and back into a file.
    ASSERT_EQ(run("move-archive " + db.uri).status, 0);
    checksNamingTheCard("moved into the database");
    writeFile(dir + "/0012", "0,0,0,5015,0");
    ASSERT_EQ(run("adjust --card 0012 -- -10 'a coin kept'").status, 0);
    ASSERT_EQ(run("archive").status, 0);
    const std::string inDatabase =
        "SELECT card, amount, coalesce(adjusted_card, 'NULL') FROM fare.card_change WHERE kind = 'adjust' ORDER BY seq";
    EXPECT_EQ(query(inDatabase),
              "a\\x20books-wide\\x20one|40|NULL\ntaken\\x20back|-40|NULL\n"
              "0012\\x20counted\\x20short|25|0012\n"
              "a\\x20coin\\x20kept|-10|0012\n");
    checksNamingTheCard("archived in the database");
    ASSERT_EQ(run("move-archive .moved.sqlite").status, 0);
    EXPECT_EQ(sqliteRows(dir + "/.moved.sqlite", inSqlite), adjusted + "a coin kept|-10|0012\n");
    checksNamingTheCard("moved back into a file");
}

// A place that holds records of this network that the books do not hold (or hold
// otherwise), or an SQLite archive of another network, is refused with nothing changed;
// a network that has not archived yet moves nothing and records the new place.
// An SQLite archive that an earlier fare-network wrote holds two changes under one
// number: it stored a line of a record that was set back as a change of its own. check
// counts both and shows the pair once, as a notice that names both, whether the archive
// is upgraded yet or not; the next archive run upgrades it keeping both, numbered apart by
// their reuse; and a move carries both into either store, from the old version as from
// the new, neither dropped.
TEST_F(PostgresMove, TwoChangesThatAnEarlierVersionArchivedUnderOneNumberAreBothKeptAndMoved) {
    const std::string dir = folder + "/net", old = folder + "/old";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/books").c_str(), 0755), 0);
    auto run = [&](const std::string &at, const std::string &args) {
        return networkAt(at, "2026-03-07 09:00:00", "-C " + at + " " + args);
    };
    ASSERT_EQ(run(dir, "--archive books/net.sqlite init").status, 0);
    ASSERT_EQ(run(dir, "card 0012 5000").status, 0);
    ASSERT_EQ(run(dir, "card 2002 10").status, 0);
    ASSERT_EQ(run(dir, "archive").status, 0);
    // As the earlier version left it: a top-up of 2002 by 9 stored as a second change 1.
    changeSqlite(
        dir + "/books/net.sqlite",
        std::string(SQLITE_ARCHIVE_TO_VERSION_3) +
            "INSERT INTO card_change (card, kind, balance_before, balance_after, amount, changed_at, tap_time, "
            "tap_value) VALUES ('2002', 'topup', 10, 19, 9, '2026-03-07 09:30:00', 0, 0); "
            "INSERT INTO card_change_line (change_id, sequence) VALUES (last_insert_rowid(), 1)");
    ASSERT_FALSE(HasFatalFailure());
    writeFile(dir + "/2002", "0,0,0,19,0");
    std::filesystem::copy(dir, old, std::filesystem::copy_options::recursive);

    auto checksWithTheNotice = [&](const std::string &at, const std::string &place) {
        runResult checked = run(at, "check");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        const std::string notice = "notice: " + place +
                                   ": card changes 'issue 0012 of 5000 on 2026-03-07 09:00:00' and 'topup 2002 of "
                                   "9 on 2026-03-07 09:30:00' share the number 1: an earlier fare-network archived "
                                   "both after the record of card changes was set back; both count in the books\n";
        const std::size_t at1 = checked.out.find(notice);
        EXPECT_NE(at1, std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find(notice, at1 + 1), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find("check: no faults (2 cards, 8 ledgers, 6 terminal info files); 1 notice\n"),
                  std::string::npos)
            << checked.out;
    };
    checksWithTheNotice(dir, "books/net.sqlite");
    ASSERT_EQ(run(dir, "archive").status, 0);
    EXPECT_EQ(sqliteRows(dir + "/books/net.sqlite", "PRAGMA user_version"), "8\n");
    const std::string bothKept = "1|0|0012|issue\n1|1|2002|topup\n2|0|2002|issue\n";
    EXPECT_EQ(sqliteRows(dir + "/books/net.sqlite",
                         "SELECT sequence, reuse, card, kind FROM card_change_line JOIN card_change ON id = change_id "
                         "ORDER BY 1, 2"),
              bothKept);
    checksWithTheNotice(dir, "books/net.sqlite");

    // Into a database and from there into another SQLite file; and from the archive of the
    // earlier version, not upgraded, into a database directly.
    const std::string inDatabase =
        "SELECT seq, reuse, card, kind FROM fare.card_change WHERE network = '" + identityOf(dir) + "' ORDER BY 1, 2";
    ASSERT_EQ(run(dir, "move-archive " + db.uri).status, 0);
    EXPECT_EQ(query(inDatabase), bothKept);
    checksWithTheNotice(dir, shownOnceKept(firstDatabase()));
    runResult moved = run(dir, "move-archive .moved.sqlite");
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out.rfind("copied 0 ledger records (0 new) and 3 card changes (3 new)", 0), 0u) << moved.out;
    EXPECT_EQ(sqliteRows(dir + "/.moved.sqlite",
                         "SELECT sequence, reuse, card, kind FROM card_change_line JOIN card_change ON id = change_id "
                         "ORDER BY 1, 2"),
              bothKept);
    checksWithTheNotice(dir, ".moved.sqlite");
    ASSERT_EQ(run(old, "move-archive " + second.uri).status, 0);
    // The old place is upgraded as the move marks it.
    EXPECT_EQ(sqliteRows(old + "/books/net.sqlite", "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(old + "/books/net.sqlite", "SELECT count(*) FROM books_moved"), "1\n");
    EXPECT_EQ(sql(second.name, inDatabase), bothKept);
    checksWithTheNotice(old, shownOnceKept(secondDatabase()));
}

TEST_F(PostgresMove, AMoveIntoAPlaceThatHoldsOtherRecordsIsRefusedAndAFreshNetworkMovesNothing) {
    for (const movePlace &to : {sqlitePlace(".moved.sqlite"), firstDatabase()}) {
        SCOPED_TRACE(to.name);
        const std::string dir = folder + "/" + to.name;
        networkWithBooks(dir, sqlitePlace("books/net.sqlite"));
        if (HasFatalFailure()) return;
        auto run = [&](const std::string &args) {
            return networkAt(dir, "2026-03-06 09:00:00", "-C " + dir + " " + args);
        };
        // There and back: the place then holds what the books hold, and is theirs again.
        ASSERT_EQ(run("move-archive " + to.location).status, 0);
        runResult back = run("move-archive books/net.sqlite");
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out.rfind("copied 8 ledger records (0 new) and 4 card changes (0 new) from ", 0), 0u)
            << back.out;
        const std::string held = booksAt(dir, to);
        struct {
            const char *what, *postgres, *sqlite;
        } changes[] = {
            {"a record held otherwise",
             "UPDATE fare.ledger_record SET payment = 7 WHERE record_no = 0 AND ledger = "
             "'paymentData_7005.txt'",
             "UPDATE ledger_record SET payment = 7 WHERE record_no = 0 AND ledger = 'paymentData_7005.txt'"},
            {"a card change the books do not hold",
             "INSERT INTO fare.card_change SELECT network, 99, card, kind, balance_before, balance_after, amount, "
             "changed_at, tap_time, tap_value FROM fare.card_change WHERE seq = 1",
             "INSERT INTO card_change (card, kind, balance_after, amount, changed_at) VALUES ('0012', 'topup', 1, 1, "
             "'2026-03-05 09:00:00'); INSERT INTO card_change_line (change_id, sequence) VALUES (last_insert_rowid(), "
             "99)"},
        };
        for (const auto &c : changes) {
            const std::string undo = held;
            if (to.postgres) {
                ASSERT_EQ(query(std::string("BEGIN; ") + c.postgres + "; COMMIT"), "") << c.what;
            } else {
                changeSqlite(dir + "/" + to.location, c.sqlite);
                ASSERT_FALSE(HasFatalFailure()) << c.what;
            }
            const std::string tampered = booksAt(dir, to);
            ASSERT_NE(tampered, held) << c.what;
            const auto before = folderSnapshot(dir);
            runResult refused = run("move-archive " + to.location);
            EXPECT_EQ(refused.status, 2) << c.what;
            EXPECT_EQ(refused.out, "") << c.what;
            EXPECT_EQ(refused.err,
                      "fare-network: this archive holds records of this network that its books in books/net.sqlite "
                      "do not hold, or hold otherwise; move them to another archive (" +
                          to.location + ")\n")
                << c.what;
            EXPECT_EQ(folderSnapshot(dir), before) << c.what;
            EXPECT_EQ(booksAt(dir, to), tampered) << c.what;
            if (to.postgres) {
                ASSERT_EQ(query("DELETE FROM fare.card_change WHERE seq = 99; UPDATE fare.ledger_record SET payment = "
                                "200 WHERE record_no = 0 AND ledger = 'paymentData_7005.txt'"),
                          "");
            } else {
                std::filesystem::remove(dir + "/" + to.location);
                ASSERT_EQ(run("move-archive " + to.location).status, 0);
                ASSERT_EQ(run("move-archive books/net.sqlite").status, 0);
            }
            ASSERT_EQ(booksAt(dir, to), undo) << c.what;
        }

        // A fresh network's books: nothing to copy, the place laid out and recorded.
        const std::string fresh = folder + "/fresh-" + to.name;
        ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);
        ASSERT_EQ(networkAt(fresh, "2026-03-06 09:00:00", "-C " + fresh + " init").status, 0);
        ASSERT_EQ(networkAt(fresh, "2026-03-06 09:00:00", "-C " + fresh + " card 0012 5000").status, 0);
        if (!to.postgres) {
            // An SQLite archive is one network's: the first network's is refused.
            std::filesystem::copy_file(dir + "/books/net.sqlite", fresh + "/.taken.sqlite");
            const auto before = folderSnapshot(fresh);
            runResult taken = networkAt(fresh, "2026-03-06 09:00:00", "-C " + fresh + " move-archive .taken.sqlite");
            EXPECT_EQ(taken.status, 2);
            EXPECT_NE(taken.err.find("the archive belongs to another network (" + identityOf(dir) + ")"),
                      std::string::npos)
                << taken.err;
            EXPECT_EQ(folderSnapshot(fresh), before);
            std::filesystem::remove(fresh + "/.taken.sqlite");
        }
        runResult first = networkAt(fresh, "2026-03-06 09:00:00", "-C " + fresh + " move-archive " + to.location);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out,
                  "copied 0 ledger records (0 new) and 0 card changes (0 new) from .fare-archive.sqlite into " +
                      to.location + "\nthe books of this network are now recorded as kept in " + shownOnceKept(to) +
                      "\n");
        EXPECT_FALSE(fileExists(fresh + "/.fare-archive.sqlite"));
        EXPECT_EQ(networkAt(fresh, "2026-03-06 09:05:00", "-C " + fresh + " archive").out,
                  "archived 0 new ledger records into " + shownOnceKept(to) +
                      "\narchived 1 card change from .card-changes\n");
    }
}

// Taps, card changes and archive runs while a move copies, between its unlocked copy and
// its locked step: none is refused, and everything ends up in the new place.
TEST_F(PostgresMove, WhatIsTappedAndArchivedWhileAMoveCopiesEndsUpInTheNewPlace) {
    for (const movePlace &to : {sqlitePlace(".moved.sqlite"), firstDatabase()}) {
        SCOPED_TRACE(to.name);
        const std::string dir = folder + "/" + to.name;
        const movePlace from = sqlitePlace("books/net.sqlite");
        networkWithBooks(dir, from);
        if (HasFatalFailure()) return;
        auto run = [&](const std::string &args, const char *moment) {
            return networkAt(dir, moment, "-C " + dir + " " + args);
        };
        pausedRun move = startPaused(dir, "2026-03-06 09:00:00", "move-archive " + to.location);
        EXPECT_EQ(untilPaused(move), "move-archive: paused\n");
        const std::string copied = booksAt(dir, to);
        EXPECT_EQ(copied, booksAt(dir, from));
        // Meanwhile: taps, a top-up, an archive run into the old place, a reset, a tap
        // that stays in the ledgers.
        EXPECT_EQ(runTerminal(dir, "0012 7002\n", "2026-03-06 09:01:00").status, 0);
        EXPECT_EQ(runTerminal(dir, "0012 7004\n", "2026-03-06 09:01:30").status, 0);
        EXPECT_EQ(run("topup 1001 500", "2026-03-06 09:02:00").status, 0);
        EXPECT_EQ(run("archive", "2026-03-06 09:03:00").out,
                  "archived 4 new ledger records into books/net.sqlite\n"
                  "archived 1 card change from .card-changes\n");
        EXPECT_EQ(run("maintenance on", "2026-03-06 09:04:00").status, 0);
        EXPECT_EQ(runTerminal(dir, "x 7002\n", "2026-03-06 09:05:00").status, 0);
        EXPECT_EQ(run("maintenance off", "2026-03-06 09:06:00").status, 0);
        EXPECT_EQ(runTerminal(dir, "1001 5001\n", "2026-03-06 09:07:00").status, 0);
        EXPECT_EQ(run("topup 0012 300", "2026-03-06 09:08:00").status, 0);
        runResult moved = letGo(move);
        EXPECT_EQ(moved.status, 0) << moved.err;
        EXPECT_EQ(moved.out,
                  "copied 12 ledger records (12 new) and 5 card changes (5 new) from books/net.sqlite into " +
                      to.location + "\nthe books of this network are now recorded as kept in " + shownOnceKept(to) +
                      "\n");
        const std::string oldBooks = booksAt(dir, from);
        EXPECT_NE(oldBooks, copied);
        EXPECT_EQ(booksAt(dir, to), oldBooks);
        // What stayed in the folder goes to the new place with the next run.
        EXPECT_EQ(run("archive", "2026-03-06 10:00:00").out, "archived 2 new ledger records into " + shownOnceKept(to) +
                                                                 "\narchived 1 card change from .card-changes\n");
        EXPECT_EQ(booksAt(dir, from), oldBooks);
        runResult checked = run("check", "2026-03-06 10:01:00");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
}

// A move whose copy is committed, and which finds the books moved elsewhere meanwhile, is
// refused with 3: the place it copied into holds the copy, and the folder still records
// where the other move put the books.
TEST_F(PostgresMove, AMoveOvertakenByAnotherAfterItsCopyEndsWithThree) {
    const std::string dir = folder + "/net";
    const movePlace from = sqlitePlace("books/net.sqlite"), first = sqlitePlace(".first.sqlite"),
                    second = sqlitePlace(".second.sqlite");
    networkWithBooks(dir, from);
    if (HasFatalFailure()) return;
    pausedRun move = startPaused(dir, "2026-03-06 09:00:00", "move-archive " + first.location);
    EXPECT_EQ(untilPaused(move), "move-archive: paused\n");
    const std::string held = booksAt(dir, from);
    EXPECT_EQ(booksAt(dir, first), held);
    runResult other = networkAt(dir, "2026-03-06 09:01:00", "-C " + dir + " move-archive " + second.location);
    ASSERT_EQ(other.status, 0) << other.err;
    const auto folderBefore = folderSnapshot(dir);
    runResult overtaken = letGo(move);
    EXPECT_EQ(overtaken.status, 3);
    EXPECT_EQ(overtaken.out, "");
    EXPECT_EQ(
        overtaken.err,
        "fare-network: where this network's books are kept changed during the move; run it again (.fare-books)\n");
    EXPECT_EQ(folderSnapshot(dir), folderBefore);
    EXPECT_EQ(booksAt(dir, first), held);
}

// An archive run that took the old place before a move, and commits there after the move
// copied it, is refused before it empties the folder's lines: they stay, and the next
// run stores them in the new place. Nothing is lost.
TEST_F(PostgresMove, AnArchiveRunThatOutlivesAMoveLeavesItsLinesForTheNewPlace) {
    const std::string dir = folder + "/net";
    const movePlace from = sqlitePlace("books/net.sqlite"), to = sqlitePlace(".moved.sqlite");
    networkWithBooks(dir, from);
    if (HasFatalFailure()) return;
    ASSERT_EQ(runTerminal(dir, "0012 7002\n", "2026-03-06 09:00:00").status, 0);
    ASSERT_EQ(networkAt(dir, "2026-03-06 09:00:00", "-C " + dir + " topup 1001 500").status, 0);
    // The archive run has stored the tap and the top-up in the old place, not committed.
    const std::string before = booksAt(dir, from);
    pausedRun archive = startPaused(dir, "2026-03-06 09:01:00", "archive");
    EXPECT_EQ(untilPaused(archive), "archive: paused\n");
    // The move cannot mark the old place while the run writes there: the books are moved,
    // it says that the old place is not marked, and the folder notes it.
    runResult moved = networkAt(dir, "2026-03-06 09:02:00", "-C " + dir + " move-archive " + to.location);
    EXPECT_EQ(moved.status, 3);
    const std::string notMarked =
        "fare-network: the books are in .moved.sqlite, but books/net.sqlite is not marked as the place they were "
        "moved out of: cannot write the archive: database is locked (books/net.sqlite)\n";
    EXPECT_EQ(moved.err, notMarked);
    EXPECT_EQ(booksAt(dir, to), before);
    const std::string noted = "sqlite books/net.sqlite .moved.sqlite 2026-03-06 09:02:00\n";
    EXPECT_EQ(readFile(dir + "/.fare-books-moved"), noted);
    // Nor can the next command: it says so and goes on, and check notes the old place.
    runResult stillNot = networkAt(dir, "2026-03-06 09:02:30", "-C " + dir + " check");
    EXPECT_EQ(stillNot.status, 0) << stillNot.out << stillNot.err;
    EXPECT_EQ(stillNot.err, notMarked);
    EXPECT_NE(stillNot.out.find("notice: books/net.sqlite: the books were moved out of this archive into "
                                ".moved.sqlite on 2026-03-06 09:02:00, but it is not marked"),
              std::string::npos)
        << stillNot.out;
    EXPECT_EQ(readFile(dir + "/.fare-books-moved"), noted);
    // The folder's own files, apart from the two archives.
    auto folderFiles = [&] {
        auto files = folderSnapshot(dir);
        files.erase("books");
        files.erase(".moved.sqlite");
        return files;
    };
    const auto folderBefore = folderFiles();
    runResult refused = letGo(archive);
    // Its archive commit stands in the old place, so it ends with 3, not with 2.
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "fare-network: the books of this network were moved to .moved.sqlite while this run went on; run it "
              "again (.moved.sqlite)\n");
    EXPECT_NE(booksAt(dir, from).find("|topup|17200|17700|"), std::string::npos) << "committed in the old place";
    EXPECT_EQ(folderFiles(), folderBefore);
    // The next run marks the old place, takes it out of the note, and stores them in the
    // new place.
    runResult again = networkAt(dir, "2026-03-06 09:03:00", "-C " + dir + " archive");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out,
              "archived 2 new ledger records into .moved.sqlite\narchived 1 card change from .card-changes\n");
    EXPECT_EQ(readFile(dir + "/.card-changes"), "fare-card-changes next 6\n");
    EXPECT_EQ(sqliteRows(dir + "/books/net.sqlite", "SELECT moved_to, moved_at FROM books_moved"),
              ".moved.sqlite|2026-03-06 09:02:00\n");
    EXPECT_EQ(readFile(dir + "/.fare-books-moved"), "");
    runResult oldPlace = networkAt(dir, "2026-03-06 09:03:30", "-C " + dir + " --archive books/net.sqlite report");
    EXPECT_EQ(oldPlace.status, 2);
    runResult checked = networkAt(dir, "2026-03-06 09:04:00", "-C " + dir + " check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// A move out of a database whose mark cannot be written (another session holds the
// network's lock until the wait gives up) ends with 3 and notes the place; once the lock
// is let go, the next command marks the database for this network and takes the place
// out of the note.
TEST_F(PostgresMove, AMarkOfADatabaseThatCouldNotBeWrittenIsWrittenByTheNextCommand) {
    const std::string dir = folder + "/net";
    networkWithBooks(dir, firstDatabase());
    if (HasFatalFailure()) return;
    const std::string id = identityOf(dir);
    const std::string conninfo = "host=" + serverHost() + " user=postgres dbname=" + db.name;
    PGconn *holder = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    const std::string lock = "SELECT pg_catalog.pg_advisory_lock(1178686021, pg_catalog.hashtext('" + id + "'))";
    PGresult *locked = PQexec(holder, lock.c_str());
    ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK);
    PQclear(locked);
    runResult moved = networkAt(dir, "2026-03-06 09:00:00", "-C " + dir + " move-archive .moved.sqlite");
    PQfinish(holder);
    EXPECT_EQ(moved.status, 3);
    EXPECT_EQ(moved.err.rfind("fare-network: the books are in .moved.sqlite, but " + shownOnceKept(firstDatabase()) +
                                  " is not marked as the place they were moved out of: ",
                              0),
              0u)
        << moved.err;
    EXPECT_EQ(readFile(dir + "/.fare-books-moved").rfind("postgresql ", 0), 0u);
    EXPECT_EQ(query("SELECT count(*) FROM fare.books_moved"), "0\n");

    runResult report = networkAt(dir, "2026-03-06 09:01:00", "-C " + dir + " report");
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(query("SELECT network, moved_to, moved_at FROM fare.books_moved"),
              id + "|.moved.sqlite|2026-03-06 09:00:00\n");
    EXPECT_EQ(readFile(dir + "/.fare-books-moved"), "");
    runResult checked = networkAt(dir, "2026-03-06 09:02:00", "-C " + dir + " check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// A move killed at any point is finished by running it again: the new place then holds
// exactly what the old one holds, nothing lost or stored twice, and the folder records
// it. Into SQLite it is killed at every call that writes its archive or the folder's
// commit; into PostgreSQL at every message to the server.
void PostgresMove::killEveryPointOfAMove(const movePlace &to) {
    const std::string model = folder + "/model";
    const movePlace from = sqlitePlace("books/net.sqlite");
    networkWithBooks(model, from);
    if (HasFatalFailure()) return;
    const std::string held = booksAt(model, from);
    const std::string dir = folder + "/" + to.name;
    auto fresh = [&] {
        std::filesystem::remove_all(dir);
        std::filesystem::copy(model, dir, std::filesystem::copy_options::recursive);
        if (to.postgres) {
            EXPECT_EQ(query("DROP SCHEMA IF EXISTS fare CASCADE"), "");
        }
    };
    std::vector<std::string> names = {to.location, to.location + "-journal", ".fare-books", ".fare-state"};
    for (int n = 0; n < 16; ++n)
        names.insert(names.end(), {".fare-log-" + std::to_string(n), ".fare-new-" + std::to_string(n)});
    const std::string watched = folderPaths(dir, names);
    const std::string move = "-C " + dir + " move-archive " + to.location;
    const std::string clock = "FARE_TEST_NOW='2026-03-06 09:00:00' ";
    std::vector<std::string> points;
    std::vector<bool> onAPath;  // whether the point's call names a file by its path
    int calls = 0;              // that an undisturbed move makes
    fresh();
    if (to.postgres) {
        countedRun traced = countCalls(
            "sendto", [&](const std::string &options) { return runNetworkUnderStrace(dir, options, move, clock); });
        ASSERT_EQ(traced.result.status, 0) << traced.result.err;
        calls = traced.calls["sendto"];
        for (int n = 1; n <= calls; ++n) {
            points.push_back(injectAt("sendto", "signal=KILL", n));
            onAPath.push_back(false);
        }
    } else {
        countedRun traced = countCalls(
            "openat,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,ftruncate",
            [&](const std::string &options) { return runNetworkUnderStrace(dir, options + watched, move, clock); });
        ASSERT_EQ(traced.result.status, 0) << traced.result.err;
        calls = callTotal(traced.calls);
        for (const injectionPoint &at : everyCall(traced.calls, "signal=KILL")) {
            points.push_back(at.options + watched);
            onAPath.push_back(namesAPath(at.call));
        }
    }
    ASSERT_GT(calls, 10);
    int killed = 0, killedOnPaths = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::string &point = points[i];
        fresh();
        runResult r = runNetworkUnderStrace(dir, point, move, clock);
        SCOPED_TRACE(point + ": " + r.err);
        if (r.status != 0) {
            EXPECT_EQ(r.status, 128 + SIGKILL);
            ++killed;
            killedOnPaths += onAPath[i];
        }
        runResult again = networkAt(dir, "2026-03-06 09:01:00", move);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(booksAt(dir, to), held);
        EXPECT_EQ(booksAt(dir, from), held);
        EXPECT_EQ(readFile(dir + "/.fare-books").find(to.postgres ? "fare-books postgresql " : "fare-books sqlite "),
                  0u);
    }
    // Into SQLite, the opens of the archive and of the folder's commit are struck too.
    if (WHOLE_SWEEPS || to.postgres) {
        EXPECT_GT(killed, 10);
    }
    if (WHOLE_SWEEPS && !to.postgres) {
        EXPECT_GE(killedOnPaths, 6);
    }
    runResult checked = networkAt(dir, "2026-03-06 09:02:00", "-C " + dir + " check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(PostgresMove, AMoveIntoSqliteKilledAtAnyCallIsFinishedByRunningItAgain) {
    killEveryPointOfAMove(sqlitePlace(".moved.sqlite"));
}

TEST_F(PostgresMove, AMoveIntoADatabaseKilledAtAnyMessageIsFinishedByRunningItAgain) {
    killEveryPointOfAMove(firstDatabase());
}

// A network that archived before .fare-books existed (card changes gone from
// .card-changes) records an archive only when it holds every change archived before.
TEST_F(PostgresNetwork, ANetworkThatArchivedBeforeRecordsOnlyAnArchiveThatHoldsItsChanges) {
    for (const booksStore &store : BOOKS_STORES) {
        SCOPED_TRACE(store.name);
        const std::string dir = folder + "/" + store.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string given = store.postgres ? " --archive " + db.uri + " " : " --archive .books.sqlite ";
        auto run = [&](const std::string &args) { return networkAt(dir, "2026-03-05 16:00:00", "-C " + dir + args); };
        ASSERT_EQ(run(" init").status, 0);
        ASSERT_EQ(run(" card 0012 5000").status, 0);
        ASSERT_EQ(run(given + "archive").status, 0);
        ASSERT_EQ(run(" card 1001 2000").status, 0);
        // As a folder from before the record: its archive is known only by what it holds.
        ASSERT_EQ(unlink((dir + "/.fare-books").c_str()), 0);
        const auto before = folderSnapshot(dir);
        runResult refused = run(" archive");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  "fare-network: this archive does not hold everything this network archived before, so it is not "
                  "recorded as where its books are kept; give the archive that does with --archive "
                  "(.fare-archive.sqlite)\n");
        EXPECT_EQ(folderSnapshot(dir), before);
        runResult recorded = run(given + "archive");
        EXPECT_EQ(recorded.status, 0) << recorded.err;
        EXPECT_NE(recorded.out.find("archived 1 card change from .card-changes\nthe books of this network are now "
                                    "recorded as kept in " +
                                    (store.postgres ? keptIn() : ".books.sqlite") + "\n"),
                  std::string::npos)
            << recorded.out;
        EXPECT_EQ(run(" check").status, 0);
    }
}

// A .fare-books edited to a place that lacks the change the network's state records as
// its last archived, the database or an SQLite file, or books in the database whose
// change there was edited, are refused by every command that uses them, naming what the
// folder expected, nothing written there or in the folder; the record of where the books
// are goes on once put back.
TEST_F(PostgresNetwork, ABooksPlaceThatLacksTheLastArchivedChangeIsRefused) {
    const struct {
        const char *name;
        bool inDatabase;    // the network keeps its books in the database
        const char *books;  // .fare-books edited to: nullptr for the database, "" for as it is
        const char *says;
    } cases[] = {
        {"edited to the database", false, nullptr, "lacks change 1"},
        {"edited to a file", true, "fare-books sqlite .fresh.sqlite\n", "lacks change 1"},
        {"its change edited", true, "", "holds another change as number 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto run = [&](const std::string &args) { return networkAt(dir, "2026-03-05 16:00:00", "-C " + dir + args); };
        ASSERT_EQ(run(c.inDatabase ? archive + "init" : " init").status, 0);
        ASSERT_EQ(run(" card 0012 5000").status, 0);
        ASSERT_EQ(run(" archive").status, 0);
        const std::string recorded = readFile(dir + "/.fare-books");
        // The balance that the network's one change in the database left.
        auto setBalance = [&](const std::string &balance) {
            return query("UPDATE fare.card_change SET balance_after = " + balance + ", amount = " + balance +
                         " WHERE network = '" + identityOf(dir) + "'");
        };
        if (c.books == nullptr) writeFile(dir + "/.fare-books", "fare-books postgresql " + db.uri + "\n");
        if (c.books != nullptr && *c.books != '\0') writeFile(dir + "/.fare-books", c.books);
        const bool changeEdited = c.books != nullptr && *c.books == '\0';
        if (changeEdited) {
            ASSERT_EQ(setBalance("5100"), "");
        }
        const std::string held = query("SELECT * FROM fare.card_change ORDER BY network, seq");
        const auto before = folderSnapshot(dir);
        for (const char *command : {"archive", "report", "move-archive .other.sqlite", "check"}) {
            runResult r = run(std::string(" ") + command);
            EXPECT_NE(r.status, 0) << command;
            EXPECT_NE((r.err + r.out)
                          .find("the network's state file records card change 1 as the last this network archived, "
                                "but this archive " +
                                std::string(c.says) + ": the books were not moved here"),
                      std::string::npos)
                << command << ": " << r.err << r.out;
            EXPECT_EQ(folderSnapshot(dir), before) << command;
            if (c.inDatabase) {
                EXPECT_EQ(query("SELECT * FROM fare.card_change ORDER BY network, seq"), held) << command;
            }
        }
        EXPECT_FALSE(fileExists(dir + "/.fresh.sqlite"));
        EXPECT_FALSE(fileExists(dir + "/.other.sqlite"));
        if (!c.inDatabase) {
            EXPECT_EQ(query("SELECT count(*) FROM fare.network"), "0\n");
        }
        writeFile(dir + "/.fare-books", recorded);
        if (changeEdited) {
            ASSERT_EQ(setBalance("5000"), "");
        }
        EXPECT_EQ(run(" archive").status, 0);
        EXPECT_EQ(run(" check").status, 0);
    }
}

// A folder restored from an older copy while its books in the database went on: the
// database holds later changes than the folder records, so the commands that write the
// books refuse it, naming both numbers and rejoin, nothing changed there or in the
// folder; rejoin brings it back, and check then reports only money.
TEST_F(PostgresNetwork, AFolderRestoredFromAnOlderCopyIsRefusedUntilRejoin) {
    const std::string net = folder + "/net";
    ASSERT_EQ(mkdir(net.c_str(), 0755), 0);
    auto run = [&](const std::string &args, const char *moment = "2026-03-06 10:00:00") {
        return networkAt(net, moment, "-C " + net + " " + args);
    };
    ASSERT_EQ(run("--archive " + db.uri + " init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(runShell(folder, "cp -a net copy").status, 0);
    ASSERT_EQ(run("topup 0012 100", "2026-03-05 09:00:00").status, 0);
    ASSERT_EQ(runTerminal(net, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 21:00:00").status, 0);
    ASSERT_EQ(runShell(folder, "rm -r net && mv copy net").status, 0);

    // The restored folder's own change gives number 2 again.
    ASSERT_EQ(run("topup 0012 7", "2026-03-06 09:00:00").status, 0);
    const snapshot before = folderSnapshot(net);
    const std::string heldBefore = query("SELECT * FROM fare.card_change ORDER BY seq, reuse");
    for (const char *args : {"archive", "reset 7003", "maintenance on"}) {
        const runResult refused = run(args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_NE(refused.err.find("the archive holds changes of this network up to 2, but the folder records "
                                   "changes archived up to 1"),
                  std::string::npos)
            << args << ": " << refused.err;
        EXPECT_NE(refused.err.find("'fare-network rejoin'"), std::string::npos) << args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(net), before) << args;
        EXPECT_EQ(query("SELECT * FROM fare.card_change ORDER BY seq, reuse"), heldBefore) << args;
    }
    runResult checked = run("check");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("'fare-network rejoin'"), std::string::npos) << checked.out;

    const runResult rejoined = run("rejoin");
    ASSERT_EQ(rejoined.status, 0) << rejoined.err;
    EXPECT_NE(rejoined.out.find("up to number 2"), std::string::npos) << rejoined.out;
    EXPECT_EQ(readFile(net + "/.card-changes"),
              "fare-card-changes next 4\n3 2026-03-06 09:00:00 topup 5000 5007 0012 tap=0:0\n");
    ASSERT_EQ(run("archive").status, 0);
    EXPECT_EQ(query("SELECT seq FROM fare.card_change ORDER BY seq"), "1\n2\n3\n");
    checked = run("check");
    for (std::size_t at = checked.out.find("fault: "); at != std::string::npos;
         at = checked.out.find("fault: ", at + 1)) {
        const std::string line = checked.out.substr(at, checked.out.find('\n', at) - at);
        EXPECT_TRUE(line.rfind("fault: 0012:", 0) == 0 || line.rfind("fault: amount ", 0) == 0) << line;
    }
}

// No spelling of a password reaches .fare-books: a location that holds one is refused
// with nothing recorded, and one given beside it (PGPASSWORD, a password file) is not
// part of the location.
TEST_F(PostgresNetwork, TheRecordOfWhereTheBooksAreHoldsNoPassword) {
    const std::string spellings[] = {
        "postgresql:///" + db.name + "?password=S3cretPW",
        "postgresql:///" + db.name + "?PASSWORD=S3cretPW",
        "postgresql:///" + db.name + "?pass%77ord=S3cretPW",
        "postgresql:///" + db.name + "?%70assword=S3cretPW",
        "postgresql:///" + db.name + "?sslpassword=S3cretPW",
        "postgres://fare_password:S3cret%50W@/" + db.name,
        "postgresql:///?dbname=dbname%3D" + db.name + "%20password%3DS3cretPW",
    };
    int n = 0;
    for (const std::string &uri : spellings) {
        for (const char *command : {"init", "archive"}) {
            const std::string dir = folder + "/" + std::to_string(n++);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            if (std::string(command) == "archive") {
                ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "-C " + dir + " init").status, 0);
            }
            runResult r = networkAt(dir, "2026-03-06 09:00:00", "-C " + dir + " --archive '" + uri + "' " + command);
            EXPECT_EQ(r.status, 2) << uri << " " << command;
            EXPECT_EQ((r.out + r.err).find("S3cret"), std::string::npos) << r.out << r.err;
            EXPECT_FALSE(fileExists(dir + "/.fare-books")) << uri << " " << command;
        }
    }
    // A service that is no plain name may be a password typed in the wrong place.
    const std::string service = folder + "/service";
    ASSERT_EQ(mkdir(service.c_str(), 0755), 0);
    runResult odd = networkAt(service, "2026-03-06 09:00:00",
                              "-C " + service + " --archive 'postgresql:///" + db.name + "?service=S3cret%20PW' init");
    EXPECT_EQ(odd.status, 2);
    EXPECT_NE(odd.err.find("the archive's service is not a plain name"), std::string::npos) << odd.err;
    EXPECT_FALSE(fileExists(service + "/.fare-books"));

    const std::string dir = folder + "/given";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    runResult r =
        runShell(dir, "PGPASSWORD=S3cretPW FARE_TEST_NOW='2026-03-06 09:00:00' " + std::string(FARE_NETWORK_BIN) +
                          " --archive 'postgresql:///" + db.name + "?connect_timeout=5' init");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string record = readFile(dir + "/.fare-books");
    EXPECT_NE(record.find("&connect_timeout=5\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("S3cret"), std::string::npos) << record;
}

// A location that names a file libpq would read settings from, given on the command line
// or written into .fare-books by hand, is refused before any connection, naming the
// setting: libpq never reads the file.
TEST_F(PostgresNetwork, ALocationNamingAFileOfSettingsIsRefusedBeforeAnyConnection) {
    dayOfTaps(folder);
    ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
    // Beside the folder, not in it.
    const std::string settingsFile = folder + ".settings";
    writeFile(settingsFile, "*:*:*:*:x\n");
    const std::string books = readFile(folder + "/.fare-books");
    ASSERT_EQ(books.back(), '\n');
    struct {
        const char *parameter, *named;
    } cases[] = {{"passfile=", "(passfile)"}, {"pass%66ile=", "(passfile)"}, {"servicefile=", "(servicefile)"}};
    for (const auto &c : cases) {
        writeFile(folder + "/.fare-books", books.substr(0, books.size() - 1) + "&" + c.parameter + settingsFile + "\n");
        const auto before = folderSnapshot();
        for (const char *command : {"archive", "check", "report", "reset 7003"}) {
            runResult r = tool(folder, "2026-03-06 10:00:00", command);
            EXPECT_EQ(r.status, 2) << c.parameter << " " << command << ": " << r.err;
            EXPECT_NE(r.err.find(c.named), std::string::npos) << c.parameter << " " << command << ": " << r.err;
            EXPECT_EQ(r.err.find(settingsFile), std::string::npos) << r.err;
            EXPECT_EQ(folderSnapshot(), before) << c.parameter << " " << command;
        }
        const std::string dir = folder + ".fresh";
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        runResult r = networkAt(
            dir, "2026-03-06 09:00:00",
            "-C " + dir + " --archive 'postgresql:///" + db.name + "?" + c.parameter + settingsFile + "' init");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(dir + "/.fare-books"));
    }
    std::filesystem::remove_all(folder + ".fresh");
    std::filesystem::remove(settingsFile);
    writeFile(folder + "/.fare-books", books);
    runResult check = tool(folder, "2026-03-06 10:00:00", "check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// fare-network check reads the network's own books from the database, among the books
// of other networks, and finds a record that was changed there.
// The database's types hold every number to its column's range; what they let a planted
// row hold that no run writes is refused as the SQLite store refuses it.
TEST_F(PostgresNetwork, CheckAndReportRefuseARowThatNoRunWrote) {
    dayOfTaps(folder);
    ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
    ASSERT_EQ(query("UPDATE fare.card_change SET kind = 'gift' WHERE seq = 1"), "");
    const auto before = folderSnapshot();
    for (const char *command : {"check", "report --from 2026-03-05"}) {
        runResult r = tool(folder, "2026-03-06 10:00:00", command);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "fare-network: the archive holds a row in card_change that no run of fare-network wrote (" +
                             db.uri + ")\n")
            << command;
        EXPECT_EQ(folderSnapshot(), before) << command;
    }
    ASSERT_EQ(query("UPDATE fare.card_change SET kind = 'issue' WHERE seq = 1"), "");
    EXPECT_EQ(tool(folder, "2026-03-06 10:00:00", "check").status, 0);
}

TEST_F(PostgresNetwork, CheckBalancesTheBooksOfItsOwnNetworkAgainstTheDatabase) {
    dayOfTaps(folder);
    ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
    const std::string other = folder + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    dayOfTaps(other);
    ASSERT_EQ(tool(other, "2026-03-06 09:00:00", "archive").status, 0);
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 10:00:00").status, 0);
    runResult clean = tool(folder, "2026-03-06 10:05:00", "check");
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("notice: " + db.uri + ": 2 ledger records and 0 card changes are not archived yet"),
              std::string::npos)
        << clean.out;
    ASSERT_EQ(query("UPDATE fare.ledger_record SET payment = 0 WHERE ledger = 'paymentData_7005.txt' AND network = "
                    "(SELECT network FROM fare.network ORDER BY first_archived_at, network LIMIT 1)"),
              "");
    runResult mine = tool(folder, "2026-03-06 10:05:00", "check");
    runResult theirs = tool(other, "2026-03-06 10:05:00", "check");
    // One of the two networks had its record changed; the other's books still balance.
    EXPECT_EQ(mine.status + theirs.status, 1) << mine.out << theirs.out;
    const std::string &changed = mine.status == 1 ? mine.out : theirs.out;
    EXPECT_NE(changed.find("fault: paymentData_7005.txt line 1: the record differs from the one archived for this line "
                           "(which charged 0)"),
              std::string::npos)
        << changed;
}

// Rows that someone planted in the database reach check and the report as data: their
// texts show as \xNN, each finding on a line of its own, and no control byte reaches
// the console.
TEST_F(PostgresNetwork, TextsPlantedInTheDatabaseShowEscaped) {
    dayOfTaps(folder);
    ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
    ASSERT_EQ(query("INSERT INTO fare.card_change SELECT network, 0, E'y\\r\\n\\x1b]0;t\\x07', 'adjust', NULL, 7, 7, "
                    "'2026-03-05 10:00:00' FROM fare.network;"
                    "INSERT INTO fare.lost_record SELECT network, E'paymentData_UB.txt\\nfault: forged', 1, 2, "
                    "'2026-03-05 12:00:00' FROM fare.network"),
              "");
    // A control character but the line ends (the report's bars are UTF-8 of its own).
    auto holdsControlBytes = [](const std::string &out) {
        return std::any_of(out.begin(), out.end(),
                           [](char c) { return c != '\n' && std::iscntrl(static_cast<unsigned char>(c)) != 0; });
    };
    runResult text = tool(folder, "2026-03-06 10:00:00", "check");
    runResult csv = tool(folder, "2026-03-06 10:00:00", "check --csv");
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    // The adjustment stands in the archive, which check lists no more (the report counts it).
    EXPECT_EQ(text.out.find("adjustment of 7"), std::string::npos) << text.out;
    for (const char *line :
         {"\nnotice: paymentData_UB.txt\\x0afault: forged: an archive run on 2026-03-05 12:00:00 found that resets "
          "had removed 2 records of generation 1 that no archive run saw; their payments are counted nowhere\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    for (const char *line :
         {"\nnotice-lost,paymentData_UB.txt\\x0afault: forged,,2,an archive run on 2026-03-05 12:00:00 found"})
        EXPECT_NE(csv.out.find(line), std::string::npos) << line << csv.out;
    // A line for each finding: the text ends in its summary, the CSV has its heading.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), std::count(csv.out.begin(), csv.out.end(), '\n'));
    for (const char *args : {"report --from 2026-03-05 --to 2026-03-06", "report --from 2026-03-05 --csv",
                             "report --networks each", "report --networks each --csv"}) {
        runResult report = tool(folder, "2026-03-06 10:00:00", args);
        EXPECT_EQ(report.status, 0) << args << ": " << report.err;
        EXPECT_EQ(report.out.find("forged"), std::string::npos) << args << ": " << report.out;
        EXPECT_FALSE(holdsControlBytes(report.out)) << args << ": " << report.out;
    }
    for (const runResult *r : {&text, &csv}) EXPECT_FALSE(holdsControlBytes(r->out)) << r->out;
}

// ---- the archive first, then the folder ----

// A run of fare-network in the background, its output in files of its own.
struct backgroundRun {
    pid_t pid = -1;
    std::string out, err;
};

backgroundRun startNetwork(const std::string &dir, const std::string &moment, const std::string &args) {
    backgroundRun run{-1, dir + ".bg.out", dir + ".bg.err"};
    // exec: the pid is fare-network's own, for a test that kills it.
    const std::string command = "FARE_TEST_NOW='" + moment + "' exec " + FARE_NETWORK_BIN + " -C " + dir + " " + args +
                                " >" + run.out + " 2>" + run.err;
    run.pid = fork();
    if (run.pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return run;
}

runResult finishNetwork(backgroundRun &run) {
    int status = 0;
    waitpid(run.pid, &status, 0);
    runResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(run.out), readFile(run.err)};
    std::remove(run.out.c_str());
    std::remove(run.err.c_str());
    return r;
}

// A connection of the test's own that stays open, as another role's session would.
struct heldSession {
    PGconn *conn = nullptr;
    explicit heldSession(const std::string &database) {
        conn = PQconnectdb(("host=" + serverHost() + " user=postgres dbname=" + database).c_str());
        PQsetNoticeProcessor(
            conn, [](void *, const char *) {}, nullptr);
    }
    ~heldSession() { PQfinish(conn); }
    std::string exec(const std::string &statement) {
        PGresult *r = PQexec(conn, statement.c_str());
        std::string e = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK
                            ? ""
                            : std::string("error: ") + PQresultErrorMessage(r);
        PQclear(r);
        return e;
    }
};

// Polls the server until fare-network's backend is in the state asked for (a condition
// on pg_stat_activity, or on pg_locks for a wait for a lock): no sleeping on a guess.
bool serverShowsNow(const std::string &database, const std::string &condition) {
    return sql(database,
               "SELECT count(*) FROM pg_catalog.pg_stat_activity a WHERE a.datname = current_database() "
               "AND a.application_name = 'fare-network' AND " +
                   condition) != "0\n";
}
bool serverShows(const std::string &database, const std::string &condition) {
    for (int i = 0; i < 4000; ++i) {
        if (serverShowsNow(database, condition)) return true;
        usleep(2000);
    }
    return false;
}
// serverShows for a run in the background: false as soon as the run has ended without the
// server showing it so (a run that gave up its own bounded wait first, on a loaded
// machine), which the caller then takes as that run's outcome.
bool serverShowsWhileRunning(const std::string &database, const std::string &condition, pid_t pid) {
    auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    };
    for (int i = 0; i < 4000; ++i) {
        if (serverShowsNow(database, condition)) return true;
        if (ended()) return serverShowsNow(database, condition);
        usleep(2000);
    }
    ADD_FAILURE() << "the run neither showed " << condition << " nor ended";
    return false;
}
constexpr const char *WAITS_FOR_ADVISORY_LOCK =
    "EXISTS (SELECT 1 FROM pg_catalog.pg_locks l WHERE l.pid = a.pid AND l.locktype = 'advisory' AND NOT l.granted)";
// Ends fare-network's backend from the test's own connection: the server gone for the run.
constexpr const char *END_RUN_BACKEND =
    "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
    "WHERE datname = current_database() AND application_name = 'fare-network'";

class PostgresLockOrder : public PostgresNetwork {
protected:
    // A network whose records are archived, and the key of its lock in the database.
    void SetUp() override {
        PostgresNetwork::SetUp();
        dayOfTaps(folder);
        ASSERT_EQ(tool(folder, "2026-03-06 09:00:00", "archive").status, 0);
        holdLock = "SELECT pg_catalog.pg_advisory_lock(1178686021, pg_catalog.hashtext(network)) FROM fare.network";
    }
    std::string held() {
        return query("SELECT count(*) FROM fare.ledger_record") + query("SELECT count(*) FROM fare.card_change");
    }
    std::string holdLock;
};

// Another session holds the network's lock in the database while a run of each command
// waits for it: taps go on meanwhile. Released, the run archives them too; cancelled, it
// gives up with nothing changed, and the next run archives everything.
TEST_F(PostgresLockOrder, ATapDuringARunThatWaitsForTheDatabaseIsMade) {
    struct {
        const char *command;
        bool released;
        const char *says;
    } cases[] = {
        {"archive", true, "archived 2 new ledger records into "},
        {"archive", false, "archived 2 new ledger records into "},
        {"maintenance on", true, "archived 2 new ledger records into "},
        {"init --force", false, "archived 2 new ledger records into "},
    };
    int hour = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        heldSession other(db.name);
        ASSERT_EQ(other.exec(holdLock), "");
        const std::string records = held();
        const std::string at = "2026-03-06 " + std::to_string(hour) + ":00:00";
        backgroundRun run = startNetwork(folder, at, archive + c.command);
        ASSERT_TRUE(serverShows(db.name, WAITS_FOR_ADVISORY_LOCK));
        // The tap does not wait for the archive: the run holds no folder lock meanwhile.
        runResult tap = runTerminal(folder, "1001 5001\n", "2026-03-06 " + std::to_string(hour) + ":30:00");
        EXPECT_EQ(tap.status, 0) << tap.err;
        EXPECT_EQ(tap.err, "");
        ASSERT_EQ(readFile("paymentData_5001.txt").empty(), false);
        const std::map<std::string, std::string> afterTap = folderSnapshot();
        if (c.released) {
            ASSERT_EQ(other.exec("SELECT pg_catalog.pg_advisory_unlock_all()"), "");
        } else {
            ASSERT_EQ(other.exec("SELECT pg_catalog.pg_cancel_backend(pid) FROM pg_catalog.pg_locks WHERE locktype = "
                                 "'advisory' AND NOT granted"),
                      "");
        }
        runResult r = finishNetwork(run);
        if (!c.released) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(folderSnapshot(), afterTap);
            EXPECT_EQ(held(), records);
            ASSERT_EQ(other.exec("SELECT pg_catalog.pg_advisory_unlock_all()"), "");
            r = tool(folder, at, c.command);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.says + db.uri), std::string::npos) << r.out;
        if (std::string(c.command) == "maintenance on") {
            ASSERT_EQ(tool(folder, at, "maintenance off").status, 0);
        }
        hour += 1;
    }
    EXPECT_EQ(tool(folder, "2026-03-06 20:00:00", "archive").out,
              "archived 0 new ledger records into " + db.uri + "\n");
}

// A command that reads the books under the folder lock (open-books, retire of a card
// without its file) waits on the database only for the short bound: with a table of the
// archive locked by another session, it gives up and lets the folder go well before a tap
// that waits for the folder would give up.
TEST_F(PostgresLockOrder, ABooksReadUnderTheFolderLockGivesUpBeforeATapWould) {
    heldSession other(db.name);
    ASSERT_EQ(other.exec("BEGIN"), "");
    ASSERT_EQ(other.exec("LOCK TABLE fare.card_change IN ACCESS EXCLUSIVE MODE"), "");
    const std::map<std::string, std::string> before = folderSnapshot();
    backgroundRun run = startNetwork(folder, "2026-03-06 10:00:00", archive + "open-books");
    ASSERT_TRUE(serverShows(db.name, "a.wait_event_type = 'Lock'"));
    runResult tap = runTerminal(folder, "1001 5001\n", "2026-03-06 10:00:30");
    EXPECT_EQ(tap.status, 0) << tap.err;
    runResult r = finishNetwork(run);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ASSERT_EQ(other.exec("ROLLBACK"), "");
    EXPECT_NE(folderSnapshot(), before);  // the tap, and nothing of open-books
    EXPECT_EQ(readFile(".card-changes"), before.at(".card-changes"));
}

// The server goes away at each point of a run: while it waits for the network's lock,
// before any write; between its writes; and (archive) once the database has committed,
// with the run stopped before the folder's commit. The database and the folder are each
// all old or all new, and the next run finishes with every record stored once.
TEST_F(PostgresLockOrder, AServerGoneAtAnyPointOfARunLeavesAllOldOrAllNewAndTheNextRunFinishes) {
    enum class point { waitingForTheLock, betweenWrites, afterTheDatabaseCommit };
    struct {
        const char *command;
        point at;
    } cases[] = {
        {"archive", point::waitingForTheLock},      {"archive", point::betweenWrites},
        {"archive", point::afterTheDatabaseCommit}, {"maintenance on", point::waitingForTheLock},
        {"maintenance on", point::betweenWrites},
    };
    int hour = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(static_cast<int>(c.at)));
        const std::string at = "2026-03-06 " + std::to_string(hour++) + ":00:00";
        ASSERT_EQ(runTerminal(folder, "1001 5001\n", at).status, 0);
        ASSERT_EQ(networkAt(folder, at, "-C " + folder + " topup 0012 100").status, 0);
        const std::map<std::string, std::string> before = folderSnapshot();
        const std::string old = held();
        heldSession other(db.name);
        // Another session holds what the run waits for at that point: the network's lock,
        // or the rows of the ledgers' states that its last write sets.
        ASSERT_EQ(other.exec(c.at == point::waitingForTheLock ? holdLock
                                                              : "BEGIN; SELECT * FROM fare.ledger_state FOR UPDATE"),
                  "");
        backgroundRun run = startNetwork(folder, at, archive + c.command);
        const bool waiting = serverShowsWhileRunning(
            db.name,
            c.at == point::waitingForTheLock ? WAITS_FOR_ADVISORY_LOCK
                                             : "a.wait_event_type = 'Lock' AND a.query LIKE '%fare.ledger_state%'",
            run.pid);
        ASSERT_FALSE(HasFailure());
        if (!waiting) {
            // On a loaded machine the run gave up its own bounded wait before the test saw
            // it waiting: status 2 and nothing changed, as when the server goes.
            runResult r = finishNetwork(run);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(held(), old);
        } else if (c.at == point::afterTheDatabaseCommit) {
            // The folder lock is free while the run writes; the test takes it, lets the
            // run commit, and stops the run while it waits for the folder.
            ASSERT_EQ(lockFolderAsIs(), lockStatus::ok);
            ASSERT_EQ(other.exec("ROLLBACK"), "");
            ASSERT_TRUE(serverShows(db.name, "a.state = 'idle' AND a.query = 'COMMIT'"));
            // On a loaded machine the run may give up waiting for the folder (5 s) before
            // the server is gone: either way the database holds the run and the folder not.
            const std::string ended = query(END_RUN_BACKEND);
            EXPECT_TRUE(ended == "t\n" || ended.empty()) << ended;
            kill(run.pid, SIGKILL);
            runResult r = finishNetwork(run);
            unlockFolder();
            EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 2) << r.status << " " << r.err;
            EXPECT_NE(held(), old);
        } else {
            // The server goes away under the run; on a loaded machine the run may have given
            // up on its own bound for the wait (2 s under the folder lock) just before: both
            // end it with status 2 and nothing changed.
            const std::string ended = query(END_RUN_BACKEND);
            EXPECT_TRUE(ended == "t\n" || ended.empty()) << ended;
            runResult r = finishNetwork(run);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(held(), old);
        }
        EXPECT_EQ(folderSnapshot(), before);
        other.exec("ROLLBACK");
        other.exec("SELECT pg_catalog.pg_advisory_unlock_all()");
        runResult again = tool(folder, at, c.command);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find(std::string("archived ") + (c.at == point::afterTheDatabaseCommit ? "0" : "2") +
                                 " new ledger records"),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(readFile(".card-changes").find('\n'), readFile(".card-changes").size() - 1);
        if (std::string(c.command) == "maintenance on") {
            ASSERT_EQ(tool(folder, at, "maintenance off").status, 0);
        }
    }
    // Every record and card change once: five taps of two records and five topups.
    EXPECT_EQ(held(), "16\n7\n");
    runResult check = tool(folder, "2026-03-06 20:00:00", "check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace

// A folder of a network whose books are in a database, its record of card changes removed
// after an archive run and then restored from an older copy: every command that writes
// the books refuses it, check reports it, and rejoin brings it back, after which the
// restored folder's own change is archived after the database's and check finds only
// money.
TEST_F(PostgresNetwork, AFolderBehindItsBooksIsRefusedUntilRejoin) {
    const std::string dir = folder + "/net";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    dayOfTaps(dir);
    ASSERT_EQ(tool(dir, "2026-03-05 20:00:00", "archive").status, 0);
    const std::string older = readFile(dir + "/.card-changes");
    ASSERT_EQ(tool(dir, "2026-03-05 21:00:00", "topup 0012 100").status, 0);
    ASSERT_EQ(tool(dir, "2026-03-05 22:00:00", "archive").status, 0);
    ASSERT_EQ(unlink((dir + "/.card-changes").c_str()), 0);
    const snapshot before = folderSnapshot(dir);
    const std::string heldBefore = query("SELECT seq, card, kind, balance_after FROM fare.card_change ORDER BY 1");
    for (const char *args : {"card 0020 10", "topup 0012 5", "adjust 5 counted", "reset 7003", "archive"}) {
        const runResult refused = tool(dir, "2026-03-06 09:00:00", args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_NE(refused.err.find("up to 3"), std::string::npos) << args << ": " << refused.err;
        EXPECT_NE(refused.err.find("'fare-network rejoin'"), std::string::npos) << args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(dir), before) << args;
        EXPECT_EQ(query("SELECT seq, card, kind, balance_after FROM fare.card_change ORDER BY 1"), heldBefore) << args;
    }
    EXPECT_EQ(tool(dir, "2026-03-06 09:00:00", "check").status, 1);

    // The record restored from the copy before the last run: next number 3, at the record.
    writeFile(dir + "/.card-changes", older);
    EXPECT_EQ(tool(dir, "2026-03-06 09:00:00", "topup 0012 5").status, 2);
    const runResult rejoined = tool(dir, "2026-03-06 09:10:00", "rejoin");
    ASSERT_EQ(rejoined.status, 0) << rejoined.err;
    EXPECT_EQ(readFile(dir + "/.card-changes"), "fare-card-changes next 4\n");
    ASSERT_EQ(tool(dir, "2026-03-06 09:20:00", "topup 0012 7").status, 0);
    ASSERT_EQ(tool(dir, "2026-03-06 09:30:00", "archive").status, 0);
    EXPECT_EQ(query("SELECT seq FROM fare.card_change ORDER BY 1"), "1\n2\n3\n4\n");
    const runResult checked = tool(dir, "2026-03-06 09:40:00", "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
}
