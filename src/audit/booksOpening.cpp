// fare-network open-books: the plan of the opening of the books for a network laid out
// before the record of card changes existed.
#include <unordered_set>

#include "audit/audit.h"
#include "audit/auditShared.h"

const char *planOpening(const networkSnapshot &s, booksOpening *plan) {
    *plan = booksOpening{};
    if (s.changesProblem != nullptr) return s.changesProblem;
    const std::vector<archivedChange> changes = recordedChanges(s);
    // The record of card changes has given sequence numbers, even when an archive run
    // has taken its lines since; the archive holds numbered changes even when the record
    // was lost or set back since.
    plan->anySequenced = s.changes.next > 1 || s.archiveHighest > 0;
    std::unordered_set<std::string> issued;
    // A stopped opening has recorded opening balances and parts of the amount before it,
    // and nothing else; every number it gave out is found here.
    long long sequenced = 0;
    bool onlyOpening = true;
    for (const archivedChange &c : changes) {
        if (c.sequence > 0) {
            plan->anySequenced = true;
            ++sequenced;
            if (c.kind != "open" &&
                !(c.kind == "adjust" && (c.card == OPENING_PART || c.card == escapeCardName(OPENING_PART))))
                onlyOpening = false;
        }
        if (c.kind == "opening") {
            plan->openedAt = c.changedAt;
            plan->opened = true;
        }
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open" || c.kind == "retire") issued.insert(c.card);
    }
    plan->unfinished = plan->anySequenced && onlyOpening && sequenced == s.changes.next - 1;
    for (const cardEntry &c : s.cards) {
        if (issued.count(c.name) != 0) continue;
        if (c.what != cardEntry::state::card) return "a card file without a recorded issue cannot be read as a card";
        plan->cards.emplace_back(c.name, c.card.balance_t);
    }
    for (const ledgerEntry &l : s.terminal)
        if (l.problem != nullptr) return "a terminal ledger cannot be read";
    booksSums sums;
    if (!sumBooks(s, changes, &sums)) return "the sums of the books do not fit in a 64-bit number";
    long long opened = 0, expected = 0, difference = 0;
    for (const auto &[name, balance] : plan->cards) opened += balance;
    if (__builtin_sub_overflow(sums.changed, sums.paid, &expected) ||
        __builtin_sub_overflow(sums.onCards, expected, &difference) ||
        __builtin_sub_overflow(difference, opened, &plan->before))
        return "the sums of the books do not fit in a 64-bit number";
    plan->changed = sums.changed;
    plan->paid = sums.paid;
    return nullptr;
}
