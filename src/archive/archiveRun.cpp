// One archive run: what `fare-network archive` copies, and the archive-first step of
// `maintenance on`, `init --force`, `reset` and `open-books`.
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
#include "archive/booksRecord.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

namespace {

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

}  // namespace

// One archive run, in the order that keeps the folder lock free of any wait on the
// archive: the folder read under the lock, then the store opened, its transaction begun
// and its lock taken, and the backlog stored, all without the folder lock; then, under
// the folder lock again, what came meanwhile and the folder's commit.
struct archiveRunState {
    booksPlace *books = nullptr;
    void (*changed)() = nullptr;          // called after each commit of the run
    std::unique_ptr<archiveStore> store;  // none before the run begins
    std::string network;                  // the records' network in the store ("" for none yet)
    std::tm now{};
    std::string archivedAt;
    // The network's state as the run last read it, with the identity that it made when
    // the folder had none and that the caller's commit is to write (madeIdentity).
    networkState state{};
    bool madeIdentity = false;
    archiveCounts counts;
    // The sequence numbers of the card changes that the store now holds, and the highest
    // one it holds, so that the folder's commit removes those lines only.
    std::vector<long long> archivedSequences;
    long long highest = 0;
    // The last card change the store holds, as the folder's record of what was archived
    // is to say it.
    long long lastChange = 0;
    unsigned long long lastChangeDigest = 0;
    // What the run read of the folder the last time.
    ledgerFile files[NUM_LEDGERS];
    cardTapsFile taps[NUM_LEDGERS];  // each ledger's record of the card taps
    cardChangeFile changes;
};

namespace {

// Reads the network's state, every ledger with its record of the card taps and the
// record of card changes; a damaged one stops the run with nothing written.
void readRunFolder(archiveRunState &run) {
    networkState state = readStateOrFail("the ledgers cannot be archived");
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        readLedgerFile(LEDGERS[k], &run.files[k]);
        readCardTapsOf(run.files[k], &run.taps[k]);
    }
    std::string where;
    if (const char *problem = readCardChanges(&run.changes, &where))
        throw archiveFailure{std::string(problem) + ", so it cannot be archived", where};
    if (const std::string behind = behindTheBooks(state, run.changes); !behind.empty())
        throw archiveFailure{behind + "; nothing was archived", CARD_CHANGES_FILE, failureHint::rejoinBooks};
    if (run.store == nullptr) {
        run.state = state;
        return;
    }
    // Read again later in the run: the network's identity must be the one its records
    // carry in the store.
    const bool identified = state.id[0] != '\0';
    if (identified ? run.network != state.id : !run.network.empty())
        throw archiveFailure{"the network's identity changed during the archive run; run it again", NETWORK_STATE_FILE};
    if (!identified) std::memcpy(state.id, run.state.id, sizeof state.id);
    run.state = state;
}

// Refuses a line of the folder whose number the archive holds under another change: the
// record of card changes was set back (removed, or restored from an older copy) or came
// from a copy of the folder, and gave the number again. The line stays in the folder and
// the run stores nothing; the operator numbers the lines past what the archive holds.
[[noreturn]] void refuseNumberHeld(const storedChange &line, const storedChange &held, long long archiveHighest) {
    std::string what = "card change " + std::to_string(line.sequence) + " of the record of card changes ('";
    what += changeLineText(line);
    what += "') is not the change that the archive holds under that number ('";
    what += changeLineText(held);
    what +=
        "'): the record was set back (removed, or restored from an older copy) or copied from another folder of "
        "this network, and gave the number again; nothing was archived; the archive holds changes up to " +
        std::to_string(archiveHighest);
    throw archiveFailure{what, CARD_CHANGES_FILE, failureHint::rejoinBooks};
}

// Refuses a folder whose record of what was archived stands behind the archive: the
// archive holds a later change or generation of this network than the folder recorded,
// so the folder was restored from an older copy, or is a copy that kept the identity.
// Later changes that the folder still holds under the same numbers with the same content
// are a run stopped before its folder commit, which this run completes.
void refuseArchiveAhead(const archiveRunState &run, const heldLedger held[NUM_LEDGERS],
                        const std::vector<storedChange> &numbered, long long archiveHighest) {
    const booksArchived &a = run.state.archived;
    if (a.recorded == 0) return;
    if (archiveHighest > a.lastChange) {
        long long stillHeld = 0;
        for (const cardChange &c : run.changes.changes) {
            if (c.sequence <= a.lastChange || c.sequence > archiveHighest) continue;
            bool same = false;
            if (heldUnderItsNumber(storedChangeOf(c), numbered, &same) != nullptr && same) ++stillHeld;
        }
        if (stillHeld < archiveHighest - a.lastChange)
            throw archiveFailure{"the archive holds changes of this network up to " + std::to_string(archiveHighest) +
                                     ", but the folder records changes archived up to " + std::to_string(a.lastChange) +
                                     ": the folder was restored from an older copy, or is a copy of it; nothing "
                                     "was archived",
                                 NETWORK_STATE_FILE, failureHint::rejoinBooks};
    }
    for (int k = 0; k < NUM_LEDGERS; ++k)
        if (held[k].hasState && held[k].resets > run.state.ledgers[k].resets)
            throw archiveFailure{"the archive holds generation " + std::to_string(held[k].resets) + " of " +
                                     LEDGERS[k] + " of this network, but the folder records generation " +
                                     std::to_string(run.state.ledgers[k].resets) +
                                     ": the folder was restored from an older copy, or is a copy of it; nothing "
                                     "was archived",
                                 NETWORK_STATE_FILE, failureHint::rejoinBooks};
}

// Stores what the folder read last holds and the store does not, in the run's
// transaction: the same work as a whole run, so a second pass stores only what came
// since the first.
void storeRunFolder(archiveRunState &run) {
    archiveStore &store = *run.store;
    heldLedger held[NUM_LEDGERS];
    long long highest = 0;
    store.readHeld(run.network, held, &highest);
    std::vector<archivedRecord> records;
    std::vector<archivedLoss> losses;
    std::map<std::string, archivedLedgerState> states;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = run.files[k];
        const ledgerPlan plan = planLedger(file, run.state.ledgers[k], held[k]);
        // Each new record goes with the card its tap charged, in the same generation: the
        // record of the card taps and its ledger are written and emptied together.
        for (int i = plan.from; i < file.count; ++i) {
            archivedRecord &r =
                records.emplace_back(archivedRecord{file.name, plan.generation, i, file.table[i], run.archivedAt,
                                                    tappedAt(file.table[i].lastTimeInfo_P, run.now)});
            if (const cardTapData *tap = cardTapOf(run.taps[k], i)) {
                r.hasCardTap = true;
                r.card = tap->card;
                r.charged = tap->payment;
                r.balanceAfter = tap->balance;
            }
        }
        if (plan.lost > 0) {
            losses.push_back(archivedLoss{file.name, plan.generation - 1, plan.lost, run.archivedAt});
            auto same = std::find_if(run.counts.lost.begin(), run.counts.lost.end(),
                                     [&](const auto &l) { return l.first == file.name; });
            if (same == run.counts.lost.end())
                run.counts.lost.emplace_back(file.name, plan.lost);
            else
                same->second += plan.lost;
        }
        states[file.name] =
            archivedLedgerState{run.state.ledgers[k].resets, run.state.ledgers[k].removed, plan.generation, file.count};
    }
    // Only the lines that the store does not hold yet are stored; a line whose number it
    // holds under another change stops the run.
    std::vector<long long> sequences;
    for (const cardChange &c : run.changes.changes) sequences.push_back(c.sequence);
    const std::vector<storedChange> numbered = store.changesNumbered(run.network, sequences);
    const long long archiveHighest = highest;
    refuseArchiveAhead(run, held, numbered, archiveHighest);
    std::vector<storedChange> lines;
    run.archivedSequences.clear();
    for (const cardChange &c : run.changes.changes) {
        const storedChange line = storedChangeOf(c);
        bool same = false;
        if (const storedChange *held = heldUnderItsNumber(line, numbered, &same); held != nullptr && !same)
            refuseNumberHeld(line, *held, archiveHighest);
        if (!same) lines.push_back(line);
        run.archivedSequences.push_back(c.sequence);
        highest = std::max(highest, c.sequence);
    }
    run.counts.ledgerRecords += static_cast<int>(store.storeRecords(run.network, records));
    run.counts.cardChanges += static_cast<int>(store.storeChanges(run.network, lines));
    store.storeLosses(run.network, losses);
    store.storeStates(run.network, states, false);
    store.storeName(run.network, run.state.name);
    run.highest = std::max(run.highest, highest);
    // The last change the store now holds, with the digest of its line.
    const booksArchived &before = run.state.archived;
    if (run.highest == 0) {
        run.lastChange = 0;
        run.lastChangeDigest = 0;
    } else if (before.recorded != 0 && before.lastChange == run.highest) {
        run.lastChange = before.lastChange;
        run.lastChangeDigest = before.lastChangeDigest;
    } else {
        const std::vector<storedChange> last = store.changesNumbered(run.network, {run.highest});
        run.lastChange = run.highest;
        run.lastChangeDigest = 0;
        for (const storedChange &c : last)
            if (c.sequence == run.highest) run.lastChangeDigest = changeDigest(changeLineText(c));
    }
    if (run.lastChange > 0) {
        if (run.state.archived.recorded == 0) {
            run.state.archived.retirements = 0;
            run.state.archived.retirementsDigest = textDigest("", 0);
        }
        run.state.archived.recorded = 1;
        run.state.archived.lastChange = run.lastChange;
        run.state.archived.lastChangeDigest = run.lastChangeDigest;
    }
}

}  // namespace

archiveRun::archiveRun(booksPlace &books, void (*changed)()) : run_(std::make_unique<archiveRunState>()) {
    archiveRunState &run = *run_;
    run.books = &books;
    run.changed = changed;
    books.settle();
    readRunFolder(run);
    run.now = localNow();
    run.archivedAt = formatDateTime(run.now);
    std::unique_ptr<archiveStore> store = books.chosen_.store();
    // A network laid out before identities gets one at its first archive run. An
    // archive of one network adopts it only at the next run, once the folder holds it
    // from the caller's commit: an archive never belongs to an identity that its
    // network could lose. A store of many networks gets it in a commit of its own
    // first.
    const bool identified = run.state.id[0] != '\0';
    if (!identified && !makeNetworkId(&run.state))
        throw archiveFailure{"the network's identity cannot be made: " + std::string(std::strerror(errno)),
                             "random source"};
    if (!identified && store->holdsManyNetworks()) {
        commitIdentity(run.state);
        run.changed();
    }
    run.network = identified || store->holdsManyNetworks() ? run.state.id : "";
    run.madeIdentity = run.network.empty();
    run.store = std::move(store);
}
archiveRun::archiveRun(archiveRun &&) noexcept = default;
archiveRun::~archiveRun() = default;

archiveRunStored archiveRun::storeBacklog(void (*lockFolder)(), void (*unlockFolder)(), bool underFolderLock) && {
    // A failure gives up the run, and the store what it began.
    std::unique_ptr<archiveRunState> taken = std::move(run_);
    archiveRunState &run = *taken;
    booksPlace &books = *run.books;
    if (underFolderLock) run.store->boundWaits();
    // No fresh books are laid out where the folder records its books and shows runs
    // before; a folder that records no place yet is asked more below.
    if (books.held_ && !run.store->exists())
        refuseWithoutArchivedBooks(*run.store, false, run.network, run.state, run.changes);
    // The run's transaction and its lock come first, so that no other run of this
    // network stores anything between this run's reading of the folder and its commit.
    run.store->openStore(storeAccess::write);
    run.store->beginWrite(run.network, run.archivedAt);
    // The totals of an archive upgraded from a version before are laid out here, without
    // the folder lock, however long it takes; a run under the lock leaves them to the
    // next run that holds none, and until then the figures come from the records.
    if (!underFolderLock) run.store->layOutTotals(run.network);
    if (!underFolderLock) lockFolder();
    readRunFolder(run);
    if (!underFolderLock) unlockFolder();
    if (books.held_) refuseWithoutArchivedBooks(*run.store, true, run.network, run.state, run.changes);
    // A folder that records no place for its books yet records this archive in the
    // commit that ends the run, unless the folder shows runs into another one.
    if (!books.held_) {
        if (archivedBefore(run.changes) && !holdsEverythingArchived(*run.store, run.network, run.state, run.changes)) {
            std::string what =
                "this archive does not hold everything this network archived before, so it is "
                "not recorded as where its books are kept";
            throw archiveFailure{what, run.store->shown(), failureHint::giveArchiveThatDoes};
        }
        books.toRecord_ = books.chosen_.recorded();
    }
    storeRunFolder(run);
    return archiveRunStored(std::move(taken));
}

archiveRunStored::archiveRunStored(std::unique_ptr<archiveRunState> run) : run_(std::move(run)) {}
archiveRunStored::archiveRunStored(archiveRunStored &&) noexcept = default;
archiveRunStored::~archiveRunStored() = default;

archiveRunCommitted archiveRunStored::commit() && {
    std::unique_ptr<archiveRunState> taken = std::move(run_);
    taken->store->commit();
    taken->changed();
    return archiveRunCommitted(std::move(taken));
}

archiveRunCommitted archiveRunStored::finish() && {
    std::unique_ptr<archiveRunState> taken = std::move(run_);
    archiveRunState &run = *taken;
    run.store->boundWaits();
    run.books->confirmStayed();
    readRunFolder(run);
    storeRunFolder(run);
    return archiveRunStored(std::move(taken)).commit();
}

archiveRunCommitted::archiveRunCommitted(std::unique_ptr<archiveRunState> run) : run_(std::move(run)) {}
archiveRunCommitted::archiveRunCommitted(archiveRunCommitted &&) noexcept = default;
archiveRunCommitted::~archiveRunCommitted() = default;
const archiveCounts &archiveRunCommitted::counts() const { return run_->counts; }
const networkState &archiveRunCommitted::networkStateRead() const { return run_->state; }

archiveRunCommitted archiveLedgers(booksPlace &books, void (*changed)()) {
    return archiveRun(books, changed).storeBacklog(nullptr, nullptr, true).commit();
}

void archiveRunCommitted::stageFolderFiles(bool withIdentity) && {
    std::unique_ptr<archiveRunState> taken = std::move(run_);
    archiveRunState &run = *taken;
    // The lines stay for the next run when the books went elsewhere since the run began.
    run.books->confirmStayed();
    // Read again under the caller's lock: the lines that were added since the run read
    // the record stay for the next run.
    cardChangeFile file;
    std::string where;
    if (const char *problem = readCardChanges(&file, &where))
        throw archiveFailure{std::string(problem) + ", so it cannot be emptied of what was archived", where};
    cardChangeFile emptied;
    emptied.next = std::max(file.next, run.highest + 1);
    for (const cardChange &c : file.changes)
        if (std::find(run.archivedSequences.begin(), run.archivedSequences.end(), c.sequence) ==
            run.archivedSequences.end())
            emptied.changes.push_back(c);
    if (emptied.changes.size() != file.changes.size() || emptied.next != file.next) {
        const std::string text = formatCardChanges(emptied);
        if (!stageFile(CARD_CHANGES_FILE, text.data(), text.size()))
            throw archiveFailure{"too much to write at once", CARD_CHANGES_FILE};
    }
    // The state as it is now, under the caller's lock, with what the run archived: the
    // last change the store holds, and the retirements of the lines that leave the record
    // of card changes added to the retired numbers archived. With the identity the run
    // made, and marking the books as opened once the record or the archive holds a change.
    const networkState stateBefore = readStateOrFail("what was archived cannot be recorded");
    networkState state = stateBefore;
    std::vector<std::string> retired;
    if (const char *problem = readRetiredNumbers(state.archived, &retired))
        throw archiveFailure{std::string(problem) + ", so what was archived cannot be recorded", RETIRED_NUMBERS_FILE};
    const std::size_t retiredBefore = retired.size();
    for (const cardChange &c : file.changes)
        if (c.kind == "retire" && std::find(run.archivedSequences.begin(), run.archivedSequences.end(), c.sequence) !=
                                      run.archivedSequences.end())
            retired.push_back(c.card);
    const std::string retiredText = formatRetiredNumbers(retired);
    if (retired.size() != retiredBefore && !stageFile(RETIRED_NUMBERS_FILE, retiredText.data(), retiredText.size()))
        throw archiveFailure{"too much to write at once", RETIRED_NUMBERS_FILE};
    // A network that archived no change yet records nothing: it goes on as a network
    // from before the record.
    if (run.lastChange > 0 || !retired.empty()) {
        state.archived.recorded = 1;
        state.archived.lastChange = run.lastChange;
        state.archived.lastChangeDigest = run.lastChangeDigest;
        state.archived.retirements = static_cast<long long>(retired.size());
        state.archived.retirementsDigest = textDigest(retiredText.data(), retiredText.size());
    }
    if (withIdentity) {
        if (run.madeIdentity && state.id[0] == '\0') std::memcpy(state.id, run.state.id, sizeof state.id);
        if (state.booksOpened == 0 && (run.highest > 0 || file.next > 1)) state.booksOpened = 1;
    }
    char text[NETWORK_STATE_TEXT_CAP], textBefore[NETWORK_STATE_TEXT_CAP];
    const std::size_t len = formatNetworkState(state, text, sizeof text);
    const std::size_t lenBefore = formatNetworkState(stateBefore, textBefore, sizeof textBefore);
    if ((len != lenBefore || std::memcmp(text, textBefore, len) != 0) && !stageFile(NETWORK_STATE_FILE, text, len))
        throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
    (void)run.books->stage();
}
