// What a store of the archive must offer: the operations that the archive's runs, the
// report, check and move-archive are written against, once, whatever keeps the records.
// Two stores stand behind it: an SQLite file that keeps one network's records
// (sqliteStore.h), and a PostgreSQL database that keeps any number of networks, each
// record with its network's identity (postgresStore.h, a library of its own).
//
// A store holds the SQL of its own schema and nothing else: which records of the folder
// are new, what a reset means and how the report adds up are the archive's
// (archive.h, archivePlan.h, reportFigures.h). Every operation throws archiveFailure when
// it cannot do its work; a store that is destroyed before its commit gives up what it
// began (the transaction rolled back, an archive file that it made taken away).
//
// An abstract class rather than a table of functions: each store keeps the state of its
// one connection in its object. What is told of a location before any store is made
// (which store it names, how it is shown, where it is) is the store's kind (storeKind),
// and the one thing the PostgreSQL library must offer the archive is its kind
// (POSTGRES_STORE), which makes its store; that store loads libpq only when a PostgreSQL
// location is used (postgresLibrary.h). Only the archive's own units include this
// header: the audit and the commands reach the stores through archive.h.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiveRecords.h"
#include "archive/cardChanges.h"
#include "shared/record.h"

// Everything a store holds of one network, for a move of the books into another store:
// read from either store (readContent), and written into either by the stores' own
// operations, only what the other lacks.
struct archiveContent {
    std::vector<archivedRecord> records;
    std::vector<storedChange> changes;
    std::map<std::string, archivedLedgerState> states;
    std::vector<archivedLoss> losses;
};

// How long a run that holds the folder lock waits on the archive at most, for each lock
// or statement: well below the LOCK_WAIT_MILLISECONDS that a tap waits for the lock.
constexpr int ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS = 2000;

// What a store is opened for.
enum class storeAccess { read, write, check };

class archiveStore {
public:
    virtual ~archiveStore() = default;
    archiveStore() = default;
    archiveStore(const archiveStore &) = delete;
    archiveStore &operator=(const archiveStore &) = delete;

    // The store as messages name it: the path, or the URI without any password.
    [[nodiscard]] virtual std::string shown() const = 0;
    // Whether the store keeps the records of many networks, each by its network's
    // identity (a database), or of the one network that adopted it (a file). A store of
    // many networks stores no record before the network has its identity, and has
    // nothing of a network without one.
    [[nodiscard]] virtual bool holdsManyNetworks() const = 0;
    // Refuses a location that the archive may not use.
    virtual void checkLocation() = 0;
    // Whether there is an archive at the location yet.
    [[nodiscard]] virtual bool exists() = 0;
    // Opens the store, checking that its schema is exactly the archive's: to write, which
    // makes a new archive where there is none; to read, and a missing one is refused; or
    // for check, which reads a schema whose tables would not keep their rows all the same
    // (the write paths still refuse it), and readBooks says why in books->keepingProblem.
    virtual void openStore(storeAccess access) = 0;

    // A read transaction that keeps the store as it is now for the reads that follow, or
    // one run's write transaction as records of network (empty: of a network with no
    // identity yet, which adopts no archive). commit ends either.
    virtual void beginRead() = 0;
    virtual void beginWrite(const std::string &network, const std::string &now) = 0;
    virtual void commit() = 0;
    // From now on, every wait on the store (a lock, a statement, the connection, the
    // commit) is bounded by ARCHIVE_WAIT_UNDER_LOCK_MILLISECONDS: the run holds the folder lock, for
    // which taps wait. May come before openStore or inside a transaction.
    virtual void boundWaits() = 0;

    // What the store holds of each ledger of the network, in the order of LEDGERS, and
    // the highest card change sequence number it holds (0 when none).
    virtual void readHeld(const std::string &network, heldLedger held[NUM_LEDGERS], long long *highestSequence) = 0;
    // Every card change of the network that the store holds under one of the sequence
    // numbers, in the order they were stored (more than one under a number only from an
    // earlier fare-network, each with its reuse). Whether a line of the folder is held, or
    // its number is held by another change, is the archive's to judge (archive.h).
    [[nodiscard]] virtual std::vector<storedChange> changesNumbered(const std::string &network,
                                                                    const std::vector<long long> &sequences) = 0;

    // Stores what the store does not hold yet; storeRecords returns how much was new.
    virtual long long storeRecords(const std::string &network, const std::vector<archivedRecord> &records) = 0;
    // Stores each change under its sequence number and reuse, and returns how many were
    // new: a change that the store holds under them as it is is stored once, and one whose
    // number and reuse it holds under another change stops the run (archiveFailure), so
    // that no change is ever passed over and none stored twice. (An archive run refuses
    // such a line before, with its cause: archive.h.)
    virtual long long storeChanges(const std::string &network, const std::vector<storedChange> &changes) = 0;
    virtual void storeLosses(const std::string &network, const std::vector<archivedLoss> &losses) = 0;
    // Sets the state of each ledger given; with onlyLater, only where it is later than the
    // state stored (a higher generation, or more of the same archived), as a copy needs.
    virtual void storeStates(const std::string &network, const std::map<std::string, archivedLedgerState> &states,
                             bool onlyLater) = 0;
    // Keeps the network's name as its folder's state file gives it (empty: it has none),
    // beside its identity; a store that the network has not adopted yet keeps none.
    virtual void storeName(const std::string &network, const std::string &name) = 0;

    // Lays out, in the run's write transaction, the totals of the network's records that
    // the figures and the books are read from, when an archive of a version before holds
    // records without them; nothing when they stand. Called by a run that does not hold
    // the folder lock, however long it takes (a PostgreSQL store leaves them to the next
    // run when this one upgraded the schema, whose tables it holds whole until it
    // commits); until then every figure comes from the records. Once they stand, storeRecords adds the totals of the
    // records it stores and proves them against the records of their generations, or fails the run.
    virtual void layOutTotals(const std::string &network) = 0;
    // The archived figures of the days from to to (YYYY-MM-DD, both included), of the
    // network or, with an empty network in a store of many, of every network.
    [[nodiscard]] virtual storedFigures figures(const std::string &network, const std::string &from,
                                                const std::string &to) = 0;
    // The books of the network as of a folder whose next card change has the sequence
    // number nextSequence; false when the store holds nothing of the network. Opened for
    // check, books->keepingProblem says why its tables would not keep their rows, if
    // they would not. The generations come from the totals once they stand; recount
    // compares the totals with every record instead, reads the generations from the
    // records and says in books->totalsProblem where they differ.
    [[nodiscard]] virtual bool readBooks(const std::string &network, long long nextSequence, bool recount,
                                         archiveBooks *books) = 0;
    // Everything the store holds, as the network's (refused when it is another's).
    [[nodiscard]] virtual archiveContent readContent(const std::string &network) = 0;

    // The mark a move of the books leaves in the place it moved them from, so that a run
    // there for the network is refused, naming where they went (movedTo, as messages name
    // it) and when: every transaction of a marked store is refused (movedRefusal) but
    // one of a store told before openStore that the books are moved back into it. Both
    // writes come inside a write transaction.
    virtual void acceptMoved() = 0;
    virtual void markMoved(const std::string &network, const std::string &movedTo, const std::string &at) = 0;
    virtual void clearMoved(const std::string &network) = 0;
    // The refusal of a store that a move marked as the place the network's books were
    // moved out of (movedRefusal), or empty when none did, inside a transaction of a store
    // told before openStore that it may be marked (acceptMoved).
    [[nodiscard]] virtual std::string movedOut(const std::string &network) = 0;

    // Into books, inside the read transaction of readBooks: the card taps of each card of
    // the network, summed (cardTapSum), with the first of them when withFirst (which takes
    // each tap's record). An archive of a version before the card taps holds none.
    virtual void readCardTapSums(const std::string &network, bool withFirst, archiveBooks *books) = 0;
    // What the store holds of one card (its number as the folder has it), in a read
    // transaction: every card change whose card it is, a correction's by its number, in
    // the order they were made, and every ledger record whose card tap names it, in the
    // order of ledger, generation and record.
    virtual void readCard(const std::string &network, const std::string &card, std::vector<storedChange> *changes,
                          std::vector<archivedRecord> *taps) = 0;
};

// Why a store that the books of its network were moved out of refuses a run.
[[nodiscard]] std::string movedRefusal(const std::string &movedTo, const std::string &at);

// Where an archive is, as the folder records it and as two locations are told apart: an
// SQLite file by its device and inode (by its resolved path while it does not exist), a
// PostgreSQL database by its host, port and database.
struct archivePlace {
    bool database = false;  // a PostgreSQL database, or else an SQLite file
    // The location as the folder records it: the SQLite path as SQLite opens it (relative
    // to the network folder when it lies inside it), or every connection setting that
    // libpq parses of a URI but its passwords, as a URI of its own.
    std::string recorded;
    std::string path;  // SQLite: the absolute path as SQLite opens it
    bool fileExists = false;
    unsigned long long device = 0, inode = 0;
    std::string host, port, dbname;  // PostgreSQL, completed from PGHOST, PGPORT, PGDATABASE
};
// Whether two places are the same archive.
[[nodiscard]] bool samePlace(const archivePlace &a, const archivePlace &b);

// A kind of store, as its locations name it: what is told of a location before any store
// is made. Each store defines its own (SQLITE_STORE in sqliteStore.h, POSTGRES_STORE in
// postgresStore.h); archiveStore.cpp holds the table of them, the one place that tells
// which store a location names.
struct storeKind {
    const char *recordedAs;  // the store's word in the record of where the books are kept
    bool manyNetworks;       // whether its stores keep the records of many networks
    // Whether a location is one of this store's.
    bool (*names)(const std::string &location);
    // The location as messages name it (archiveStore::shown).
    std::string (*shown)(const std::string &location);
    // Where the location is; throws archiveFailure when it cannot be told (a path that
    // cannot be resolved, a URI that libpq cannot read or that holds a password).
    archivePlace (*place)(const std::string &location);
    // Whether there is an archive at the location yet (archiveStore::exists).
    bool (*exists)(const std::string &location);
    // The store at the location; nothing is connected or looked at before its first
    // operation.
    std::unique_ptr<archiveStore> (*make)(const std::string &location);
};
// The store a location names, and the store a record of where the books are kept names
// by its word (nullptr for none).
[[nodiscard]] const storeKind &storeKindOf(const std::string &location);
[[nodiscard]] const storeKind *storeKindRecordedAs(const std::string &word);
