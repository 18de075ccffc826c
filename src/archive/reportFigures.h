// The figures of fare-network report: what the archived records of a period, as a store
// sums them, and the folder's records that no archive run has copied yet add up to.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/archivePlan.h"
#include "archive/archiveRecords.h"
#include "archive/cardChanges.h"

// Taps and the amount charged for them, or card changes and their amounts.
struct tally {
    long long taps = 0;
    long long charged = 0;
};
// Adds to a tally; false, with the tally as it was, when a sum would pass what a long
// long holds.
[[nodiscard]] bool addTally(tally *into, const tally &add);

// The kinds of card change in the order the report lists them: the kind as the record of
// card changes and the archive write it (and the CSV's rows), and as the report's text
// shows it. Every kind that a run records stands here, so that the report's sums over all
// days are the card changes that check counts.
struct reportedChangeKind {
    const char *kind;
    const char *shown;
};
constexpr reportedChangeKind REPORTED_CHANGE_KINDS[] = {
    {"issue", "issue"},       {"replace", "replace"},   {"topup", "topup"},       {"correct", "correction"},
    {"retire", "retirement"}, {"adjust", "adjustment"}, {"open", "card opening"}, {"opening", "books opening"},
};

// The figures of one day: its taps from the terminal ledgers, those taps again by the
// mode of their terminal, and its card changes by kind (only the kinds it has) and in all.
struct dayFigures {
    tally taps;
    tally bus, metro;
    std::map<std::string, tally> cardChanges;
    tally changes;
};

// The figures of a period of days, from to to: the archived records and card changes of
// the period, and those that the folder holds and no archive run has copied yet. The one
// set of figures that every view of the report (text, CSV, by day) renders.
struct reportFigures {
    std::string from, to;  // the period, YYYY-MM-DD, both included
    std::string name;      // the network's name, as its folder or the archive gives it; empty for none
    std::map<int, tally> terminals{{5001, {}}, {7001, {}}, {7002, {}},
                                   {7003, {}}, {7004, {}}, {7005, {}}};  // from each terminal ledger
    tally bus, metro;                                                    // from the mode ledgers
    tally hours[24];                                                     // from the terminal ledgers
    std::map<std::string, tally> cardChanges;                            // by kind, every kind of REPORTED_CHANGE_KINDS
    std::map<std::string, dayFigures> days;  // by day, YYYY-MM-DD: only days with a tap or a change
    tally undated;                           // records whose time is no moment, in no period
    long long unarchivedRecords = 0;         // of the folder's ledgers, counted too, of every day
    long long unarchivedChanges = 0;         // of the record of card changes, counted too, of every day
    long long lostRecords = 0;               // removed by resets before any archive run saw them, in no figure

    reportFigures() {
        for (const reportedChangeKind &k : REPORTED_CHANGE_KINDS) cardChanges[k.kind];
    }
};

// Every day of the figures' period in order, each with its figures (none for a day
// without a tap or a change).
[[nodiscard]] std::vector<std::pair<std::string, dayFigures>> everyDay(const reportFigures &figures);
// Adds the figures of another network to a sum of networks; false, with the sum partly
// added, when a sum would pass what a long long holds.
[[nodiscard]] bool addFigures(reportFigures *sum, const reportFigures &add);

// The figures of each network that a store's sums hold: of network alone, or of every
// network the store holds when network is empty. A sum too large to add up throws
// archiveFailure, naming the archive as shown.
[[nodiscard]] std::map<std::string, reportFigures> figuresByNetwork(const storedFigures &stored,
                                                                    const std::string &network,
                                                                    const std::string &shown);

// What the folder holds that no archive run has copied: each ledger file from the first
// record its plan leaves unarchived, and the card changes not archived.
struct unarchivedFolder {
    const ledgerFile *files;  // NUM_LEDGERS of them, in the order of LEDGERS
    const ledgerPlan *plans;
    const cardChangeFile *changes;
    const std::vector<bool> *changeArchived;
    long long lostPending;  // records that resets removed unseen since the last archive run
};
// Adds them to the figures of the days from to to, each record placed in a year as an
// archive run would place it today.
void addUnarchived(reportFigures *into, const unarchivedFolder &folder, const std::string &from, const std::string &to,
                   const std::string &shown);
