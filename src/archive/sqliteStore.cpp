// The archive in an SQLite file: its path checks, its eight versions of the schema, and the
// SQL of every operation of the archive's store.
#include "archive/sqliteStore.h"

#include <sqlite3.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "archive/archiveRows.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

// The SQLite archive's schema. (The PostgreSQL store lays out a schema of its own, with
// the same records and each network's identity: postgresStore.h.)
//
//
// A ledger only grows between two resets, and a reset empties it. The records from one
// reset to the next are one generation of that ledger; a record is told apart from
// every other by its ledger, its generation and its place in that generation
// (record_no, from 0). An archive run compares each ledger with the last generation it
// archived of it: when the file begins with those records, only the lines after them
// are new; when it does not, the ledger was reset since, and all its lines begin the
// next generation. Terminal info values repeat after a reset, and identical records can
// follow one another, so neither is used to tell records apart.
constexpr const char *SCHEMA = R"sql(
CREATE TABLE ledger_record (
    ledger        TEXT    NOT NULL, -- the ledger file: paymentData_UM.txt, paymentData_7003.txt, ...
    generation    INTEGER NOT NULL, -- 1 at first, +1 each time an archive run finds the ledger reset
    record_no     INTEGER NOT NULL, -- line of the record in its generation of the ledger, from 0
    packed_time   INTEGER NOT NULL, -- the five fields of the ledger record: month, day and time of the tap
    mot           INTEGER NOT NULL, -- 1 bus, 0 metro
    in_out        INTEGER NOT NULL, -- 1 boarding, 0 alighting
    payment       INTEGER NOT NULL, -- the amount charged
    terminal_info INTEGER NOT NULL, -- the terminal info value that the tap stored on the card
    archived_at   TEXT    NOT NULL, -- local time of the archive run, 'YYYY-MM-DD hh:mm:ss'
    tapped_at     TEXT,             -- packed_time placed in a year, 'YYYY-MM-DD hh:mm:ss'; NULL if it is no moment
    PRIMARY KEY (ledger, generation, record_no)
);
CREATE TABLE card_change (
    id             INTEGER PRIMARY KEY, -- in the order the changes were made
    card           TEXT    NOT NULL,    -- the card number
    kind           TEXT    NOT NULL,    -- 'issue', 'replace' or 'topup'
    balance_before INTEGER,             -- NULL when there was no card with a balance
    balance_after  INTEGER NOT NULL,
    amount         BIGINT  NOT NULL,    -- balance_after - balance_before; the whole balance for an issue
    changed_at     TEXT    NOT NULL     -- local time of the change, 'YYYY-MM-DD hh:mm:ss'
);
)sql";

// The tables that version 2 of the schema adds. Version 1's two tables above stay
// exactly as they were, so that an archive of version 1 is upgraded by adding these.
//
// ledger_state keeps, for each ledger, what the last archive run found in the folder:
// the ledger's reset count and the records those resets removed, as the network's state
// file counts them, the generation its records went into and how many of them. An
// archive run tells a reset from growth by the reset count, never by the records.
// card_change_line ties each card change to its sequence number in the folder's record
// of card changes, so that a line copied twice is stored once. network holds the
// identity of the one network whose records the archive keeps.
constexpr const char *SCHEMA_2_ADDITIONS = R"sql(
CREATE TABLE ledger_state (
    ledger     TEXT    NOT NULL PRIMARY KEY, -- the ledger file
    resets     INTEGER NOT NULL, -- the folder's count of the ledger's resets at the last archive run
    removed    INTEGER NOT NULL, -- the folder's count of the records that those resets removed
    generation INTEGER NOT NULL, -- the generation that the ledger's records belong to now
    archived   INTEGER NOT NULL  -- how many records of that generation are archived
);
CREATE TABLE lost_record (
    ledger     TEXT    NOT NULL, -- the ledger file
    generation INTEGER NOT NULL, -- the generation whose last records resets removed unseen
    lost       INTEGER NOT NULL, -- how many records no archive run saw
    noticed_at TEXT    NOT NULL  -- local time of the archive run that found it, 'YYYY-MM-DD hh:mm:ss'
);
CREATE TABLE card_change_line (
    change_id INTEGER PRIMARY KEY, -- the card_change row
    sequence  INTEGER NOT NULL     -- its sequence number in the folder's record of card changes
);
CREATE INDEX card_change_line_sequence ON card_change_line (sequence);
CREATE TABLE network (
    id TEXT NOT NULL PRIMARY KEY -- the identity of the network whose records this archive keeps
);
)sql";

// Version 3 adds to card_change the card's last tap as each change left it (the tap
// field of .card-changes), NULL for a change that noted none. Added by ALTER TABLE to a
// new archive too, so that every archive of version 3 has the same text of its schema.
constexpr const char *SCHEMA_3_ADDITIONS = R"sql(
ALTER TABLE card_change ADD COLUMN tap_time INTEGER;
ALTER TABLE card_change ADD COLUMN tap_value INTEGER;
)sql";

// Version 4 numbers the changes that share a sequence number: an earlier fare-network
// stored a line whose number the archive held already with other content (after
// .card-changes was set back) as a change of its own under the same number. The upgrade
// keeps every change, and gives each after the first under its number the next reuse
// (1, 2, ...) in the order they were stored; from then on the unique index lets no two
// changes share a number and a reuse, and an archive run refuses a line whose number
// the archive holds with other content. Laid out by the same statements on a new
// archive, where they find nothing to number.
constexpr const char *SCHEMA_4_ADDITIONS = R"sql(
ALTER TABLE card_change_line ADD COLUMN reuse INTEGER NOT NULL DEFAULT 0;
UPDATE card_change_line SET reuse = (SELECT count(*) FROM card_change_line o
    WHERE o.sequence = card_change_line.sequence AND o.change_id < card_change_line.change_id);
DROP INDEX card_change_line_sequence;
CREATE UNIQUE INDEX card_change_line_sequence ON card_change_line (sequence, reuse);
)sql";

// Version 5 keeps the mark that a move of the books leaves in the place it moved them
// from: where they went (as messages name it, never with a password) and when. A store
// that holds it refuses every run but a move of the books back into it, which clears it.
constexpr const char *SCHEMA_5_ADDITIONS = R"sql(
CREATE TABLE books_moved (moved_to TEXT NOT NULL, moved_at TEXT NOT NULL);
)sql";

// Version 6 adds the card that each tap charged, as the terminal's record of the card
// taps names it beside its terminal ledger: one row for each ledger_record of a terminal
// ledger whose tap the record named, under the same ledger, generation and record_no
// (the record's line in its terminal ledger is record_no + 1). A record of a mode ledger,
// or of a tap from before the record of the card taps began, has none. A card's taps are
//   SELECT t.*, r.tapped_at FROM card_tap t JOIN ledger_record r
//     USING (ledger, generation, record_no) WHERE t.card = ?;
// the card number is stored as card_change stores it. Version 6 adds to card_change too
// adjusted_card, the card of an adjustment of one card's books (whose reason stands in
// card, as for any adjustment), as the card number is stored; NULL for every other change.
constexpr const char *SCHEMA_6_ADDITIONS = R"sql(
ALTER TABLE card_change ADD COLUMN adjusted_card TEXT;
CREATE TABLE card_tap (
    ledger        TEXT    NOT NULL, -- the terminal ledger: paymentData_5001.txt, paymentData_7003.txt, ...
    generation    INTEGER NOT NULL, -- the generation of the ledger record
    record_no     INTEGER NOT NULL, -- the ledger record's line in its generation, from 0
    terminal      INTEGER NOT NULL, -- the terminal: 5001, 7001, ... 7005
    card          TEXT    NOT NULL, -- the card number that the tap charged
    charged       INTEGER NOT NULL, -- the amount it charged, 0 included
    balance_after INTEGER NOT NULL, -- the card's balance after the tap
    PRIMARY KEY (ledger, generation, record_no)
);
CREATE INDEX card_tap_card ON card_tap (card);
)sql";

// Version 7 keeps the network's name beside its identity, as the folder's state file
// gave it at the last run that wrote (NULL for a network with none). Added by ALTER TABLE
// to a new archive too, so that every archive of version 7 has the same text of its schema.
constexpr const char *SCHEMA_7_ADDITIONS = R"sql(
ALTER TABLE network ADD COLUMN name TEXT;
)sql";

// Version 8 keeps the totals of the ledger records by the day and hour they place the
// tap at, by ledger and by generation, so that a report and check read as many rows as
// the period asks for, not the whole archive: tap_total holds, for each such group, how
// many records it has, what they charged and the first and last place among them, and
// tap_total_kept holds one row once the totals stand for every record. A new archive
// has that row from the start; an archive upgraded from a version before gets it from
// the first archive run that does not hold the folder lock, which lays the totals out
// from its records (layOutTotals). Until then the figures come from the records. Each
// archive run adds the totals of the records it adds, and proves them against those
// records' generations, in its own transaction.
constexpr const char *SCHEMA_8_ADDITIONS = R"sql(
CREATE TABLE tap_total (
    dated        INTEGER NOT NULL, -- 1 for records whose tapped_at is a moment, 0 for the others
    day          TEXT    NOT NULL, -- substr(tapped_at, 1, 10); '' when not dated
    hour         INTEGER NOT NULL, -- CAST(substr(tapped_at, 12, 2) AS INTEGER); 0 when not dated
    ledger       TEXT    NOT NULL, -- the ledger file
    generation   INTEGER NOT NULL, -- the generation of the records
    taps         INTEGER NOT NULL, -- how many records
    charged      INTEGER NOT NULL, -- the sum of their payments
    first_record INTEGER NOT NULL, -- the lowest record_no among them
    last_record  INTEGER NOT NULL, -- the highest
    card_taps    INTEGER NOT NULL, -- how many of them the archive holds with their card tap (card_tap)
    PRIMARY KEY (dated, day, hour, ledger, generation)
);
CREATE INDEX tap_total_generation ON tap_total (ledger, generation);
CREATE TABLE tap_total_kept (
    kept_since TEXT NOT NULL -- local time of the archive run that laid the totals out
);
)sql";

// The groups of tap_total, as a query over ledger_record makes them (GROUP BY 1, 2, 3,
// 4, 5), each with its totals.
constexpr const char *TOTALS_OF_RECORDS =
    "SELECT r.tapped_at IS NOT NULL AS dated, coalesce(substr(r.tapped_at, 1, 10), '') AS day, "
    "coalesce(CAST(substr(r.tapped_at, 12, 2) AS INTEGER), 0) AS hour, ledger, generation, count(*) AS taps, "
    "sum(r.payment) AS charged, min(record_no) AS first_record, max(record_no) AS last_record, count(t.terminal) AS "
    "card_taps FROM ledger_record r LEFT JOIN card_tap t USING (ledger, generation, record_no)";

// Marks a database as a fare archive ("FARE"), and the version of its schema.
constexpr int ARCHIVE_APPLICATION_ID = 0x46415245;
constexpr int ARCHIVE_SCHEMA_VERSION = 8;
// The versions before, read as they are and upgraded by the next write.
constexpr int SEVENTH_SCHEMA_VERSION = 7;
constexpr int SIXTH_SCHEMA_VERSION = 6;
constexpr int FIFTH_SCHEMA_VERSION = 5;
constexpr int FOURTH_SCHEMA_VERSION = 4;
constexpr int THIRD_SCHEMA_VERSION = 3;
constexpr int SECOND_SCHEMA_VERSION = 2;
// The first version: the two tables of SCHEMA alone, upgraded by the next write.
constexpr int FIRST_SCHEMA_VERSION = 1;

}  // namespace

// Resolves a path as SQLite's unix file system layer does when it opens a database: from
// the working folder, one component after the other, "." skipped and ".." taking the
// last component away, whether or not the components before it exist. The archive is
// opened without following links, so a link anywhere in the path is refused here as
// SQLite would refuse it. Returns nullptr with the absolute path in *resolved, or what
// is wrong.
const char *resolveAsSqliteOpens(const std::string &path, std::string *resolved) {
    std::string full = "/";
    if (path.empty() || path[0] != '/') {
        if (!workingFolder(&full)) return "the network folder's path cannot be read";
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            full.erase(full.rfind('/'));
            if (full.empty()) full.push_back('/');
            continue;
        }
        if (full != "/") full += '/';
        full += part;
        fileFacts seen{};
        if (!lookAt(full.c_str(), false, &seen)) {
            return "its path cannot be resolved";
        } else if (seen.kind == fileKind::link && start <= path.size()) {
            return "its path holds a symbolic link";  // the archive's own name is looked at below
        }
    }
    *resolved = full;
    return nullptr;
}

namespace {

// Whether a hidden name in the network folder is one that an archive may have: one that
// ends in .sqlite and is no retired card's marker (a card number may end in .sqlite).
// Every other hidden name may be one that a run writes: the commit's .commit and
// .pending-N, the record of card changes, the state file, or whatever else the commit
// keeps.
bool isArchiveName(const std::string &name) {
    const std::string suffix = ".sqlite";
    return name.size() > suffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name.rfind(RETIRED_MARKER_PREFIX, 0) != 0;
}

// The rows of sqlite_master that describe a database's schema, "type|name|table|sql" in
// a fixed order. SQLite's statistics tables, which ANALYZE makes, are its own and left
// out; its automatic indexes are part of the schema.
std::vector<std::string> schemaRows(sqlite3 *from) {
    std::vector<std::string> rows;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(from,
                           "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master "
                           "WHERE NOT (type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\') "
                           "ORDER BY type, name",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return {"unreadable"};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 4; ++c) {
            const unsigned char *t = sqlite3_column_text(stmt, c);
            row += std::string(t == nullptr ? "" : reinterpret_cast<const char *>(t)) + '|';
        }
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) rows.push_back("unreadable");
    sqlite3_finalize(stmt);
    return rows;
}

// The schema rows of a version as this fare-network lays it out, from a scratch
// database in memory.
std::vector<std::string> expectedSchema(int version) {
    sqlite3 *scratch = nullptr;
    std::vector<std::string> rows = {"unmade"};
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(scratch, SCHEMA, nullptr, nullptr, nullptr) == SQLITE_OK &&
        (version < 2 || sqlite3_exec(scratch, SCHEMA_2_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 3 || sqlite3_exec(scratch, SCHEMA_3_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 4 || sqlite3_exec(scratch, SCHEMA_4_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 5 || sqlite3_exec(scratch, SCHEMA_5_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 6 || sqlite3_exec(scratch, SCHEMA_6_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 7 || sqlite3_exec(scratch, SCHEMA_7_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        (version < 8 || sqlite3_exec(scratch, SCHEMA_8_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK))
        rows = schemaRows(scratch);
    sqlite3_close(scratch);
    return rows;
}

// What open found: a new database, or an archive of this version, or of one before
// (seventh, sixth, fifth, fourth, third, second, first), which the next write upgrades.
enum class archiveKind { fresh, current, seventh, sixth, fifth, fourth, third, second, first };

// The version of the schema an archive of a kind has.
int versionOf(archiveKind kind) {
    switch (kind) {
        case archiveKind::first: return FIRST_SCHEMA_VERSION;
        case archiveKind::second: return SECOND_SCHEMA_VERSION;
        case archiveKind::third: return THIRD_SCHEMA_VERSION;
        case archiveKind::fourth: return FOURTH_SCHEMA_VERSION;
        case archiveKind::fifth: return FIFTH_SCHEMA_VERSION;
        case archiveKind::seventh: return SEVENTH_SCHEMA_VERSION;
        case archiveKind::sixth: return SIXTH_SCHEMA_VERSION;
        default: return ARCHIVE_SCHEMA_VERSION;
    }
}

class sqliteStore final : public archiveStore {
public:
    explicit sqliteStore(std::string path) : path_(std::move(path)) {}
    ~sqliteStore() override { abandon(); }

    std::string shown() const override { return path_; }
    bool holdsManyNetworks() const override { return false; }
    void checkLocation() override;
    bool exists() override;
    void openStore(storeAccess access) override;
    void beginRead() override;
    void beginWrite(const std::string &network, const std::string &now) override;
    void boundWaits() override {
        bounded_ = true;
        if (db_ != nullptr) sqlite3_busy_timeout(db_, ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS);
    }
    void commit() override;
    void readHeld(const std::string &network, heldLedger held[NUM_LEDGERS], long long *highestSequence) override;
    std::vector<storedChange> changesNumbered(const std::string &network,
                                              const std::vector<long long> &sequences) override;
    long long storeRecords(const std::string &network, const std::vector<archivedRecord> &records) override;
    long long storeChanges(const std::string &network, const std::vector<storedChange> &changes) override;
    void storeLosses(const std::string &network, const std::vector<archivedLoss> &losses) override;
    void storeStates(const std::string &network, const std::map<std::string, archivedLedgerState> &states,
                     bool onlyLater) override;
    void storeName(const std::string &network, const std::string &name) override;
    void layOutTotals(const std::string &network) override;
    storedFigures figures(const std::string &network, const std::string &from, const std::string &to) override;
    bool readBooks(const std::string &network, long long nextSequence, bool recount, archiveBooks *books) override;
    archiveContent readContent(const std::string &network) override;
    void acceptMoved() override { movingBack_ = true; }
    void markMoved(const std::string &network, const std::string &movedTo, const std::string &at) override;
    void clearMoved(const std::string &network) override;
    std::string movedOut(const std::string &network) override;
    void readCardTapSums(const std::string &network, bool withFirst, archiveBooks *books) override;
    void readCard(const std::string &network, const std::string &card, std::vector<storedChange> *changes,
                  std::vector<archivedRecord> *taps) override;

    // Stops the store's work: what it began is given up, and the caller hears why.
    [[noreturn]] void fail(const std::string &what, const std::string &where, failureHint hint = failureHint::none) {
        abandon();
        throw archiveFailure{what, where, hint};
    }
    [[noreturn]] void sqlFail(const std::string &doing) {
        int code = sqlite3_extended_errcode(db_);
        // A file that cannot be opened in a folder that is gone (one recorded in .fare-books
        // before it was removed) is said by that folder.
        if (const std::size_t slash = path_.rfind('/');
            (code & 0xff) == SQLITE_CANTOPEN && slash != std::string::npos) {
            const std::string folder = slash == 0 ? "/" : path_.substr(0, slash);
            if (fileFacts facts{}; lookAt(folder.c_str(), true, &facts) && facts.kind != fileKind::folder)
                fail(doing + (facts.kind == fileKind::missing ? ": its folder does not exist"
                                                              : ": its folder is no folder"),
                     folder);
        }
        std::string why = code == SQLITE_CANTOPEN_SYMLINK ? "its path holds a symbolic link" : sqlite3_errmsg(db_);
        fail(doing + ": " + why, path_);
    }
    sqlite3 *db() const { return db_; }

private:
    void abandon();
    void refuseMoved();
    void exec(const char *sql, const char *doing) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlFail(doing);
    }
    void checkSchema(archiveKind kind);
    void checkOwner(const std::string &network, const char *because);
    // Whether the archive has the tables of version 2 on: the state of the ledgers, the
    // sequence numbers of the card changes, the network.
    bool hasLines() const { return kind_ != archiveKind::first && kind_ != archiveKind::fresh; }
    // Whether the archive has the tables of version 6 on: the card taps, the card of an
    // adjustment of one card's books.
    bool hasCardTaps() const {
        return kind_ == archiveKind::current || kind_ == archiveKind::seventh || kind_ == archiveKind::sixth;
    }
    // The columns of the card's last tap, or NULLs for an archive of a version before them.
    const char *tapColumns() const {
        return kind_ == archiveKind::current || kind_ == archiveKind::seventh || kind_ == archiveKind::sixth ||
                       kind_ == archiveKind::fifth || kind_ == archiveKind::fourth || kind_ == archiveKind::third
                   ? "c.tap_time, c.tap_value"
                   : "NULL, NULL";
    }
    // The card of an adjustment of one card's books, or NULL for an archive of a version before it.
    const char *adjustedColumn() const { return hasCardTaps() ? "c.adjusted_card" : "NULL"; }
    // The reuse of the line l of a change (0 for a change with none); an archive of a
    // version before the column numbers the changes under one number as its upgrade will.
    const char *reuseColumn() const {
        return kind_ == archiveKind::current || kind_ == archiveKind::seventh || kind_ == archiveKind::sixth ||
                       kind_ == archiveKind::fifth || kind_ == archiveKind::fourth
                   ? "coalesce(l.reuse, 0)"
                   : "(SELECT count(*) FROM card_change_line o WHERE o.sequence = l.sequence AND o.change_id < "
                     "l.change_id)";
    }
    heldLedger heldLedgerOf(const char *ledger);
    // Whether tap_total stands for every record (its row in tap_total_kept).
    bool totalsKept();
    // How many groups of tap_total differ from what the records of the generation (or,
    // with an empty ledger, of every generation) add up to, and the first that does.
    long long totalsDiffering(const std::string &ledger, long long generation, std::string *first);

    std::string path_;
    sqlite3 *db_ = nullptr;
    // Whether this run made the archive file; a run that fails takes it away again.
    bool madeArchive_ = false;
    archiveKind kind_ = archiveKind::fresh;
    bool writing_ = false;
    bool bounded_ = false;     // the run holds the folder lock: every wait is short
    bool movingBack_ = false;  // a move of the books back into this store opens it although marked
    std::string now_;          // local time of the run that writes
};

// One prepared statement, finalised when it goes out of scope.
class statement {
public:
    statement(sqliteStore &store, const char *sql, const char *doing) : store_(store), doing_(doing) {
        if (sqlite3_prepare_v2(store.db(), sql, -1, &stmt_, nullptr) != SQLITE_OK) store_.sqlFail(doing_);
    }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    statement &bind(int i, long long v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
    statement &bind(int i, const std::string &v) {
        return check(sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    statement &bindNull(int i) { return check(sqlite3_bind_null(stmt_, i)); }
    // Steps once: true while there is a row.
    bool row() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) store_.sqlFail(doing_);
        return false;
    }
    void run() {
        row();
        reset();
    }
    // Makes the statement ready to run again with new values.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    long long integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const unsigned char *t = sqlite3_column_text(stmt_, col);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(t));
    }
    // The row's columns as the archive's rows are read (archiveRows.h): each one's text, as
    // SQLite writes its value, or NULL; valid until the next step. Read as text rather
    // than as SQLite's integers, so that a value of another type that a planted row holds
    // (a real, a text, a blob in an INTEGER column) is refused by the same rules as a
    // PostgreSQL value instead of being cast to a number.
    std::vector<rowField> fields() {
        std::vector<rowField> row;
        for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
            if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) {
                row.push_back(rowField{{}, true});
                continue;
            }
            const unsigned char *t = sqlite3_column_text(stmt_, c);
            auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
            row.push_back(rowField{t == nullptr ? std::string_view()
                                                : std::string_view(reinterpret_cast<const char *>(t), length)});
        }
        return row;
    }
    // Stops the read when a converter of archiveRows.h refused the row.
    void taken(const char *problem) {
        if (problem != nullptr) store_.fail(problem, store_.shown());
    }
    // One column that holds a number, of a row of table.
    long long number(int col, const char *table) {
        long long value = 0;
        if (!rowNumber(fields().at(static_cast<std::size_t>(col)), &value)) taken(plantedRow(table));
        return value;
    }

private:
    statement &check(int rc) {
        if (rc != SQLITE_OK) store_.sqlFail(doing_);
        return *this;
    }
    sqliteStore &store_;
    sqlite3_stmt *stmt_ = nullptr;
    const char *doing_;
};

// Gives up what this run began in the archive: its transaction is rolled back, the
// database closed, and an archive file that this run made is taken away.
void sqliteStore::abandon() {
    if (db_ != nullptr) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    if (madeArchive_) {
        removeFile(path_.c_str());
        removeFile((path_ + "-journal").c_str());
        madeArchive_ = false;
    }
}

// Refuses an archive path that would put the database, or the files SQLite keeps beside
// it, over one of the network's own files, a card, or a file that a run writes. The path
// is looked at as SQLite will open it, so that no ".." or link leads it elsewhere. In
// the network folder itself only a hidden name ending in .sqlite is sure to be none of
// them.
void sqliteStore::checkLocation() {
    if (path_.empty()) fail("", "", failureHint::archiveNeedsPath);
    std::string resolved;
    if (const char *problem = resolveAsSqliteOpens(path_, &resolved))
        fail(std::string("cannot open the archive: ") + problem, path_);
    std::string folder = resolved.substr(0, std::max<std::size_t>(resolved.rfind('/'), 1));
    std::string name = resolved.substr(resolved.rfind('/') + 1);
    fileFacts here{}, there{};
    bool inNetworkFolder = lookAt(".", true, &here) && lookAt(folder.c_str(), true, &there) &&
                           here.kind != fileKind::missing && there.kind != fileKind::missing &&
                           here.device == there.device && here.inode == there.inode;
    constexpr const char *ACCEPTED =
        ": in the network folder, give it a hidden name ending in .sqlite (.north.sqlite) or put it in a "
        "sub-folder (backoffice/north.sqlite)";
    if (inNetworkFolder && isCommitFileName(name.c_str()))
        fail(std::string("the archive may not be one of the commit's own files") + ACCEPTED, path_);
    if (inNetworkFolder && !isArchiveName(name)) {
        if (!name.empty() && name[0] == '.')
            fail(std::string("the archive may not be one of the folder's own hidden files") + ACCEPTED, path_);
        fail(std::string("the archive may not be one of the network's own files or a card") + ACCEPTED, path_);
    }
    // The database and the files SQLite keeps next to it must be regular files, so that a
    // planted link or device cannot send writes elsewhere, and known by one name only.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        std::string file = path_ + suffix;
        fileFacts st{};
        if (!lookAt(file.c_str(), false, &st))
            fail(std::string("cannot look at the archive: ") + std::strerror(lastFault.error), file);
        if (st.kind == fileKind::missing) continue;
        if (st.kind != fileKind::regular)
            fail(
                suffix[0] == '\0' ? "the archive is not a regular file" : "the archive's journal is not a regular file",
                file);
        if (st.links > 1) fail("the archive has another name too (a hard link)", file);
    }
}

// A file that a first archive run made and left without its schema is no archive yet,
// and the next run that writes lays the schema out: an empty file, or a database with no
// tables at all (what a run that never committed leaves once SQLite has rolled back its
// transaction, as this open does when the archive may be written). Anything else is
// opened and judged by openStore.
bool sqliteArchiveExists(const std::string &path) {
    fileFacts file{};
    if (!lookAt(path.c_str(), false, &file) || file.kind == fileKind::missing) return false;
    if (file.kind != fileKind::regular || file.links > 1) return true;
    if (file.size == 0) return false;
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_NOFOLLOW | (mayWrite(path.c_str()) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    // A database that cannot be read now (locked by a run, damaged) is left to openStore.
    long long counts[2] = {-1, -1};
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        const char *queries[2] = {"SELECT count(*) FROM sqlite_master", "PRAGMA application_id"};
        for (int q = 0; q < 2; ++q) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, queries[q], -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
                counts[q] = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
    }
    const bool empty = counts[0] == 0 && counts[1] == 0;
    sqlite3_close_v2(db);
    return !empty;
}

bool sqliteStore::exists() { return sqliteArchiveExists(path_); }

// Refuses an archive whose schema is not exactly the one this fare-network lays out for
// its version: a trigger, a view, another table or index, or a table of other columns
// could eat records or add false ones while every statement seemed to work.
void sqliteStore::checkSchema(archiveKind kind) {
    if (kind == archiveKind::fresh) {
        statement objects(*this, "SELECT count(*) FROM sqlite_master", "cannot read the archive");
        if (objects.row() && objects.integer(0) != 0)
            fail("the archive's schema is not the one fare-network lays out", path_);
        return;
    }
    if (schemaRows(db_) != expectedSchema(versionOf(kind)))
        fail(
            "the archive's schema is not the one fare-network lays out: it holds other tables, columns, indexes, "
            "triggers or views",
            path_);
}

// Opens the archive; a missing one is created only for writing, with a rollback journal
// that is flushed at each commit.
void sqliteStore::openStore(storeAccess access) {
    // Its tables always keep their rows: check reads it as any reader does.
    const bool forWriting = access == storeAccess::write;
    checkLocation();
    if (!forWriting && !fileIsPresent(path_.c_str()))
        fail("there is no archive yet", path_, failureHint::archiveMakesOne);
    madeArchive_ = forWriting && !fileIsPresent(path_.c_str());
    int flags = SQLITE_OPEN_NOFOLLOW;
    if (forWriting)
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else  // a report rolls back what a killed archive run left, when it may
        flags |= mayWrite(path_.c_str()) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) sqlFail("cannot open the archive");
    // The database may come from anyone: its schema gets no say in what runs.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Shorter than a tap waits for the folder lock, and shorter still while the run holds it.
    sqlite3_busy_timeout(db_, bounded_ ? ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS : LOCK_WAIT_MILLISECONDS / 2);
    long long applicationId = 0, schemaVersion = 0, tableCount = 0;
    {
        statement id(*this, "PRAGMA application_id", "cannot open the archive");
        applicationId = id.row() ? id.integer(0) : 0;
        statement version(*this, "PRAGMA user_version", "cannot read the archive");
        schemaVersion = version.row() ? version.integer(0) : 0;
        statement tables(*this, "SELECT count(*) FROM sqlite_master", "cannot read the archive");
        tableCount = tables.row() ? tables.integer(0) : 0;
    }
    kind_ = archiveKind::fresh;
    if (applicationId != 0 || tableCount != 0) {
        if (applicationId != ARCHIVE_APPLICATION_ID) fail("the archive is an SQLite database of something else", path_);
        kind_ = archiveKind::current;
        if (schemaVersion == FIRST_SCHEMA_VERSION)
            kind_ = archiveKind::first;
        else if (schemaVersion == SECOND_SCHEMA_VERSION)
            kind_ = archiveKind::second;
        else if (schemaVersion == THIRD_SCHEMA_VERSION)
            kind_ = archiveKind::third;
        else if (schemaVersion == FOURTH_SCHEMA_VERSION)
            kind_ = archiveKind::fourth;
        else if (schemaVersion == FIFTH_SCHEMA_VERSION)
            kind_ = archiveKind::fifth;
        else if (schemaVersion == SIXTH_SCHEMA_VERSION)
            kind_ = archiveKind::sixth;
        else if (schemaVersion == SEVENTH_SCHEMA_VERSION)
            kind_ = archiveKind::seventh;
        else if (schemaVersion != ARCHIVE_SCHEMA_VERSION)
            fail("the archive has a schema version this fare-network does not know", path_);
        checkSchema(kind_);
    }
    if (forWriting) exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL", "cannot open the archive");
}

void sqliteStore::beginRead() {
    exec("BEGIN", "cannot read the archive");
    checkSchema(kind_);
    writing_ = false;
    refuseMoved();
}

// A store that the books were moved out of is refused, naming where they went, unless
// the books are being moved back into it.
void sqliteStore::refuseMoved() {
    if ((kind_ != archiveKind::current && kind_ != archiveKind::seventh && kind_ != archiveKind::sixth &&
         kind_ != archiveKind::fifth) ||
        movingBack_)
        return;
    statement moved(*this, "SELECT moved_to, moved_at FROM books_moved", "cannot read the archive");
    if (!moved.row()) return;
    fail(movedRefusal(moved.text(0), moved.text(1)), path_);
}

void sqliteStore::markMoved(const std::string &, const std::string &movedTo, const std::string &at) {
    exec("DELETE FROM books_moved", "cannot write the archive");
    statement mark(*this, "INSERT INTO books_moved (moved_to, moved_at) VALUES (?1, ?2)", "cannot write the archive");
    mark.bind(1, movedTo).bind(2, at).run();
}

void sqliteStore::clearMoved(const std::string &) { exec("DELETE FROM books_moved", "cannot write the archive"); }

std::string sqliteStore::movedOut(const std::string &) {
    if (kind_ != archiveKind::current && kind_ != archiveKind::seventh && kind_ != archiveKind::sixth &&
        kind_ != archiveKind::fifth)
        return "";
    statement moved(*this, "SELECT moved_to, moved_at FROM books_moved", "cannot read the archive");
    return moved.row() ? movedRefusal(moved.text(0), moved.text(1)) : "";
}

// An archive of a version before is upgraded in the same transaction, so that it is
// upgraded and written, or left as it was.
void sqliteStore::beginWrite(const std::string &network, const std::string &now) {
    exec("BEGIN IMMEDIATE", "cannot write the archive");
    writing_ = true;
    now_ = now;
    // Looked at again now that no other program can change it.
    checkSchema(kind_);
    if (kind_ == archiveKind::fresh) {
        exec(SCHEMA, "cannot lay out the archive");
        std::string ids = "PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID);
        exec(ids.c_str(), "cannot lay out the archive");
    }
    if (kind_ == archiveKind::fresh || kind_ == archiveKind::first)
        exec(SCHEMA_2_ADDITIONS, "cannot lay out the archive");
    if (kind_ == archiveKind::fresh || kind_ == archiveKind::first || kind_ == archiveKind::second)
        exec(SCHEMA_3_ADDITIONS, "cannot lay out the archive");
    if (kind_ != archiveKind::current && kind_ != archiveKind::seventh && kind_ != archiveKind::sixth &&
        kind_ != archiveKind::fifth && kind_ != archiveKind::fourth)
        exec(SCHEMA_4_ADDITIONS, "cannot lay out the archive");
    if (kind_ != archiveKind::current && kind_ != archiveKind::seventh && kind_ != archiveKind::sixth &&
        kind_ != archiveKind::fifth)
        exec(SCHEMA_5_ADDITIONS, "cannot lay out the archive");
    if (!hasCardTaps()) exec(SCHEMA_6_ADDITIONS, "cannot lay out the archive");
    if (kind_ != archiveKind::current) {
        // A new archive's totals stand for its records from the start: it has none. An
        // archive of a version before gets them from layOutTotals.
        const bool fresh = kind_ == archiveKind::fresh;
        if (kind_ != archiveKind::seventh) exec(SCHEMA_7_ADDITIONS, "cannot lay out the archive");
        exec(SCHEMA_8_ADDITIONS, "cannot lay out the archive");
        if (fresh) {
            statement kept(*this, "INSERT INTO tap_total_kept (kept_since) VALUES (?1)", "cannot lay out the archive");
            kept.bind(1, now).run();
        }
        std::string version = "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        exec(version.c_str(), "cannot lay out the archive");
        kind_ = archiveKind::current;
    }
    refuseMoved();
    // A new or upgraded archive is adopted by the first network that archives into it. A
    // network with no identity yet adopts none: it gets its identity in this run's commit.
    statement owner(*this, "SELECT id FROM network", "cannot read the archive");
    std::string belongsTo = owner.row() ? owner.text(0) : "";
    if (belongsTo.empty()) {
        if (network.empty()) return;
        statement adopt(*this, "INSERT INTO network (id) VALUES (?1)", "cannot write the archive");
        adopt.bind(1, network).run();
    } else if (network.empty() || belongsTo != network || owner.row()) {
        fail("the archive belongs to another network (" + belongsTo + "); each network keeps an archive of its own",
             path_);
    }
}

void sqliteStore::commit() {
    exec("COMMIT", writing_ ? "cannot write the archive" : "cannot read the archive");
    sqlite3_close_v2(db_);
    db_ = nullptr;
    madeArchive_ = false;
}

// Refuses an archive that another network adopted.
void sqliteStore::checkOwner(const std::string &network, const char *because) {
    if (!hasLines()) return;
    statement owner(*this, "SELECT id FROM network", "cannot read the archive");
    if (owner.row() && owner.text(0) != network)
        fail("the archive belongs to another network (" + owner.text(0) + ")" + because, path_);
}

// What the archive holds of a ledger; an archive of the first version has no state yet.
heldLedger sqliteStore::heldLedgerOf(const char *ledger) {
    heldLedger held;
    if (hasLines()) {
        statement seen(*this,
                       "SELECT ledger, resets, removed, generation, archived FROM ledger_state WHERE ledger = ?1",
                       "cannot read the archive");
        if (seen.bind(1, std::string(ledger)).row()) {
            std::string name;
            archivedLedgerState state{};
            seen.taken(readLedgerState(seen.fields(), &name, &state));
            held.hasState = true;
            held.resets = state.resets;
            held.removed = state.removed;
            held.generation = state.generation;
            held.archived = state.archived;
            return held;
        }
    }
    statement last(*this, "SELECT coalesce(max(generation), 0) FROM ledger_record WHERE ledger = ?1",
                   "cannot read the archive");
    held.lastGeneration = last.bind(1, std::string(ledger)).row() ? last.number(0, "ledger_record") : 0;
    statement records(*this,
                      "SELECT packed_time, mot, in_out, payment, terminal_info FROM ledger_record "
                      "WHERE ledger = ?1 AND generation = ?2 ORDER BY record_no",
                      "cannot read the archive");
    records.bind(1, std::string(ledger)).bind(2, held.lastGeneration);
    while (records.row()) {
        paymentData fields{};
        records.taken(readRecordFields(records.fields(), &fields));
        held.lastRecords.push_back(fields);
    }
    return held;
}

void sqliteStore::readHeld(const std::string &network, heldLedger held[NUM_LEDGERS], long long *highestSequence) {
    checkOwner(network, "; each network keeps an archive of its own");
    for (int k = 0; k < NUM_LEDGERS; ++k) held[k] = heldLedgerOf(LEDGERS[k]);
    *highestSequence = 0;
    if (!hasLines()) return;
    statement last(*this, "SELECT coalesce(max(sequence), 0) FROM card_change_line", "cannot read the archive");
    *highestSequence = last.row() ? last.number(0, "card_change_line") : 0;
}

// The changes under each number, each with its reuse, in the order they were stored.
std::vector<storedChange> sqliteStore::changesNumbered(const std::string &, const std::vector<long long> &sequences) {
    std::vector<storedChange> held;
    if (!hasLines()) return held;
    const std::string sql = std::string(
                                "SELECT l.sequence, c.card, c.kind, c.balance_before, c.balance_after, c.amount, "
                                "c.changed_at, ") +
                            tapColumns() + ", " + reuseColumn() + ", " + adjustedColumn() +
                            " FROM card_change_line l JOIN card_change c ON c.id = l.change_id WHERE l.sequence = ?1 "
                            "ORDER BY l.change_id";
    statement numbered(*this, sql.c_str(), "cannot read the archive");
    for (long long sequence : sequences) {
        numbered.bind(1, sequence);
        while (numbered.row()) numbered.taken(readStoredChange(numbered.fields(), &held.emplace_back()));
        numbered.reset();
    }
    return held;
}

long long sqliteStore::storeRecords(const std::string &, const std::vector<archivedRecord> &records) {
    statement insert(*this,
                     "INSERT INTO ledger_record (ledger, generation, record_no, packed_time, mot, in_out, payment, "
                     "terminal_info, archived_at, tapped_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     "cannot write the archive");
    for (const archivedRecord &r : records) {
        const paymentData &f = r.fields;
        insert.bind(1, r.ledger).bind(2, r.generation).bind(3, r.recordNo).bind(4, f.lastTimeInfo_P).bind(5, f.mot_P);
        insert.bind(6, f.inOut_P).bind(7, f.payment).bind(8, f.terminalInfo).bind(9, r.archivedAt);
        if (r.tappedAt.empty())
            insert.bindNull(10);
        else
            insert.bind(10, r.tappedAt);
        insert.run();
    }
    statement tap(*this,
                  "INSERT INTO card_tap (ledger, generation, record_no, terminal, card, charged, balance_after) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                  "cannot write the archive");
    for (const archivedRecord &r : records) {
        if (!r.hasCardTap) continue;
        tap.bind(1, r.ledger).bind(2, r.generation).bind(3, r.recordNo).bind(4, terminalOfLedger(r.ledger));
        tap.bind(5, r.card).bind(6, r.charged).bind(7, r.balanceAfter).run();
    }
    if (!records.empty() && totalsKept()) {
        // The records of each generation come in one run of places; their totals are
        // added by the groups they fall in, and proved against every record of the
        // generation.
        std::map<std::pair<std::string, long long>, std::pair<int, int>> places;
        for (const archivedRecord &r : records) {
            auto [at, added] = places.try_emplace({r.ledger, r.generation}, r.recordNo, r.recordNo);
            if (!added) at->second = {std::min(at->second.first, r.recordNo), std::max(at->second.second, r.recordNo)};
        }
        const std::string sql = std::string("INSERT INTO tap_total ") + TOTALS_OF_RECORDS +
                                " WHERE ledger = ?1 AND generation = ?2 AND record_no BETWEEN ?3 AND ?4 GROUP BY 1, "
                                "2, 3, 4, 5 ON CONFLICT (dated, day, hour, ledger, generation) DO UPDATE SET taps = "
                                "taps + excluded.taps, charged = charged + excluded.charged, first_record = "
                                "min(first_record, excluded.first_record), last_record = max(last_record, "
                                "excluded.last_record), card_taps = card_taps + excluded.card_taps";
        statement add(*this, sql.c_str(), "cannot write the archive");
        for (const auto &[generation, place] : places)
            add.bind(1, generation.first).bind(2, generation.second).bind(3, place.first).bind(4, place.second).run();
        for (const auto &[generation, place] : places) {
            std::string first;
            if (totalsDiffering(generation.first, generation.second, &first) > 0)
                fail("the archive's totals of " + generation.first + " generation " +
                         std::to_string(generation.second) + " do not add up to its records (" + first +
                         "); nothing was archived",
                     path_);
        }
    }
    return static_cast<long long>(records.size());
}

bool sqliteStore::totalsKept() {
    if (kind_ != archiveKind::current) return false;
    statement kept(*this, "SELECT count(*) FROM tap_total_kept", "cannot read the archive");
    return kept.row() && kept.integer(0) > 0;
}

long long sqliteStore::totalsDiffering(const std::string &ledger, long long generation, std::string *first) {
    const std::string where = ledger.empty() ? "" : " WHERE ledger = ?1 AND generation = ?2";
    const std::string kept =
        "SELECT dated, day, hour, ledger, generation, taps, charged, first_record, last_record, card_taps FROM "
        "tap_total" +
        where;
    const std::string made = std::string(TOTALS_OF_RECORDS) + where + " GROUP BY 1, 2, 3, 4, 5";
    // Each side read once, then compared both ways: one statement.
    const std::string sql = "WITH kept AS MATERIALIZED (" + kept + "), made AS MATERIALIZED (" + made +
                            "), differing AS (SELECT dated, day, hour, ledger, generation FROM (SELECT * FROM kept "
                            "EXCEPT SELECT * FROM made) UNION SELECT dated, day, hour, ledger, generation FROM (SELECT "
                            "* FROM made EXCEPT SELECT * FROM kept)) SELECT count(*) OVER (), ledger, generation, day, "
                            "hour FROM differing ORDER BY ledger, generation, day, hour LIMIT 1";
    statement differing(*this, sql.c_str(), "cannot read the archive");
    if (!ledger.empty()) differing.bind(1, ledger).bind(2, generation);
    if (!differing.row()) return 0;
    const long long n = differing.integer(0);
    *first = escapeCardName(differing.text(1)) + " generation " + differing.text(2) +
             (differing.text(3).empty() ? std::string(", taps of no moment")
                                        : ", " + escapeCardName(differing.text(3)) + " hour " + differing.text(4));
    return n;
}

// Lays the totals out from every record, once, in the run's transaction: an archive
// upgraded from a version before, whose records came without them.
void sqliteStore::layOutTotals(const std::string &) {
    if (kind_ != archiveKind::current || totalsKept()) return;
    exec("DELETE FROM tap_total", "cannot write the archive");
    const std::string sql =
        std::string("INSERT INTO tap_total ") + TOTALS_OF_RECORDS + " WHERE true GROUP BY 1, 2, 3, 4, 5";
    exec(sql.c_str(), "cannot lay out the archive's totals");
    statement kept(*this, "INSERT INTO tap_total_kept (kept_since) VALUES (?1)", "cannot write the archive");
    kept.bind(1, now_).run();
}

// Copies the card changes that the archive does not hold yet, each tied to its sequence
// number and reuse: one held under them as it is (copied before by a run that was
// stopped before it could empty the record of card changes) is passed over, and the
// unique index of the two refuses one held under them otherwise.
long long sqliteStore::storeChanges(const std::string &, const std::vector<storedChange> &changes) {
    statement held(*this,
                   "SELECT l.sequence, c.card, c.kind, c.balance_before, c.balance_after, c.amount, c.changed_at, "
                   "c.tap_time, c.tap_value, l.reuse, c.adjusted_card FROM card_change_line l JOIN card_change c ON "
                   "c.id = l.change_id "
                   "WHERE l.sequence = ?1 AND l.reuse = ?2",
                   "cannot read the archive");
    auto isHeld = [&](const storedChange &c) {
        held.bind(1, c.sequence).bind(2, c.reuse);
        bool stored = false;
        if (held.row()) {
            storedChange h{};
            held.taken(readStoredChange(held.fields(), &h));
            stored = h.card == c.card && h.kind == c.kind && h.hasBefore == c.hasBefore &&
                     (!c.hasBefore || h.balanceBefore == c.balanceBefore) && h.balanceAfter == c.balanceAfter &&
                     h.amount == c.amount && h.changedAt == c.changedAt && h.hasTap == c.hasTap &&
                     (!c.hasTap || (h.tapTime == c.tapTime && h.tapValue == c.tapValue)) &&
                     h.adjustedCard == c.adjustedCard;
        }
        held.reset();
        return stored;
    };
    statement insert(*this,
                     "INSERT INTO card_change (card, kind, balance_before, balance_after, amount, changed_at, "
                     "tap_time, tap_value, adjusted_card) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     "cannot write the archive");
    statement tie(*this,
                  "INSERT INTO card_change_line (change_id, sequence, reuse) VALUES (last_insert_rowid(), ?1, ?2)",
                  "cannot write the archive");
    long long added = 0;
    for (const storedChange &c : changes) {
        if (isHeld(c)) continue;
        insert.bind(1, c.card).bind(2, c.kind);
        if (c.hasBefore)
            insert.bind(3, c.balanceBefore);
        else
            insert.bindNull(3);
        insert.bind(4, c.balanceAfter).bind(5, c.amount).bind(6, c.changedAt);
        if (c.hasTap)
            insert.bind(7, c.tapTime).bind(8, c.tapValue);
        else
            insert.bindNull(7).bindNull(8);
        if (c.adjustedCard.empty())
            insert.bindNull(9);
        else
            insert.bind(9, c.adjustedCard);
        insert.run();
        tie.bind(1, c.sequence).bind(2, c.reuse).run();
        ++added;
    }
    return added;
}

void sqliteStore::storeLosses(const std::string &, const std::vector<archivedLoss> &losses) {
    statement note(*this, "INSERT INTO lost_record (ledger, generation, lost, noticed_at) VALUES (?1, ?2, ?3, ?4)",
                   "cannot write the archive");
    for (const archivedLoss &l : losses)
        note.bind(1, l.ledger).bind(2, l.generation).bind(3, l.lost).bind(4, l.noticedAt).run();
}

void sqliteStore::storeStates(const std::string &, const std::map<std::string, archivedLedgerState> &states,
                              bool onlyLater) {
    // A copy from elsewhere may only carry a ledger's state forward, never back.
    statement state(*this,
                    onlyLater ? "INSERT INTO ledger_state (ledger, resets, removed, generation, archived) "
                                "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (ledger) DO UPDATE SET resets = "
                                "excluded.resets, removed = excluded.removed, generation = excluded.generation, "
                                "archived = excluded.archived WHERE (excluded.generation, excluded.archived) > "
                                "(ledger_state.generation, ledger_state.archived)"
                              : "INSERT OR REPLACE INTO ledger_state (ledger, resets, removed, generation, archived) "
                                "VALUES (?1, ?2, ?3, ?4, ?5)",
                    "cannot write the archive");
    for (const auto &[ledger, st] : states) {
        state.bind(1, ledger).bind(2, st.resets).bind(3, st.removed).bind(4, st.generation);
        state.bind(5, st.archived).run();
    }
}

// The name on the one row of the network that adopted the archive; an archive that no
// network adopted yet has none to name.
void sqliteStore::storeName(const std::string &network, const std::string &name) {
    if (network.empty()) return;
    statement named(*this, "UPDATE network SET name = ?1 WHERE id = ?2 AND name IS NOT ?1", "cannot write the archive");
    if (name.empty())
        named.bindNull(1);
    else
        named.bind(1, name);
    named.bind(2, network).run();
}

storedFigures sqliteStore::figures(const std::string &network, const std::string &from, const std::string &to) {
    storedFigures f;
    // The totals, once they stand for every record, give the same sums from the groups of
    // the period alone.
    const bool kept = totalsKept();
    statement taps(*this,
                   kept ? "SELECT day, ledger, hour, sum(taps), sum(charged) FROM tap_total WHERE dated = 1 AND day "
                          "BETWEEN ?1 AND ?2 GROUP BY 1, 2, 3"
                        : "SELECT substr(tapped_at, 1, 10), ledger, CAST(substr(tapped_at, 12, 2) AS INTEGER), "
                          "count(*), sum(payment) FROM ledger_record WHERE substr(tapped_at, 1, 10) BETWEEN ?1 AND ?2 "
                          "GROUP BY 1, 2, 3",
                   "cannot read the archive");
    // Each row of figures with the network first, as a store of many networks gives it.
    const rowField ofNetwork{network};
    auto withNetwork = [&](statement &row) {
        std::vector<rowField> fields = row.fields();
        fields.insert(fields.begin(), ofNetwork);
        return fields;
    };
    // A row of the totals that no run wrote is named as theirs.
    auto ofTotals = [&](const char *problem) {
        return kept && problem == plantedRow("ledger_record") ? plantedRow("tap_total") : problem;
    };
    taps.bind(1, from).bind(2, to);
    while (taps.row()) taps.taken(ofTotals(readTapFigures(withNetwork(taps), &f.tapRows.emplace_back())));
    statement changes(*this,
                      "SELECT substr(changed_at, 1, 10), kind, count(*), sum(amount) FROM card_change WHERE "
                      "substr(changed_at, 1, 10) BETWEEN ?1 AND ?2 GROUP BY 1, 2",
                      "cannot read the archive");
    changes.bind(1, from).bind(2, to);
    while (changes.row()) changes.taken(readChangeFigures(withNetwork(changes), &f.changeRows.emplace_back()));
    statement undated(*this,
                      kept ? "SELECT coalesce(sum(taps), 0), coalesce(sum(charged), 0) FROM tap_total WHERE dated = 0"
                           : "SELECT count(*), coalesce(sum(payment), 0) FROM ledger_record WHERE tapped_at IS NULL",
                      "cannot read the archive");
    if (undated.row()) undated.taken(ofTotals(readUndatedFigures(withNetwork(undated), &f.undatedRows.emplace_back())));
    if (hasLines()) {
        statement lost(*this, "SELECT coalesce(sum(lost), 0) FROM lost_record", "cannot read the archive");
        if (lost.row()) lost.taken(readLostFigures(withNetwork(lost), &f.lost.emplace_back()));
    }
    return f;
}

// An archive of the first version is refused: the next archive run upgrades it. One of
// the version before has no taps of the changes: each reads as none.
bool sqliteStore::readBooks(const std::string &, long long nextSequence, bool recount, archiveBooks *books) {
    if (kind_ == archiveKind::first)
        fail("the archive has the schema of an earlier fare-network", path_, failureHint::archiveUpgradesIt);
    *books = archiveBooks{};
    // Runs keep one row in the table of the network that adopted the archive.
    statement network(*this, "SELECT id FROM network", "cannot read the archive");
    long long networkRows = 0;
    while (network.row())
        if (networkRows++ == 0) books->networkId = network.text(0);
    if (networkRows > 1)
        books->ownerProblem = "the archive's table of the network that adopted it holds " +
                              std::to_string(networkRows) +
                              " rows, where an archive run writes one: rows were added by hand, so the archive "
                              "cannot be told to be this network's alone";
    statement states(*this, "SELECT ledger, resets, removed, generation, archived FROM ledger_state",
                     "cannot read the archive");
    while (states.row()) {
        std::string ledger;
        archivedLedgerState state{};
        states.taken(readLedgerState(states.fields(), &ledger, &state));
        books->states[ledger] = state;
    }
    statement losses(*this, "SELECT ledger, generation, lost, noticed_at FROM lost_record ORDER BY ledger, generation",
                     "cannot read the archive");
    while (losses.row()) losses.taken(readLoss(losses.fields(), &books->losses.emplace_back()));
    const std::string changesSql =
        std::string("SELECT coalesce(l.sequence, 0), c.card, c.kind, c.balance_after, c.amount, c.changed_at, ") +
        tapColumns() + ", " + adjustedColumn() +
        " FROM card_change c LEFT JOIN card_change_line l ON l.change_id = c.id WHERE l.sequence IS NULL OR "
        "l.sequence < ?1 ORDER BY c.id";
    statement changes(*this, changesSql.c_str(), "cannot read the archive");
    changes.bind(1, nextSequence);
    while (changes.row()) {
        archivedChange &change = books->changes.emplace_back();
        changes.taken(readArchivedChange(changes.fields(), &change));
        if (!splitStoredCard(change.kind, &change.card, &change.reason)) changes.taken(plantedRow("card_change"));
    }
    // Each generation from the totals, once they stand for every record; recounted, from
    // the records, and every group of the totals compared with them.
    const bool kept = totalsKept();
    if (kept && recount) {
        std::string first;
        if (const long long n = totalsDiffering("", 0, &first); n > 0)
            books->totalsProblem = totalsDifferingProblem(n, first);
    }
    const std::string generationsSql =
        kept && !recount
            ? std::string(
                  "SELECT ledger, generation, sum(taps), sum(charged), min(first_record), max(last_record), "
                  "sum(card_taps) FROM tap_total GROUP BY ledger, generation ORDER BY ledger, generation")
            : std::string(
                  "SELECT r.ledger, r.generation, count(*), sum(r.payment), min(r.record_no), max(r.record_no), ") +
                  (hasCardTaps()
                       ? "count(t.record_no) FROM ledger_record r LEFT JOIN card_tap t USING (ledger, generation, "
                         "record_no)"
                       : "0 FROM ledger_record r") +
                  " GROUP BY r.ledger, r.generation ORDER BY r.ledger, r.generation";
    statement generations(*this, generationsSql.c_str(), "cannot read the archive");
    while (generations.row()) {
        const char *problem = readGeneration(generations.fields(), &books->generations.emplace_back());
        generations.taken(kept && !recount && problem == plantedRow("ledger_record") ? plantedRow("tap_total")
                                                                                     : problem);
    }
    statement latest(*this,
                     "SELECT packed_time, mot, in_out, payment, terminal_info FROM ledger_record WHERE ledger = ?1 "
                     "AND generation = ?2 ORDER BY record_no",
                     "cannot read the archive");
    // The generation that stands now, as the archive's state of the ledger says, or
    // else the latest it holds records of.
    std::map<std::string, long long> standing;
    for (const archivedGeneration &g : books->generations) standing[g.ledger] = g.generation;
    for (const auto &[ledger, state] : books->states) standing[ledger] = state.generation;
    for (const auto &[ledger, generation] : standing) {
        std::vector<paymentData> &records = books->latest[ledger];
        latest.bind(1, ledger).bind(2, generation);
        while (latest.row()) latest.taken(readRecordFields(latest.fields(), &records.emplace_back()));
        latest.reset();
    }
    return true;
}

// Every ledger record and card change, with the state of the ledgers and the records
// that resets removed unseen. A card change of an archive of the first version has no
// line of .card-changes: it is numbered below every line, by its place in the archive.
archiveContent sqliteStore::readContent(const std::string &network) {
    checkOwner(network, "");
    archiveContent content;
    {
        // An archive of a version before the card taps holds none.
        const std::string sql =
            std::string(
                "SELECT r.ledger, r.generation, r.record_no, r.packed_time, r.mot, r.in_out, r.payment, "
                "r.terminal_info, r.archived_at, r.tapped_at, ") +
            (hasCardTaps()
                 ? "t.card, t.charged, t.balance_after FROM ledger_record r LEFT JOIN card_tap t USING (ledger, "
                   "generation, record_no)"
                 : "NULL, NULL, NULL FROM ledger_record r") +
            " ORDER BY r.ledger, r.generation, r.record_no";
        statement rows(*this, sql.c_str(), "cannot read the archive");
        while (rows.row()) rows.taken(readArchivedRecord(rows.fields(), &content.records.emplace_back()));
    }
    const bool current = hasLines();
    const std::string cardsSql =
        current ? std::string(
                      "SELECT coalesce(l.sequence, -c.id), c.card, c.kind, c.balance_before, c.balance_after, "
                      "c.amount, c.changed_at, ") +
                      tapColumns() + ", " + reuseColumn() + ", " + adjustedColumn() +
                      " FROM card_change c LEFT JOIN card_change_line l ON l.change_id = c.id ORDER BY c.id"
                : std::string(
                      "SELECT -id, card, kind, balance_before, balance_after, amount, changed_at, NULL, NULL, 0, NULL "
                      "FROM "
                      "card_change ORDER BY id");
    statement cards(*this, cardsSql.c_str(), "cannot read the archive");
    while (cards.row()) cards.taken(readStoredChange(cards.fields(), &content.changes.emplace_back()));
    if (!current) return content;
    statement ledgers(*this, "SELECT ledger, resets, removed, generation, archived FROM ledger_state ORDER BY ledger",
                      "cannot read the archive");
    while (ledgers.row()) {
        std::string ledger;
        archivedLedgerState state{};
        ledgers.taken(readLedgerState(ledgers.fields(), &ledger, &state));
        content.states[ledger] = state;
    }
    statement losses(*this, "SELECT ledger, generation, sum(lost), min(noticed_at) FROM lost_record GROUP BY 1, 2",
                     "cannot read the archive");
    while (losses.row()) losses.taken(readLoss(losses.fields(), &content.losses.emplace_back()));
    return content;
}

// The card taps of each card: counted and summed by card alone; with withFirst, a window
// over each card's taps takes the first, by the moment of its record (the records with
// none last), then the highest balance before the tap (of taps in one second, the one
// before the others charged), then its place in the archive.
void sqliteStore::readCardTapSums(const std::string &, bool withFirst, archiveBooks *books) {
    if (!hasCardTaps()) return;
    statement sums(*this, "SELECT card, count(*), sum(charged) FROM card_tap GROUP BY card", "cannot read the archive");
    while (sums.row()) {
        std::string card;
        cardTapSum sum;
        sums.taken(readCardTapTotal(sums.fields(), &card, &sum));
        books->cardTaps[card] = sum;
    }
    if (!withFirst) return;
    statement first(*this,
                    "SELECT ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, "
                    "archived_at, tapped_at, card, charged, balance_after FROM (SELECT row_number() OVER (PARTITION BY "
                    "t.card ORDER BY r.tapped_at IS NULL, r.tapped_at, t.balance_after + t.charged DESC, r.ledger, "
                    "r.generation, r.record_no) AS k, r.ledger, r.generation, r.record_no, r.packed_time, r.mot, "
                    "r.in_out, r.payment, r.terminal_info, r.archived_at, r.tapped_at, t.card, t.charged, "
                    "t.balance_after FROM card_tap t JOIN ledger_record r USING (ledger, generation, record_no)) "
                    "WHERE k = 1",
                    "cannot read the archive");
    while (first.row()) {
        archivedRecord record;
        first.taken(readArchivedRecord(first.fields(), &record));
        auto sum = books->cardTaps.find(record.card);
        if (!record.hasCardTap || sum == books->cardTaps.end()) first.taken(plantedRow("card_tap"));
        sum->second.hasFirst = true;
        sum->second.first = record;
    }
}

void sqliteStore::readCard(const std::string &network, const std::string &card, std::vector<storedChange> *changes,
                           std::vector<archivedRecord> *taps) {
    checkOwner(network, "");
    // A correction keeps its reason after the card number; they are few, and taken apart
    // here. An adjustment of the card's books names it in a column of its own.
    const bool adjusts = hasCardTaps();
    const std::string changesSql =
        hasLines() ? std::string(
                         "SELECT coalesce(l.sequence, 0), c.card, c.kind, c.balance_before, c.balance_after, "
                         "c.amount, c.changed_at, ") +
                         tapColumns() + ", " + reuseColumn() + ", " + adjustedColumn() +
                         " FROM card_change c LEFT JOIN card_change_line l ON l.change_id = c.id WHERE c.card = ?1 OR "
                         "c.kind = 'correct'" +
                         (adjusts ? " OR c.adjusted_card = ?1" : "") + " ORDER BY c.id"
                   : std::string(
                         "SELECT 0, card, kind, balance_before, balance_after, amount, changed_at, NULL, NULL, 0, NULL "
                         "FROM card_change WHERE card = ?1 OR kind = 'correct' ORDER BY id");
    statement rows(*this, changesSql.c_str(), "cannot read the archive");
    rows.bind(1, card);
    while (rows.row()) {
        storedChange change;
        rows.taken(readStoredChange(rows.fields(), &change));
        std::string number = change.card, reason;
        if (!splitStoredCard(change.kind, &number, &reason)) rows.taken(plantedRow("card_change"));
        if (number == card || change.adjustedCard == card) changes->push_back(change);
    }
    if (!hasCardTaps()) return;
    statement tapped(*this,
                     "SELECT r.ledger, r.generation, r.record_no, r.packed_time, r.mot, r.in_out, r.payment, "
                     "r.terminal_info, r.archived_at, r.tapped_at, t.card, t.charged, t.balance_after FROM card_tap t "
                     "JOIN ledger_record r USING (ledger, generation, record_no) WHERE t.card = ?1 ORDER BY "
                     "t.ledger, t.generation, t.record_no",
                     "cannot read the archive");
    tapped.bind(1, card);
    while (tapped.row()) {
        archivedRecord &record = taps->emplace_back();
        tapped.taken(readArchivedRecord(tapped.fields(), &record));
        if (!record.hasCardTap) tapped.taken(plantedRow("card_tap"));
    }
}

}  // namespace

std::unique_ptr<archiveStore> makeSqliteStore(const std::string &path) { return std::make_unique<sqliteStore>(path); }

extern const storeKind SQLITE_STORE = {
    "sqlite",
    false,
    [](const std::string &) { return true; },
    [](const std::string &path) { return path; },
    sqlitePlace,
    sqliteArchiveExists,
    makeSqliteStore,
};

// The path is resolved as SQLite opens it. An archive inside the network folder (the
// default one, a hidden name, a sub-folder) is recorded by its path from the folder, so
// that the books go with the folder when it is moved; any other by its absolute path.
archivePlace sqlitePlace(const std::string &path) {
    if (path.empty()) throw archiveFailure{"", "", failureHint::archiveNeedsPath};
    archivePlace place;
    if (const char *problem = resolveAsSqliteOpens(path, &place.path))
        throw archiveFailure{std::string("cannot open the archive: ") + problem, path};
    place.recorded = place.path;
    std::string folder;
    if (workingFolder(&folder)) {
        if (folder.back() != '/') folder += '/';
        if (place.path.size() > folder.size() && place.path.compare(0, folder.size(), folder) == 0)
            place.recorded = place.path.substr(folder.size());
    }
    fileFacts facts{};
    if (lookAt(place.path.c_str(), false, &facts) && facts.kind != fileKind::missing) {
        place.fileExists = true;
        place.device = facts.device;
        place.inode = facts.inode;
    }
    return place;
}
