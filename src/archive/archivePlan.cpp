// The plan of an archive run: what of each ledger file is new, and where it goes.
#include "archive/archivePlan.h"

#include <cstring>
#include <string>

namespace {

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

}  // namespace

void readLedgerFile(const char *name, ledgerFile *file, const char *so) {
    file->name = name;
    int line = 0;
    if (const char *problem = ledgerProblemText(readLedger(name, file->table, &file->count, &line)))
        throw archiveFailure{std::string(problem) + so,
                             line > 0 ? std::string(name) + " line " + std::to_string(line) : name};
}

void readCardTapsOf(const ledgerFile &ledger, cardTapsFile *taps, const char *so) {
    taps->count = 0;
    const char *name = nullptr;
    for (const terminalFiles &t : TERMINALS)
        if (std::strcmp(t.terminalLedger, ledger.name) == 0) name = t.cardTaps;
    if (name == nullptr) return;
    int line = 0;
    if (const char *problem = cardTapsProblemText(readCardTaps(name, taps->table, &taps->count, &line)))
        throw archiveFailure{std::string(problem) + so,
                             line > 0 ? std::string(name) + " line " + std::to_string(line) : name};
    // The record and its ledger are written in one commit and emptied in one: a line of
    // the record beyond its ledger was put there by hand.
    for (int i = 0; i < taps->count; ++i)
        if (taps->table[i].line < 1 || taps->table[i].line > ledger.count)
            throw archiveFailure{"record of the card taps names line " + std::to_string(taps->table[i].line) + " of " +
                                     ledger.name + ", which holds " + std::to_string(ledger.count) + " records" + so,
                                 std::string(name) + " line " + std::to_string(i + 1)};
}

const cardTapData *cardTapOf(const cardTapsFile &taps, int recordNo) {
    for (int i = 0; i < taps.count; ++i)
        if (taps.table[i].line == recordNo + 1) return &taps.table[i];
    return nullptr;
}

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
        throw archiveFailure{"the network's state file counts fewer resets of " + std::string(file.name) +
                                 " than the archive has seen: the folder is older than its archive",
                             NETWORK_STATE_FILE, failureHint::rejoinBooks};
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
