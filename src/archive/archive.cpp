// The archive of the payment ledgers: what `fare-network archive` copies, the
// archive-first step of `maintenance on` and `init --force`, the record of
// fare-network's card changes, and the figures of `fare-network report`.
#include "archive/archive.h"

#include <sqlite3.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "archive/cardChanges.h"
#include "archive/postgresStore.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

std::string archivePath = DEFAULT_ARCHIVE;

namespace {

// The SQLite archive's schema. (The PostgreSQL store lays out a schema of its own, with
// the same records and each network's identity: postgresStore.h.)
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

// Marks a database as a fare archive ("FARE"), and the version of its schema.
constexpr int ARCHIVE_APPLICATION_ID = 0x46415245;
constexpr int ARCHIVE_SCHEMA_VERSION = 2;
// The version before: the two tables of SCHEMA alone.
constexpr int FIRST_SCHEMA_VERSION = 1;

sqlite3 *db = nullptr;
// Whether this run made the archive file; a run that fails takes it away again.
bool madeArchive = false;

// Gives up what this run began in the archive: its transaction is rolled back, the
// database closed, and an archive file that this run made is taken away.
void abandonArchive() {
    if (db != nullptr) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        db = nullptr;
    }
    if (madeArchive) {
        removeFile(archivePath.c_str());
        removeFile((archivePath + "-journal").c_str());
        madeArchive = false;
    }
}

// Stops the archive's work: what it began is given up, and the caller hears why.
[[noreturn]] void fail(const std::string &what, const std::string &where) {
    abandonArchive();
    throw archiveFailure{what, where};
}

[[noreturn]] void sqlFail(const std::string &doing) {
    int code = sqlite3_extended_errcode(db);
    std::string why = code == SQLITE_CANTOPEN_SYMLINK ? "its path holds a symbolic link" : sqlite3_errmsg(db);
    fail(doing + ": " + why, archivePath);
}

void exec(const char *sql, const char *doing) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlFail(doing);
}

// One prepared statement, finalised when it goes out of scope.
class statement {
public:
    statement(const char *sql, const char *doing) : doing_(doing) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) sqlFail(doing_);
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
        if (rc != SQLITE_DONE) sqlFail(doing_);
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
    bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    long long integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const unsigned char *t = sqlite3_column_text(stmt_, col);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(t));
    }

private:
    statement &check(int rc) {
        if (rc != SQLITE_OK) sqlFail(doing_);
        return *this;
    }
    sqlite3_stmt *stmt_ = nullptr;
    const char *doing_;
};

std::tm localNow() {
    std::tm local{};
    if (!localTimeNow(&local)) fail("the clock cannot be read", "local time");
    return local;
}

// The moment of a ledger record's packed time in the year that the year rule gives, or
// an empty text when the packed time is no moment.
std::string tappedAt(int packed, const std::tm &archivedOn) {
    if (packed <= 0) return "";
    int month = packed / 100000000, day = packed / 1000000 % 100, hour = packed / 10000 % 100;
    int minute = packed / 100 % 100, second = packed % 100;
    if (hour > 23 || minute > 59 || second > 59) return "";
    int year = recordYear(month, day, archivedOn.tm_year + 1900, archivedOn.tm_mon + 1, archivedOn.tm_mday);
    return year == 0 ? "" : formatDateTime(year, month, day, hour, minute, second);
}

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

// Whether a hidden name in the network folder is one that an archive may have: one that
// ends in .sqlite. Every other hidden name may be one that a run writes: the commit's
// .commit and .pending-N, the record of card changes, the state file, or whatever else
// the commit keeps.
bool isArchiveName(const std::string &name) {
    const std::string suffix = ".sqlite";
    return name.size() > suffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Refuses an archive path that would put the database, or the files SQLite keeps beside
// it, over one of the network's own files, a card, or a file that a run writes. The path
// is looked at as SQLite will open it, so that no ".." or link leads it elsewhere. In
// the network folder itself only a hidden name ending in .sqlite is sure to be none of
// them.
void checkArchivePath() {
    if (archivePath.empty()) fail("--archive needs a path; see 'fare-network --help'", "--archive");
    std::string resolved;
    if (const char *problem = resolveAsSqliteOpens(archivePath, &resolved))
        fail(std::string("cannot open the archive: ") + problem, archivePath);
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
        fail(std::string("the archive may not be one of the commit's own files") + ACCEPTED, archivePath);
    if (inNetworkFolder && !isArchiveName(name)) {
        if (!name.empty() && name[0] == '.')
            fail(std::string("the archive may not be one of the folder's own hidden files") + ACCEPTED, archivePath);
        fail(std::string("the archive may not be one of the network's own files or a card") + ACCEPTED, archivePath);
    }
    // The database and the files SQLite keeps next to it must be regular files, so that a
    // planted link or device cannot send writes elsewhere, and known by one name only.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        std::string file = archivePath + suffix;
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
std::vector<std::string> expectedSchema(bool firstVersion) {
    sqlite3 *scratch = nullptr;
    std::vector<std::string> rows = {"unmade"};
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(scratch, SCHEMA, nullptr, nullptr, nullptr) == SQLITE_OK &&
        (firstVersion || sqlite3_exec(scratch, SCHEMA_2_ADDITIONS, nullptr, nullptr, nullptr) == SQLITE_OK))
        rows = schemaRows(scratch);
    sqlite3_close(scratch);
    return rows;
}

// What openArchive found: a new database, or an archive of this version or of the one
// before, which the next write upgrades.
enum class archiveKind { fresh, current, older };

// Refuses an archive whose schema is not exactly the one this fare-network lays out for
// its version: a trigger, a view, another table or index, or a table of other columns
// could eat records or add false ones while every statement seemed to work.
void checkSchema(archiveKind kind) {
    if (kind == archiveKind::fresh) {
        statement objects("SELECT count(*) FROM sqlite_master", "cannot read the archive");
        if (objects.row() && objects.integer(0) != 0)
            fail("the archive's schema is not the one fare-network lays out", archivePath);
        return;
    }
    if (schemaRows(db) != expectedSchema(kind == archiveKind::older))
        fail(
            "the archive's schema is not the one fare-network lays out: it holds other tables, columns, indexes, "
            "triggers or views",
            archivePath);
}

// Opens the archive; a missing one is created only when create says so.
archiveKind openArchive(bool create) {
    checkArchivePath();
    if (!create && !fileIsPresent(archivePath.c_str()))
        fail("there is no archive yet; 'fare-network archive' makes one", archivePath);
    madeArchive = create && !fileIsPresent(archivePath.c_str());
    int flags = SQLITE_OPEN_NOFOLLOW;
    if (create)
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else  // a report rolls back what a killed archive run left, when it may
        flags |= mayWrite(archivePath.c_str()) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(archivePath.c_str(), &db, flags, nullptr) != SQLITE_OK) sqlFail("cannot open the archive");
    // The database may come from anyone: its schema gets no say in what runs.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Shorter than a tap waits for the folder lock, which an archive run holds meanwhile.
    sqlite3_busy_timeout(db, LOCK_WAIT_MILLISECONDS / 2);
    statement id("PRAGMA application_id", "cannot open the archive");
    long long applicationId = id.row() ? id.integer(0) : 0;
    statement version("PRAGMA user_version", "cannot read the archive");
    long long schemaVersion = version.row() ? version.integer(0) : 0;
    statement tables("SELECT count(*) FROM sqlite_master", "cannot read the archive");
    long long tableCount = tables.row() ? tables.integer(0) : 0;
    if (applicationId == 0 && tableCount == 0) return archiveKind::fresh;
    if (applicationId != ARCHIVE_APPLICATION_ID)
        fail("the archive is an SQLite database of something else", archivePath);
    archiveKind kind = archiveKind::current;
    if (schemaVersion == FIRST_SCHEMA_VERSION)
        kind = archiveKind::older;
    else if (schemaVersion != ARCHIVE_SCHEMA_VERSION)
        fail("the archive has a schema version this fare-network does not know", archivePath);
    checkSchema(kind);
    return kind;
}

// Opens the archive for writing, with a rollback journal that is flushed at each commit.
archiveKind openArchiveForWriting() {
    archiveKind kind = openArchive(true);
    exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL", "cannot open the archive");
    return kind;
}

// Opens the archive and begins its write transaction, laying out a new archive.
// An archive of the version before is upgraded in the same transaction, so that it is
// upgraded and written, or left as it was.
void beginArchiveWrite(const char *networkId) {
    archiveKind kind = openArchiveForWriting();
    exec("BEGIN IMMEDIATE", "cannot write the archive");
    // Looked at again now that no other program can change it.
    checkSchema(kind);
    if (kind == archiveKind::fresh) {
        exec(SCHEMA, "cannot lay out the archive");
        std::string ids = "PRAGMA application_id = " + std::to_string(ARCHIVE_APPLICATION_ID);
        exec(ids.c_str(), "cannot lay out the archive");
    }
    if (kind != archiveKind::current) {
        exec(SCHEMA_2_ADDITIONS, "cannot lay out the archive");
        std::string version = "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        exec(version.c_str(), "cannot lay out the archive");
    }
    // A new or upgraded archive is adopted by the first network that archives into it. A
    // network with no identity yet adopts none: it gets its identity in this run's commit.
    statement owner("SELECT id FROM network", "cannot read the archive");
    std::string belongsTo = owner.row() ? owner.text(0) : "";
    if (belongsTo.empty()) {
        if (networkId == nullptr) return;
        statement adopt("INSERT INTO network (id) VALUES (?1)", "cannot write the archive");
        adopt.bind(1, std::string(networkId)).run();
    } else if (networkId == nullptr || belongsTo != networkId || owner.row()) {
        fail("the archive belongs to another network (" + belongsTo + "); each network keeps an archive of its own",
             archivePath);
    }
}

void endArchiveWrite(const char *doing = "cannot write the archive") {
    exec("COMMIT", doing);
    sqlite3_close_v2(db);
    db = nullptr;
    madeArchive = false;
}

// One ledger file as this run read it.
struct ledgerFile {
    const char *name;
    paymentData table[MAX_LENGTH];
    int count;
};

// Reads one ledger file; a damaged ledger cannot be archived, nor counted.
void readLedgerFile(const char *name, ledgerFile *file, const char *so = ", so it cannot be archived") {
    file->name = name;
    int line = 0;
    if (const char *problem = readLedger(name, file->table, &file->count, &line))
        fail(std::string(problem) + so, line > 0 ? std::string(name) + " line " + std::to_string(line) : name);
}

// Where a ledger file stands against the archive: the generation its records belong to,
// the first record the archive does not hold, and how many records of the generation
// before resets removed before any archive run saw them.
struct ledgerPlan {
    long long generation;
    int from;
    long long lost;
};

// What an archive holds of one ledger: the state that its last archive run noted, if
// any, and otherwise the last generation archived of it with that generation's records.
struct heldLedger {
    bool hasState = false;
    long long resets = 0, removed = 0, generation = 0, archived = 0;
    long long lastGeneration = 0;
    std::vector<paymentData> lastRecords;
};

// The plan of an archive that has no state of the ledger: one laid out before the
// folder counted its resets, or new. The ledger is taken as grown when it begins with
// the records of the last generation archived of it, and as reset otherwise.
ledgerPlan planByRecords(const ledgerFile &file, const heldLedger &held) {
    bool continues = static_cast<int>(held.lastRecords.size()) <= file.count;
    for (std::size_t i = 0; continues && i < held.lastRecords.size(); ++i)
        continues = sameRecord(held.lastRecords[i], file.table[i]);
    if (!continues || held.lastGeneration == 0) return {held.lastGeneration + 1, 0, 0};
    return {held.lastGeneration, static_cast<int>(held.lastRecords.size()), 0};
}

// The plan of a ledger from the reset counts of the folder's state file against those
// that the archive saw last: the same count means the ledger only grew, a higher one
// that it was reset, whatever records it holds now.
ledgerPlan planLedger(const ledgerFile &file, const ledgerResets &folder, const heldLedger &held) {
    if (!held.hasState) {
        // An archive that holds nothing of the ledger has seen none of its resets, and the
        // folder's counts began at zero: every reset counted removed records that no
        // archive run saw, and the records that stand now begin the first generation.
        if (held.lastGeneration == 0 && (folder.resets > 0 || folder.removed > 0)) {
            heldLedger none;
            none.hasState = true;
            return planLedger(file, folder, none);
        }
        return planByRecords(file, held);
    }
    if (folder.resets < held.resets || folder.removed < held.removed)
        fail("the network's state file counts fewer resets of " + std::string(file.name) +
                 " than the archive has seen: the folder is older than its archive",
             NETWORK_STATE_FILE);
    if (folder.resets == held.resets) {
        // A ledger that lost records with no reset counted was shortened by hand: what it
        // holds now begins a generation of its own.
        if (file.count < held.archived) return {held.generation + 1, 0, 0};
        return {held.generation, static_cast<int>(held.archived), 0};
    }
    // The resets since removed the records archived of the generation and any after them.
    long long lost = folder.removed - held.removed - held.archived;
    return {held.generation + 1, 0, lost > 0 ? lost : 0};
}

// What the SQLite archive holds of a ledger; withState is false for an archive of the
// version before, which has no state yet.
heldLedger heldInSqlite(const char *ledger, bool withState) {
    heldLedger held;
    if (withState) {
        statement seen("SELECT resets, removed, generation, archived FROM ledger_state WHERE ledger = ?1",
                       "cannot read the archive");
        if (seen.bind(1, std::string(ledger)).row()) {
            held.hasState = true;
            held.resets = seen.integer(0);
            held.removed = seen.integer(1);
            held.generation = seen.integer(2);
            held.archived = seen.integer(3);
            return held;
        }
    }
    statement last("SELECT coalesce(max(generation), 0) FROM ledger_record WHERE ledger = ?1",
                   "cannot read the archive");
    held.lastGeneration = last.bind(1, std::string(ledger)).row() ? last.integer(0) : 0;
    statement records(
        "SELECT packed_time, mot, in_out, payment, terminal_info FROM ledger_record "
        "WHERE ledger = ?1 AND generation = ?2 ORDER BY record_no",
        "cannot read the archive");
    records.bind(1, std::string(ledger)).bind(2, held.lastGeneration);
    while (records.row())
        held.lastRecords.push_back(
            paymentData{static_cast<int>(records.integer(0)), static_cast<int>(records.integer(1)),
                        static_cast<int>(records.integer(2)), static_cast<int>(records.integer(3)),
                        static_cast<int>(records.integer(4))});
    return held;
}

// Adds the records of one ledger file that the archive does not hold, and notes what
// this run found of the ledger; returns how many records were added, and in *lost how
// many records resets had removed unseen.
int archiveLedger(const ledgerFile &file, const ledgerResets &folder, const std::string &archivedAt, const std::tm &now,
                  statement &insert, long long *lost) {
    std::string ledger = file.name;
    const ledgerPlan plan = planLedger(file, folder, heldInSqlite(file.name, true));
    for (int i = plan.from; i < file.count; ++i) {
        const paymentData &r = file.table[i];
        insert.bind(1, ledger).bind(2, plan.generation).bind(3, i).bind(4, r.lastTimeInfo_P).bind(5, r.mot_P);
        insert.bind(6, r.inOut_P).bind(7, r.payment).bind(8, r.terminalInfo).bind(9, archivedAt);
        std::string at = tappedAt(r.lastTimeInfo_P, now);
        if (at.empty())
            insert.bindNull(10);
        else
            insert.bind(10, at);
        insert.run();
    }
    *lost = plan.lost;
    if (plan.lost > 0) {
        statement note("INSERT INTO lost_record (ledger, generation, lost, noticed_at) VALUES (?1, ?2, ?3, ?4)",
                       "cannot write the archive");
        note.bind(1, ledger).bind(2, plan.generation - 1).bind(3, plan.lost).bind(4, archivedAt).run();
    }
    statement state(
        "INSERT OR REPLACE INTO ledger_state (ledger, resets, removed, generation, archived) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        "cannot write the archive");
    state.bind(1, ledger).bind(2, folder.resets).bind(3, folder.removed).bind(4, plan.generation);
    state.bind(5, file.count).run();
    return file.count - plan.from;
}

// Whether the archive holds a card change: a change of its sequence number with the
// same content. held is the query of cardChangesHeld.
bool isArchived(const cardChange &c, statement &held) {
    held.bind(1, c.sequence);
    bool stored = false;
    while (!stored && held.row())
        stored = held.text(0) == c.card && held.text(1) == c.kind && held.isNull(2) == !c.hasBefore &&
                 (!c.hasBefore || held.integer(2) == c.balanceBefore) && held.integer(3) == c.balanceAfter &&
                 held.text(4) == c.changedAt;
    held.reset();
    return stored;
}

// Copies the card changes of the folder's record that the archive does not hold yet;
// returns how many, and in *highest the largest sequence number the archive holds. A
// line is held when a change of its sequence number with the same content is: one copied
// before, by a run that was stopped before it could empty the record.
int archiveCardChanges(const cardChangeFile &file, long long *highest) {
    statement held(
        "SELECT c.card, c.kind, c.balance_before, c.balance_after, c.changed_at FROM card_change_line l "
        "JOIN card_change c ON c.id = l.change_id WHERE l.sequence = ?1",
        "cannot read the archive");
    statement insert(
        "INSERT INTO card_change (card, kind, balance_before, balance_after, amount, changed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        "cannot write the archive");
    statement tie("INSERT INTO card_change_line (change_id, sequence) VALUES (last_insert_rowid(), ?1)",
                  "cannot write the archive");
    int added = 0;
    for (const cardChange &c : file.changes) {
        if (isArchived(c, held)) continue;
        insert.bind(1, c.card).bind(2, c.kind);
        if (c.hasBefore)
            insert.bind(3, c.balanceBefore);
        else
            insert.bindNull(3);
        insert.bind(4, c.balanceAfter).bind(5, cardChangeAmount(c)).bind(6, c.changedAt);
        insert.run();
        tie.bind(1, c.sequence).run();
        ++added;
    }
    statement last("SELECT coalesce(max(sequence), 0) FROM card_change_line", "cannot read the archive");
    *highest = last.row() ? last.integer(0) : 0;
    return added;
}

// The record of card changes as it is to stand once the archive holds its lines: no
// line, and the next sequence number as it was, or past every one the archive holds, so
// that sequence numbers never start again. Empty when the record need not change.
std::string emptiedCardChanges;
// The network's state as the last archive run read it, with the identity that it made
// when the folder had none (madeIdentity).
networkState archivedState;
bool madeIdentity = false;

void noteEmptiedCardChanges(const cardChangeFile &file, long long highest) {
    cardChangeFile emptied;
    emptied.next = std::max(file.next, highest + 1);
    emptiedCardChanges.clear();
    if (!file.changes.empty() || emptied.next != file.next) emptiedCardChanges = formatCardChanges(emptied);
}

// ---- report ----

// Adds to a tally, refusing a sum past what the report can show.
void addOrFail(tally *into, const tally &add) {
    if (!addTally(into, add)) fail("the report's sums are too large to add up", archivePath);
}

// The figures of the archived records of the period.
reportFigures readFigures(const std::string &from, const std::string &to) {
    reportFigures f;
    statement taps(
        "SELECT ledger, CAST(substr(tapped_at, 12, 2) AS INTEGER), count(*), sum(payment) FROM ledger_record "
        "WHERE substr(tapped_at, 1, 10) BETWEEN ?1 AND ?2 GROUP BY 1, 2",
        "cannot read the archive");
    taps.bind(1, from).bind(2, to);
    while (taps.row()) {
        std::string ledger = taps.text(0);
        long long hour = taps.integer(1);
        tally add{taps.integer(2), taps.integer(3)};
        tally *into = nullptr;
        if (ledger == BUS_MODE_LEDGER) into = &f.bus;
        if (ledger == METRO_MODE_LEDGER) into = &f.metro;
        for (const terminalFiles &t : TERMINALS) {
            if (ledger != t.terminalLedger) continue;
            into = &f.terminals[t.number];
            if (hour >= 0 && hour < 24) addOrFail(&f.hours[hour], add);
        }
        if (into == nullptr) continue;  // a ledger of no network
        addOrFail(into, add);
    }
    statement changes(
        "SELECT kind, count(*), sum(amount) FROM card_change WHERE substr(changed_at, 1, 10) BETWEEN ?1 AND ?2 "
        "GROUP BY kind",
        "cannot read the archive");
    changes.bind(1, from).bind(2, to);
    while (changes.row()) {
        auto kind = f.cardChanges.find(changes.text(0));
        if (kind != f.cardChanges.end()) addOrFail(&kind->second, tally{changes.integer(1), changes.integer(2)});
    }
    statement undated("SELECT count(*), coalesce(sum(payment), 0) FROM ledger_record WHERE tapped_at IS NULL",
                      "cannot read the archive");
    if (undated.row()) f.undated = tally{undated.integer(0), undated.integer(1)};
    return f;
}

// What the report read of the folder under the folder lock, and what the archive held
// then: the records and card changes that the folder holds and the archive does not.
struct reportFolder {
    networkState state;
    ledgerFile files[NUM_LEDGERS];
    ledgerPlan plans[NUM_LEDGERS];
    cardChangeFile changes;
    std::vector<bool> changeArchived;
    archiveKind kind;
    bool haveArchive;
    bool postgres;          // the archive is a PostgreSQL database, whose read transaction is open
    long long lostPending;  // records that resets removed unseen since the last archive run
};
reportFolder folderSeen;

// Reads the network's state file; one that no run wrote cannot be trusted to count resets.
networkState readStateOrFail(const char *doing) {
    networkState state{};
    if (const char *problem = readNetworkState(&state))
        fail(std::string(problem) + ", so " + doing, NETWORK_STATE_FILE);
    return state;
}

void addUnarchived(reportFigures *into, const std::string &from, const std::string &to);

// ---- the archive in a PostgreSQL database ----

// Stops the run: the connection ends, so the server rolls back what it began, and the
// caller hears why, with the URI shown without a password.
[[noreturn]] void postgresFail(const std::string &what) {
    pgClose();
    throw archiveFailure{what, uriShown(archivePath)};
}

void postgresOrFail(const std::string &problem) {
    if (!problem.empty()) postgresFail(problem);
}

// Gives a network laid out before identities its identity, in a commit of its own,
// before any record in the database carries it: a database holds many networks, and no
// record there may carry an identity that its network could still lose.
void identifyNetwork(networkState *state) {
    if (state->id[0] != '\0') return;
    if (!makeNetworkId(state))
        fail("the network's identity cannot be made: " + std::string(std::strerror(errno)), "random source");
    char text[NETWORK_STATE_TEXT_CAP];
    std::size_t len = formatNetworkState(*state, text, sizeof text);
    if (!stageFile(NETWORK_STATE_FILE, text, len)) fail("too much to write at once", NETWORK_STATE_FILE);
    if (const char *failed = commitStagedFiles()) fail("cannot write the network's files", failed);
}

// What the database holds of each ledger of the network, in the order of LEDGERS, and
// the highest card change sequence number it holds.
void heldInPostgres(const std::string &network, heldLedger *held, long long *highest) {
    std::vector<pgLedgerState> states;
    postgresOrFail(pgLedgerStates(network, &states));
    bool everyLedgerStated = true;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        held[k] = heldLedger{};
        for (const pgLedgerState &st : states) {
            if (st.ledger != LEDGERS[k]) continue;
            held[k].hasState = true;
            held[k].resets = st.resets;
            held[k].removed = st.removed;
            held[k].generation = st.generation;
            held[k].archived = st.archived;
        }
        everyLedgerStated = everyLedgerStated && held[k].hasState;
    }
    std::vector<pgLastGeneration> last;
    postgresOrFail(pgLastGenerations(network, !everyLedgerStated, &last, highest));
    for (const pgLastGeneration &g : last) {
        int k = ledgerIndex(g.ledger.c_str());
        if (k < 0 || held[k].hasState) continue;
        held[k].lastGeneration = g.generation;
        for (const auto &r : g.records) held[k].lastRecords.push_back(paymentData{r[0], r[1], r[2], r[3], r[4]});
    }
}

// Archives the ledger files and the folder's card changes into the database in one
// transaction, as records of the network, the new rows of each table in one statement.
archiveCounts archiveLedgersPostgres(networkState *state, const ledgerFile *files, const cardChangeFile &changes,
                                     const std::tm &now) {
    identifyNetwork(state);
    const std::string network = state->id;
    const std::string archivedAt = formatDateTime(now);
    postgresOrFail(pgOpen(archivePath));
    postgresOrFail(pgBegin(network, archivedAt));
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    heldInPostgres(network, held, &highest);
    archiveCounts counts;
    std::vector<pgLedgerRecord> rows;
    std::vector<pgLostRecord> lost;
    std::vector<pgLedgerState> states;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = files[k];
        const ledgerPlan plan = planLedger(file, state->ledgers[k], held[k]);
        for (int i = plan.from; i < file.count; ++i) {
            const paymentData &r = file.table[i];
            rows.push_back(pgLedgerRecord{file.name, plan.generation, i, r.lastTimeInfo_P, r.mot_P, r.inOut_P,
                                          r.payment, r.terminalInfo, archivedAt, tappedAt(r.lastTimeInfo_P, now)});
        }
        if (plan.lost > 0) {
            lost.push_back(pgLostRecord{file.name, plan.generation - 1, plan.lost, archivedAt});
            counts.lost.emplace_back(file.name, plan.lost);
        }
        states.push_back(
            pgLedgerState{file.name, state->ledgers[k].resets, state->ledgers[k].removed, plan.generation, file.count});
    }
    std::vector<pgCardChange> lines;
    for (const cardChange &c : changes.changes) {
        lines.push_back(pgCardChange{c.sequence, c.card, c.kind, c.hasBefore, c.balanceBefore, c.balanceAfter,
                                     cardChangeAmount(c), c.changedAt});
        highest = std::max(highest, c.sequence);
    }
    long long addedRecords = 0, addedChanges = 0;
    postgresOrFail(pgStoreLedgerRecords(network, rows, &addedRecords));
    postgresOrFail(pgStoreCardChanges(network, lines, &addedChanges));
    postgresOrFail(pgStoreLostRecords(network, lost));
    postgresOrFail(pgStoreLedgerStates(network, states, false));
    postgresOrFail(pgCommit());
    pgClose();
    noteEmptiedCardChanges(changes, highest);
    counts.ledgerRecords = static_cast<int>(addedRecords);
    counts.cardChanges = static_cast<int>(addedChanges);
    return counts;
}

// What the report needs of the database under the folder lock: what it holds of the
// network's ledgers and card changes, in a read transaction that stays open for the
// figures.
void readFolderFromPostgres(reportFolder *seen) {
    seen->postgres = true;
    seen->haveArchive = true;
    postgresOrFail(pgOpen(archivePath));
    postgresOrFail(pgBeginRead());
    // A network with no identity yet has nothing archived there.
    if (seen->state.id[0] == '\0') return;
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    heldInPostgres(seen->state.id, held, &highest);
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        seen->plans[k] = planLedger(seen->files[k], seen->state.ledgers[k], held[k]);
        seen->lostPending += seen->plans[k].lost;
    }
    std::vector<long long> sequences, archived;
    for (const cardChange &c : seen->changes.changes) sequences.push_back(c.sequence);
    postgresOrFail(pgHeldSequences(seen->state.id, sequences, &archived));
    for (std::size_t i = 0; i < sequences.size(); ++i)
        seen->changeArchived[i] = std::find(archived.begin(), archived.end(), sequences[i]) != archived.end();
}

// A sum that the database gives in decimal, as the report counts it.
long long postgresSum(const std::string &text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        postgresFail("the report's sums are too large to add up");
    return value;
}

void addOrFailPostgres(tally *into, const tally &add) {
    if (!addTally(into, add)) postgresFail("the report's sums are too large to add up");
}

// The database's figures of archived records for one network (network not empty) or for
// every network, each network's apart, in the read transaction that is open.
std::map<std::string, reportFigures> readFiguresPostgres(const std::string &network, const std::string &from,
                                                         const std::string &to) {
    pgReportFigures pg;
    postgresOrFail(pgReport(network, from, to, &pg));
    std::map<std::string, reportFigures> byNetwork;
    if (!network.empty()) byNetwork[network];
    for (const std::string &n : pg.networks)
        if (network.empty()) byNetwork[n];
    for (const pgTapFigure &t : pg.taps) {
        reportFigures &f = byNetwork[t.network];
        const tally add{t.taps, postgresSum(t.charged)};
        tally *into = nullptr;
        if (t.ledger == BUS_MODE_LEDGER) into = &f.bus;
        if (t.ledger == METRO_MODE_LEDGER) into = &f.metro;
        for (const terminalFiles &terminal : TERMINALS) {
            if (t.ledger != terminal.terminalLedger) continue;
            into = &f.terminals[terminal.number];
            if (t.hour >= 0 && t.hour < 24) addOrFailPostgres(&f.hours[t.hour], add);
        }
        if (into == nullptr) continue;  // a ledger of no network
        addOrFailPostgres(into, add);
    }
    for (const pgChangeFigure &c : pg.changes) {
        reportFigures &f = byNetwork[c.network];
        auto kind = f.cardChanges.find(c.kind);
        if (kind != f.cardChanges.end()) addOrFailPostgres(&kind->second, tally{c.changes, postgresSum(c.amount)});
    }
    for (const pgUndatedFigure &u : pg.undated)
        addOrFailPostgres(&byNetwork[u.network].undated, tally{u.records, postgresSum(u.charged)});
    for (const auto &[n, count] : pg.lost) byNetwork[n].lostRecords += count;
    return byNetwork;
}

// Reads every ledger record and card change of an SQLite archive, with the state of its
// ledgers and the records that resets removed unseen, in one read transaction. A card
// change of an archive of the version before has no line of .card-changes: it is
// numbered below every line, by its place in the archive.
void readSqliteArchive(archiveKind kind, std::vector<pgLedgerRecord> *records, std::vector<pgCardChange> *changes,
                       std::vector<pgLedgerState> *states, std::vector<pgLostRecord> *lost) {
    {
        statement rows(
            "SELECT ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info, archived_at, "
            "tapped_at FROM ledger_record ORDER BY ledger, generation, record_no",
            "cannot read the archive");
        while (rows.row())
            records->push_back(pgLedgerRecord{rows.text(0), rows.integer(1), static_cast<int>(rows.integer(2)),
                                              static_cast<int>(rows.integer(3)), static_cast<int>(rows.integer(4)),
                                              static_cast<int>(rows.integer(5)), static_cast<int>(rows.integer(6)),
                                              static_cast<int>(rows.integer(7)), rows.text(8), rows.text(9)});
    }
    const bool current = kind == archiveKind::current;
    statement cards(current ? "SELECT coalesce(l.sequence, -c.id), c.card, c.kind, c.balance_before IS NOT NULL, "
                              "coalesce(c.balance_before, 0), c.balance_after, c.amount, c.changed_at "
                              "FROM card_change c LEFT JOIN card_change_line l ON l.change_id = c.id ORDER BY c.id"
                            : "SELECT -id, card, kind, balance_before IS NOT NULL, coalesce(balance_before, 0), "
                              "balance_after, amount, changed_at FROM card_change ORDER BY id",
                    "cannot read the archive");
    while (cards.row())
        changes->push_back(pgCardChange{cards.integer(0), cards.text(1), cards.text(2), cards.integer(3) != 0,
                                        static_cast<int>(cards.integer(4)), static_cast<int>(cards.integer(5)),
                                        cards.integer(6), cards.text(7)});
    if (!current) return;
    statement ledgers("SELECT ledger, resets, removed, generation, archived FROM ledger_state ORDER BY ledger",
                      "cannot read the archive");
    while (ledgers.row())
        states->push_back(pgLedgerState{ledgers.text(0), ledgers.integer(1), ledgers.integer(2), ledgers.integer(3),
                                        ledgers.integer(4)});
    statement losses("SELECT ledger, generation, sum(lost), min(noticed_at) FROM lost_record GROUP BY 1, 2",
                     "cannot read the archive");
    while (losses.row())
        lost->push_back(pgLostRecord{losses.text(0), losses.integer(1), losses.integer(2), losses.text(3)});
}

}  // namespace

std::string archiveShown() { return isPostgresUri(archivePath) ? uriShown(archivePath) : archivePath; }

// Every ledger is read before the archive is touched, so that a damaged one stops the
// run with nothing written.
archiveCounts archiveLedgers() {
    networkState state = readStateOrFail("the ledgers cannot be archived");
    static ledgerFile files[NUM_LEDGERS];
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &files[k]);
    cardChangeFile changes;
    std::string where;
    if (const char *problem = readCardChanges(&changes, &where))
        fail(std::string(problem) + ", so it cannot be archived", where);
    std::tm now = localNow();
    if (isPostgresUri(archivePath)) {
        archiveCounts counts = archiveLedgersPostgres(&state, files, changes, now);
        archivedState = state;
        madeIdentity = false;
        return counts;
    }
    std::string archivedAt = formatDateTime(now);
    // A network laid out before identities gets one at its first archive run, written in
    // the caller's commit. The archive adopts it only at the next run, once the folder
    // holds it: an archive never belongs to an identity that its network could lose.
    const bool identified = state.id[0] != '\0';
    if (!identified && !makeNetworkId(&state))
        fail("the network's identity cannot be made: " + std::string(std::strerror(errno)), "random source");
    beginArchiveWrite(identified ? state.id : nullptr);
    archiveCounts counts;
    long long highest = 0;
    {
        statement insert(
            "INSERT INTO ledger_record (ledger, generation, record_no, packed_time, mot, in_out, payment, "
            "terminal_info, archived_at, tapped_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            "cannot write the archive");
        for (int k = 0; k < NUM_LEDGERS; ++k) {
            long long lost = 0;
            counts.ledgerRecords += archiveLedger(files[k], state.ledgers[k], archivedAt, now, insert, &lost);
            if (lost > 0) counts.lost.emplace_back(LEDGERS[k], lost);
        }
        counts.cardChanges = archiveCardChanges(changes, &highest);
    }
    endArchiveWrite();
    noteEmptiedCardChanges(changes, highest);
    archivedState = state;
    madeIdentity = !identified;
    return counts;
}

void stageArchivedFolderFiles(bool withIdentity) {
    if (!emptiedCardChanges.empty() &&
        !stageFile(CARD_CHANGES_FILE, emptiedCardChanges.data(), emptiedCardChanges.size()))
        throw archiveFailure{"too much to write at once", CARD_CHANGES_FILE};
    emptiedCardChanges.clear();
    if (madeIdentity && withIdentity) {
        char text[NETWORK_STATE_TEXT_CAP];
        std::size_t len = formatNetworkState(archivedState, text, sizeof text);
        if (!stageFile(NETWORK_STATE_FILE, text, len))
            throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
        madeIdentity = false;
    }
}

const networkState &archivedNetworkState() { return archivedState; }

void readFolderForReport() {
    reportFolder &seen = folderSeen;
    seen = reportFolder{};
    seen.state = readStateOrFail("the report cannot count the ledgers");
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &seen.files[k], ", so the report cannot count it");
    std::string where;
    if (const char *problem = readCardChanges(&seen.changes, &where))
        fail(std::string(problem) + ", so the report cannot count it", where);
    seen.changeArchived.assign(seen.changes.changes.size(), false);
    for (int k = 0; k < NUM_LEDGERS; ++k) seen.plans[k] = ledgerPlan{0, 0, 0};
    if (isPostgresUri(archivePath)) return readFolderFromPostgres(&seen);
    checkArchivePath();
    seen.haveArchive = fileIsPresent(archivePath.c_str());
    for (int k = 0; k < NUM_LEDGERS; ++k) seen.plans[k] = ledgerPlan{0, 0, 0};
    if (!seen.haveArchive) return;
    seen.kind = openArchive(false);
    // The read transaction keeps the archive as it is now, with what the folder holds now,
    // for the queries that follow once the folder lock is released.
    exec("BEGIN", "cannot read the archive");
    checkSchema(seen.kind);
    const bool current = seen.kind == archiveKind::current;
    if (current) {
        statement owner("SELECT id FROM network", "cannot read the archive");
        if (owner.row() && owner.text(0) != seen.state.id)
            fail("the archive belongs to another network (" + owner.text(0) +
                     "); each network keeps an archive of its own",
                 archivePath);
    }
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        seen.plans[k] = planLedger(seen.files[k], seen.state.ledgers[k], heldInSqlite(LEDGERS[k], current));
        seen.lostPending += seen.plans[k].lost;
    }
    if (!current) return;
    statement held(
        "SELECT c.card, c.kind, c.balance_before, c.balance_after, c.changed_at FROM card_change_line l "
        "JOIN card_change c ON c.id = l.change_id WHERE l.sequence = ?1",
        "cannot read the archive");
    for (std::size_t i = 0; i < seen.changes.changes.size(); ++i)
        seen.changeArchived[i] = isArchived(seen.changes.changes[i], held);
}

reportFigures readReportFigures(const std::string &from, const std::string &to) {
    const reportFolder &seen = folderSeen;
    reportFigures f;
    if (seen.postgres) {
        if (seen.state.id[0] != '\0') f = readFiguresPostgres(seen.state.id, from, to)[seen.state.id];
        pgClose();
    } else if (seen.haveArchive) {
        f = readFigures(from, to);
        if (seen.kind == archiveKind::current) {
            statement lost("SELECT coalesce(sum(lost), 0) FROM lost_record", "cannot read the archive");
            if (lost.row()) f.lostRecords = lost.integer(0);
        }
        exec("COMMIT", "cannot read the archive");
        sqlite3_close_v2(db);
        db = nullptr;
    }
    addUnarchived(&f, from, to);
    return f;
}

std::map<std::string, reportFigures> readEveryNetworksFigures(const std::string &from, const std::string &to,
                                                              std::string *ownNetwork) {
    const reportFolder &seen = folderSeen;
    if (!seen.postgres)
        throw archiveFailure{"only a PostgreSQL archive holds other networks (--archive postgresql://...)",
                             archivePath};
    *ownNetwork = seen.state.id;
    std::map<std::string, reportFigures> byNetwork = readFiguresPostgres("", from, to);
    pgClose();
    addUnarchived(&byNetwork[*ownNetwork], from, to);
    return byNetwork;
}

copyCounts copySqliteArchive(const std::string &sqlitePath) {
    if (!isPostgresUri(archivePath))
        throw archiveFailure{"the archive to copy into must be a PostgreSQL database (--archive postgresql://...)",
                             archivePath};
    if (isPostgresUri(sqlitePath))
        throw archiveFailure{"the archive to copy from must be an SQLite archive file", uriShown(sqlitePath)};
    const networkState state = readStateOrFail("the archive cannot be copied");
    if (state.id[0] == '\0')
        throw archiveFailure{
            "the network has no identity yet; 'fare-network archive' into its SQLite archive gives it "
            "one",
            NETWORK_STATE_FILE};
    // The SQLite archive is opened as this run's archive while it is read, so that it is
    // checked, and named in messages, as any archive file is.
    const std::string uri = archivePath;
    std::vector<pgLedgerRecord> records;
    std::vector<pgCardChange> changes;
    std::vector<pgLedgerState> states;
    std::vector<pgLostRecord> lost;
    archivePath = sqlitePath;
    try {
        const archiveKind kind = openArchive(false);
        exec("BEGIN", "cannot read the archive");
        checkSchema(kind);
        if (kind == archiveKind::current) {
            statement owner("SELECT id FROM network", "cannot read the archive");
            if (owner.row() && owner.text(0) != state.id)
                fail("the archive belongs to another network (" + owner.text(0) + ")", archivePath);
        }
        readSqliteArchive(kind, &records, &changes, &states, &lost);
        exec("COMMIT", "cannot read the archive");
        sqlite3_close_v2(db);
        db = nullptr;
    } catch (...) {
        archivePath = uri;
        throw;
    }
    archivePath = uri;
    const std::string network = state.id;
    copyCounts counts;
    counts.ledgerRecords = static_cast<long long>(records.size());
    counts.cardChanges = static_cast<long long>(changes.size());
    postgresOrFail(pgOpen(archivePath));
    postgresOrFail(pgBegin(network, formatDateTime(localNow())));
    postgresOrFail(pgStoreLedgerRecords(network, records, &counts.newLedgerRecords));
    postgresOrFail(pgStoreCardChanges(network, changes, &counts.newCardChanges));
    postgresOrFail(pgStoreLostRecords(network, lost));
    postgresOrFail(pgStoreLedgerStates(network, states, true));
    postgresOrFail(pgCommit());
    pgClose();
    return counts;
}

namespace {

// Adds to a report's figures the folder's records and card changes that readFolderForReport
// found unarchived, and the records that resets removed since the last archive run.
void addUnarchived(reportFigures *into, const std::string &from, const std::string &to) {
    const reportFolder &seen = folderSeen;
    reportFigures &f = *into;
    f.lostRecords += seen.lostPending;
    // The folder's records that no archive run has copied yet, placed in a year as an
    // archive run would place them today.
    const std::tm today = localNow();
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = seen.files[k];
        const terminalFiles *terminal = nullptr;
        for (const terminalFiles &t : TERMINALS)
            if (std::strcmp(t.terminalLedger, file.name) == 0) terminal = &t;
        for (int i = seen.plans[k].from; i < file.count; ++i) {
            const paymentData &r = file.table[i];
            const tally one{1, r.payment};
            ++f.unarchivedRecords;
            std::string at = tappedAt(r.lastTimeInfo_P, today);
            if (at.empty()) {
                addOrFail(&f.undated, one);
                continue;
            }
            if (at.substr(0, 10) < from || at.substr(0, 10) > to) continue;
            if (terminal != nullptr) {
                addOrFail(&f.terminals[terminal->number], one);
                addOrFail(&f.hours[std::stoi(at.substr(11, 2))], one);
            } else {
                addOrFail(std::strcmp(file.name, BUS_MODE_LEDGER) == 0 ? &f.bus : &f.metro, one);
            }
        }
    }
    for (std::size_t i = 0; i < seen.changes.changes.size(); ++i) {
        if (seen.changeArchived[i]) continue;
        const cardChange &c = seen.changes.changes[i];
        ++f.unarchivedChanges;
        std::string day = c.changedAt.substr(0, 10);
        if (day < from || day > to) continue;
        addOrFail(&f.cardChanges[c.kind], tally{1, cardChangeAmount(c)});
    }
}

}  // namespace

bool addTally(tally *into, const tally &add) {
    long long taps = 0, charged = 0;
    if (__builtin_add_overflow(into->taps, add.taps, &taps) ||
        __builtin_add_overflow(into->charged, add.charged, &charged))
        return false;
    *into = tally{taps, charged};
    return true;
}

archiveBooks readArchiveBooks(long long nextSequence) {
    if (openArchive(false) == archiveKind::older)
        fail("the archive has the schema of an earlier fare-network; 'fare-network archive' upgrades it", archivePath);
    archiveBooks books;
    exec("BEGIN", "cannot read the archive");
    {
        statement network("SELECT id FROM network", "cannot read the archive");
        if (network.row()) books.networkId = network.text(0);
        statement states("SELECT ledger, resets, removed, generation, archived FROM ledger_state",
                         "cannot read the archive");
        while (states.row())
            books.states[states.text(0)] = {states.integer(1), states.integer(2), states.integer(3), states.integer(4)};
        statement losses("SELECT ledger, generation, lost, noticed_at FROM lost_record ORDER BY ledger, generation",
                         "cannot read the archive");
        while (losses.row())
            books.losses.push_back({losses.text(0), losses.integer(1), losses.integer(2), losses.text(3)});
        statement changes(
            "SELECT coalesce(l.sequence, 0), c.card, c.kind, c.balance_after, c.amount, c.changed_at FROM card_change "
            "c "
            "LEFT JOIN card_change_line l ON l.change_id = c.id WHERE l.sequence IS NULL OR l.sequence < ?1 "
            "ORDER BY c.id",
            "cannot read the archive");
        changes.bind(1, nextSequence);
        while (changes.row())
            books.changes.push_back({changes.integer(0), changes.text(1), changes.text(2),
                                     static_cast<int>(changes.integer(3)), changes.integer(4), changes.text(5)});
        statement generations(
            "SELECT ledger, generation, count(*), sum(payment), min(record_no), max(record_no) FROM ledger_record "
            "GROUP BY ledger, generation ORDER BY ledger, generation",
            "cannot read the archive");
        while (generations.row())
            books.generations.push_back({generations.text(0), generations.integer(1), generations.integer(2),
                                         generations.integer(3), generations.integer(4), generations.integer(5)});
        statement latest(
            "SELECT packed_time, mot, in_out, payment, terminal_info FROM ledger_record WHERE ledger = ?1 AND "
            "generation = ?2 ORDER BY record_no",
            "cannot read the archive");
        // The generation that stands now, as the archive's state of the ledger says, or
        // else the latest it holds records of.
        std::map<std::string, long long> standing;
        for (const archivedGeneration &g : books.generations) standing[g.ledger] = g.generation;
        for (const auto &[ledger, state] : books.states) standing[ledger] = state.generation;
        for (const auto &[ledger, generation] : standing) {
            std::vector<paymentData> &records = books.latest[ledger];
            latest.bind(1, ledger).bind(2, generation);
            while (latest.row())
                records.push_back({static_cast<int>(latest.integer(0)), static_cast<int>(latest.integer(1)),
                                   static_cast<int>(latest.integer(2)), static_cast<int>(latest.integer(3)),
                                   static_cast<int>(latest.integer(4))});
            latest.reset();
        }
    }
    exec("COMMIT", "cannot read the archive");
    sqlite3_close_v2(db);
    db = nullptr;
    return books;
}

int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay) {
    static constexpr int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return 0;
    int year = archivedYear;
    if (month > archivedMonth || (month == archivedMonth && day > archivedDay)) --year;
    // Only 29 February skips years, and never more than seven in a row (2097 to 2103).
    for (int tries = 0; tries < 9; ++tries, --year) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (month != 2 || day != 29 || leap) return year;
    }
    return 0;
}

bool parseDay(const std::string &text, int *year, int *month, int *day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    *year = std::stoi(text.substr(0, 4));
    *month = std::stoi(text.substr(5, 2));
    *day = std::stoi(text.substr(8, 2));
    // The day exists when the year rule places it in its own year.
    return *year > 0 && recordYear(*month, *day, *year, *month, *day) == *year;
}
