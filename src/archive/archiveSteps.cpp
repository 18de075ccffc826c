// What the archive's operations share: the network's state as they read it, and what
// a folder shows of the archive runs before.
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

// Numbers start at 1 and next is the one to be given, so next - 1 changes have been made so far.
// With next at 6 and three changes listed, 3 < 5 gives true; an empty record with next at 1 gives
// 0 < 0, false.
bool archivedBefore(const cardChangeFile &changes) {
    return static_cast<long long>(changes.changes.size()) < changes.next - 1;
}

namespace {

constexpr const char *NOT_MOVED_HERE =
    ": the books were not moved here (the record of where they are kept was edited, restored from an older copy or "
    "removed), and nothing was written here";

}  // namespace

// A null state counts as recording nothing, which sends the callers to the record of card changes
// instead.
bool recordsLastArchived(const networkState *state) {
    return state != nullptr && state->archived.recorded != 0 && state->archived.lastChange > 0;
}

// An empty result means nothing is lacking. The state's own record decides alone when there is
// one, since it identifies the change by number and digest; otherwise only the highest numbers are
// compared.
std::string booksLackingLastArchived(const networkState *state, const std::vector<storedChange> &heldLast,
                                     long long highest, const cardChangeFile *changes) {
    if (recordsLastArchived(state)) {
        const booksArchived &a = state->archived;
        bool held = false;
        for (const storedChange &c : heldLast) {
            if (c.sequence != a.lastChange) continue;
            // More than one change can stand under a number, so a differing digest does not end
            // the search; held only picks the wording of the refusal.
            if (changeDigest(changeLineText(c)) == a.lastChangeDigest) return "";
            held = true;
        }
        const std::string last = std::to_string(a.lastChange);
        return "the network's state file records card change " + last +
               " as the last this network archived, but this archive " +
               (held ? "holds another change as number " + last : "lacks change " + last);
    }
    const long long last = changes != nullptr ? lastArchivedChange(*changes) : 0;
    // If the folder shows changes up to 9 archived and the archive's highest is 7, the text says
    // "only up to number 7". Null changes make last 0, so an archive holding none passes.
    if (highest >= last) return "";
    std::string what = "the record of card changes shows this network's card changes up to number " +
                       std::to_string(last) + " archived, but this archive holds ";
    what += highest > 0 ? "them only up to number " + std::to_string(highest) : std::string("none of them");
    return what;
}

void refuseBooksLackingLastArchived(const networkState *state, const std::vector<storedChange> &heldLast,
                                    long long highest, const cardChangeFile &changes, const std::string &shown) {
    const std::string lacking = booksLackingLastArchived(state, heldLast, highest, &changes);
    if (!lacking.empty()) throw archiveFailure{lacking + NOT_MOVED_HERE, shown};
}

void refuseWithoutArchivedBooks(archiveStore &store, bool present, const std::string &network,
                                const networkState &state, const cardChangeFile &changes) {
    const bool recorded = recordsLastArchived(&state);
    // A network with no archived card change by either source has nothing to lack, so this returns
    // before the store is touched.
    if (!recorded && lastArchivedChange(changes) <= 0) return;
    long long highest = 0;
    std::vector<storedChange> heldLast;
    // Without an archive, heldLast stays empty and highest stays 0, so the call at the end must
    // refuse; a location that may not be used is refused here first, with its own cause.
    if (!present) store.checkLocation();
    if (present && recorded) heldLast = store.changesNumbered(network, {state.archived.lastChange});
    if (present && !recorded) {
        heldLedger held[NUM_LEDGERS];
        store.readHeld(network, held, &highest);
    }
    refuseBooksLackingLastArchived(&state, heldLast, highest, changes, store.shown());
}

bool holdsEverythingArchived(archiveStore &store, const std::string &network, const networkState &state,
                             const cardChangeFile &changes) {
    archiveBooks held;
    // A store with nothing of the network gives false, even if the folder shows nothing archived.
    if (!store.readBooks(network, changes.next, false, &held)) return false;
    std::vector<long long> sequences;
    for (const archivedChange &c : held.changes) sequences.push_back(c.sequence);
    for (const cardChange &c : changes.changes) sequences.push_back(c.sequence);
    std::sort(sequences.begin(), sequences.end());
    // Archive and folder together must cover 1 to next - 1; a number in both does no harm. With
    // next at 5, 1 and 2 archived and 4 in the folder, 3 is missing. The search relies on the sort
    // above.
    for (long long s = 1; s < changes.next; ++s)
        if (!std::binary_search(sequences.begin(), sequences.end(), s)) return false;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        // A ledger with no resets counted needs no trace in the archive.
        if (state.ledgers[k].resets == 0) continue;
        const bool seen = held.states.count(LEDGERS[k]) > 0 ||
                          std::any_of(held.generations.begin(), held.generations.end(),
                                      [&](const archivedGeneration &g) { return g.ledger == LEDGERS[k]; });
        if (!seen) return false;
    }
    return true;
}

networkState readStateOrFail(const char *doing) {
    networkState state{};
    if (const char *problem = readNetworkState(&state))
        throw archiveFailure{std::string(problem) + ", so " + doing, NETWORK_STATE_FILE};
    return state;
}

bool sameChangeContent(const storedChange &a, const storedChange &b) {
    // A balance before or a tap is compared only when both changes have one, so values left in
    // unset fields cannot make them differ.
    return a.card == b.card && a.kind == b.kind && a.hasBefore == b.hasBefore &&
           (!a.hasBefore || a.balanceBefore == b.balanceBefore) && a.balanceAfter == b.balanceAfter &&
           a.amount == b.amount && a.changedAt == b.changedAt && a.hasTap == b.hasTap &&
           (!a.hasTap || (a.tapTime == b.tapTime && a.tapValue == b.tapValue)) && a.adjustedCard == b.adjustedCard;
}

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
        // The first differing change is only a fallback: a later one under the same number may
        // still match and is then returned instead. The pointer refers into numbered, so it is
        // valid only while that vector is unchanged.
        if (other == nullptr) other = &held;
    }
    return other;
}
