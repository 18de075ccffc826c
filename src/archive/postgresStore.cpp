// The archive in a PostgreSQL database: connection, schema, one run's transaction, the
// batched stores and the queries of the report, of check and of a copy. The only unit
// that calls libpq.
#include "archive/postgresStore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/archiveRows.h"
#include "archive/cardChanges.h"
#include "archive/postgresLibrary.h"
#include "archive/postgresLocation.h"
#include "archive/postgresSchema.h"

namespace {

struct resultFree {
    void operator()(PGresult *r) const { PQclear(r); }
};
using result = std::unique_ptr<PGresult, resultFree>;

// A server's or libpq's message on one line, with no password in it.
std::string oneLine(const char *message) {
    std::string text = message == nullptr ? "" : message;
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (const char *password = std::getenv("PGPASSWORD"); password != nullptr && *password != '\0') {
        for (std::size_t at; (at = line.find(password)) != std::string::npos;)
            line.replace(at, std::strlen(password), "***");
    }
    return line;
}

// Appends one element to a PostgreSQL array literal, quoted, or NULL.
void arrayText(std::string *array, const std::string &value, bool null = false) {
    *array += array->size() == 1 ? "" : ",";
    if (null) {
        *array += "NULL";
        return;
    }
    *array += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') *array += '\\';
        *array += c;
    }
    *array += '"';
}

void arrayNumber(std::string *array, long long value) {
    *array += array->size() == 1 ? "" : ",";
    *array += std::to_string(value);
}

long long affected(const result &r) { return std::atoll(PQcmdTuples(r.get())); }

class postgresStore final : public archiveStore {
public:
    explicit postgresStore(std::string uri) : uri_(std::move(uri)) {}
    ~postgresStore() override { close(); }

    std::string shown() const override { return uriShown(uri_); }
    bool holdsManyNetworks() const override { return true; }
    void checkLocation() override {}
    bool exists() override { return true; }
    void openStore(storeAccess access) override {
        readDespiteKeeping_ = access == storeAccess::check;
        orFail(connect());
    }
    void beginRead() override;
    void beginWrite(const std::string &network, const std::string &now) override;
    void commit() override;
    void boundWaits() override;
    void readHeld(const std::string &network, heldLedger held[NUM_LEDGERS], long long *highestSequence) override;
    std::vector<storedChange> changesNumbered(const std::string &network,
                                              const std::vector<long long> &sequences) override;
    long long storeRecords(const std::string &network, const std::vector<archivedRecord> &records) override;
    long long storeChanges(const std::string &network, const std::vector<storedChange> &changes) override;
    void storeLosses(const std::string &network, const std::vector<archivedLoss> &losses) override;
    void storeName(const std::string &network, const std::string &name) override;
    void storeStates(const std::string &network, const std::map<std::string, archivedLedgerState> &states,
                     bool onlyLater) override;
    storedFigures figures(const std::string &network, const std::string &from, const std::string &to) override;
    void layOutTotals(const std::string &network) override;
    // Whether the network's totals stand for every record of it (its row in tap_total_kept).
    bool totalsKept(const std::string &network);
    // How many groups of the network's totals differ from what its records add up to, of
    // the generations given as arrays of ledgers and generations (every generation when
    // ledgers is empty), and the first that does.
    long long totalsDiffering(const std::string &network, const std::string &ledgers, const std::string &generations,
                              std::string *first);
    bool readBooks(const std::string &network, long long nextSequence, bool recount, archiveBooks *books) override;
    archiveContent readContent(const std::string &network) override;
    void acceptMoved() override { movingBack_ = true; }
    void markMoved(const std::string &network, const std::string &movedTo, const std::string &at) override;
    void clearMoved(const std::string &network) override;
    std::string movedOut(const std::string &network) override;
    void readCardTapSums(const std::string &network, bool withFirst, archiveBooks *books) override;
    void readCard(const std::string &network, const std::string &card, std::vector<storedChange> *changes,
                  std::vector<archivedRecord> *taps) override;

private:
    // Stops the run: the connection ends, so the server rolls back what it began, and the
    // caller hears why, with the URI shown without a password.
    void orFail(const std::string &problem) {
        if (problem.empty()) return;
        close();
        throw archiveFailure{problem, shown()};
    }
    void close() {
        if (conn_ == nullptr) return;
        PQfinish(conn_);  // the server rolls back what is not committed
        conn_ = nullptr;
        inTransaction_ = false;
        writing_ = false;
    }
    void rollback() {
        if (conn_ == nullptr || !inTransaction_) return;
        inTransaction_ = false;
        result r(PQexec(conn_, "ROLLBACK"));
    }
    // Runs one statement; an error says what was being done and why it failed.
    std::string run(const char *sql, const char *doing, int nParams = 0, const char *const *params = nullptr,
                    result *out = nullptr);
    // Runs one statement, and stops the run when it fails.
    result query(const char *sql, int nParams = 0, const char *const *params = nullptr,
                 const char *doing = "cannot read the archive") {
        result r;
        orFail(run(sql, doing, nParams, params, &r));
        return r;
    }
    std::string connect();
    std::string setUpSession();
    std::string boundSession();
    std::string schemaState(std::string *problem);
    void upgradeSchema();
    void refuseMoved(const char *const *params);
    std::string layOutSchema();
    // The fields of row i of a result as the archive's rows are read (archiveRows.h):
    // each value's text as the server writes it, or NULL.
    static std::vector<rowField> fields(const result &r, int i) {
        std::vector<rowField> row;
        for (int c = 0; c < PQnfields(r.get()); ++c)
            row.push_back(PQgetisnull(r.get(), i, c)
                              ? rowField{{}, true}
                              : rowField{std::string_view(PQgetvalue(r.get(), i, c),
                                                          static_cast<std::size_t>(PQgetlength(r.get(), i, c)))});
        return row;
    }
    // The state of each ledger of the network that params names, as its last archive run
    // found it.
    void readLedgerStates(const char *const *params, std::map<std::string, archivedLedgerState> *states) {
        result r = query(
            "SELECT ledger, resets, removed, generation, archived FROM fare.ledger_state WHERE network = $1 ORDER "
            "BY ledger",
            1, params);
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            std::string ledger;
            archivedLedgerState state{};
            taken(readLedgerState(fields(r, i), &ledger, &state));
            (*states)[ledger] = state;
        }
    }
    // Stops the read when a converter of archiveRows.h refused the row.
    void taken(const char *problem) {
        if (problem != nullptr) orFail(problem);
    }
    // One value that holds a number, of a row of table.
    long long number(const result &r, int i, int col, const char *table) {
        long long value = 0;
        if (!rowNumber(fields(r, i).at(static_cast<std::size_t>(col)), &value)) taken(plantedRow(table));
        return value;
    }
    void requireTransaction() {
        if (!inTransaction_) orFail("no archive transaction is open");
    }
    // The columns of a card change after changed_at: its last tap and its reuse, as the
    // version of the schema holds them (no tap before version 2, every reuse 0 before 3).
    const char *tapAndReuse() const {
        return version_ == FIRST_SCHEMA_VERSION    ? "NULL, NULL, 0"
               : version_ == SECOND_SCHEMA_VERSION ? "tap_time, tap_value, 0"
                                                   : "tap_time, tap_value, reuse";
    }
    // The card of an adjustment of one card's books, none before version 5.
    const char *adjustedColumn() const { return version_ >= FIFTH_SCHEMA_VERSION ? "adjusted_card" : "NULL"; }
    // The order in which the card changes of the table as c were made: by their numbers,
    // but for a change that shares its number with an earlier one (a reuse above 0, which
    // an earlier fare-network stored after the record of card changes was set back): it
    // was made after the set-back, so it stands before the first change of reuse 0 made
    // after it, or last.
    std::string changeOrder() const {
        if (version_ < THIRD_SCHEMA_VERSION) return "c.seq";
        return "CASE WHEN c.reuse = 0 THEN 2 * c.seq::numeric ELSE coalesce((SELECT 2 * min(o.seq)::numeric - 1 "
               "FROM fare.card_change o WHERE o.network = c.network AND o.reuse = 0 AND o.changed_at > "
               "c.changed_at), 2 * (SELECT max(o.seq)::numeric FROM fare.card_change o WHERE o.network = "
               "c.network) + 1) END, c.seq, c.reuse";
    }
    // Every card change of the network that matches the condition on $2, with its card
    // name as the folder has it, in the order they were made (changeOrder).
    std::vector<storedChange> readChanges(const char *condition, const char *const *params);

    std::string uri_;
    PGconn *conn_ = nullptr;
    bool inTransaction_ = false;
    bool writing_ = false;
    bool readDespiteKeeping_ = false;  // check reads a schema whose tables would lose rows
    std::string keeping_;              // why they would, as check reports it
    bool bounded_ = false;             // the run holds the folder lock: every wait is short
    bool movingBack_ = false;          // a move of the books back opens the network although marked
    int version_ = SCHEMA_VERSION;     // the version of the schema, as schemaState last read it
    std::string now_;                  // local time of the run that writes
    bool upgradedNow_ = false;         // the run's transaction upgraded the schema, whose tables it holds whole
};

// Runs one statement; an error says what was being done and why it failed.
std::string postgresStore::run(const char *sql, const char *doing, int nParams, const char *const *params,
                               result *out) {
    if (conn_ == nullptr) return "the archive is not open";
    // A statement without parameters may hold several commands.
    result r(nParams == 0 ? PQexec(conn_, sql)
                          : PQexecParams(conn_, sql, nParams, nullptr, params, nullptr, nullptr, 0));
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char *primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string why = primary != nullptr ? oneLine(primary) : oneLine(PQerrorMessage(conn_));
        if (why.empty()) why = oneLine(PQerrorMessage(conn_));
        return std::string(doing) + ": " + why;
    }
    if (out != nullptr) *out = std::move(r);
    return "";
}

// Settings of the session: names resolve in the system catalog first, so that nothing
// planted elsewhere in the database stands in for a function or an operator; waits for
// a lock or a statement are bounded, so that a run never hangs.
std::string postgresStore::setUpSession() {
    if (std::string e = run("SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false), "
                            "pg_catalog.set_config('lock_timeout', '10s', false), "
                            "pg_catalog.set_config('statement_timeout', '50s', false), "
                            "pg_catalog.set_config('idle_in_transaction_session_timeout', '60s', false), "
                            "pg_catalog.set_config('client_encoding', 'UTF8', false), "
                            "pg_catalog.set_config('DateStyle', 'ISO, YMD', false), "
                            "pg_catalog.set_config('TimeZone', 'UTC', false)",
                            "cannot set up the archive's session");
        !e.empty())
        return e;
    return bounded_ ? boundSession() : "";
}

// The bounds of a run that holds the folder lock: a lock or a statement (the commit
// among them) that takes longer than ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS fails the run,
// well before a tap that waits for the folder lock gives up.
std::string postgresStore::boundSession() {
    const std::string wait = std::to_string(ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS) + "ms";
    const std::string sql = "SELECT pg_catalog.set_config('lock_timeout', '" + wait +
                            "', false), pg_catalog.set_config('statement_timeout', '" + wait + "', false)";
    return run(sql.c_str(), "cannot set up the archive's session");
}

void postgresStore::boundWaits() {
    bounded_ = true;
    if (conn_ != nullptr) orFail(boundSession());
}

// Why a table of the archive, as SCHEMA_KEEPING finds it, does not keep its rows, and the
// statement that mends it.
std::string whyNotKept(const std::string &name, const std::string &wrong, const std::string &owner,
                       const std::string &schemaOwner, bool forced) {
    const std::string table = "fare." + name;
    std::string why;
    if (wrong == "unlogged")
        why = "is unlogged, so a crash of the server empties it; make it logged with ALTER TABLE " + table +
              " SET LOGGED";
    else if (wrong == "temporary")
        why = "is temporary, so it ends with the session that made it; drop schema fare and let a run lay it out";
    else if (wrong == "owner")
        why = "is owned by " + owner + ", not by " + schemaOwner +
              ", the owner of schema fare, so that role may change or empty it; give it to the schema's owner with "
              "ALTER TABLE " +
              table + " OWNER TO " + schemaOwner;
    else
        why = "has row-level security, whose policies hide rows from a run; turn it off with ALTER TABLE " + table +
              " DISABLE ROW LEVEL SECURITY" + (forced ? ", NO FORCE ROW LEVEL SECURITY" : "");
    return oneLine(("the archive's table " + table + " " + why).c_str());
}

// What SCHEMA_OBJECTS gives for the schema of a version: version 6 without the tables of
// the totals; version 5 without the name of a network too; version 4 without card_tap and
// card_change's adjusted_card too; version 3 without the table of the networks moved out
// too, version 2 without the reuse of a card change, its key of the network and the
// number alone; version 1 without the columns of the tap too.
std::string objectsOfVersion(int version) {
    std::string objects = EXPECTED_OBJECTS;
    auto drop = [&](const char *line) { objects.erase(objects.find(line), std::strlen(line)); };
    auto edit = [&](const char *from, const char *to) { objects.replace(objects.find(from), std::strlen(from), to); };
    if (version < 7) {
        std::string kept;
        for (std::size_t at = 0; at < objects.size();) {
            std::size_t end = objects.find('\n', at);
            end = end == std::string::npos ? objects.size() : end + 1;
            if (objects.substr(at, end - at).find("tap_total") == std::string::npos)
                kept += objects.substr(at, end - at);
            at = end;
        }
        if (!kept.empty() && kept.back() == '\n') kept.pop_back();
        objects = kept;
    }
    if (version < 6) drop("column network.name text\n");
    if (version < 5) {
        std::string kept;
        std::size_t from = 0;
        while (from < objects.size()) {
            std::size_t end = objects.find('\n', from);
            end = end == std::string::npos ? objects.size() : end + 1;
            std::string line = objects.substr(from, end - from);
            if (line.find("card_tap") == std::string::npos) kept += line;
            from = end;
        }
        if (!kept.empty() && kept.back() == '\n') kept.pop_back();
        objects = kept;
    }
    if (version < 5) drop("column card_change.adjusted_card text\n");
    if (version < 4)
        for (const char *line :
             {"class books_moved r\n", "class books_moved_pkey i\n",
              "column books_moved.moved_at timestamp without time zone not null\n",
              "column books_moved.moved_to text not null\n", "column books_moved.network text not null\n",
              "column books_moved_pkey.network text\n", "constraint books_moved_pkey PRIMARY KEY (network)\n",
              "index CREATE UNIQUE INDEX books_moved_pkey ON fare.books_moved USING btree "
              "(network)\n"})
            drop(line);
    if (version < 3) {
        drop("column card_change.reuse integer not null default 0\n");
        drop("column card_change_pkey.reuse integer\n");
        edit("PRIMARY KEY (network, seq, reuse)", "PRIMARY KEY (network, seq)");
        edit("btree (network, seq, reuse)", "btree (network, seq)");
    }
    if (version < 2) {
        drop("column card_change.tap_time integer\n");
        drop("column card_change.tap_value integer\n");
    }
    return objects;
}

// Reads the schema that the database holds: "" when there is none, "ok" when it is the
// archive's, otherwise why it is refused.
std::string postgresStore::schemaState(std::string *problem) {
    result r;
    if (std::string e = run("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'fare'",
                            "cannot read the archive's schema", 0, nullptr, &r);
        !e.empty())
        return *problem = e, "";
    if (std::strcmp(PQgetvalue(r.get(), 0, 0), "0") == 0) return "";
    if (std::string e = run(SCHEMA_OBJECTS, "cannot read the archive's schema", 0, nullptr, &r); !e.empty())
        return *problem = e, "";
    const char *objects = PQgetvalue(r.get(), 0, 0);
    int found = 0;
    for (int v : {FIRST_SCHEMA_VERSION, SECOND_SCHEMA_VERSION, THIRD_SCHEMA_VERSION, FOURTH_SCHEMA_VERSION,
                  FIFTH_SCHEMA_VERSION, SIXTH_SCHEMA_VERSION, SCHEMA_VERSION})
        if (objectsOfVersion(v) == objects) found = v;
    if (found == 0) {
        *problem = "the database's schema fare is not the archive's, or holds objects of something else";
        return "";
    }
    if (std::string e = run(SCHEMA_KEEPING, "cannot read the archive's schema", 0, nullptr, &r); !e.empty())
        return *problem = e, "";
    if (PQntuples(r.get()) > 0) {
        std::string why = whyNotKept(PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1), PQgetvalue(r.get(), 0, 2),
                                     PQgetvalue(r.get(), 0, 3), std::strcmp(PQgetvalue(r.get(), 0, 4), "true") == 0);
        // Nothing is written to such a schema; check still reads what it holds, and says so.
        if (!readDespiteKeeping_ || writing_) return *problem = why, "";
        keeping_ = why;
    }
    if (std::string e = run("SELECT count(*), min(version), max(version) FROM fare.archive_schema",
                            "cannot read the archive's schema", 0, nullptr, &r);
        !e.empty())
        return *problem = e, "";
    const std::string version = std::to_string(found);
    if (std::strcmp(PQgetvalue(r.get(), 0, 0), "1") != 0 || version != PQgetvalue(r.get(), 0, 1)) {
        *problem = "the archive has a schema version this fare-network does not know";
        return "";
    }
    version_ = found;
    return "ok";
}

// Upgrades a schema of a version before, in the run's transaction that is open, so
// that it is upgraded and written, or left as it was, one version after the other. The two tables that change are
// locked first and whole, before any other lock of the run, so that two runs that
// upgrade wait for each other rather than deadlock; the second finds it done.
void postgresStore::upgradeSchema() {
    std::string problem =
        run("LOCK TABLE fare.archive_schema, fare.card_change IN ACCESS EXCLUSIVE MODE", "cannot write the archive");
    if (problem.empty() && schemaState(&problem) != "ok" && problem.empty())
        problem = "the database's schema fare was removed meanwhile";
    if (problem.empty() && version_ == FIRST_SCHEMA_VERSION) {
        problem = run(SCHEMA_2_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = SECOND_SCHEMA_VERSION;
    }
    if (problem.empty() && version_ == SECOND_SCHEMA_VERSION) {
        problem = run(SCHEMA_3_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = THIRD_SCHEMA_VERSION;
    }
    if (problem.empty() && version_ == THIRD_SCHEMA_VERSION) {
        problem = run(SCHEMA_4_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = FOURTH_SCHEMA_VERSION;
    }
    if (problem.empty() && version_ == FOURTH_SCHEMA_VERSION) {
        problem = run(SCHEMA_5_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = FIFTH_SCHEMA_VERSION;
    }
    if (problem.empty() && version_ == FIFTH_SCHEMA_VERSION) {
        problem = run(SCHEMA_6_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = SIXTH_SCHEMA_VERSION;
    }
    if (problem.empty() && version_ == SIXTH_SCHEMA_VERSION) {
        problem = run(SCHEMA_7_UPGRADE, "cannot upgrade the archive");
        if (problem.empty()) version_ = SCHEMA_VERSION;
    }
    if (!problem.empty()) rollback();
    orFail(problem);
}

// Lays out the schema when no run has yet; a run of another network may be doing the
// same, so the layout waits for the schema lock and looks again.
std::string postgresStore::layOutSchema() {
    if (std::string e = run("BEGIN", "cannot lay out the archive"); !e.empty()) return e;
    std::string problem;
    std::string state;
    if (problem = run(SCHEMA_LOCK, "cannot lay out the archive"); problem.empty()) {
        state = schemaState(&problem);
        if (problem.empty() && state.empty()) problem = run(SCHEMA, "cannot lay out the archive");
        if (problem.empty()) problem = run("COMMIT", "cannot lay out the archive");
    }
    if (!problem.empty()) run("ROLLBACK", "rolling back");
    return problem;
}

std::string postgresStore::connect() {
    close();
    const std::string &uri = uri_;
    // libpq would read a file of settings named in the location before it connects.
    if (std::string refused = refusedFileSetting(uri); !refused.empty()) return refused;
    char *parseError = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &parseError);
    if (options == nullptr) {
        // libpq's reason may quote the part of the URI it could not read, password and all.
        PQfreemem(parseError);
        return "the archive is not a PostgreSQL connection URI that libpq can read";
    }
    std::vector<const char *> keywords, values;
    bool timeoutGiven = std::getenv("PGCONNECT_TIMEOUT") != nullptr;
    bool nameGiven = std::getenv("PGAPPNAME") != nullptr;
    bool keepalivesGiven = false;
    std::string refused;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0)
            refused =
                "a connection URI may not hold a password, which other users could read in the process "
                "list; give it in a password file (PGPASSFILE, ~/.pgpass) or in PGPASSWORD";
        // A database named by a connection string is taken as a name, which the server's
        // refusal would then quote, password and all.
        if (std::strcmp(o->keyword, "dbname") == 0 && readsAsConnectionString(o->val) && refused.empty())
            refused = "a connection URI may not name its database by a connection string; give its parts in the URI";
        if (std::strcmp(o->keyword, "connect_timeout") == 0) timeoutGiven = true;
        if (std::strcmp(o->keyword, "application_name") == 0) nameGiven = true;
        if (std::strncmp(o->keyword, "keepalives", 10) == 0 || std::strcmp(o->keyword, "tcp_user_timeout") == 0)
            keepalivesGiven = true;
        keywords.push_back(o->keyword);
        values.push_back(o->val);
    }
    if (!refused.empty()) {
        PQconninfoFree(options);
        return refused;
    }
    // A server that takes the connection and never answers stops the run after a while.
    // Under the folder lock, within the bound of every other wait (2 s is libpq's least).
    const std::string connectTimeout =
        bounded_ ? std::to_string(std::max(2, ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS / 1000)) : "10";
    if (!timeoutGiven) keywords.push_back("connect_timeout"), values.push_back(connectTimeout.c_str());
    if (!nameGiven) keywords.push_back("application_name"), values.push_back("fare-network");
    // Over TCP, a connection that drops without a word is given up within a minute
    // rather than waited on for good.
    if (!keepalivesGiven) {
        static const char *const KEEPALIVES[][2] = {{"keepalives_idle", "15"},
                                                    {"keepalives_interval", "5"},
                                                    {"keepalives_count", "3"},
                                                    {"tcp_user_timeout", "30000"}};
        for (const auto &kv : KEEPALIVES) {
            keywords.push_back(kv[0]);
            values.push_back(kv[1]);
        }
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The database name is taken as a name, never as a further connection string.
    conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
    PQconninfoFree(options);
    if (conn_ == nullptr) return "cannot reach the archive: out of memory";
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string why = "cannot reach the archive: " + oneLine(PQerrorMessage(conn_));
        close();
        return why;
    }
    // The server's notices are no lines of this program.
    PQsetNoticeProcessor(
        conn_, [](void *, const char *) {}, nullptr);
    if (std::string e = setUpSession(); !e.empty()) return close(), e;
    std::string problem;
    std::string state = schemaState(&problem);
    if (problem.empty() && state.empty()) problem = layOutSchema();
    if (!problem.empty()) close();
    return problem;
}

void postgresStore::beginRead() {
    orFail(run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the archive"));
    inTransaction_ = true;
    writing_ = false;
}

// One run's transaction for one network: it takes the network's lock, checks the schema
// again under the tables' locks and records the network when it is new.
void postgresStore::beginWrite(const std::string &network, const std::string &now) {
    orFail(run("BEGIN", "cannot write the archive"));
    inTransaction_ = true;
    writing_ = true;
    now_ = now;
    const char *params[] = {network.c_str(), now.c_str()};
    upgradedNow_ = version_ != SCHEMA_VERSION;
    if (upgradedNow_) upgradeSchema();
    std::string problem;
    // The tables' locks let no one change their triggers or rules until the commit; runs
    // of other networks take the same locks, which do not wait for each other.
    problem =
        run("LOCK TABLE fare.archive_schema IN ACCESS SHARE MODE; "
            "LOCK TABLE fare.network, fare.ledger_record, fare.card_change, fare.ledger_state, fare.lost_record, "
            "fare.books_moved, fare.card_tap, fare.tap_total, fare.tap_total_kept IN ROW EXCLUSIVE MODE",
            "cannot write the archive");
    if (problem.empty() && schemaState(&problem) != "ok" && problem.empty())
        problem = "the database's schema fare was removed meanwhile";
    // A schema set back to the version before since this run upgraded or read it is not written.
    if (problem.empty() && version_ != SCHEMA_VERSION)
        problem = "the archive has a schema version this fare-network does not know";
    if (problem.empty()) problem = run(NETWORK_LOCK, "cannot write the archive", 1, params);
    // A network new to the database has no records: its totals stand for them from the start.
    if (problem.empty())
        problem =
            run("WITH added AS (INSERT INTO fare.network (network, first_archived_at) VALUES ($1, $2::timestamp) "
                "ON CONFLICT DO NOTHING RETURNING network) "
                "INSERT INTO fare.tap_total_kept (network, kept_since) SELECT network, $2::timestamp FROM added",
                "cannot write the archive", 2, params);
    if (!problem.empty()) rollback();
    orFail(problem);
    refuseMoved(params);
}

// A network whose books were moved out of this database is refused, naming where they
// went, unless they are being moved back; the database's other networks are not.
void postgresStore::refuseMoved(const char *const *params) {
    if (version_ < FOURTH_SCHEMA_VERSION || movingBack_) return;
    result r =
        query("SELECT moved_to, to_char(moved_at, 'YYYY-MM-DD HH24:MI:SS') FROM fare.books_moved WHERE network = $1", 1,
              params);
    if (PQntuples(r.get()) == 0) return;
    orFail(movedRefusal(PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1)));
}

std::string postgresStore::movedOut(const std::string &network) {
    if (version_ < FOURTH_SCHEMA_VERSION) return "";
    const char *params[] = {network.c_str()};
    result r =
        query("SELECT moved_to, to_char(moved_at, 'YYYY-MM-DD HH24:MI:SS') FROM fare.books_moved WHERE network = $1", 1,
              params);
    return PQntuples(r.get()) > 0 ? movedRefusal(PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1)) : "";
}

void postgresStore::markMoved(const std::string &network, const std::string &movedTo, const std::string &at) {
    requireTransaction();
    const char *params[] = {network.c_str(), movedTo.c_str(), at.c_str()};
    query(
        "INSERT INTO fare.books_moved (network, moved_to, moved_at) VALUES ($1, $2, $3::timestamp) ON CONFLICT "
        "(network) DO UPDATE SET moved_to = EXCLUDED.moved_to, moved_at = EXCLUDED.moved_at",
        3, params, "cannot write the archive");
}

void postgresStore::clearMoved(const std::string &network) {
    requireTransaction();
    const char *params[] = {network.c_str()};
    query("DELETE FROM fare.books_moved WHERE network = $1", 1, params, "cannot write the archive");
}

// Commits everything stored since beginWrite, or ends a read; the connection stays
// until the store is destroyed.
void postgresStore::commit() {
    if (!writing_) return rollback();
    requireTransaction();
    inTransaction_ = false;
    writing_ = false;
    std::string problem = run("COMMIT", "cannot commit the archive");
    if (problem.empty() && PQtransactionStatus(conn_) != PQTRANS_IDLE) problem = "cannot commit the archive";
    orFail(problem);
}

// The state of each ledger, and the last generation of each ledger that has none, with
// its records, and the highest card change sequence number.
void postgresStore::readHeld(const std::string &network, heldLedger held[NUM_LEDGERS], long long *highestSequence) {
    if (conn_ == nullptr) orFail("the archive is not open");
    const char *params[] = {network.c_str()};
    if (!writing_) refuseMoved(params);
    result r = query(
        "SELECT ledger, resets, removed, generation, archived FROM fare.ledger_state WHERE network = $1 ORDER BY "
        "ledger",
        1, params);
    bool everyLedgerStated = true;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        held[k] = heldLedger{};
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            std::string ledger;
            archivedLedgerState state{};
            taken(readLedgerState(fields(r, i), &ledger, &state));
            if (ledger != LEDGERS[k]) continue;
            held[k].hasState = true;
            held[k].resets = state.resets;
            held[k].removed = state.removed;
            held[k].generation = state.generation;
            held[k].archived = state.archived;
        }
        everyLedgerStated = everyLedgerStated && held[k].hasState;
    }
    if (!everyLedgerStated) {
        r = query(
            "SELECT r.ledger, r.generation, r.packed_time, r.mot, r.in_out, r.payment, "
            "r.terminal_info FROM fare.ledger_record r JOIN (SELECT ledger, max(generation) AS "
            "generation FROM fare.ledger_record WHERE network = $1 GROUP BY ledger) g "
            "ON r.ledger = g.ledger AND r.generation = g.generation "
            "WHERE r.network = $1 ORDER BY r.ledger, r.record_no",
            1, params);
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const std::vector<rowField> row = fields(r, i);
            long long generation = 0;
            paymentData record{};
            if (!rowNumber(row.at(1), &generation)) taken(plantedRow("ledger_record"));
            taken(readRecordFields(rowFields(row).subspan(2), &record));
            int k = ledgerIndex(PQgetvalue(r.get(), i, 0));
            if (k < 0 || held[k].hasState) continue;
            held[k].lastGeneration = generation;
            held[k].lastRecords.push_back(record);
        }
    }
    r = query("SELECT coalesce(max(seq), 0) FROM fare.card_change WHERE network = $1", 1, params);
    *highestSequence = number(r, 0, 0, "card_change");
}

std::vector<storedChange> postgresStore::readChanges(const char *condition, const char *const *params) {
    const std::string sql = std::string(
                                "SELECT seq, card, kind, balance_before, balance_after, amount, "
                                "to_char(changed_at, 'YYYY-MM-DD HH24:MI:SS'), ") +
                            tapAndReuse() + ", " + adjustedColumn() +
                            " FROM fare.card_change c WHERE network = $1 AND " + condition + " ORDER BY " +
                            changeOrder();
    result r = query(sql.c_str(), 2, params);
    std::vector<storedChange> changes;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        storedChange &change = changes.emplace_back();
        taken(readStoredChange(fields(r, i), &change));
        std::string card;
        if (!unescapeText(change.card, &card, 4 * ADJUSTMENT_REASON_LENGTH)) taken(plantedRow("card_change"));
        change.card = card;
        if (std::string adjusted; !change.adjustedCard.empty()) {
            if (!unescapeCardName(change.adjustedCard, &adjusted)) taken(plantedRow("card_change"));
            change.adjustedCard = adjusted;
        }
    }
    return changes;
}

std::vector<storedChange> postgresStore::changesNumbered(const std::string &network,
                                                         const std::vector<long long> &sequences) {
    if (conn_ == nullptr) orFail("the archive is not open");
    if (sequences.empty()) return {};
    std::string array = "{";
    for (long long sequence : sequences) arrayNumber(&array, sequence);
    array += '}';
    const char *params[] = {network.c_str(), array.c_str()};
    if (!writing_) refuseMoved(params);
    return readChanges("seq = ANY ($2::bigint[])", params);
}

// Each table's new rows go in one statement: each column as one array, which the server
// unnests into rows; a key stored already is skipped.
long long postgresStore::storeRecords(const std::string &network, const std::vector<archivedRecord> &records) {
    requireTransaction();
    if (records.empty()) return 0;
    std::string ledger = "{", generation = "{", recordNo = "{", packed = "{", mot = "{", inOut = "{", payment = "{",
                info = "{", archivedAt = "{", tappedAt = "{";
    for (const archivedRecord &r : records) {
        arrayText(&ledger, r.ledger);
        arrayNumber(&generation, r.generation);
        arrayNumber(&recordNo, r.recordNo);
        arrayNumber(&packed, r.fields.lastTimeInfo_P);
        arrayNumber(&mot, r.fields.mot_P);
        arrayNumber(&inOut, r.fields.inOut_P);
        arrayNumber(&payment, r.fields.payment);
        arrayNumber(&info, r.fields.terminalInfo);
        arrayText(&archivedAt, r.archivedAt);
        arrayText(&tappedAt, r.tappedAt, r.tappedAt.empty());
    }
    for (std::string *a :
         {&ledger, &generation, &recordNo, &packed, &mot, &inOut, &payment, &info, &archivedAt, &tappedAt})
        *a += '}';
    const char *params[] = {network.c_str(), ledger.c_str(),     generation.c_str(), recordNo.c_str(),
                            packed.c_str(),  mot.c_str(),        inOut.c_str(),      payment.c_str(),
                            info.c_str(),    archivedAt.c_str(), tappedAt.c_str()};
    result r = query(
        "INSERT INTO fare.ledger_record (network, ledger, generation, record_no, packed_time, mot, "
        "in_out, payment, terminal_info, archived_at, tapped_at) "
        "SELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::integer[], $5::integer[], "
        "$6::integer[], $7::integer[], $8::integer[], $9::integer[], $10::timestamp[], "
        "$11::timestamp[]) ON CONFLICT DO NOTHING RETURNING ledger, generation, record_no",
        11, params, "cannot write the archive");
    // The records stored, by their keys: one held already is passed over.
    const long long stored = PQntuples(r.get());
    std::string addedLedger = "{", addedGeneration = "{", addedRecordNo = "{";
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        arrayText(&addedLedger, PQgetvalue(r.get(), i, 0));
        arrayNumber(&addedGeneration, number(r, i, 1, "ledger_record"));
        arrayNumber(&addedRecordNo, number(r, i, 2, "ledger_record"));
    }
    for (std::string *a : {&addedLedger, &addedGeneration, &addedRecordNo}) *a += '}';
    // The card each tap charged, beside its record; the card number escaped as card_change's.
    std::string tapLedger = "{", tapGeneration = "{", tapRecordNo = "{", terminal = "{", card = "{", charged = "{",
                balance = "{";
    bool anyTap = false;
    for (const archivedRecord &t : records) {
        if (!t.hasCardTap) continue;
        anyTap = true;
        arrayText(&tapLedger, t.ledger);
        arrayNumber(&tapGeneration, t.generation);
        arrayNumber(&tapRecordNo, t.recordNo);
        arrayNumber(&terminal, terminalOfLedger(t.ledger));
        arrayText(&card, escapeCardName(t.card));
        arrayNumber(&charged, t.charged);
        arrayNumber(&balance, t.balanceAfter);
    }
    for (std::string *a : {&tapLedger, &tapGeneration, &tapRecordNo, &terminal, &card, &charged, &balance}) *a += '}';
    const char *tapParams[] = {network.c_str(),  tapLedger.c_str(), tapGeneration.c_str(), tapRecordNo.c_str(),
                               terminal.c_str(), card.c_str(),      charged.c_str(),       balance.c_str()};
    if (anyTap)
        query(
            "INSERT INTO fare.card_tap (network, ledger, generation, record_no, terminal, card, charged, "
            "balance_after) SELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::integer[], $5::integer[], "
            "$6::text[], $7::integer[], $8::integer[]) ON CONFLICT DO NOTHING",
            8, tapParams, "cannot write the archive");
    if (stored == 0 || !totalsKept(network)) return stored;
    // Their totals added to the groups they fall in, their card taps counted; then the
    // totals of their generations proved against every record of them.
    const char *addedParams[] = {network.c_str(), addedLedger.c_str(), addedGeneration.c_str(), addedRecordNo.c_str()};
    const std::string sql =
        std::string("INSERT INTO fare.tap_total ") +
        FARE_TOTALS_OF_RECORDS(
            "fare.ledger_record r LEFT JOIN fare.card_tap t USING (network, ledger, generation, record_no) WHERE "
            "network = $1 AND (ledger, generation, record_no) IN (SELECT * FROM unnest($2::text[], $3::bigint[], "
            "$4::integer[]))") +
        " GROUP BY 1, 2, 3, 4, 5, 6 ON CONFLICT (network, dated, day, hour, ledger, generation) DO UPDATE SET taps "
        "= fare.tap_total.taps + excluded.taps, charged = fare.tap_total.charged + excluded.charged, first_record = "
        "least(fare.tap_total.first_record, excluded.first_record), last_record = greatest(fare.tap_total.last_record, "
        "excluded.last_record), card_taps = fare.tap_total.card_taps + excluded.card_taps";
    query(sql.c_str(), 4, addedParams, "cannot write the archive");
    std::string first;
    if (totalsDiffering(network, addedLedger, addedGeneration, &first) > 0)
        orFail("the archive's totals of the ledger records do not add up to its records (" + first +
               "); nothing was archived");
    return stored;
}

long long postgresStore::storeChanges(const std::string &network, const std::vector<storedChange> &changes) {
    requireTransaction();
    if (changes.empty()) return 0;
    std::string seq = "{", card = "{", kind = "{", before = "{", after = "{", amount = "{", changedAt = "{",
                tapTime = "{", tapValue = "{", reuse = "{", adjusted = "{";
    for (const storedChange &c : changes) {
        arrayNumber(&seq, c.sequence);
        arrayNumber(&reuse, c.reuse);
        // A card name is stored as the record of card changes writes it: printable
        // ASCII as it is, a backslash and every other byte as \xNN, so that any name fits
        // a database of any encoding.
        arrayText(&card, escapeCardName(c.card));
        arrayText(&kind, c.kind);
        if (c.hasBefore)
            arrayNumber(&before, c.balanceBefore);
        else
            arrayText(&before, "", true);
        arrayNumber(&after, c.balanceAfter);
        arrayNumber(&amount, c.amount);
        arrayText(&changedAt, c.changedAt);
        if (c.hasTap) {
            arrayNumber(&tapTime, c.tapTime);
            arrayNumber(&tapValue, c.tapValue);
        } else {
            arrayText(&tapTime, "", true);
            arrayText(&tapValue, "", true);
        }
        if (c.adjustedCard.empty())
            arrayText(&adjusted, "", true);
        else
            arrayText(&adjusted, escapeCardName(c.adjustedCard));
    }
    for (std::string *a :
         {&seq, &card, &kind, &before, &after, &amount, &changedAt, &tapTime, &tapValue, &reuse, &adjusted})
        *a += '}';
    const char *params[] = {network.c_str(), seq.c_str(),      card.c_str(),   kind.c_str(),
                            before.c_str(),  after.c_str(),    amount.c_str(), changedAt.c_str(),
                            tapTime.c_str(), tapValue.c_str(), reuse.c_str(),  adjusted.c_str()};
    // A change held as it is under its number and reuse is passed over; one held under
    // them otherwise fails the run on the key, never passed over as ON CONFLICT DO
    // NOTHING would. Runs of one network wait for each other (NETWORK_LOCK), so nothing
    // comes between the look and the insert.
    result r = query(
        "INSERT INTO fare.card_change (network, seq, card, kind, balance_before, balance_after, "
        "amount, changed_at, tap_time, tap_value, reuse, adjusted_card) "
        "SELECT $1, n.* FROM unnest($2::bigint[], $3::text[], $4::text[], $5::integer[], "
        "$6::integer[], $7::bigint[], $8::timestamp[], $9::integer[], $10::integer[], $11::integer[], $12::text[]) "
        "AS n (seq, card, kind, balance_before, balance_after, amount, changed_at, tap_time, tap_value, reuse, "
        "adjusted_card) "
        "WHERE NOT EXISTS (SELECT FROM fare.card_change h WHERE h.network = $1 AND h.seq = n.seq AND "
        "h.reuse = n.reuse AND h.card = n.card AND h.kind = n.kind AND h.balance_before IS NOT DISTINCT FROM "
        "n.balance_before AND h.balance_after = n.balance_after AND h.amount = n.amount AND h.changed_at = "
        "n.changed_at AND h.tap_time IS NOT DISTINCT FROM n.tap_time AND h.tap_value IS NOT DISTINCT FROM "
        "n.tap_value AND h.adjusted_card IS NOT DISTINCT FROM n.adjusted_card)",
        12, params, "cannot write the archive");
    return affected(r);
}

void postgresStore::storeName(const std::string &network, const std::string &name) {
    requireTransaction();
    const char *params[] = {network.c_str(), name.c_str()};
    query("UPDATE fare.network SET name = nullif($2, '') WHERE network = $1 AND name IS DISTINCT FROM nullif($2, '')",
          2, params, "cannot write the archive");
}

void postgresStore::storeStates(const std::string &network, const std::map<std::string, archivedLedgerState> &states,
                                bool onlyLater) {
    requireTransaction();
    if (states.empty()) return;
    std::string ledger = "{", resets = "{", removed = "{", generation = "{", archived = "{";
    for (const auto &[name, st] : states) {
        arrayText(&ledger, name);
        arrayNumber(&resets, st.resets);
        arrayNumber(&removed, st.removed);
        arrayNumber(&generation, st.generation);
        arrayNumber(&archived, st.archived);
    }
    for (std::string *a : {&ledger, &resets, &removed, &generation, &archived}) *a += '}';
    const char *params[] = {network.c_str(), ledger.c_str(),     resets.c_str(),
                            removed.c_str(), generation.c_str(), archived.c_str()};
    // A copy from elsewhere may only carry a ledger's state forward, never back.
    std::string sql =
        "INSERT INTO fare.ledger_state (network, ledger, resets, removed, generation, archived) "
        "SELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::bigint[], $5::bigint[], $6::bigint[]) "
        "ON CONFLICT (network, ledger) DO UPDATE SET resets = excluded.resets, removed = excluded.removed, "
        "generation = excluded.generation, archived = excluded.archived";
    if (onlyLater)
        sql +=
            " WHERE (excluded.generation, excluded.archived) > (fare.ledger_state.generation, "
            "fare.ledger_state.archived)";
    query(sql.c_str(), 6, params, "cannot write the archive");
}

// Each loss is stored once.
void postgresStore::storeLosses(const std::string &network, const std::vector<archivedLoss> &losses) {
    requireTransaction();
    if (losses.empty()) return;
    std::string ledger = "{", generation = "{", count = "{", noticedAt = "{";
    for (const archivedLoss &l : losses) {
        arrayText(&ledger, l.ledger);
        arrayNumber(&generation, l.generation);
        arrayNumber(&count, l.lost);
        arrayText(&noticedAt, l.noticedAt);
    }
    for (std::string *a : {&ledger, &generation, &count, &noticedAt}) *a += '}';
    const char *params[] = {network.c_str(), ledger.c_str(), generation.c_str(), count.c_str(), noticedAt.c_str()};
    query(
        "INSERT INTO fare.lost_record (network, ledger, generation, lost, noticed_at) "
        "SELECT $1, * FROM unnest($2::text[], $3::bigint[], $4::bigint[], $5::timestamp[]) "
        "ON CONFLICT DO NOTHING",
        5, params, "cannot write the archive");
}

// The figures in the read transaction that is open, or in one of their own: one snapshot
// for every figure. Sums come as decimal text, which may pass what 64 bits hold.
storedFigures postgresStore::figures(const std::string &network, const std::string &from, const std::string &to) {
    storedFigures f;
    if (conn_ == nullptr) orFail("the archive is not open");
    const char *params[] = {network.c_str(), from.c_str(), to.c_str()};
    const bool ownTransaction = !inTransaction_;
    if (ownTransaction) beginRead();
    if (!writing_) refuseMoved(params);
    // Each network whose totals stand for its records is read from them, the groups of the
    // period alone; any other from its records, which only those networks' are read of.
    const bool totals = version_ == SCHEMA_VERSION;
    std::string fromRecords = "{";
    if (totals) {
        result unkept = query(
            "SELECT network FROM fare.network WHERE ($1 = '' OR network = $1) AND network NOT IN (SELECT network "
            "FROM fare.tap_total_kept) ORDER BY 1",
            1, params);
        for (int i = 0; i < PQntuples(unkept.get()); ++i) arrayText(&fromRecords, PQgetvalue(unkept.get(), i, 0));
    }
    fromRecords += '}';
    const char *withRecords[] = {network.c_str(), from.c_str(), to.c_str(), fromRecords.c_str()};
    const std::string ofRecords = totals ? "network = ANY ($4::text[])" : "($1 = '' OR network = $1)";
    const std::string taps =
        "SELECT network, to_char(tapped_at, 'YYYY-MM-DD'), ledger, extract(hour FROM tapped_at)::integer, count(*), "
        "sum(payment)::text FROM fare.ledger_record WHERE " +
        ofRecords + " AND tapped_at >= $2::date AND tapped_at < $3::date + 1 GROUP BY 1, 2, 3, 4" +
        (totals ? " UNION ALL SELECT network, to_char(day, 'YYYY-MM-DD'), ledger, hour, sum(taps), sum(charged)::text "
                  "FROM fare.tap_total WHERE ($1 = '' OR network = $1) AND dated AND day >= $2::date AND day <= "
                  "$3::date AND network <> ALL ($4::text[]) GROUP BY 1, 2, 3, 4"
                : "") +
        " ORDER BY 1, 2, 3, 4";
    result r = query(taps.c_str(), totals ? 4 : 3, withRecords);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readTapFigures(fields(r, i), &f.tapRows.emplace_back()));
    r = query(
        "SELECT network, to_char(changed_at, 'YYYY-MM-DD'), kind, count(*), sum(amount)::text FROM fare.card_change "
        "WHERE ($1 = '' OR network = $1) AND changed_at >= $2::date AND changed_at < $3::date + 1 "
        "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
        3, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readChangeFigures(fields(r, i), &f.changeRows.emplace_back()));
    const char *undatedParams[] = {network.c_str(), fromRecords.c_str()};
    const std::string undated =
        std::string("SELECT network, count(*), sum(payment)::text FROM fare.ledger_record WHERE ") +
        (totals ? "network = ANY ($2::text[])" : "($1 = '' OR network = $1)") + " AND tapped_at IS NULL GROUP BY 1" +
        (totals ? " UNION ALL SELECT network, sum(taps), sum(charged)::text FROM fare.tap_total WHERE ($1 = '' OR "
                  "network = $1) AND NOT dated AND network <> ALL ($2::text[]) GROUP BY 1"
                : "") +
        " ORDER BY 1";
    r = query(undated.c_str(), totals ? 2 : 1, undatedParams);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readUndatedFigures(fields(r, i), &f.undatedRows.emplace_back()));
    // A network's name is outside input: it is shown escaped. An archive of a version
    // before names none.
    r = query(version_ >= SIXTH_SCHEMA_VERSION ? "SELECT network, coalesce(name, '') FROM fare.network ORDER BY 1"
                                               : "SELECT network, '' FROM fare.network ORDER BY 1");
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        f.networks.emplace_back(PQgetvalue(r.get(), i, 0));
        if (const std::string name = PQgetvalue(r.get(), i, 1); !name.empty()) f.names[f.networks.back()] = name;
    }
    r = query("SELECT network, sum(lost) FROM fare.lost_record WHERE ($1 = '' OR network = $1) GROUP BY 1 ORDER BY 1",
              1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readLostFigures(fields(r, i), &f.lost.emplace_back()));
    if (ownTransaction) rollback();
    return f;
}

// The network's books in the read transaction that is open: its card changes numbered
// below nextSequence, with their card names as the folder writes them, each generation
// of each ledger with its count, sum and first and last place, the records of the
// generation of each ledger that stands now (its state's, or the latest), the ledgers'
// states and losses.
bool postgresStore::totalsKept(const std::string &network) {
    if (version_ != SCHEMA_VERSION) return false;
    const char *params[] = {network.c_str()};
    result r = query("SELECT count(*) FROM fare.tap_total_kept WHERE network = $1", 1, params);
    return number(r, 0, 0, "tap_total_kept") > 0;
}

long long postgresStore::totalsDiffering(const std::string &network, const std::string &ledgers,
                                         const std::string &generations, std::string *first) {
    const char *params[] = {network.c_str(), ledgers.c_str(), generations.c_str()};
    const std::string which =
        ledgers.empty() ? "" : " AND (ledger, generation) IN (SELECT * FROM unnest($2::text[], $3::bigint[]))";
    const std::string kept =
        "SELECT network, dated, day, hour, ledger, generation, taps, charged, first_record, last_record, card_taps "
        "FROM fare.tap_total WHERE network = $1" +
        which;
    const std::string made = std::string(TOTALS_OF_RECORDS) + which + " GROUP BY 1, 2, 3, 4, 5, 6";
    const std::string sql =
        "SELECT count(*) OVER (), ledger, generation, dated, to_char(day, 'YYYY-MM-DD'), hour FROM (SELECT dated, "
        "day, hour, ledger, generation FROM (" +
        kept + " EXCEPT " + made + ") a UNION SELECT dated, day, hour, ledger, generation FROM (" + made + " EXCEPT " +
        kept + ") b) d ORDER BY ledger, generation, day, hour LIMIT 1";
    result r = query(sql.c_str(), ledgers.empty() ? 1 : 3, params);
    if (PQntuples(r.get()) == 0) return 0;
    *first = escapeCardName(PQgetvalue(r.get(), 0, 1)) + " generation " + PQgetvalue(r.get(), 0, 2) +
             (std::strcmp(PQgetvalue(r.get(), 0, 3), "t") != 0
                  ? std::string(", taps of no moment")
                  : ", " + std::string(PQgetvalue(r.get(), 0, 4)) + " hour " + PQgetvalue(r.get(), 0, 5));
    return number(r, 0, 0, "tap_total");
}

// Lays the network's totals out from its records, once, in the run's transaction and
// under its network's lock: rows of its own, which no run of another network waits for
// (but in the run that upgraded the schema, which leaves them to the next).
// The statement may take as long as the records need, the bound of a run's statements
// lifted for it alone.
void postgresStore::layOutTotals(const std::string &network) {
    requireTransaction();
    // A run that upgraded the schema holds its tables whole until it commits, and every
    // other network's runs wait for it: it leaves the totals to the network's next run.
    if (network.empty() || upgradedNow_ || totalsKept(network)) return;
    result bound = query("SELECT pg_catalog.current_setting('statement_timeout')");
    const std::string wait = PQgetvalue(bound.get(), 0, 0);
    const char *params[] = {network.c_str(), now_.c_str()};
    query("SELECT pg_catalog.set_config('statement_timeout', '0', true)", 0, nullptr, "cannot write the archive");
    query("DELETE FROM fare.tap_total WHERE network = $1", 1, params, "cannot write the archive");
    const std::string fill =
        std::string("INSERT INTO fare.tap_total ") + TOTALS_OF_RECORDS + " GROUP BY 1, 2, 3, 4, 5, 6";
    query(fill.c_str(), 1, params, "cannot lay out the archive's totals");
    query("INSERT INTO fare.tap_total_kept (network, kept_since) VALUES ($1, $2::timestamp)", 2, params,
          "cannot write the archive");
    const char *waitParams[] = {wait.c_str()};
    query("SELECT pg_catalog.set_config('statement_timeout', $1, true)", 1, waitParams, "cannot write the archive");
}

bool postgresStore::readBooks(const std::string &network, long long nextSequence, bool recount, archiveBooks *books) {
    *books = archiveBooks{};
    books->keepingProblem = keeping_;
    if (conn_ == nullptr) orFail("the archive is not open");
    const std::string next = std::to_string(nextSequence);
    const char *params[] = {network.c_str(), next.c_str()};
    refuseMoved(params);
    result r = query("SELECT count(*) FROM fare.network WHERE network = $1", 1, params);
    if (number(r, 0, 0, "network") == 0) return false;
    books->networkId = network;
    // An archive of the version before noted no tap of a change.
    const std::string changesSql =
        std::string("SELECT seq, card, kind, balance_after, amount, to_char(changed_at, 'YYYY-MM-DD HH24:MI:SS'), ") +
        (version_ == FIRST_SCHEMA_VERSION ? "NULL, NULL" : "tap_time, tap_value") + ", " + adjustedColumn() +
        " FROM fare.card_change c WHERE network = $1 AND seq < $2::bigint ORDER BY " + changeOrder();
    r = query(changesSql.c_str(), 2, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        archivedChange &change = books->changes.emplace_back();
        taken(readArchivedChange(fields(r, i), &change));
        std::string card;
        if (unescapeText(change.card, &card, 4 * ADJUSTMENT_REASON_LENGTH)) change.card = card;
        if (!splitStoredCard(change.kind, &change.card, &change.reason)) taken(plantedRow("card_change"));
        if (std::string adjusted; !change.adjustedCard.empty()) {
            if (!unescapeCardName(change.adjustedCard, &adjusted)) taken(plantedRow("card_change"));
            change.adjustedCard = adjusted;
        }
    }
    // Each generation from the totals, once they stand for every record; recounted, from
    // the records, and every group of the totals compared with them. Sums as numeric
    // text: a planted archive cannot make them overflow here.
    const bool kept = totalsKept(network);
    if (kept && recount) {
        std::string first;
        if (const long long n = totalsDiffering(network, "", "", &first); n > 0)
            books->totalsProblem = totalsDifferingProblem(n, first);
    }
    const std::string generationsSql =
        kept && !recount
            ? std::string(
                  "SELECT ledger, generation, sum(taps), sum(charged), min(first_record), max(last_record), "
                  "sum(card_taps) FROM fare.tap_total WHERE network = $1 GROUP BY ledger, generation ORDER "
                  "BY ledger, generation")
            : std::string(
                  "SELECT r.ledger, r.generation, count(*), sum(r.payment::bigint), min(r.record_no), "
                  "max(r.record_no), ") +
                  (version_ >= FIFTH_SCHEMA_VERSION ? "count(t.record_no) FROM fare.ledger_record r LEFT JOIN "
                                                      "fare.card_tap t USING (network, ledger, generation, record_no)"
                                                    : "0 FROM fare.ledger_record r") +
                  " WHERE r.network = $1 GROUP BY r.ledger, r.generation ORDER BY r.ledger, r.generation";
    r = query(generationsSql.c_str(), 1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i)
        taken(readGeneration(fields(r, i), &books->generations.emplace_back()));
    readLedgerStates(params, &books->states);
    r = query(
        "SELECT ledger, generation, lost, to_char(noticed_at, 'YYYY-MM-DD HH24:MI:SS') FROM "
        "fare.lost_record WHERE network = $1 ORDER BY ledger, generation",
        1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readLoss(fields(r, i), &books->losses.emplace_back()));
    // The standing generation of each ledger: its state's, or else the latest it holds, as
    // the totals tell it once they stand for the records.
    const std::string standing =
        std::string(
            "SELECT r.ledger, r.generation, r.packed_time, r.mot, r.in_out, r.payment, r.terminal_info "
            "FROM fare.ledger_record r JOIN (SELECT ledger, coalesce((SELECT generation FROM "
            "fare.ledger_state s WHERE s.network = $1 AND s.ledger = l.ledger), max(generation)) AS "
            "generation FROM ") +
        (kept && !recount ? "fare.tap_total" : "fare.ledger_record") +
        " l WHERE network = $1 GROUP BY ledger) g ON r.ledger = g.ledger AND r.generation = g.generation WHERE "
        "r.network = $1 ORDER BY r.ledger, r.record_no";
    r = query(standing.c_str(), 1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::vector<rowField> row = fields(r, i);
        paymentData record{};
        taken(readRecordFields(rowFields(row).subspan(2), &record));
        books->latest[PQgetvalue(r.get(), i, 0)].push_back(record);
    }
    return true;
}

// Everything the database holds of the network, in the transaction that is open: every
// ledger record, every card change with its card name as the folder has it, the state
// of each ledger and the records that resets removed unseen.
archiveContent postgresStore::readContent(const std::string &network) {
    requireTransaction();
    archiveContent content;
    const char *params[] = {network.c_str()};
    if (!writing_) refuseMoved(params);
    // An archive of a version before the card taps holds none.
    const std::string recordsSql =
        std::string(
            "SELECT r.ledger, r.generation, r.record_no, r.packed_time, r.mot, r.in_out, r.payment, r.terminal_info, "
            "to_char(r.archived_at, 'YYYY-MM-DD HH24:MI:SS'), to_char(r.tapped_at, 'YYYY-MM-DD HH24:MI:SS'), ") +
        (version_ >= FIFTH_SCHEMA_VERSION ? "t.card, t.charged, t.balance_after FROM fare.ledger_record r LEFT JOIN "
                                            "fare.card_tap t USING (network, ledger, generation, record_no)"
                                          : "NULL, NULL, NULL FROM fare.ledger_record r") +
        " WHERE r.network = $1 ORDER BY r.ledger, r.generation, r.record_no";
    result r = query(recordsSql.c_str(), 1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        archivedRecord &record = content.records.emplace_back();
        taken(readArchivedRecord(fields(r, i), &record));
        std::string card;
        if (record.hasCardTap && !unescapeCardName(record.card, &card)) taken(plantedRow("card_tap"));
        record.card = card;
    }
    const char *every[] = {network.c_str(), ""};
    content.changes = readChanges("$2 = ''", every);
    readLedgerStates(params, &content.states);
    r = query(
        "SELECT ledger, generation, lost, to_char(noticed_at, 'YYYY-MM-DD HH24:MI:SS') FROM fare.lost_record "
        "WHERE network = $1 ORDER BY ledger, generation",
        1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) taken(readLoss(fields(r, i), &content.losses.emplace_back()));
    return content;
}

// The card taps of each card of the network, in the read transaction that is open: counted
// and summed, and with withFirst each card's first tap by the order of the SQLite store's.
void postgresStore::readCardTapSums(const std::string &network, bool withFirst, archiveBooks *books) {
    requireTransaction();
    if (version_ < FIFTH_SCHEMA_VERSION) return;
    const char *params[] = {network.c_str()};
    result r = query("SELECT card, count(*), sum(charged::bigint) FROM fare.card_tap WHERE network = $1 GROUP BY card",
                     1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::string stored, card;
        cardTapSum sum;
        taken(readCardTapTotal(fields(r, i), &stored, &sum));
        if (!unescapeCardName(stored, &card)) taken(plantedRow("card_tap"));
        books->cardTaps[card] = sum;
    }
    if (!withFirst) return;
    r = query(
        "SELECT ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, "
        "to_char(archived_at, 'YYYY-MM-DD HH24:MI:SS'), to_char(tapped_at, 'YYYY-MM-DD HH24:MI:SS'), card, charged, "
        "balance_after FROM (SELECT row_number() OVER (PARTITION BY t.card ORDER BY r.tapped_at NULLS LAST, "
        "t.balance_after::bigint + t.charged DESC, r.ledger, r.generation, r.record_no) AS k, r.ledger, "
        "r.generation, r.record_no, r.packed_time, r.mot, r.in_out, r.payment, r.terminal_info, r.archived_at, "
        "r.tapped_at, t.card, t.charged, t.balance_after FROM fare.card_tap t JOIN fare.ledger_record r USING "
        "(network, ledger, generation, record_no) WHERE t.network = $1) s WHERE k = 1",
        1, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        archivedRecord record;
        taken(readArchivedRecord(fields(r, i), &record));
        std::string card;
        if (!record.hasCardTap || !unescapeCardName(record.card, &card)) taken(plantedRow("card_tap"));
        record.card = card;
        auto sum = books->cardTaps.find(card);
        if (sum == books->cardTaps.end()) taken(plantedRow("card_tap"));
        sum->second.hasFirst = true;
        sum->second.first = record;
    }
}

void postgresStore::readCard(const std::string &network, const std::string &card, std::vector<storedChange> *changes,
                             std::vector<archivedRecord> *taps) {
    requireTransaction();
    const std::string escaped = escapeCardName(card);
    const char *params[] = {network.c_str(), escaped.c_str()};
    // A correction keeps its reason after the card number; they are few, and taken apart
    // here. An adjustment of the card's books names it in a column of its own.
    const char *condition = version_ >= FIFTH_SCHEMA_VERSION ? "(card = $2 OR kind = 'correct' OR adjusted_card = $2)"
                                                             : "(card = $2 OR kind = 'correct')";
    for (storedChange &change : readChanges(condition, params)) {
        std::string number = change.card, reason;
        if (!splitStoredCard(change.kind, &number, &reason)) taken(plantedRow("card_change"));
        if (number == card || change.adjustedCard == card) changes->push_back(change);
    }
    if (version_ < FIFTH_SCHEMA_VERSION) return;
    result r = query(
        "SELECT r.ledger, r.generation, r.record_no, r.packed_time, r.mot, r.in_out, r.payment, r.terminal_info, "
        "to_char(r.archived_at, 'YYYY-MM-DD HH24:MI:SS'), to_char(r.tapped_at, 'YYYY-MM-DD HH24:MI:SS'), t.card, "
        "t.charged, t.balance_after FROM fare.card_tap t JOIN fare.ledger_record r USING (network, ledger, "
        "generation, record_no) WHERE t.network = $1 AND t.card = $2 ORDER BY t.ledger, t.generation, t.record_no",
        2, params);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        archivedRecord &record = taps->emplace_back();
        taken(readArchivedRecord(fields(r, i), &record));
        if (!record.hasCardTap) taken(plantedRow("card_tap"));
        record.card = card;
    }
}

}  // namespace

std::unique_ptr<archiveStore> makePostgresStore(const std::string &uri) { return std::make_unique<postgresStore>(uri); }

extern const storeKind POSTGRES_STORE = {
    "postgresql",      true, isPostgresUri, uriShown, postgresPlace, [](const std::string &) { return true; },
    makePostgresStore,
};
