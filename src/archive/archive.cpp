// The archive's operations, each written once against its store: what `fare-network
// archive` copies, the archive-first step of `maintenance on` and `init --force`, what
// `report` reads, the books that `check`, `retire` and `open-books` read, and the move
// of the books (`move-archive`).
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "archive/archivePlan.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

// The record of where the books are kept, .fare-books: "fare-books sqlite LOCATION" or
// "fare-books postgresql LOCATION" (the store's word), the location escaped as the record
// of card changes escapes its texts.
constexpr const char *BOOKS_HEADING = "fare-books ";
constexpr std::size_t BOOKS_LOCATION_CAP = 4096;

namespace {

// The record's text for a location, with the word of its store.
std::string booksRecordOf(const archiveLocation &location) {
    std::string text = BOOKS_HEADING;
    text += location.kind().recordedAs;
    text += ' ';
    text += escapeCardName(location.text());
    text += '\n';
    return text;
}

// The location a record's text names, read once: none for a text that no run writes.
std::optional<archiveLocation> booksRecordLocation(const char *text, std::size_t len) {
    const std::string line(text, len);
    const std::string heading = BOOKS_HEADING;
    std::size_t kindEnd = line.find(' ', heading.size());
    std::string location;
    if (!(line.size() > heading.size() && line.back() == '\n' && line.compare(0, heading.size(), heading) == 0 &&
          kindEnd != std::string::npos && line.find('\n') == line.size() - 1))
        return std::nullopt;
    const storeKind *kind = storeKindRecordedAs(line.substr(heading.size(), kindEnd - heading.size()));
    if (!unescapeText(line.substr(kindEnd + 1, line.size() - kindEnd - 2), &location, BOOKS_LOCATION_CAP) ||
        kind == nullptr)
        return std::nullopt;
    archiveLocation read(std::move(location));
    if (&read.kind() != kind) return std::nullopt;
    return read;
}

}  // namespace

std::string formatBooksLocation(const std::string &location) { return booksRecordOf(archiveLocation(location)); }

bool parseBooksLocation(const char *text, std::size_t len, std::string *location) {
    const std::optional<archiveLocation> read = booksRecordLocation(text, len);
    if (read) *location = read->text();
    return read.has_value();
}

archiveLocation::archiveLocation() : archiveLocation(DEFAULT_ARCHIVE) {}
archiveLocation::archiveLocation(std::string text) : text_(std::move(text)), kind_(&storeKindOf(text_)) {}
std::string archiveLocation::shown() const { return kind_->shown(text_); }
bool archiveLocation::holdsManyNetworks() const { return kind_->manyNetworks; }
bool archiveLocation::isPresent() const { return kind_->exists(text_); }
std::unique_ptr<archiveStore> archiveLocation::store() const { return kind_->make(text_); }
// The recorded form is a text of its own, read as any location is.
archiveLocation archiveLocation::recorded() const { return archiveLocation(kind_->place(text_).recorded); }
bool archiveLocation::samePlace(const archiveLocation &other) const {
    const archivePlace there = other.kind_->place(other.text_);
    return ::samePlace(kind_->place(text_), there);
}

namespace {

// Where a location is, as the folder records it and as two are told apart.
archivePlace placeOf(const archiveLocation &location) { return location.kind().place(location.text()); }

// Reads the record of where the books are kept: none when there is none.
std::optional<archiveLocation> readBooksLocation() {
    char text[2 * BOOKS_LOCATION_CAP];
    std::size_t len = 0;
    switch (readWholeFile(BOOKS_LOCATION_FILE, text, sizeof text, &len)) {
        case readStatus::missing: return std::nullopt;
        case readStatus::ok: break;
        case readStatus::notRegular:
            throw archiveFailure{"the record of where the books are kept is not a regular file", BOOKS_LOCATION_FILE};
        default: throw archiveFailure{"the record of where the books are kept cannot be read", BOOKS_LOCATION_FILE};
    }
    std::optional<archiveLocation> location = booksRecordLocation(text, len);
    if (!location) throw archiveFailure{"the record of where the books are kept is damaged", BOOKS_LOCATION_FILE};
    return location;
}

}  // namespace

void booksPlace::refuseAnotherPlace(const archiveLocation &recorded) const {
    if (samePlace(placeOf(chosen_), placeOf(recorded))) return;
    std::string what = "the books of this network are kept in ";
    what += recorded.shown();
    what += ", not in this archive";
    throw archiveFailure{what, chosen_.shown(), failureHint::moveBooks};
}

void booksPlace::settle(bool compare) {
    if (settled_) return;
    std::optional<archiveLocation> recorded = readBooksLocation();
    if (recorded && !given_) chosen_ = *recorded;
    if (recorded && given_ && compare) refuseAnotherPlace(*recorded);
    held_ = recorded.has_value();
    recorded_ = std::move(recorded);
    settled_ = true;
}

const archiveLocation &booksPlace::location() {
    settle();
    return chosen_;
}

void booksPlace::confirmStayed() const {
    const std::optional<archiveLocation> recorded = readBooksLocation();
    if (!recorded) return;
    if (held_ ? recorded_ && recorded->text() == recorded_->text() : samePlace(placeOf(*recorded), placeOf(chosen_)))
        return;
    std::string what = "the books of this network were moved to ";
    what += recorded->shown();
    what += " while this run went on; run it again";
    throw archiveFailure{what, recorded->shown()};
}

archiveLocation booksPlace::recordedArchiveOfOneNetwork() const {
    std::optional<archiveLocation> recorded = readBooksLocation();
    return recorded && !recorded->holdsManyNetworks() ? *recorded : archiveLocation();
}

void booksPlace::refuseElsewhere() const {
    if (!given_) return;
    if (const std::optional<archiveLocation> recorded = readBooksLocation()) refuseAnotherPlace(*recorded);
}

void booksPlace::chooseForInit() {
    settle();
    if (!held_ && given_) toRecord_ = chosen_.recorded();
}

bool booksPlace::stage() {
    if (held_ || !toRecord_) return false;
    const std::string text = booksRecordOf(*toRecord_);
    if (!stageFile(BOOKS_LOCATION_FILE, text.data(), text.size()))
        throw archiveFailure{"too much to write at once", BOOKS_LOCATION_FILE};
    recordedNow_ = toRecord_->shown();
    // From the commit on, the folder records it: a later run of the same command (card
    // --from archives as often as its list fills the record of card changes) finds its
    // books where this one put them.
    held_ = true;
    recorded_ = toRecord_;
    return true;
}

namespace {

// Whether the folder shows that archive runs copied from it: card changes that left
// the record of card changes, which only an archive run removes. (Resets alone show
// none: a flag set by hand resets a ledger that no run archived.)
bool archivedBefore(const cardChangeFile &changes) {
    return static_cast<long long>(changes.changes.size()) < changes.next - 1;
}

// Whether the store holds everything the folder says was archived: every card change
// numbered below the record's next number that the record no longer holds, and a state
// or records of every ledger that the network's state counts resets of.
bool holdsEverythingArchived(archiveStore &store, const std::string &network, const networkState &state,
                             const cardChangeFile &changes) {
    archiveBooks held;
    if (!store.readBooks(network, changes.next, &held)) return false;
    std::vector<long long> sequences;
    for (const archivedChange &c : held.changes) sequences.push_back(c.sequence);
    for (const cardChange &c : changes.changes) sequences.push_back(c.sequence);
    std::sort(sequences.begin(), sequences.end());
    for (long long s = 1; s < changes.next; ++s)
        if (!std::binary_search(sequences.begin(), sequences.end(), s)) return false;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        if (state.ledgers[k].resets == 0) continue;
        const bool seen = held.states.count(LEDGERS[k]) > 0 ||
                          std::any_of(held.generations.begin(), held.generations.end(),
                                      [&](const archivedGeneration &g) { return g.ledger == LEDGERS[k]; });
        if (!seen) return false;
    }
    return true;
}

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

}  // namespace

// One archive run, in the order that keeps the folder lock free of any wait on the
// archive: the folder read under the lock, then the store opened, its transaction begun
// and its lock taken, and the backlog stored, all without the folder lock; then, under
// the folder lock again, what came meanwhile and the folder's commit.
struct archiveRunState {
    booksPlace *books = nullptr;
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
    // What the run read of the folder the last time.
    ledgerFile files[NUM_LEDGERS];
    cardChangeFile changes;
};

namespace {

// Reads the network's state, every ledger and the record of card changes; a damaged one
// stops the run with nothing written.
void readRunFolder(archiveRunState &run) {
    networkState state = readStateOrFail("the ledgers cannot be archived");
    for (int k = 0; k < NUM_LEDGERS; ++k) readLedgerFile(LEDGERS[k], &run.files[k]);
    std::string where;
    if (const char *problem = readCardChanges(&run.changes, &where))
        throw archiveFailure{std::string(problem) + ", so it cannot be archived", where};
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

// Whether two card changes are the same change, whatever their numbers.
bool sameChangeContent(const storedChange &a, const storedChange &b) {
    return a.card == b.card && a.kind == b.kind && a.hasBefore == b.hasBefore &&
           (!a.hasBefore || a.balanceBefore == b.balanceBefore) && a.balanceAfter == b.balanceAfter &&
           a.amount == b.amount && a.changedAt == b.changedAt && a.hasTap == b.hasTap &&
           (!a.hasTap || (a.tapTime == b.tapTime && a.tapValue == b.tapValue));
}

// How the store holds a line of the folder, among the changes it holds under the lines'
// numbers (changesNumbered): as it is (*same; a run stopped before it could empty the
// record of card changes), or its number under another change, which is returned; or
// not at all (nullptr).
const storedChange *heldUnderItsNumber(const storedChange &line, const std::vector<storedChange> &numbered,
                                       bool *same) {
    const storedChange *other = nullptr;
    *same = false;
    for (const storedChange &held : numbered) {
        if (held.sequence != line.sequence) continue;
        if (sameChangeContent(held, line)) {
            *same = true;
            return &held;
        }
        if (other == nullptr) other = &held;
    }
    return other;
}

// A card change as its line in .card-changes reads.
std::string changeLineText(const storedChange &c) {
    cardChange line{c.sequence,     c.changedAt, c.kind,   c.hasBefore, c.balanceBefore,
                    c.balanceAfter, c.card,      c.hasTap, c.tapTime,   c.tapValue};
    if (!splitStoredCard(c.kind, &line.card, &line.reason)) line.card = c.card;
    cardChangeFile file;
    file.next = c.sequence + 1;
    file.changes.push_back(line);
    const std::string text = formatCardChanges(file);
    const std::size_t from = text.find('\n') + 1;
    return text.substr(from, text.size() - from - 1);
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
        "this network, and gave the number again; nothing was archived; number the record's lines from " +
        std::to_string(archiveHighest + 1) +
        " on, in their order, and its heading's next number after the last (docs/formats.md), then archive again";
    throw archiveFailure{what, CARD_CHANGES_FILE};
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
        for (int i = plan.from; i < file.count; ++i)
            records.push_back(archivedRecord{file.name, plan.generation, i, file.table[i], run.archivedAt,
                                             tappedAt(file.table[i].lastTimeInfo_P, run.now)});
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
    run.highest = std::max(run.highest, highest);
}

}  // namespace

archiveRun::archiveRun(booksPlace &books) : run_(std::make_unique<archiveRunState>()) {
    archiveRunState &run = *run_;
    run.books = &books;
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
    if (!identified && store->holdsManyNetworks()) commitIdentity(run.state);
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
    // The run's transaction and its lock come first, so that no other run of this
    // network stores anything between this run's reading of the folder and its commit.
    run.store->openStore(storeAccess::write);
    run.store->beginWrite(run.network, run.archivedAt);
    if (!underFolderLock) lockFolder();
    readRunFolder(run);
    if (!underFolderLock) unlockFolder();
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

archiveRunCommitted archiveLedgers(booksPlace &books) {
    return archiveRun(books).storeBacklog(nullptr, nullptr, true).commit();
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
    if (run.madeIdentity && withIdentity) {
        // The state as it is now, under the caller's lock, with the identity the run made.
        networkState state = readStateOrFail("the network's identity cannot be written");
        if (state.id[0] == '\0') {
            std::memcpy(state.id, run.state.id, sizeof state.id);
            char text[NETWORK_STATE_TEXT_CAP];
            std::size_t len = formatNetworkState(state, text, sizeof text);
            if (!stageFile(NETWORK_STATE_FILE, text, len))
                throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
        }
    }
    (void)run.books->stage();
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
        seen.store.reset();
        return;
    }
    store.openStore(storeAccess::read);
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
    for (auto &[network, f] : byNetwork) f.from = from, f.to = to;
    return byNetwork;
}

bool readArchiveBooks(booksPlace &place, const networkState *state, long long nextSequence, std::string *shown,
                      archiveBooks *books, bool underFolderLock, bool keepingAsFinding) {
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
    const bool held = store->readBooks(state != nullptr ? state->id : "", nextSequence, books);
    store->commit();
    return held || !books->keepingProblem.empty();
}

// What the archive runs into a store have left there of a network: the state of each
// ledger (or its last generation) and the highest card change. Every archive run sets
// the state of every ledger, so a store whose mark is the same holds what it held.
struct storeMark {
    bool present = false;
    heldLedger ledgers[NUM_LEDGERS];
    long long highest = 0;
};

namespace {

bool sameMark(const storeMark &a, const storeMark &b) {
    if (a.present != b.present || a.highest != b.highest) return false;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const heldLedger &x = a.ledgers[k], &y = b.ledgers[k];
        if (x.hasState != y.hasState || x.resets != y.resets || x.removed != y.removed ||
            x.generation != y.generation || x.archived != y.archived || x.lastGeneration != y.lastGeneration ||
            x.lastRecords.size() != y.lastRecords.size())
            return false;
        for (std::size_t i = 0; i < x.lastRecords.size(); ++i) {
            const paymentData &r = x.lastRecords[i], &t = y.lastRecords[i];
            if (r.lastTimeInfo_P != t.lastTimeInfo_P || r.mot_P != t.mot_P || r.inOut_P != t.inOut_P ||
                r.payment != t.payment || r.terminalInfo != t.terminalInfo)
                return false;
        }
    }
    return true;
}

// Everything a store holds of the network, read in a read transaction of its own; none
// when there is no archive there yet.
archiveContent readWholeContent(const archiveLocation &location, const std::string &network, bool underFolderLock,
                                const networkState &state, const cardChangeFile *changes, storeMark *mark,
                                bool markOnly = false) {
    *mark = storeMark{};
    std::unique_ptr<archiveStore> store = location.store();
    store->checkLocation();
    const bool mustHoldArchived = changes != nullptr && archivedBefore(*changes);
    if (!store->exists() && !mustHoldArchived) return {};
    if (underFolderLock) store->boundWaits();
    store->openStore(storeAccess::read);
    store->beginRead();
    // A folder that records no place for its books yet, but shows archive runs, moves
    // only an archive that holds everything they archived: the first record of the
    // books asks the same.
    if (mustHoldArchived && !holdsEverythingArchived(*store, network, state, *changes)) {
        std::string what =
            "this archive does not hold everything this network archived before, so its books cannot be "
            "moved from it";
        throw archiveFailure{what, store->shown(), failureHint::giveArchiveThatDoes};
    }
    mark->present = true;
    store->readHeld(network, mark->ledgers, &mark->highest);
    archiveContent content = markOnly ? archiveContent{} : store->readContent(network);
    store->commit();
    return content;
}

// The keys that tell the records of a content apart, and the records under them: a
// card change by its number and its reuse, so that changes that an earlier fare-network
// stored under one number are each carried.
using recordKey = std::tuple<std::string, long long, int>;
using changeKey = std::pair<long long, long long>;
using lossKey = std::pair<std::string, long long>;

bool sameRecord(const archivedRecord &a, const archivedRecord &b) {
    const paymentData &x = a.fields, &y = b.fields;
    return a.ledger == b.ledger && a.generation == b.generation && a.recordNo == b.recordNo &&
           x.lastTimeInfo_P == y.lastTimeInfo_P && x.mot_P == y.mot_P && x.inOut_P == y.inOut_P &&
           x.payment == y.payment && x.terminalInfo == y.terminalInfo && a.archivedAt == b.archivedAt &&
           a.tappedAt == b.tappedAt;
}
bool sameChange(const storedChange &a, const storedChange &b) {
    return a.sequence == b.sequence && a.reuse == b.reuse && sameChangeContent(a, b);
}
bool sameLoss(const archivedLoss &a, const archivedLoss &b) {
    return a.ledger == b.ledger && a.generation == b.generation && a.lost == b.lost && a.noticedAt == b.noticedAt;
}
bool sameState(const archivedLedgerState &a, const archivedLedgerState &b) {
    return a.resets == b.resets && a.removed == b.removed && a.generation == b.generation && a.archived == b.archived;
}

// What of from a store that holds held lacks; false when held holds anything of the
// network that from does not hold, or holds otherwise.
bool lacking(const archiveContent &from, const archiveContent &held, archiveContent *missing) {
    std::map<recordKey, const archivedRecord *> records;
    for (const archivedRecord &r : from.records) records[{r.ledger, r.generation, r.recordNo}] = &r;
    std::map<changeKey, const storedChange *> changes;
    for (const storedChange &c : from.changes) changes[{c.sequence, c.reuse}] = &c;
    std::map<lossKey, const archivedLoss *> losses;
    for (const archivedLoss &l : from.losses) losses[{l.ledger, l.generation}] = &l;
    std::map<recordKey, bool> heldRecords;
    for (const archivedRecord &r : held.records) {
        auto at = records.find({r.ledger, r.generation, r.recordNo});
        if (at == records.end() || !sameRecord(*at->second, r)) return false;
        heldRecords[at->first] = true;
    }
    std::map<changeKey, bool> heldChanges;
    for (const storedChange &c : held.changes) {
        auto at = changes.find({c.sequence, c.reuse});
        if (at == changes.end() || !sameChange(*at->second, c) || heldChanges.count(at->first) > 0) return false;
        heldChanges[at->first] = true;
    }
    std::map<lossKey, bool> heldLosses;
    for (const archivedLoss &l : held.losses) {
        auto at = losses.find({l.ledger, l.generation});
        if (at == losses.end() || !sameLoss(*at->second, l)) return false;
        heldLosses[at->first] = true;
    }
    // A ledger's state follows from's; one of a ledger that from has none of is another's.
    for (const auto &[ledger, state] : held.states)
        if (from.states.count(ledger) == 0) return false;
    *missing = archiveContent{};
    for (const archivedRecord &r : from.records)
        if (heldRecords.count({r.ledger, r.generation, r.recordNo}) == 0) missing->records.push_back(r);
    for (const storedChange &c : from.changes)
        if (heldChanges.count({c.sequence, c.reuse}) == 0) missing->changes.push_back(c);
    for (const archivedLoss &l : from.losses)
        if (heldLosses.count({l.ledger, l.generation}) == 0) missing->losses.push_back(l);
    missing->states = from.states;
    return true;
}

// Whether two contents hold the same: each record, change and loss once, and the same
// state of each ledger, in whatever order each store gives them.
bool sameContent(const archiveContent &a, const archiveContent &b) {
    archiveContent none;
    if (a.records.size() != b.records.size() || a.changes.size() != b.changes.size() ||
        a.losses.size() != b.losses.size() || a.states.size() != b.states.size() || !lacking(a, b, &none) ||
        !none.records.empty() || !none.changes.empty() || !none.losses.empty())
        return false;
    for (const auto &[ledger, state] : a.states)
        if (b.states.count(ledger) == 0 || !sameState(state, b.states.at(ledger))) return false;
    return true;
}

}  // namespace

booksMove::booksMove(booksPlace &books) : books_(&books), copiedMark_(std::make_unique<storeMark>()) {}
booksMove::booksMove(booksMove &&) noexcept = default;
booksMove::~booksMove() = default;

// One pass of the copy: from read whole, into written with what it lacks in one
// transaction that commits only when into then holds exactly what from held.
void booksMove::copyPass(bool underFolderLock) {
    networkState state = readStateOrFail("the books cannot be moved");
    if (state.id != network_)
        throw archiveFailure{"the network's identity changed during the move; run it again", NETWORK_STATE_FILE};
    cardChangeFile changes;
    std::string where;
    if (const char *problem = readCardChanges(&changes, &where))
        throw archiveFailure{std::string(problem) + ", so the books cannot be moved", where};
    const archiveContent from = readWholeContent(*from_, network_, underFolderLock, state,
                                                 fromRecorded_ ? nullptr : &changes, copiedMark_.get());
    std::unique_ptr<archiveStore> into = to_.store();
    if (underFolderLock) into->boundWaits();
    into->openStore(storeAccess::write);
    into->beginWrite(network_, formatDateTime(localNow()));
    archiveContent missing;
    if (!lacking(from, into->readContent(network_), &missing)) {
        std::string what = "this archive holds records of this network that its books in ";
        what += from_->shown();
        what += " do not hold, or hold otherwise; move them to another archive";
        throw archiveFailure{what, into->shown()};
    }
    counts_.newLedgerRecords += into->storeRecords(network_, missing.records);
    counts_.newCardChanges += into->storeChanges(network_, missing.changes);
    into->storeLosses(network_, missing.losses);
    into->storeStates(network_, missing.states, false);
    if (!sameContent(from, into->readContent(network_))) {
        std::string what = "after the copy this archive does not hold exactly what ";
        what += from_->shown();
        what += " holds of this network, so nothing was copied";
        throw archiveFailure{what, into->shown()};
    }
    into->commit();
    counts_.ledgerRecords = static_cast<long long>(from.records.size());
    counts_.cardChanges = static_cast<long long>(from.changes.size());
}

std::optional<booksMove> booksMove::begin(booksPlace &books, const std::optional<archiveLocation> &from,
                                          const archiveLocation &to) {
    booksMove move(books);
    books.settle(!from.has_value());
    move.from_ = from.has_value() ? *from : books.chosen_;
    move.to_ = to;
    move.fromRecorded_ = books.held_;
    move.recordedText_ = books.recorded_ ? books.recorded_->text() : "";
    const archivePlace toPlace = placeOf(to);
    if (books.held_) {
        const archivePlace recorded = placeOf(*books.recorded_);
        if (samePlace(recorded, toPlace)) return std::nullopt;
        // Only the place where the books are holds them all.
        if (!samePlace(recorded, placeOf(*move.from_))) {
            std::string what = "the books of this network are kept in ";
            what += books.recorded_->shown();
            what += ", not in this archive; move them from there";
            throw archiveFailure{what, move.from_->shown()};
        }
    }
    const networkState state = readStateOrFail("the books cannot be moved");
    if (state.id[0] == '\0')
        throw archiveFailure{"the network has no identity yet", NETWORK_STATE_FILE, failureHint::archiveGivesIdentity};
    move.network_ = state.id;
    move.counts_.from = move.from_->shown();
    move.counts_.to = to.shown();
    // Into the same place, for a folder that records none yet: nothing to copy, and the
    // place is recorded as a first archive run records it.
    if (!books.held_ && samePlace(placeOf(*move.from_), toPlace)) move.from_.reset();
    return move;
}

booksMoveCopied booksMove::copyUnlocked() && {
    if (from_.has_value()) copyPass(false);
    return booksMoveCopied(std::move(*this));
}

moveCounts booksMoveCopied::finish() && {
    booksMove &move = move_;
    booksPlace &books = *move.books_;
    // A move that finished meanwhile has recorded another place.
    const std::optional<archiveLocation> recorded = readBooksLocation();
    if (recorded.has_value() != move.fromRecorded_ || (recorded ? recorded->text() : "") != move.recordedText_) {
        std::string what = "where this network's books are kept changed during the move; run it again";
        throw archiveFailure{what, BOOKS_LOCATION_FILE};
    }
    if (move.from_.has_value()) {
        // What was archived since the unlocked pass, if anything: the counts of new
        // records add up. The old place is read whole only when archive runs changed it.
        const networkState state = readStateOrFail("the books cannot be moved");
        cardChangeFile changes;
        std::string where;
        if (const char *problem = readCardChanges(&changes, &where))
            throw archiveFailure{std::string(problem) + ", so the books cannot be moved", where};
        storeMark now;
        (void)readWholeContent(*move.from_, move.network_, true, state, move.fromRecorded_ ? nullptr : &changes, &now,
                               true);
        if (!sameMark(now, *move.copiedMark_)) move.copyPass(true);
    } else {
        // The same place: what a first archive run asks of it before recording it.
        const networkState state = readStateOrFail("the books cannot be moved");
        cardChangeFile changes;
        std::string where;
        if (const char *problem = readCardChanges(&changes, &where))
            throw archiveFailure{std::string(problem) + ", so the books cannot be moved", where};
        storeMark mark;
        (void)readWholeContent(move.to_, move.network_, true, state, &changes, &mark, true);
    }
    books.held_ = false;
    books.toRecord_ = move.to_.recorded();
    const std::string text = booksRecordOf(*books.toRecord_);
    if (!stageFile(BOOKS_LOCATION_FILE, text.data(), text.size()))
        throw archiveFailure{"too much to write at once", BOOKS_LOCATION_FILE};
    books.recordedNow_ = books.toRecord_->shown();
    books.held_ = true;
    books.recorded_ = books.toRecord_;
    return move.counts_;
}
