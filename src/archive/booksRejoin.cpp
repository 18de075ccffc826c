// fare-network rejoin: a folder that stands behind its books takes what the archive holds
// of its network as its record, in one commit.
#include <algorithm>
#include <climits>

#include "archive/archive.h"
#include "archive/archiveSteps.h"
#include "archive/archiveStore.h"
#include "archive/booksRecord.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

namespace {

void stageOrFail(const char *name, const std::string &text) {
    if (!stageFile(name, text.data(), text.size())) throw archiveFailure{"too much to write at once", name};
}

// Whether the folder stands behind what the archive holds of its network, as the
// commands that write the books judge it: its record of card changes set back past what
// was archived, a number the archive holds under another change or the next number one
// that the archive holds, a later change than the folder records as archived (but for
// those of a run stopped before its folder commit, which the folder holds as they are),
// or a later generation of a ledger.
bool behindItsBooks(const networkState &state, const cardChangeFile &file, const heldLedger held[NUM_LEDGERS],
                    const std::vector<storedChange> &numbered, long long highest) {
    if (!behindTheBooks(state, file).empty() || file.next <= highest) return true;
    const booksArchived &a = state.archived;
    long long stillHeld = 0;
    for (const cardChange &c : file.changes) {
        bool same = false;
        if (heldUnderItsNumber(storedChangeOf(c), numbered, &same) != nullptr && !same) return true;
        if (same && c.sequence > a.lastChange && c.sequence <= highest) ++stillHeld;
    }
    if (a.recorded != 0 && highest > a.lastChange && stillHeld < highest - a.lastChange) return true;
    for (int k = 0; k < NUM_LEDGERS; ++k)
        if (held[k].hasState &&
            (held[k].resets > state.ledgers[k].resets || held[k].removed > state.ledgers[k].removed))
            return true;
    return false;
}

}  // namespace

rejoinCounts stageRejoin(booksPlace &books, bool copy) {
    rejoinCounts counts;
    networkState state = readStateOrFail("the folder cannot be brought back to its books");
    cardChangeFile file;
    std::string where;
    if (const char *problem = readCardChanges(&file, &where))
        throw archiveFailure{std::string(problem) + ", so the folder cannot be brought back to its books", where};
    if (state.id[0] == '\0')
        throw archiveFailure{"the network has no identity, so no archive holds its books", NETWORK_STATE_FILE,
                             failureHint::archiveGivesIdentity};
    const std::string network = state.id;
    std::unique_ptr<archiveStore> store = books.location().store();
    counts.shown = store->shown();
    if (!store->exists())
        throw archiveFailure{"there is no archive, so the folder cannot be brought back to its books", counts.shown};
    store->boundWaits();
    store->openStore(storeAccess::read);
    store->beginRead();
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    store->readHeld(network, held, &highest);
    archiveBooks archived;
    const bool any = store->readBooks(network, LLONG_MAX, false, &archived);
    if (!store->holdsManyNetworks() && !archived.networkId.empty() && archived.networkId != network)
        throw archiveFailure{
            "the archive belongs to network " + archived.networkId + ", not to this one (" + network + ")",
            counts.shown};
    if (!any || (highest == 0 && archived.states.empty()))
        throw archiveFailure{"the archive holds nothing of this network, so there is nothing to bring it back to",
                             counts.shown};
    std::vector<long long> sequences{highest};
    for (const cardChange &c : file.changes) sequences.push_back(c.sequence);
    const std::vector<storedChange> numbered = store->changesNumbered(network, sequences);
    store->commit();
    counts.archiveHighest = highest;
    if (!behindItsBooks(state, file, held, numbered, highest))
        throw archiveFailure{"the folder is not behind its books; nothing to rejoin", counts.shown};
    // The archive holds the books of the network under its identity: a folder given another
    // would find no archive holding what it records, and no archive run would take it.
    if (copy)
        throw archiveFailure{
            "the folder cannot become a network of its own: under a new identity no archive would "
            "hold the books it records, and it could archive no more; nothing changed",
            counts.shown};

    // The folder's lines: the ones the archive holds as they are leave the record; the
    // others are numbered after the archive's last change, in their order.
    cardChangeFile rejoined;
    rejoined.next = highest + 1;
    for (const cardChange &c : file.changes) {
        bool same = false;
        (void)heldUnderItsNumber(storedChangeOf(c), numbered, &same);
        if (same && c.sequence <= highest) {
            ++counts.dropped;
            continue;
        }
        cardChange line = c;
        if (line.sequence != rejoined.next) ++counts.renumbered;
        line.sequence = rejoined.next++;
        rejoined.changes.push_back(line);
    }
    counts.kept = static_cast<long long>(rejoined.changes.size());

    // What the archive holds, as the folder's record of what was archived.
    std::vector<std::string> retired;
    for (const archivedChange &c : archived.changes)
        if (c.kind == "retire") retired.push_back(c.card);
    const std::string retiredText = formatRetiredNumbers(retired);
    state.archived = booksArchived{};
    if (highest > 0) {
        state.archived.recorded = 1;
        state.archived.lastChange = highest;
        for (const storedChange &c : numbered)
            if (c.sequence == highest) state.archived.lastChangeDigest = changeDigest(changeLineText(c));
        state.archived.retirements = static_cast<long long>(retired.size());
        state.archived.retirementsDigest = textDigest(retiredText.data(), retiredText.size());
    }
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        if (!held[k].hasState) continue;
        ledgerResets &mine = state.ledgers[k];
        if (held[k].resets > mine.resets || held[k].removed > mine.removed) {
            mine.resets = std::max(mine.resets, held[k].resets);
            mine.removed = std::max(mine.removed, held[k].removed);
            ++counts.ledgers;
        }
    }
    if (file.next > 1 || highest > 0) state.booksOpened = 1;

    stageOrFail(CARD_CHANGES_FILE, formatCardChanges(rejoined));
    char text[NETWORK_STATE_TEXT_CAP];
    stageOrFail(NETWORK_STATE_FILE, std::string(text, formatNetworkState(state, text, sizeof text)));
    stageOrFail(RETIRED_NUMBERS_FILE, state.archived.recorded != 0 ? retiredText : std::string());
    return counts;
}
