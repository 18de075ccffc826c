// What an archive run plans before any store is written: which records of each ledger
// file are new, the generation they go into, and the records that resets removed before
// any run saw them, told by the reset counts of .network against what the store holds.
#pragma once

#include "archive/archiveRecords.h"
#include "shared/record.h"

// One ledger file as this run read it.
struct ledgerFile {
    const char *name;
    paymentData table[MAX_LENGTH];
    int count;
};

// Reads one ledger file; a damaged ledger cannot be archived, nor counted, and throws
// archiveFailure with its line and what so adds.
void readLedgerFile(const char *name, ledgerFile *file, const char *so = ", so it cannot be archived");

// One ledger file's record of the card taps as this run read it: for a terminal ledger,
// its terminal's record (a missing one is empty: a folder from before it); for a mode
// ledger, none.
struct cardTapsFile {
    cardTapData table[MAX_LENGTH];
    int count;
};

// Reads the record of the card taps of the ledger file read as ledger; a damaged one, or
// one that names a line its ledger does not hold, cannot be archived and throws
// archiveFailure with its line and what so adds.
void readCardTapsOf(const ledgerFile &ledger, cardTapsFile *taps, const char *so = ", so it cannot be archived");

// The card tap that the record at index recordNo (from 0) of a ledger charged, or
// nullptr for none.
[[nodiscard]] const cardTapData *cardTapOf(const cardTapsFile &taps, int recordNo);

// Where a ledger file stands against the archive: the generation its records belong to,
// the first record the archive does not hold, and how many records of the generation
// before resets removed before any archive run saw them.
struct ledgerPlan {
    long long generation;
    int from;
    long long lost;
};

// The plan of a ledger from the reset counts of the folder's state file against those
// that the archive saw last: the same count means the ledger only grew, a higher one
// that it was reset, whatever records it holds now. Throws archiveFailure for a folder
// that counts fewer resets than the archive has seen.
[[nodiscard]] ledgerPlan planLedger(const ledgerFile &file, const ledgerResets &folder, const heldLedger &held);
