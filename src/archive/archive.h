// The back office of fare-network: the archive of the payment ledgers and of
// fare-network's own changes to cards, and the figures of the reports read from it.
//
// A maintenance reset and `init --force` empty ledgers; the operator's tool copies their
// records into the archive first, so that no record that was charged to a card is lost.
//
// Every operation here is written once against the archive's store (archiveStore.h),
// which keeps the records in an SQLite file or a PostgreSQL database; --archive chooses
// it (archiveLocation, booksPlace). Each operation is a value that holds its own store
// and state, made only from the step before. This is the one header of the archive for
// the audit and the commands: the stores stand behind it. The archive only reports:
// when it cannot do what it is asked, it rolls back what it began, takes away an
// archive file that this run made, and throws archiveFailure. The command line decides
// what the operator is told.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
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

struct cardChangeFile;  // the record of card changes, as read (cardChanges.h)
struct storeKind;       // which store a location names: the stores' own (archiveStore.h)
class archiveStore;     // the store interface, the archive's own (archiveStore.h)

// A books location: where an archive is, as --archive or the record of where the books
// are kept (.fare-books) names it: an SQLite file (a relative path is taken from the
// network folder) or a PostgreSQL connection URI, one that begins with postgresql:// or
// postgres://. Its text is read once, into the store it names; nothing is opened to
// show it or to tell it apart from another.
class archiveLocation {
public:
    // DEFAULT_ARCHIVE.
    archiveLocation();
    explicit archiveLocation(std::string text);

    // The location as it was given or recorded.
    [[nodiscard]] const std::string &text() const { return text_; }
    // The location as messages name it: the path, or the URI without any password.
    [[nodiscard]] std::string shown() const;
    // Whether its archive keeps the records of many networks (a database), or of the one
    // network that adopted it (a file).
    [[nodiscard]] bool holdsManyNetworks() const;
    // The folder that an archive file lies in, as SQLite reads its path ("." and a name
    // before ".." taken out by their text; "/" for one at the root); empty for a file of
    // the network folder itself, and for a database.
    [[nodiscard]] std::string folderOfFile() const;
    // Whether there is an archive there yet: an SQLite file that exists, or any database.
    [[nodiscard]] bool isPresent() const;
    // Whether the two are the same archive: an SQLite file by its device and inode (by its
    // resolved path while it does not exist), a database by its host, port and database.
    // Throws archiveFailure when where one is cannot be told (a path that cannot be
    // resolved, a URI that libpq cannot read or that holds a password).
    [[nodiscard]] bool samePlace(const archiveLocation &other) const;
    // The location as the folder records it (throws as samePlace).
    [[nodiscard]] archiveLocation recorded() const;
    // The store there; nothing is connected or looked at before its first operation.
    [[nodiscard]] std::unique_ptr<archiveStore> store() const;
    // Which store it names, for the archive's own units.
    [[nodiscard]] const storeKind &kind() const { return *kind_; }

private:
    std::string text_;
    const storeKind *kind_;
};

// The text of the record of where the books are kept (.fare-books) for a location as
// recorded, and back: parseBooksLocation returns false for a text that no run writes.
[[nodiscard]] std::string formatBooksLocation(const std::string &location);
[[nodiscard]] bool parseBooksLocation(const char *text, std::size_t len, std::string *location);

// Where one command keeps its books: the location --archive gives, or DEFAULT_ARCHIVE,
// against the folder's record of where they are kept (BOOKS_LOCATION_FILE), read at the
// first use. Without --archive every operation uses the recorded archive, and an
// --archive that names another place is refused (archiveFailure), nothing changed. The
// archive's operations take it, and note in it what this run recorded.
class booksPlace {
public:
    booksPlace() = default;
    explicit booksPlace(archiveLocation given) : chosen_(std::move(given)), given_(true) {}

    // Whether the command line gave --archive, and the location it gave (or
    // DEFAULT_ARCHIVE), before the folder's record is read.
    [[nodiscard]] bool given() const { return given_; }
    [[nodiscard]] const archiveLocation &chosen() const { return chosen_; }
    // The archive of this run, once the folder's record is read: the recorded one
    // without --archive; an --archive that names another place is refused.
    [[nodiscard]] const archiveLocation &location();
    // The archive as messages name it.
    [[nodiscard]] std::string shown() { return location().shown(); }
    // Whether there is an archive yet.
    [[nodiscard]] bool isPresent() { return location().isPresent(); }
    // Whether the archive keeps the records of many networks.
    [[nodiscard]] bool holdsManyNetworks() { return location().holdsManyNetworks(); }
    // The archive of one network that copy-archive moves from without FILE: the one
    // where the books are recorded as kept, when it is such an archive, or else
    // DEFAULT_ARCHIVE.
    [[nodiscard]] archiveLocation recordedArchiveOfOneNetwork() const;
    // Refuses (archiveFailure) an --archive that names another place than the folder
    // records its books as kept in, for a command that may not reach the archive at all
    // (card, topup): a mistyped --archive is never passed over in silence. It leaves the
    // run's own choice of its archive to the archive's operations.
    void refuseElsewhere() const;
    // Where this run's commit recorded the books as kept, as messages name it; empty when
    // it recorded nothing. The command line says it once, after the command.
    [[nodiscard]] const std::string &recordedNow() const { return recordedNow_; }
    // For init: takes the archive that --archive names as where the books are to be
    // recorded (refused when the folder records another place), for stage.
    void chooseForInit();
    // Stages the record of where the books are kept, when the folder holds none and this
    // run has one to record (an archive run, or init --archive); false when there is none
    // to stage. An archive run's stageFolderFiles stages it too.
    bool stage();

private:
    friend class archiveRun;
    friend class archiveRunStored;
    friend class archiveRunCommitted;
    friend class booksMove;
    friend class booksMoveCopied;
    // Reads the folder's record once: the recorded archive is this run's without
    // --archive, and with compare an --archive that names another place is refused
    // (copy-archive's --archive is where a copy goes).
    void settle(bool compare = true);
    // Refuses an --archive that names another place than recorded.
    void refuseAnotherPlace(const archiveLocation &recorded) const;
    // Refuses to go on with a run that writes into the archive it took at its start when
    // the folder now records its books as kept elsewhere: a move finished meanwhile. Call
    // under the folder lock, before the run commits anything that only the old place
    // would hold; what the folder still holds goes to the new place with the next run.
    void confirmStayed() const;

    archiveLocation chosen_;  // --archive, or DEFAULT_ARCHIVE; the recorded one once settled without it
    bool given_ = false;
    bool settled_ = false;
    bool held_ = false;                        // the folder holds a record
    std::optional<archiveLocation> recorded_;  // the location it records, as it records it
    std::optional<archiveLocation> toRecord_;  // the location to record, when it holds none
    std::string recordedNow_;                  // the location as shown, once it is staged
};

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
// the folder, never the reverse. Its steps, in order, each the type that only the step
// before makes:
//
// 1. archiveRun, made under the folder lock: takes the archive where the folder records
//    its books as kept (refusing an --archive that names another), reads the network's
//    state, the ledgers and the record of card changes (a damaged one stops the run with
//    nothing written), and gives a network with no identity one (in a commit of its own
//    for a store of many networks). The caller then releases the lock.
// 2. storeBacklog, without the folder lock: opens the archive, begins the run's
//    transaction and takes its lock; then reads the folder again under the folder lock
//    (lockFolder, unlockFolder), and stores what it read without it. When the folder
//    records no place for its books yet but shows archive runs (card changes gone from
//    .card-changes), the archive must hold everything they archived, or the run is
//    refused and asks for --archive. The archive's own
//    bounds (lock_timeout, statement_timeout, the busy timeout) limit its waits.
// 3. Either commit, without the folder lock, and then, under it, the committed run's
//    stageFolderFiles (fare-network archive: the lines are removed once the archive holds
//    them; a tap made since step 2 waits for the next run); or, under the folder lock,
//    finish, which reads the folder again, stores what came since step 2 and commits,
//    every wait on the archive bounded by ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS
//    (maintenance on and init --force: the last records before the ledgers may go).
//
// A failure at any step throws archiveFailure, and the archive's transaction is rolled
// back as the run's store is destroyed; the folder changes only in the caller's commit,
// after the archive's, but for the identity's own commit at step 1. A run stopped
// between the two leaves the lines for the next run, which stores each once. The run
// calls changed after each of its commits, the identity's and the archive's, so that
// the caller knows that a failure after it leaves something changed.
struct archiveRunState;  // what a run holds between its steps (archiveRun.cpp)
class archiveRunStored;
class archiveRunCommitted;

class archiveRun {
public:
    // Step 1, under the folder lock.
    archiveRun(booksPlace &books, void (*changed)());
    archiveRun(archiveRun &&) noexcept;
    ~archiveRun();
    // Step 2. underFolderLock: the caller holds the folder lock all along (open-books), so
    // the lock is neither taken nor released and every wait on the archive is bounded as
    // under finish.
    [[nodiscard]] archiveRunStored storeBacklog(void (*lockFolder)(), void (*unlockFolder)(),
                                                bool underFolderLock = false) &&;

private:
    std::unique_ptr<archiveRunState> run_;
};

class archiveRunStored {
public:
    archiveRunStored(archiveRunStored &&) noexcept;
    ~archiveRunStored();
    // Step 3: the archive's commit, without the folder lock, or the last records and the
    // commit under it.
    [[nodiscard]] archiveRunCommitted commit() &&;
    [[nodiscard]] archiveRunCommitted finish() &&;

private:
    friend class archiveRun;
    explicit archiveRunStored(std::unique_ptr<archiveRunState> run);
    std::unique_ptr<archiveRunState> run_;
};

class archiveRunCommitted {
public:
    archiveRunCommitted(archiveRunCommitted &&) noexcept;
    ~archiveRunCommitted();
    // What the run added.
    [[nodiscard]] const archiveCounts &counts() const;
    // The network's state as the run last read it, with the identity it made.
    [[nodiscard]] const networkState &networkStateRead() const;
    // Stages for the caller's commit, under the folder lock, what the folder is to hold
    // after the run's archive commit: the record of card changes without the lines that
    // the archive now holds (those added since stay) and, withIdentity, the network's
    // state file with the identity the run made for a network that had none; and the
    // record of where the books are kept, when the folder holds none yet.
    void stageFolderFiles(bool withIdentity) &&;

private:
    friend class archiveRunStored;
    explicit archiveRunCommitted(std::unique_ptr<archiveRunState> run);
    std::unique_ptr<archiveRunState> run_;
};

// The steps under a lock that the caller holds throughout, every wait on the archive
// bounded.
[[nodiscard]] archiveRunCommitted archiveLedgers(booksPlace &books, void (*changed)());

// The report's read of the folder and of what the archive holds of it. Made under the
// folder lock: reads the network's state, the ledgers and the record of card changes,
// and what the archive holds of them, whose read transaction stays open for the figures;
// a missing archive is no archive yet. The figures are read once the folder lock is
// released, once.
struct reportFolder;  // what the report read of the folder (reportRead.cpp)
class reportRead {
public:
    explicit reportRead(booksPlace &books);
    reportRead(reportRead &&) noexcept;
    ~reportRead();
    // The figures of the days from to to (YYYY-MM-DD, both included): the archive's and
    // the folder's found unarchived. Nothing is written to the archive but the rollback of
    // what a killed archive run left, when the archive may be written.
    [[nodiscard]] reportFigures figures(const std::string &from, const std::string &to) &&;
    // The figures of every network that the archive holds, by network identity: this
    // network's (*ownNetwork) as figures gives them, the others' from their archived
    // records. An archive of one network only (SQLite) is refused.
    [[nodiscard]] std::map<std::string, reportFigures> everyNetworksFigures(const std::string &from,
                                                                            const std::string &to,
                                                                            std::string *ownNetwork) &&;

private:
    booksPlace *books_;
    std::unique_ptr<reportFolder> seen_;
};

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
// the same, and books->keepingProblem says why. The generations of the ledgers come from
// the archive's totals once they stand for every record; with recount (check --recount)
// from every record, and books->totalsProblem says where the totals differ from them.
// The card taps of each card are summed (books->cardTaps); those of the cards named in
// wholeTapsOf and of every card that an archived change corrects are read one by one too
// (books->tapsOfCard).
[[nodiscard]] bool readArchiveBooks(booksPlace &place, const networkState *state, long long nextSequence,
                                    std::string *shown, archiveBooks *books, bool underFolderLock = false,
                                    bool keepingAsFinding = false, bool recount = false,
                                    const std::vector<std::string> &wholeTapsOf = {});

// Whether the network's state (none when it cannot be read) records the last card change
// archived, with the digest of its line.
[[nodiscard]] bool recordsLastArchived(const networkState *state);
// Refuses the books of an archive (shown as messages name it) that do not hold the
// change the folder last archived: where the network's state records it, heldLast (the
// changes the archive holds under its number) must hold it, digest and all; in a folder
// whose state records none, the archive's highest card change of this network, highest
// (0: none, or no archive there), must reach the last that the record of card changes
// shows archived (lastArchivedChange). Otherwise the folder did not move its books there,
// and the archive cannot stand for them (archiveFailure, naming what the folder
// expected). The archive's operations ask it of every place the folder records; retire,
// correct and check ask it of the books they read.
void refuseBooksLackingLastArchived(const networkState *state, const std::vector<storedChange> &heldLast,
                                    long long highest, const cardChangeFile &changes, const std::string &shown);
// The words of that refusal up to what follows from it, or empty when the archive holds
// the change; changes: none when the record of card changes cannot be read.
[[nodiscard]] std::string booksLackingLastArchived(const networkState *state, const std::vector<storedChange> &heldLast,
                                                   long long highest, const cardChangeFile *changes);

// Bringing a folder back to its books (fare-network rejoin), a folder that stands behind
// what its network archived: its record of card changes removed or set back, or the
// folder restored from an older copy. Under the folder lock, reads what the archive holds
// of this network and stages for the caller's one commit: the record of what was
// archived (the last change the archive holds, with its digest, and the retirements it
// holds, with the file of their numbers), each ledger's resets where the archive has seen
// more, and the record of card changes without the lines that the archive holds as they
// are, its other lines numbered after the archive's last change in their order (a change
// that gave a number again keeps its line, under a new number; the archive keeps its
// own). The folder keeps its identity: with copy, asked to make a copy of the network's
// folder a network of its own, it is refused (no archive would hold its books under a new
// identity). Money is left as it stands, for check to report. Refused
// (archiveFailure) when there is no archive, it holds nothing of this network, or the
// folder is not behind it: its record of card changes goes on past what the archive holds
// and the archive holds no later change or generation of the network than the folder
// records.
struct rejoinCounts {
    long long archiveHighest = 0;  // the last change the archive holds of the network
    long long renumbered = 0;      // the folder's lines given a new number
    long long kept = 0;            // the folder's lines that stay unarchived
    long long dropped = 0;         // the folder's lines that the archive holds as they are
    int ledgers = 0;               // the ledgers whose resets were taken from the archive
    std::string shown;             // the archive as messages name it
};
[[nodiscard]] rejoinCounts stageRejoin(booksPlace &books, bool copy);

// Moving the books (move-archive, and copy-archive, its old name for a move from an
// SQLite file): every record of this network is copied from the archive where the
// folder records its books as kept into another, and the folder then records that one.
// Its steps, so that no tap waits for the copy:
//
// 1. booksMove::begin, under the folder lock: takes where the books are (from, which
//    must be the recorded place when the folder records one) and the network's
//    identity, and says whether the books are at to already (nothing to do, no move).
// 2. copyUnlocked, without the folder lock: copies into to, in one transaction of it,
//    what it does not hold yet of what from holds, and commits only when to then holds
//    exactly what from held. A place that holds records of this network which from
//    does not (or holds otherwise) is refused, nothing written; one that belongs to
//    another network (an SQLite file) is refused too.
// 3. finish, under the folder lock: confirms that the folder still records from,
//    copies what was archived there meanwhile as step 2 does, every wait on either
//    store bounded by ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS, and stages the record of to
//    as where the books are for the caller's commit.
//
// A move stopped at any point leaves the folder recording from, and to holding a part
// of the copy or all of it: running it again stores only what to lacks. Every archive
// run that began before the move and writes after it is refused once it sees the new
// record (finish, stageFolderFiles), and leaves the folder's lines for the next run,
// into to.
struct moveCounts {
    long long ledgerRecords = 0, newLedgerRecords = 0;
    long long cardChanges = 0, newCardChanges = 0;
    std::string from, to;  // the two archives as messages name them
    // The place the books were moved out of, which the commit that records the new one
    // notes as still to be marked (pendingMark); none when nothing was copied.
    std::optional<archiveLocation> old;
    // The folder recorded a place the books were moved out of, and records the place they
    // are in again, copying nothing.
    bool recordedAgain = false;
};
// A place the books were moved out of, as the folder notes it until its mark is written
// (BOOKS_MOVED_FILE): one line "KIND LOCATION MOVED-TO YYYY-MM-DD hh:mm:ss", KIND and
// LOCATION as .fare-books writes them, MOVED-TO the new place as messages name it,
// escaped the same way, and the moment of the move.
struct pendingMark {
    archiveLocation place;
    std::string movedTo;
    std::string at;
};
// The places that the folder notes; archiveFailure when the note is damaged.
[[nodiscard]] std::vector<pendingMark> readPendingMarks();
[[nodiscard]] std::string formatPendingMarks(const std::vector<pendingMark> &marks);
// Marks a place the books were moved out of, once the folder records the new one and
// outside the folder lock, so that a run there for the network is refused, naming the
// new place. A place with no archive has nothing to mark. Throws archiveFailure, saying
// that the books are in the new place but the old one is not marked, when the mark
// cannot be written.
void markBooksMoved(const pendingMark &mark, const std::string &network);
// Whether the folder records its books as kept at place (moved back there since).
[[nodiscard]] bool booksAreKeptIn(const archiveLocation &place);
// Clears the mark of the network at place, where a mark written for a noted place met a
// move of the books back into it: called under the folder lock, every wait bounded.
void clearBooksMoved(const archiveLocation &place, const std::string &network);
struct storeMark;  // what the archive runs left in a store (booksMove.cpp)
class booksMoveCopied;
class booksMove {
public:
    // from: the archive to move from, or none for the archive this run uses (--archive,
    // or the recorded one). No move when the folder records to already. The move calls
    // changed after each commit into to, so that the caller knows that a failure after
    // it leaves something changed.
    [[nodiscard]] static std::optional<booksMove> begin(booksPlace &books, const std::optional<archiveLocation> &from,
                                                        const archiveLocation &to, void (*changed)());
    booksMove(booksMove &&) noexcept;
    ~booksMove();
    [[nodiscard]] booksMoveCopied copyUnlocked() &&;

private:
    friend class booksMoveCopied;
    explicit booksMove(booksPlace &books);
    void copyPass(bool underFolderLock);
    booksPlace *books_;
    void (*changed_)() = nullptr;
    std::optional<archiveLocation> from_;  // none when there is nothing to copy from
    archiveLocation to_;
    bool fromRecorded_ = false;
    std::string recordedText_;  // the folder's record at the start, as written ("" for none)
    std::string network_;
    std::unique_ptr<storeMark> copiedMark_;  // the old place's mark as the last copy read it
    moveCounts counts_;
    bool recordAgain_ = false;  // the recorded place is one the books were moved out of: nothing is copied
};

class booksMoveCopied {
public:
    [[nodiscard]] moveCounts finish() &&;

private:
    friend class booksMove;
    explicit booksMoveCopied(booksMove move) : move_(std::move(move)) {}
    booksMove move_;
};

// ---- A card's statement ----
//
// A ledger record names no card; beside each terminal ledger the record of the card taps
// names the card each of its records charged, and the archive keeps it with the record
// (card_tap). A card's statement is its changes and its named taps, from the archive and
// the folder together, in the order they were made. Taps are ordered by their moments
// (a record whose packed time is no moment last), taps of one second by the balance before
// them, highest first (a tap only takes money off), then by their places in the archive.
// A change that notes the card's last tap (.card-changes' tap field) stands after that tap
// and before every later one; an issue that notes no tap stands before every tap; any other
// change that notes no tap (a replacement, an adjustment) stands by its moment, after the
// taps of its own second.
[[nodiscard]] bool tapBefore(const archivedRecord &a, const archivedRecord &b);
[[nodiscard]] bool changeAfterTap(const archivedChange &change, const archivedRecord &tap);

// One line of a card's statement: a change of the card, or a tap that charged it.
struct statementLine {
    bool tap = false;
    archivedChange change;  // a change: its kind, amount, balance after and moment
    archivedRecord record;  // a tap: its ledger record with its card tap
    std::string other;      // a retirement's new card (retire --to), or the retired card an issue took over
    bool archived = false;  // the archive holds it, or else only the folder yet
};

// What the books hold of one card. known is false for a number that no change, tap or
// card file ever named.
struct cardStatement {
    bool known = false;
    std::vector<statementLine> lines;  // in the order they were made
    std::string shown;                 // the archive as messages name it
};

// Reads a card's statement, under the folder lock that the caller holds: the folder's
// ledgers, records of the card taps and record of card changes, with what the archive
// where the books are kept holds of the card, each line once. A missing archive holds
// nothing. Throws archiveFailure for a damaged file of the folder or a row of the archive
// that no run wrote.
[[nodiscard]] cardStatement readCardStatement(booksPlace &books, const std::string &card);
