// The move of the books into another archive (`move-archive`, and `copy-archive`, its
// old name).
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "archive/archivePlan.h"
#include "archive/archiveSteps.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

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
// when there is no archive there yet. With movedOut, a store marked as the place the books
// were moved out of is read too, and *movedOut is its refusal (empty when not marked).
archiveContent readWholeContent(const archiveLocation &location, const std::string &network, bool underFolderLock,
                                const networkState &state, const cardChangeFile &folderChanges, bool wholeAsked,
                                storeMark *mark, bool markOnly = false, std::string *movedOut = nullptr) {
    *mark = storeMark{};
    if (movedOut != nullptr) movedOut->clear();
    const cardChangeFile *changes = wholeAsked ? &folderChanges : nullptr;
    std::unique_ptr<archiveStore> store = location.store();
    store->checkLocation();
    const bool mustHoldArchived = changes != nullptr && archivedBefore(*changes);
    // A place that the folder records holds its last archived change; one that it does
    // not record yet, everything archived.
    if (!wholeAsked && !store->exists()) refuseWithoutArchivedBooks(*store, false, network, state, folderChanges);
    if (!store->exists() && !mustHoldArchived) return {};
    if (underFolderLock) store->boundWaits();
    if (movedOut != nullptr) store->acceptMoved();
    store->openStore(storeAccess::read);
    store->beginRead();
    if (movedOut != nullptr) *movedOut = store->movedOut(network);
    // A place the books were moved out of lacks what was archived since; the place they
    // are recorded in again is asked for it.
    if (!wholeAsked && (movedOut == nullptr || movedOut->empty()))
        refuseWithoutArchivedBooks(*store, true, network, state, folderChanges);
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
    std::string movedOut;
    const archiveContent from = readWholeContent(*from_, network_, underFolderLock, state, changes, !fromRecorded_,
                                                 copiedMark_.get(), false, fromRecorded_ ? &movedOut : nullptr);
    std::unique_ptr<archiveStore> into = to_.store();
    if (underFolderLock) into->boundWaits();
    if (!movedOut.empty()) {
        // The folder records a place its books were moved out of (its record of where they
        // are kept restored from before the move): a place that holds everything that one
        // holds, and is not itself one they were moved out of, is recorded again as it is;
        // any other is refused as the old place refuses every command.
        into->checkLocation();
        if (!into->exists()) throw archiveFailure{movedOut, from_->shown()};
        into->openStore(storeAccess::read);
        into->beginRead();
        // Refused, naming where they went, when the books were moved out of it as well.
        heldLedger held[NUM_LEDGERS];
        long long highest = 0;
        into->readHeld(network_, held, &highest);
        archiveContent none;
        if (!lacking(into->readContent(network_), from, &none)) throw archiveFailure{movedOut, from_->shown()};
        into->commit();
        recordAgain_ = true;
        return;
    }
    // A place that the books were moved out of before takes them back, and loses its mark.
    into->acceptMoved();
    into->openStore(storeAccess::write);
    into->beginWrite(network_, formatDateTime(localNow()));
    into->clearMoved(network_);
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
    into->storeName(network_, state.name);
    if (!sameContent(from, into->readContent(network_))) {
        std::string what = "after the copy this archive does not hold exactly what ";
        what += from_->shown();
        what += " holds of this network, so nothing was copied";
        throw archiveFailure{what, into->shown()};
    }
    into->commit();
    changed_();
    counts_.ledgerRecords = static_cast<long long>(from.records.size());
    counts_.cardChanges = static_cast<long long>(from.changes.size());
}

std::optional<booksMove> booksMove::begin(booksPlace &books, const std::optional<archiveLocation> &from,
                                          const archiveLocation &to, void (*changed)()) {
    booksMove move(books);
    move.changed_ = changed;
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
    const networkState state = readStateOrFail("the books cannot be moved");
    cardChangeFile changes;
    std::string where;
    if (const char *problem = readCardChanges(&changes, &where))
        throw archiveFailure{std::string(problem) + ", so the books cannot be moved", where};
    if (move.recordAgain_) {
        // A place the books were moved out of takes no archive run; the place recorded
        // again holds what a first archive run asks of it before recording it.
        storeMark mark;
        (void)readWholeContent(move.to_, move.network_, true, state, changes, true, &mark, true);
    } else if (move.from_.has_value()) {
        // What was archived since the unlocked pass, if anything: the counts of new
        // records add up. The old place is read whole only when archive runs changed it.
        storeMark now;
        (void)readWholeContent(*move.from_, move.network_, true, state, changes, !move.fromRecorded_, &now, true);
        if (!sameMark(now, *move.copiedMark_)) move.copyPass(true);
        // A command that marks the places the folder notes may have marked this one
        // since the copy cleared its mark: it holds the books again.
        const std::vector<pendingMark> noted = readPendingMarks();
        if (std::any_of(noted.begin(), noted.end(), [&](const pendingMark &p) { return p.place.samePlace(move.to_); }))
            clearBooksMoved(move.to_, move.network_);
    } else {
        // The same place: what a first archive run asks of it before recording it.
        storeMark mark;
        (void)readWholeContent(move.to_, move.network_, true, state, changes, true, &mark, true);
    }
    move.counts_.recordedAgain = move.recordAgain_;
    books.held_ = false;
    books.toRecord_ = move.to_.recorded();
    const std::string text = booksRecordOf(*books.toRecord_);
    if (!stageFile(BOOKS_LOCATION_FILE, text.data(), text.size()))
        throw archiveFailure{"too much to write at once", BOOKS_LOCATION_FILE};
    books.recordedNow_ = books.toRecord_->shown();
    books.held_ = true;
    books.recorded_ = books.toRecord_;
    // The same commit notes the old place as still to be marked; a place the books come
    // back to needs no mark.
    std::vector<pendingMark> pending = readPendingMarks();
    const std::size_t noted = pending.size();
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const pendingMark &p) { return p.place.samePlace(move.to_); }),
                  pending.end());
    if (move.from_.has_value() && !move.recordAgain_) {
        move.counts_.old = move.from_;
        pending.push_back(pendingMark{*move.from_, move.counts_.to, formatDateTime(localNow())});
    }
    if (noted > 0 || !pending.empty()) {
        const std::string note = formatPendingMarks(pending);
        if (!stageFile(BOOKS_MOVED_FILE, note.data(), note.size()))
            throw archiveFailure{"too much to write at once", BOOKS_MOVED_FILE};
    }
    return move.counts_;
}

namespace {

constexpr std::size_t MOVED_NOTE_CAP = 4 * STAGED_TEXT_CAP;

// One line of the note, read once: none for a line that no move writes.
std::optional<pendingMark> pendingMarkOf(const std::string &line) {
    std::vector<std::string> words;
    for (std::size_t from = 0; from <= line.size();) {
        std::size_t end = line.find(' ', from);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(from, end - from));
        from = end + 1;
    }
    if (words.size() != 5 || words[3].size() != 10 || words[4].size() != 8) return std::nullopt;
    const storeKind *kind = storeKindRecordedAs(words[0]);
    std::string location, movedTo;
    if (kind == nullptr || !unescapeText(words[1], &location, MOVED_NOTE_CAP) ||
        !unescapeText(words[2], &movedTo, MOVED_NOTE_CAP) || location.empty())
        return std::nullopt;
    archiveLocation place(std::move(location));
    if (&place.kind() != kind) return std::nullopt;
    return pendingMark{std::move(place), std::move(movedTo), words[3] + " " + words[4]};
}

}  // namespace

std::vector<pendingMark> readPendingMarks() {
    std::vector<char> text(MOVED_NOTE_CAP);
    std::size_t len = 0;
    switch (readWholeFile(BOOKS_MOVED_FILE, text.data(), text.size(), &len)) {
        case readStatus::missing: return {};
        case readStatus::ok: break;
        case readStatus::notRegular:
            throw archiveFailure{"the note of places the books were moved out of is not a regular file",
                                 BOOKS_MOVED_FILE};
        default:
            throw archiveFailure{"the note of places the books were moved out of cannot be read", BOOKS_MOVED_FILE};
    }
    std::vector<pendingMark> marks;
    std::size_t from = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] != '\n') continue;
        std::optional<pendingMark> mark = pendingMarkOf(std::string(text.data() + from, i - from));
        if (!mark) throw archiveFailure{"the note of places the books were moved out of is damaged", BOOKS_MOVED_FILE};
        marks.push_back(std::move(*mark));
        from = i + 1;
    }
    if (from != len)
        throw archiveFailure{"the note of places the books were moved out of is damaged", BOOKS_MOVED_FILE};
    return marks;
}

std::string formatPendingMarks(const std::vector<pendingMark> &marks) {
    std::string text;
    for (const pendingMark &m : marks)
        text += std::string(m.place.kind().recordedAs) + " " + escapeCardName(m.place.text()) + " " +
                escapeCardName(m.movedTo) + " " + m.at + "\n";
    return text;
}

void markBooksMoved(const pendingMark &mark, const std::string &network) {
    try {
        std::unique_ptr<archiveStore> old = mark.place.store();
        // A place with no archive holds no books to refuse.
        if (!old->exists()) return;
        old->acceptMoved();
        old->openStore(storeAccess::write);
        old->beginWrite(network, formatDateTime(localNow()));
        old->markMoved(network, mark.movedTo, mark.at);
        old->commit();
    } catch (const archiveFailure &failure) {
        std::string what = "the books are in " + mark.movedTo + ", but " + mark.place.shown() +
                           " is not marked as the place they were moved out of: " + failure.what() +
                           (failure.why().empty() ? "" : ": " + failure.why());
        throw archiveFailure{what, failure.where()};
    }
}

bool booksAreKeptIn(const archiveLocation &place) {
    const std::optional<archiveLocation> recorded = readBooksLocation();
    return recorded && recorded->samePlace(place);
}

void clearBooksMoved(const archiveLocation &place, const std::string &network) {
    std::unique_ptr<archiveStore> store = place.store();
    if (!store->exists()) return;
    store->boundWaits();
    store->acceptMoved();
    store->openStore(storeAccess::write);
    store->beginWrite(network, formatDateTime(localNow()));
    store->clearMoved(network);
    store->commit();
}
