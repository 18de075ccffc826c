// The back office of fare-network: the archive of the payment ledgers and of
// fare-network's own changes to cards, and the figures of the reports read from it.
//
// A maintenance reset and `init --force` empty ledgers; the operator's tool copies their
// records into the archive first, so that no record that was charged to a card is lost.
//
// Every operation here is written once against the archive's store (archiveStore.h),
// which keeps the records in an SQLite file or a PostgreSQL database; --archive chooses
// it. The archive only reports: when it cannot do what it is asked, it rolls back what
// it began, takes away an archive file that this run made, and throws archiveFailure.
// The command line decides what the operator is told.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiveDates.h"
#include "archive/archiveRecords.h"
#include "archive/reportFigures.h"
#include "shared/record.h"

// The archive's name in the network folder. It begins with a dot, so it can never be a
// card number, and it is none of the commit's hidden files (see isCommitFileName).
constexpr const char *DEFAULT_ARCHIVE = ".fare-archive.sqlite";

// Where this run keeps its archive: DEFAULT_ARCHIVE, or the path given with --archive
// (a relative one is taken from the network folder), or a PostgreSQL connection URI: an
// --archive that begins with postgresql:// or postgres://.
extern std::string archivePath;
// Whether the command line gave --archive. The folder records where its books are kept
// (BOOKS_LOCATION_FILE): without --archive every command uses that archive, and an
// --archive that names another place is refused (archiveFailure), nothing changed.
extern bool archiveGiven;
// The archive that copy-archive moves from without FILE: the SQLite archive where the
// books are recorded as kept, or else DEFAULT_ARCHIVE.
[[nodiscard]] std::string recordedSqliteArchive();
// Refuses (archiveFailure) an --archive that names another place than the folder records
// its books as kept in, for a command that may not reach the archive at all (card, topup):
// a mistyped --archive is never passed over in silence. It leaves the run's own choice of
// its archive to the archive's operations.
void refuseArchiveElsewhere();
// Where this run's commit recorded the books as kept, as messages name it; empty when it
// recorded nothing. The command line says it once, after the command.
[[nodiscard]] std::string booksRecordedNow();
// For init: takes the archive that --archive names as where the books are to be
// recorded (refused when the folder records another place), for stageBooksLocation.
void chooseBooksLocation();
// Stages the record of where the books are kept, when the folder holds none and this run
// has one to record (an archive run, or init --archive); false when there is none to
// stage. stageArchivedFolderFiles stages it too.
bool stageBooksLocation();
// The text of the record of where the books are kept (.fare-books) for a location as
// recorded, and back: parseBooksLocation returns false for a text that no run writes.
[[nodiscard]] std::string formatBooksLocation(const std::string &location);
[[nodiscard]] bool parseBooksLocation(const char *text, std::size_t len, std::string *location);
// The archive as messages name it: the path, or the URI without any password.
[[nodiscard]] std::string archiveShown();
// Whether there is an archive yet: an SQLite file that exists, or any database.
[[nodiscard]] bool archiveIsPresent();
// Whether the archive keeps the records of many networks (a PostgreSQL database).
[[nodiscard]] bool archiveHoldsManyNetworks();

// What an archive run added.
struct archiveCounts {
    int ledgerRecords = 0;
    int cardChanges = 0;
    // For each ledger that resets emptied of records no archive run had seen: how many.
    std::vector<std::pair<std::string, long long>> lost;
};

// An archive run copies every ledger record and every line of the record of card changes
// that is not archived yet, in one transaction of the archive. Whatever it waits for in
// the archive (the connection, the schema, the network's lock there) it waits for
// without the folder lock, so that no tap waits on the archive: the archive first, then
// the folder, never the reverse. Its steps, in order:
//
// 1. readArchiveIdentity, under the folder lock: takes the archive where the folder
//    records its books as kept (refusing an --archive that names another), reads the
//    network's state, the ledgers and the record of card changes (a damaged one stops
//    the run with nothing written), and gives a network with no identity one (in a
//    commit of its own for a store of many networks). The caller then releases the lock.
// 2. archiveBacklog, without the folder lock: opens the archive, begins the run's
//    transaction and takes its lock; then reads the folder again under the folder lock
//    (lockFolder, unlockFolder), and stores what it read without it. When the folder
//    records no place for its books yet but shows archive runs (card changes gone from
//    .card-changes), the archive must hold everything they archived, or the run is
//    refused and asks for --archive. The archive's own
//    bounds (lock_timeout, statement_timeout, the busy timeout) limit its waits.
// 3. Either commitArchiveRun, without the folder lock, and then, under it,
//    stageArchivedFolderFiles (fare-network archive: the lines are removed once the
//    archive holds them; a tap made since step 2 waits for the next run); or, under the
//    folder lock, finishArchiveRun, which reads the folder again, stores what came since
//    step 2 and commits, every wait on the archive bounded by
//    ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS (maintenance on and init --force: the last
//    records before the ledgers may go).
//
// A failure at any step throws archiveFailure, and the archive's transaction is rolled
// back; the folder changes only in the caller's commit, after the archive's. A run
// stopped between the two leaves the lines for the next run, which stores each once.
void readArchiveIdentity();
// underFolderLock: the caller holds the folder lock all along (open-books), so the lock
// is neither taken nor released and every wait on the archive is bounded as under
// finishArchiveRun.
void archiveBacklog(void (*lockFolder)(), void (*unlockFolder)(), bool underFolderLock = false);
[[nodiscard]] archiveCounts commitArchiveRun();
[[nodiscard]] archiveCounts finishArchiveRun();
// The steps under a lock that the caller holds throughout, every wait on the archive
// bounded.
archiveCounts archiveLedgers();
// Stages for the caller's commit, under the folder lock, what the folder is to hold
// after the run's archive commit: the record of card changes without the lines that the
// archive now holds (those added since stay) and, withIdentity, the network's state file
// with the identity the run made for a network that had none; and the record of where
// the books are kept, when the folder holds none yet.
void stageArchivedFolderFiles(bool withIdentity);
// The network's state as the run last read it, with the identity it made.
[[nodiscard]] const networkState &archivedNetworkState();

// Reads the folder for a report: the network's state, the ledgers and the record of card
// changes, and what the archive holds of them, whose read transaction stays open for
// readReportFigures. Call under the folder lock; a missing archive is no archive yet.
void readFolderForReport();
// The figures of the days from to to (YYYY-MM-DD, both included): the archive's and the
// folder's that readFolderForReport found unarchived. Call once the folder lock is
// released. Nothing is written to the archive but the rollback of what a killed archive
// run left, when the archive may be written.
[[nodiscard]] reportFigures readReportFigures(const std::string &from, const std::string &to);
// The figures of every network that the archive holds, by network identity: this
// network's (*ownNetwork) as readReportFigures gives them, the others' from their
// archived records. Call once the folder lock is released, after readFolderForReport.
// An archive of one network only (SQLite) is refused.
[[nodiscard]] std::map<std::string, reportFigures> readEveryNetworksFigures(const std::string &from,
                                                                            const std::string &to,
                                                                            std::string *ownNetwork);

// Reads the books of the archive, in one read transaction, as of a folder whose state is
// *state (nullptr when it cannot be read) and whose record of card changes would give
// its next change the sequence number nextSequence: changes numbered from nextSequence
// on are left out, as the folder had not made them yet. *shown is the archive as
// findings name it. Returns false, with no books, when there is no archive yet or it
// holds nothing of this network. Nothing is written to it but the rollback of what a
// killed archive run left, when the archive may be written. An SQLite archive of the
// version before is refused: the next archive run upgrades it. A caller that holds the
// folder lock says so (underFolderLock), and every wait on the archive is then bounded
// as under an archive run's folder lock (ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS). With
// keepingAsFinding (check), an archive whose tables would not keep their rows is read all
// the same, and books->keepingProblem says why.
[[nodiscard]] bool readArchiveBooks(const networkState *state, long long nextSequence, std::string *shown,
                                    archiveBooks *books, bool underFolderLock = false, bool keepingAsFinding = false);

// Moving the books (move-archive, and copy-archive, its old name for a move from an
// SQLite file): every record of this network is copied from the archive where the
// folder records its books as kept into another, and the folder then records that one.
// Its steps, so that no tap waits for the copy:
//
// 1. beginMove, under the folder lock: takes where the books are (from, which must be
//    the recorded place when the folder records one) and the network's identity, and
//    says whether the books are at to already (nothing to do).
// 2. copyBooksUnlocked, without the folder lock: copies into to, in one transaction of
//    it, what it does not hold yet of what from holds, and commits only when to then
//    holds exactly what from held. A place that holds records of this network which
//    from does not (or holds otherwise) is refused, nothing written; one that belongs to
//    another network (an SQLite file) is refused too.
// 3. finishMove, under the folder lock: confirms that the folder still records from,
//    copies what was archived there meanwhile as step 2 does, every wait on either
//    store bounded by ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS, and stages the record of to
//    as where the books are for the caller's commit.
//
// A move stopped at any point leaves the folder recording from, and to holding a part
// of the copy or all of it: running it again stores only what to lacks. Every archive
// run that began before the move and writes after it is refused once it sees the new
// record (finishArchiveRun, stageArchivedFolderFiles), and leaves the folder's lines for
// the next run, into to.
struct moveCounts {
    long long ledgerRecords = 0, newLedgerRecords = 0;
    long long cardChanges = 0, newCardChanges = 0;
    std::string from, to;  // the two archives as messages name them
};
// from: the archive to move from, or empty for the archive this run uses (--archive, or
// the recorded one). Returns false when the folder records to already.
[[nodiscard]] bool beginMove(const std::string &from, const std::string &to);
void copyBooksUnlocked();
[[nodiscard]] moveCounts finishMove();
