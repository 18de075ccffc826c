// The back office of fare-network: an SQLite archive of the payment ledgers and of
// fare-network's own changes to cards, and the figures of the reports read from it.
//
// A maintenance reset and `init --force` empty ledgers; the operator's tool copies their
// records into the archive first, so that no record that was charged to a card is lost.
//
// The archive only reports: when it cannot do what it is asked, it rolls back what it
// began, takes away an archive file that this run made, and throws archiveFailure. The
// command line decides what the operator is told.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/record.h"

// The archive's name in the network folder. It begins with a dot, so it can never be a
// card number, and it is none of the commit's hidden files (see isCommitFileName).
constexpr const char *DEFAULT_ARCHIVE = ".fare-archive.sqlite";

// Where this run keeps its archive: DEFAULT_ARCHIVE, or the path given with --archive
// (a relative one is taken from the network folder), or a PostgreSQL connection URI: an
// --archive that begins with postgresql:// or postgres://.
extern std::string archivePath;
// The archive as messages name it: the path, or the URI without any password.
[[nodiscard]] std::string archiveShown();

// Why the archive could not do what it was asked, and the file or argument it concerns.
struct archiveFailure {
    std::string what;
    std::string where;
};

// What an archive run added.
struct archiveCounts {
    int ledgerRecords = 0;
    int cardChanges = 0;
    // For each ledger that resets emptied of records no archive run had seen: how many.
    std::vector<std::pair<std::string, long long>> lost;
};

// Copies every ledger record and every line of the record of card changes that is not
// archived yet, in one transaction. The caller holds the folder lock and has changed
// nothing yet: on a failure nothing has changed.
archiveCounts archiveLedgers();
// Stages for the caller's commit what the folder is to hold after archiveLedgers: the
// record of card changes emptied of the lines it copied and, withIdentity, the network's
// state file with the identity it made for a network that had none. Only once the archive has
// committed them may the lines go; a run stopped before the caller's commit leaves them
// for the next archive run, which stores each once.
void stageArchivedFolderFiles(bool withIdentity);
// The network's state as archiveLedgers read it, with the identity it made.
[[nodiscard]] const networkState &archivedNetworkState();

// Taps and the amount charged for them, or card changes and their amounts.
struct tally {
    long long taps = 0;
    long long charged = 0;
};
// Adds to a tally; false, with the tally as it was, when a sum would pass what a long
// long holds.
[[nodiscard]] bool addTally(tally *into, const tally &add);

// The figures of a period of days: the archived records and card changes of the period,
// and those that the folder holds and no archive run has copied yet.
struct reportFigures {
    std::map<int, tally> terminals{{5001, {}}, {7001, {}}, {7002, {}},
                                   {7003, {}}, {7004, {}}, {7005, {}}};  // from each terminal ledger
    tally bus, metro;                                                    // from the mode ledgers
    tally hours[24];                                                     // from the terminal ledgers
    std::map<std::string, tally> cardChanges{{"issue", {}}, {"replace", {}}, {"topup", {}}};
    tally undated;                    // records whose time is no moment, in no period
    long long unarchivedRecords = 0;  // of the folder's ledgers, counted too, of every day
    long long unarchivedChanges = 0;  // of the record of card changes, counted too, of every day
    long long lostRecords = 0;        // removed by resets before any archive run saw them, in no figure
};

// Reads the folder for a report: the network's state, the ledgers and the record of card
// changes, and what the archive holds of them, whose read transaction stays open for
// readReportFigures. Call under the folder lock; a missing archive is no archive yet.
void readFolderForReport();
// The figures of the days from to to (YYYY-MM-DD, both included): the archive's and the
// folder's that readFolderForReport found unarchived. Call once the folder lock is
// released. Nothing is written to the archive but the rollback of what a killed archive
// run left, when the archive may be written.
[[nodiscard]] reportFigures readReportFigures(const std::string &from, const std::string &to);

// ---- What fare-network check reads of the archive ----

// A card change as the archive holds it. sequence is 0 for a change that an archive of
// the first version recorded, before the folder's record of card changes existed.
struct archivedChange {
    long long sequence;
    std::string card;
    std::string kind;
    int balanceAfter;
    long long amount;
    std::string changedAt;  // local time of the change, 'YYYY-MM-DD hh:mm:ss'
};

// One generation of one ledger in the archive: its records, what they charged, and the
// first and last of their places in the generation.
struct archivedGeneration {
    std::string ledger;
    long long generation;
    long long records;
    long long charged;
    long long firstRecordNo;
    long long lastRecordNo;
};

// What the last archive run found of one ledger in the folder: its reset count and the
// records those resets removed, the generation its records went into, and how many of
// them it had archived.
struct archivedLedgerState {
    long long resets;
    long long removed;
    long long generation;
    long long archived;
};

// Records that resets removed before any archive run saw them, as an archive run noticed.
struct archivedLoss {
    std::string ledger;
    long long generation;
    long long lost;
    std::string noticedAt;
};

struct archiveBooks {
    std::string networkId;  // empty when no network has archived into it yet
    std::map<std::string, archivedLedgerState> states;
    std::vector<archivedLoss> losses;
    std::vector<archivedChange> changes;  // in the order they were made
    std::vector<archivedGeneration> generations;
    // The records of the generation of each ledger that stands now, in their order: the
    // one of its state, or else the latest.
    std::map<std::string, std::vector<paymentData>> latest;
};

// Reads an archive that exists, in one read transaction, as of a folder whose record of
// card changes would give its next change the sequence number nextSequence: changes
// numbered from nextSequence on are left out, as the folder had not made them yet.
// Nothing is written to it but the rollback of what a killed archive run left, when
// the archive may be written. An archive of the version before is refused: the next
// archive run upgrades it.
[[nodiscard]] archiveBooks readArchiveBooks(long long nextSequence);

// The figures of every network that a PostgreSQL archive holds, by network identity:
// this network's (*ownNetwork) as readReportFigures gives them, the others' from their
// archived records. Call once the folder lock is released, after readFolderForReport.
// An SQLite archive holds one network only, and is refused.
[[nodiscard]] std::map<std::string, reportFigures> readEveryNetworksFigures(const std::string &from,
                                                                            const std::string &to,
                                                                            std::string *ownNetwork);

// What a copy of an SQLite archive found in it, and how much of that was new.
struct copyCounts {
    long long ledgerRecords = 0, newLedgerRecords = 0;
    long long cardChanges = 0, newCardChanges = 0;
};
// Copies the SQLite archive at sqlitePath into the PostgreSQL database that archivePath
// names, as this network's: every ledger record with its generation, every card change,
// the state of each ledger and the records that resets removed unseen, in one
// transaction. What the database holds already is not stored again, and a ledger's
// state only moves forward, so the copy may be made again at any time.
copyCounts copySqliteArchive(const std::string &sqlitePath);

// The year of a ledger record: the latest year in which its month and day fall on or
// before the day it was archived. 0 when the month and day fall in no year.
[[nodiscard]] int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay);
// Reads a day written YYYY-MM-DD; false when it is not a day of the calendar.
[[nodiscard]] bool parseDay(const std::string &text, int *year, int *month, int *day);
