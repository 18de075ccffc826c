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

// The archive's name in the network folder. It begins with a dot, so it can never be a
// card number, and it is none of the commit's hidden files (see isCommitFileName).
constexpr const char *DEFAULT_ARCHIVE = ".fare-archive.sqlite";

// Where this run keeps its archive: DEFAULT_ARCHIVE, or the path given with --archive
// (a relative one is taken from the network folder).
extern std::string archivePath;

// Why the archive could not do what it was asked, and the file or argument it concerns.
struct archiveFailure {
    std::string what;
    std::string where;
};

// What an archive run added.
struct archiveCounts {
    int ledgerRecords = 0;
    int cardChanges = 0;
};

// Copies every ledger record and every line of the record of card changes that is not
// archived yet, in one transaction. The caller holds the folder lock and has changed
// nothing yet: on a failure nothing has changed.
archiveCounts archiveLedgers();
// Stages the record of card changes emptied of the lines that archiveLedgers copied, for
// the caller's commit. Only once the archive has committed them may the lines go; a run
// stopped before the caller's commit leaves them for the next archive run, which stores
// each once.
void stageEmptiedCardChanges();

// Taps and the amount charged for them, or card changes and their amounts.
struct tally {
    long long taps = 0;
    long long charged = 0;
};

// The archive's figures for a period of days.
struct reportFigures {
    std::map<int, tally> terminals;            // terminal number → from its terminal ledger
    tally bus, metro;                          // from the mode ledgers
    tally hours[24];                           // from the terminal ledgers
    std::map<std::string, tally> cardChanges;  // "issue", "replace" and "topup"
    tally undated;                             // archived records whose time is no moment, in no period
};

// Reads the figures of the days from to to (YYYY-MM-DD, both included) from an archive
// that exists. Nothing is written to it but the rollback of what a killed archive run
// left, when the archive may be written.
[[nodiscard]] reportFigures readReportFigures(const std::string &from, const std::string &to);

// The year of a ledger record: the latest year in which its month and day fall on or
// before the day it was archived. 0 when the month and day fall in no year.
[[nodiscard]] int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay);
// Reads a day written YYYY-MM-DD; false when it is not a day of the calendar.
[[nodiscard]] bool parseDay(const std::string &text, int *year, int *month, int *day);
