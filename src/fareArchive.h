// The back office of fare-network: an SQLite archive of the payment ledgers and of
// fare-network's own changes to cards, and the reports read from it.
//
// A maintenance reset and `init --force` empty ledgers; the operator's tool copies their
// records into the archive first, so that no record that was charged to a card is lost.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The archive's name in the network folder. It begins with a dot, so it can never be a
// card number, and it is none of the commit's hidden files (".commit", ".pending-N").
constexpr const char *DEFAULT_ARCHIVE = ".fare-archive.sqlite";

// Where this run keeps its archive: DEFAULT_ARCHIVE, or the path given with --archive
// (a relative one is taken from the network folder).
extern std::string archivePath;

// The commands: `archive` and `report --from DATE --to DATE [--csv]`. Each returns the
// exit status, or ends the process with status 2 and one line on standard error. The
// caller holds the folder lock for `archive`.
int runArchive(const std::vector<std::string> &args);
int runReport(const std::vector<std::string> &args);

// Copies every ledger record that is not archived yet, in one transaction, and says
// nothing. The caller holds the folder lock and has changed nothing yet: a failure ends
// the process with status 2 before anything else changes.
void archiveFirst();

// Commits the staged files together with a record of one change that fare-network makes
// to a card: kind is "issue", "replace" or "topup", balanceBefore is nullptr when the
// card had no readable balance. The record is kept only when the files were written; a
// failure ends the process with status 2. Call under the folder lock, in place of the
// plain commit.
void commitCardChange(const char *card, const char *kind, const int *balanceBefore, int balanceAfter);
// commitCardChange for `card NUMBER BALANCE`: an issue, or a replace of the card file
// that stands under that number now.
void commitIssuedCard(const char *card, int balance);

// Whether a command's arguments ask for its help (--help or -h).
[[nodiscard]] bool wantsHelp(const std::vector<std::string> &args);
// A name as the console shows it: control characters and bytes outside printable ASCII
// become '?', as the terminal shows them.
[[nodiscard]] std::string printable(const std::string &name);

// The lines of a table in fare-network's listings: each column as wide as its widest
// cell, right-aligned where alignRight says so, two blanks before and between columns.
[[nodiscard]] std::vector<std::string> tableLines(const std::vector<std::vector<std::string>> &rows,
                                                  const std::vector<bool> &alignRight);

// The year of a ledger record: the latest year in which its month and day fall on or
// before the day it was archived. 0 when the month and day fall in no year.
[[nodiscard]] int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay);
// Reads a day written YYYY-MM-DD; false when it is not a day of the calendar.
[[nodiscard]] bool parseDay(const std::string &text, int *year, int *month, int *day);
