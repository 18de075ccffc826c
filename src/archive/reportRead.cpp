// The reads of the archive: what `report` reads of the folder and of the archive, and
// the books that `check`, `retire` and `open-books` read.
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "archive/archivePlan.h"
#include "archive/archiveSteps.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

// What the report read of the folder under the folder lock, and the store whose read
// transaction keeps the archive as it was then, for the figures read once the lock is
// released: the records and card changes that the folder holds and the archive does not.
struct reportFolder {
    networkState state;
    ledgerFile files[NUM_LEDGERS];
    ledgerPlan plans[NUM_LEDGERS];
    cardChangeFile changes;
    std::vector<bool> changeArchived;
    bool manyNetworks;
    long long lostPending;                // records that resets removed unseen since the last archive run
    std::unique_ptr<archiveStore> store;  // none when there is no archive yet
};

namespace {

void addFolderRecords(const reportFolder &seen, reportFigures *into, const std::string &from, const std::string &to,
                      const std::string &shown) {
    addUnarchived(into, unarchivedFolder{seen.files, seen.plans, &seen.changes, &seen.changeArchived, seen.lostPending},
                  from, to, shown);
}

}  // namespace

reportRead::reportRead(booksPlace &books) : books_(&books), seen_(std::make_unique<reportFolder>()) {
    reportFolder &seen = *seen_;
    seen.state = readStateOrFail("the report cannot count the ledgers");
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &seen.files[k], ", so the report cannot count it");
    std::string where;
    if (const char *problem = readCardChanges(&seen.changes, &where))
        throw archiveFailure{std::string(problem) + ", so the report cannot count it", where};
    seen.changeArchived.assign(seen.changes.changes.size(), false);
    seen.lostPending = 0;
    for (int k = 0; k < NUM_LEDGERS; ++k) seen.plans[k] = ledgerPlan{0, 0, 0};
    seen.store = books.location().store();
    seen.manyNetworks = seen.store->holdsManyNetworks();
    archiveStore &store = *seen.store;
    store.checkLocation();
    if (!store.exists()) {
        refuseWithoutArchivedBooks(store, false, seen.state.id, seen.state, seen.changes);
        seen.store.reset();
        return;
    }
    store.openStore(storeAccess::read);
    // The read transaction keeps the archive as it is now, with what the folder holds
    // now, for the queries that follow once the folder lock is released.
    store.beginRead();
    // A store of many networks has nothing of a network with no identity yet.
    if (seen.manyNetworks && seen.state.id[0] == '\0') return;
    refuseWithoutArchivedBooks(store, true, seen.state.id, seen.state, seen.changes);
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    store.readHeld(seen.state.id, held, &highest);
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        seen.plans[k] = planLedger(seen.files[k], seen.state.ledgers[k], held[k]);
        seen.lostPending += seen.plans[k].lost;
    }
    std::vector<long long> sequences;
    for (const cardChange &c : seen.changes.changes) sequences.push_back(c.sequence);
    const std::vector<storedChange> numbered = store.changesNumbered(seen.state.id, sequences);
    for (std::size_t i = 0; i < seen.changes.changes.size(); ++i) {
        bool same = false;
        (void)heldUnderItsNumber(storedChangeOf(seen.changes.changes[i]), numbered, &same);
        seen.changeArchived[i] = same;
    }
}
reportRead::reportRead(reportRead &&) noexcept = default;
reportRead::~reportRead() = default;

reportFigures reportRead::figures(const std::string &from, const std::string &to) && {
    // A failure gives up what the store began.
    std::unique_ptr<reportFolder> taken = std::move(seen_);
    reportFolder &seen = *taken;
    reportFigures f;
    if (seen.store) {
        const std::string network = seen.state.id;
        archiveStore &store = *seen.store;
        if (!seen.manyNetworks || !network.empty())
            f = figuresByNetwork(store.figures(network, from, to), network, store.shown())[network];
        store.commit();
        seen.store.reset();
    }
    addFolderRecords(seen, &f, from, to, books_->shown());
    f.from = from;
    f.to = to;
    f.name = seen.state.name;
    return f;
}

std::map<std::string, reportFigures> reportRead::everyNetworksFigures(const std::string &from, const std::string &to,
                                                                      std::string *ownNetwork) && {
    std::unique_ptr<reportFolder> taken = std::move(seen_);
    reportFolder &seen = *taken;
    if (!seen.manyNetworks || !seen.store)
        throw archiveFailure{"only a PostgreSQL archive holds other networks", books_->location().text(),
                             failureHint::postgresHoldsNetworks};
    *ownNetwork = seen.state.id;
    archiveStore &store = *seen.store;
    std::map<std::string, reportFigures> byNetwork = figuresByNetwork(store.figures("", from, to), "", store.shown());
    store.commit();
    seen.store.reset();
    addFolderRecords(seen, &byNetwork[*ownNetwork], from, to, books_->shown());
    // This network's name as its folder gives it now, which the archive holds from the last run.
    byNetwork[*ownNetwork].name = seen.state.name;
    for (auto &[network, f] : byNetwork) f.from = from, f.to = to;
    return byNetwork;
}

bool readArchiveBooks(booksPlace &place, const networkState *state, long long nextSequence, std::string *shown,
                      archiveBooks *books, bool underFolderLock, bool keepingAsFinding, bool recount,
                      const std::vector<std::string> &wholeTapsOf) {
    std::unique_ptr<archiveStore> store = place.location().store();
    *shown = store->shown();
    *books = archiveBooks{};
    if (!store->exists()) return false;
    if (underFolderLock) store->boundWaits();
    store->openStore(keepingAsFinding ? storeAccess::check : storeAccess::read);
    // A store of many networks keys every record by its network: a folder whose state
    // cannot be read has none there that could be told, and one with no identity yet
    // cannot be told from the others.
    if (store->holdsManyNetworks()) {
        if (state != nullptr && state->id[0] == '\0')
            throw archiveFailure{"this network has no identity yet, so its records in the archive cannot be told",
                                 NETWORK_STATE_FILE, failureHint::archiveGivesIdentity};
        if (state == nullptr) return false;
    }
    store->beginRead();
    const bool held = store->readBooks(state != nullptr ? state->id : "", nextSequence, recount, books);
    if (held && recordsLastArchived(state))
        books->recordedLast = store->changesNumbered(state->id, {state->archived.lastChange});
    if (held) {
        const std::string network = state != nullptr ? state->id : "";
        // A card is proven from its first named tap on only in a network where a tap of a
        // terminal ledger named no card: a generation from before the record began.
        bool unnamed = false;
        for (const archivedGeneration &g : books->generations)
            for (const terminalFiles &t : TERMINALS)
                if (g.ledger == t.terminalLedger && g.generation >= 1 && g.cardTaps < g.records) unnamed = true;
        store->readCardTapSums(network, unnamed, books);
        std::vector<std::string> cards = wholeTapsOf;
        for (const archivedChange &c : books->changes)
            if (c.kind == "correct" || c.kind == "replace" || c.kind == "open") cards.push_back(c.card);
        for (const std::string &card : cards) {
            if (books->tapsOfCard.count(card) != 0) continue;
            std::vector<storedChange> changes;
            store->readCard(network, card, &changes, &books->tapsOfCard[card]);
        }
    }
    store->commit();
    return held || !books->keepingProblem.empty();
}
