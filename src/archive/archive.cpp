// The archive's operations, each written once against its store: what `fare-network
// archive` copies, the archive-first step of `maintenance on` and `init --force`, what
// `report` reads, the books that `check`, `retire` and `open-books` read, and
// `copy-archive`.
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/archivePlan.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

std::string archivePath = DEFAULT_ARCHIVE;

namespace {

// Reads the network's state file; one that no run wrote cannot be trusted to count resets.
networkState readStateOrFail(const char *doing) {
    networkState state{};
    if (const char *problem = readNetworkState(&state))
        throw archiveFailure{std::string(problem) + ", so " + doing, NETWORK_STATE_FILE};
    return state;
}

// Gives a network laid out before identities its identity, in a commit of its own,
// before any record in a store of many networks carries it: no record there may carry
// an identity that its network could still lose.
void commitIdentity(const networkState &state) {
    char text[NETWORK_STATE_TEXT_CAP];
    std::size_t len = formatNetworkState(state, text, sizeof text);
    if (!stageFile(NETWORK_STATE_FILE, text, len))
        throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
    if (const char *failed = commitStagedFiles()) throw archiveFailure{"cannot write the network's files", failed};
}

// The record of card changes as it is to stand once the archive holds its lines: no
// line, and the next sequence number as it was, or past every one the archive holds, so
// that sequence numbers never start again. Empty when the record need not change.
std::string emptiedCardChanges;
// The network's state as the last archive run read it, with the identity that it made
// when the folder had none and that the caller's commit is to write (madeIdentity).
networkState archivedState;
bool madeIdentity = false;

void noteEmptiedCardChanges(const cardChangeFile &file, long long highest) {
    cardChangeFile emptied;
    emptied.next = std::max(file.next, highest + 1);
    emptiedCardChanges.clear();
    if (!file.changes.empty() || emptied.next != file.next) emptiedCardChanges = formatCardChanges(emptied);
}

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
reportFolder folderSeen;

// Runs work on the report's store; a failure gives up what the store began.
template <class work>
auto onReportStore(work w) {
    try {
        return w(*folderSeen.store);
    } catch (...) {
        folderSeen.store.reset();
        throw;
    }
}

void addFolderRecords(reportFigures *into, const std::string &from, const std::string &to) {
    const reportFolder &seen = folderSeen;
    addUnarchived(into, unarchivedFolder{seen.files, seen.plans, &seen.changes, &seen.changeArchived, seen.lostPending},
                  from, to, archiveShown());
}

}  // namespace

std::string archiveShown() { return openArchiveStore(archivePath)->shown(); }
bool archiveIsPresent() { return openArchiveStore(archivePath)->exists(); }
bool archiveHoldsManyNetworks() { return openArchiveStore(archivePath)->holdsManyNetworks(); }

// Every ledger is read before the archive is touched, so that a damaged one stops the
// run with nothing written.
archiveCounts archiveLedgers() {
    networkState state = readStateOrFail("the ledgers cannot be archived");
    static ledgerFile files[NUM_LEDGERS];
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &files[k]);
    cardChangeFile changes;
    std::string where;
    if (const char *problem = readCardChanges(&changes, &where))
        throw archiveFailure{std::string(problem) + ", so it cannot be archived", where};
    const std::tm now = localNow();
    const std::string archivedAt = formatDateTime(now);
    std::unique_ptr<archiveStore> store = openArchiveStore(archivePath);
    // A network laid out before identities gets one at its first archive run. An archive
    // of one network adopts it only at the next run, once the folder holds it from the
    // caller's commit: an archive never belongs to an identity that its network could
    // lose. A store of many networks gets it in a commit of its own first.
    const bool identified = state.id[0] != '\0';
    if (!identified && !makeNetworkId(&state))
        throw archiveFailure{"the network's identity cannot be made: " + std::string(std::strerror(errno)),
                             "random source"};
    if (!identified && store->holdsManyNetworks()) commitIdentity(state);
    const std::string network = identified || store->holdsManyNetworks() ? state.id : "";
    store->openStore(true);
    store->beginWrite(network, archivedAt);
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    store->readHeld(network, held, &highest);
    archiveCounts counts;
    std::vector<archivedRecord> records;
    std::vector<archivedLoss> losses;
    std::map<std::string, archivedLedgerState> states;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = files[k];
        const ledgerPlan plan = planLedger(file, state.ledgers[k], held[k]);
        for (int i = plan.from; i < file.count; ++i)
            records.push_back(archivedRecord{file.name, plan.generation, i, file.table[i], archivedAt,
                                             tappedAt(file.table[i].lastTimeInfo_P, now)});
        if (plan.lost > 0) {
            losses.push_back(archivedLoss{file.name, plan.generation - 1, plan.lost, archivedAt});
            counts.lost.emplace_back(file.name, plan.lost);
        }
        states[file.name] =
            archivedLedgerState{state.ledgers[k].resets, state.ledgers[k].removed, plan.generation, file.count};
    }
    std::vector<storedChange> lines;
    for (const cardChange &c : changes.changes) {
        lines.push_back(storedChange{c.sequence, c.card, c.kind, c.hasBefore, c.balanceBefore, c.balanceAfter,
                                     cardChangeAmount(c), c.changedAt});
        highest = std::max(highest, c.sequence);
    }
    counts.ledgerRecords = static_cast<int>(store->storeRecords(network, records));
    counts.cardChanges = static_cast<int>(store->storeChanges(network, lines));
    store->storeLosses(network, losses);
    store->storeStates(network, states, false);
    store->commit();
    noteEmptiedCardChanges(changes, highest);
    archivedState = state;
    madeIdentity = network.empty();
    return counts;
}

void stageArchivedFolderFiles(bool withIdentity) {
    if (!emptiedCardChanges.empty() &&
        !stageFile(CARD_CHANGES_FILE, emptiedCardChanges.data(), emptiedCardChanges.size()))
        throw archiveFailure{"too much to write at once", CARD_CHANGES_FILE};
    emptiedCardChanges.clear();
    if (madeIdentity && withIdentity) {
        char text[NETWORK_STATE_TEXT_CAP];
        std::size_t len = formatNetworkState(archivedState, text, sizeof text);
        if (!stageFile(NETWORK_STATE_FILE, text, len))
            throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
        madeIdentity = false;
    }
}

const networkState &archivedNetworkState() { return archivedState; }

void readFolderForReport() {
    reportFolder &seen = folderSeen;
    seen.store.reset();
    seen.state = readStateOrFail("the report cannot count the ledgers");
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &seen.files[k], ", so the report cannot count it");
    std::string where;
    if (const char *problem = readCardChanges(&seen.changes, &where))
        throw archiveFailure{std::string(problem) + ", so the report cannot count it", where};
    seen.changeArchived.assign(seen.changes.changes.size(), false);
    seen.lostPending = 0;
    for (int k = 0; k < NUM_LEDGERS; ++k) seen.plans[k] = ledgerPlan{0, 0, 0};
    seen.store = openArchiveStore(archivePath);
    seen.manyNetworks = seen.store->holdsManyNetworks();
    onReportStore([&](archiveStore &store) {
        store.checkLocation();
        if (!store.exists()) {
            seen.store.reset();
            return;
        }
        store.openStore(false);
        // The read transaction keeps the archive as it is now, with what the folder holds
        // now, for the queries that follow once the folder lock is released.
        store.beginRead();
        // A store of many networks has nothing of a network with no identity yet.
        if (seen.manyNetworks && seen.state.id[0] == '\0') return;
        heldLedger held[NUM_LEDGERS];
        long long highest = 0;
        store.readHeld(seen.state.id, held, &highest);
        for (int k = 0; k < NUM_LEDGERS; ++k) {
            seen.plans[k] = planLedger(seen.files[k], seen.state.ledgers[k], held[k]);
            seen.lostPending += seen.plans[k].lost;
        }
        seen.changeArchived = store.heldChanges(seen.state.id, seen.changes.changes);
    });
}

reportFigures readReportFigures(const std::string &from, const std::string &to) {
    reportFolder &seen = folderSeen;
    reportFigures f;
    if (seen.store) {
        const std::string network = seen.state.id;
        onReportStore([&](archiveStore &store) {
            if (!seen.manyNetworks || !network.empty())
                f = figuresByNetwork(store.figures(network, from, to), network, store.shown())[network];
            store.commit();
        });
        seen.store.reset();
    }
    addFolderRecords(&f, from, to);
    return f;
}

std::map<std::string, reportFigures> readEveryNetworksFigures(const std::string &from, const std::string &to,
                                                              std::string *ownNetwork) {
    reportFolder &seen = folderSeen;
    if (!seen.manyNetworks || !seen.store)
        throw archiveFailure{"only a PostgreSQL archive holds other networks (--archive postgresql://...)",
                             archivePath};
    *ownNetwork = seen.state.id;
    std::map<std::string, reportFigures> byNetwork = onReportStore([&](archiveStore &store) {
        std::map<std::string, reportFigures> figures = figuresByNetwork(store.figures("", from, to), "", store.shown());
        store.commit();
        return figures;
    });
    seen.store.reset();
    addFolderRecords(&byNetwork[*ownNetwork], from, to);
    return byNetwork;
}

bool readArchiveBooks(const networkState *state, long long nextSequence, std::string *shown, archiveBooks *books) {
    std::unique_ptr<archiveStore> store = openArchiveStore(archivePath);
    *shown = store->shown();
    *books = archiveBooks{};
    if (!store->exists()) return false;
    store->openStore(false);
    // A store of many networks keys every record by its network: a folder whose state
    // cannot be read has none there that could be told, and one with no identity yet
    // cannot be told from the others.
    if (store->holdsManyNetworks()) {
        if (state != nullptr && state->id[0] == '\0')
            throw archiveFailure{
                "this network has no identity yet, so its records in the archive cannot be told; 'fare-network "
                "archive' gives it one",
                NETWORK_STATE_FILE};
        if (state == nullptr) return false;
    }
    store->beginRead();
    const bool held = store->readBooks(state != nullptr ? state->id : "", nextSequence, books);
    store->commit();
    return held;
}

copyCounts copySqliteArchive(const std::string &sqlitePath) {
    std::unique_ptr<archiveStore> into = openArchiveStore(archivePath);
    if (!into->holdsManyNetworks())
        throw archiveFailure{"the archive to copy into must be a PostgreSQL database (--archive postgresql://...)",
                             archivePath};
    std::unique_ptr<archiveStore> from = openArchiveStore(sqlitePath);
    if (from->holdsManyNetworks())
        throw archiveFailure{"the archive to copy from must be an SQLite archive file", from->shown()};
    const networkState state = readStateOrFail("the archive cannot be copied");
    if (state.id[0] == '\0')
        throw archiveFailure{
            "the network has no identity yet; 'fare-network archive' into its SQLite archive gives it "
            "one",
            NETWORK_STATE_FILE};
    const std::string network = state.id;
    // The SQLite archive is checked, and named in messages, as any archive file is.
    from->openStore(false);
    from->beginRead();
    const archiveContent content = from->readContent(network);
    from->commit();
    from.reset();
    copyCounts counts;
    counts.ledgerRecords = static_cast<long long>(content.records.size());
    counts.cardChanges = static_cast<long long>(content.changes.size());
    into->openStore(true);
    into->beginWrite(network, formatDateTime(localNow()));
    counts.newLedgerRecords = into->storeRecords(network, content.records);
    counts.newCardChanges = into->storeChanges(network, content.changes);
    into->storeLosses(network, content.losses);
    into->storeStates(network, content.states, true);
    into->commit();
    return counts;
}
