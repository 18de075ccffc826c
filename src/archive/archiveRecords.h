// The records of the archive as both of its stores keep them, and its way of saying that
// it could not do what it was asked: every unit of the archive throws archiveFailure, and
// the command line decides what the operator is told.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/networkFailure.h"
#include "shared/record.h"

// Why the archive could not do what it was asked, and the file or argument it concerns:
// fare-network's one failure, named for the units of the archive that throw it.
struct archiveFailure : networkFailure {
    using networkFailure::networkFailure;
};

// A card change as the archive holds it. sequence is 0 for a change that an archive of
// the first version recorded, before the folder's record of card changes existed.
struct archivedChange {
    long long sequence;
    std::string card;
    std::string kind;
    int balanceAfter;
    long long amount;
    std::string changedAt;  // local time of the change, 'YYYY-MM-DD hh:mm:ss'
    // The card's last tap as the change left it (.card-changes' tap field); hasTap is
    // false when the line noted none or the archive's schema is of a version before it.
    bool hasTap = false;
    int tapTime = 0, tapValue = 0;
    std::string reason{};  // a correction's reason (kept after its card number, see storedCardText)
    // The card of an adjustment of one card's books (card_change.adjusted_card); empty for
    // every other change, and for any change of an archive of a version before the column.
    std::string adjustedCard{};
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
    long long cardTaps = 0;  // how many of its records the archive holds with their card tap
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

// One change that fare-network made to a card, as a store writes it: with its balance
// before (hasBefore false when there was none) and the amount it recorded. sequence is
// its number in .card-changes; a copy gives a change of a version-1 SQLite archive, which
// has none, a number below 0. reuse tells apart changes that an earlier fare-network
// stored under one number (after .card-changes was set back): 0 for the first of them,
// as for every change since, 1, 2, ... for each later one, in the order they were stored.
struct storedChange {
    long long sequence;
    std::string card;  // the card name as the folder has it, any bytes; a correction's with its reason
    std::string kind;
    bool hasBefore;
    int balanceBefore, balanceAfter;
    long long amount;
    std::string changedAt;
    bool hasTap = false;  // the card's last tap as the change left it, as archivedChange
    int tapTime = 0, tapValue = 0;
    long long reuse = 0;
    std::string adjustedCard{};  // the card of an adjustment of one card's books, as archivedChange
};

// One ledger record as a store keeps it: its ledger, generation and line in it, its five
// fields, and when it was archived and the moment it places the tap at ('YYYY-MM-DD
// hh:mm:ss'; tappedAt is empty when the packed time is no moment).
struct archivedRecord {
    std::string ledger;
    long long generation;
    int recordNo;
    paymentData fields;
    std::string archivedAt, tappedAt;
    // The card that the tap of a terminal ledger's record charged, as the terminal's
    // record of the card taps names it (the card number as the folder has it, the amount
    // charged and the card's balance after); hasCardTap is false for a record of a mode
    // ledger, of a tap from before the record of the card taps began, or of an archive of
    // a version before it.
    bool hasCardTap = false;
    std::string card{};
    int charged = 0, balanceAfter = 0;
};

// The card taps that a store holds of one card, as check proves the card: how many, what
// they charged, and, when asked for, the first of them (in the order of tapBefore,
// archive.h; hasFirst false when not read).
struct cardTapSum {
    long long taps = 0;
    long long charged = 0;
    bool hasFirst = false;
    archivedRecord first;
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
    // Why the archive's tables would not keep their rows (an unlogged table, one owned by
    // another role, row-level security), with the statement that mends it; empty when
    // they keep them. Only check reads an archive in that state, to report it.
    std::string keepingProblem;
    // Why the archive cannot be told to be this network's alone (its record of the one
    // network that adopted it was added to by hand); empty when it can.
    std::string ownerProblem;
    // The changes it holds under the number of the last change the network's state
    // records as archived (none when it records none).
    std::vector<storedChange> recordedLast;
    // The card taps of each card (by its number as the folder has it), summed.
    std::map<std::string, cardTapSum> cardTaps;
    // Every card tap of some cards, in the order of ledger, generation and record.
    std::map<std::string, std::vector<archivedRecord>> tapsOfCard;
    // Why the archive's totals of the ledger records (what the report and check read of
    // them) are not what its records add up to, when check recounted them; empty when
    // they are, or were not recounted.
    std::string totalsProblem;
};

// What a store holds of one ledger: the state that its last archive run noted, if any,
// and otherwise the last generation archived of it with that generation's records.
struct heldLedger {
    bool hasState = false;
    long long resets = 0, removed = 0, generation = 0, archived = 0;
    long long lastGeneration = 0;
    std::vector<paymentData> lastRecords;
};

// The archived figures of a period of days, as a store sums them by day, each row with the
// network it belongs to (the one asked for, or each of every network).
struct storedFigures {
    struct taps {
        std::string network, day, ledger;  // day: of the tap, YYYY-MM-DD
        long long hour;                    // of the tap, 0 to 23
        long long taps, charged;
    };
    struct changes {
        std::string network, day, kind;  // day: of the change, YYYY-MM-DD
        long long changes, amount;
    };
    struct undated {  // archived records whose time is no moment, in no period
        std::string network;
        long long records, charged;
    };
    std::vector<taps> tapRows;
    std::vector<changes> changeRows;
    std::vector<undated> undatedRows;
    std::vector<std::string> networks;                    // every network the store holds
    std::map<std::string, std::string> names;             // the name of each network that has one
    std::vector<std::pair<std::string, long long>> lost;  // records that resets removed unseen
};
