// A card's statement: its changes and the taps that the record of the card taps names it
// in, from the archive and the folder together, in the order they were made.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "archive/archive.h"
#include "archive/archivePlan.h"
#include "archive/archiveSteps.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/record.h"

namespace {

// The balance before a tap: what it left, and what it charged.
long long balanceBefore(const archivedRecord &tap) { return static_cast<long long>(tap.balanceAfter) + tap.charged; }

archivedChange archivedOf(const storedChange &c) {
    archivedChange a{c.sequence, c.card,     c.kind, c.balanceAfter, c.amount, c.changedAt, c.hasTap,
                     c.tapTime,  c.tapValue, "",     c.adjustedCard};
    std::string number = c.card;
    if (splitStoredCard(c.kind, &number, &a.reason)) a.card = number;
    return a;
}

archivedChange archivedOf(const cardChange &c) {
    return {c.sequence, c.card,    c.kind,     c.balanceAfter, cardChangeAmount(c), c.changedAt,
            c.hasTap,   c.tapTime, c.tapValue, c.reason,       c.adjustedCard};
}

// Whether a change is one of the card's: its own, or an adjustment of its books. Any other
// adjustment and the opening's amount carry a text in place of a card number.
bool namesCard(const archivedChange &c, const std::string &card) {
    if (c.kind == "adjust") return !c.adjustedCard.empty() && c.adjustedCard == card;
    return c.kind != "opening" && c.card == card;
}

// The moment of the tap that a change notes as the card's last, placed in a year as an
// archive run on the day of the change would place it; empty when it is no moment.
std::string notedTapAt(const archivedChange &change) {
    std::tm at{};
    if (std::sscanf(change.changedAt.c_str(), "%d-%d-%d %d:%d:%d", &at.tm_year, &at.tm_mon, &at.tm_mday, &at.tm_hour,
                    &at.tm_min, &at.tm_sec) != 6)
        return "";
    at.tm_year -= 1900;
    at.tm_mon -= 1;
    return tappedAt(change.tapTime, at);
}

}  // namespace

bool tapBefore(const archivedRecord &a, const archivedRecord &b) {
    const bool aUndated = a.tappedAt.empty(), bUndated = b.tappedAt.empty();
    if (aUndated != bUndated) return bUndated;
    if (a.tappedAt != b.tappedAt) return a.tappedAt < b.tappedAt;
    if (balanceBefore(a) != balanceBefore(b)) return balanceBefore(a) > balanceBefore(b);
    return std::tie(a.ledger, a.generation, a.recordNo) < std::tie(b.ledger, b.generation, b.recordNo);
}

bool changeAfterTap(const archivedChange &change, const archivedRecord &tap) {
    if (change.hasTap) {
        // The card's last tap as the change left it: that tap, no tap at all, or a tap of
        // another moment (a packed time has no year: both are taken as of one year).
        if (change.tapTime == tap.fields.lastTimeInfo_P && change.tapValue == tap.fields.terminalInfo) return true;
        const bool none = change.tapTime == 0 && change.tapValue == 0;
        // A new card was tapped by no one yet; a replaced one starts again without a tap,
        // and stands by its moment.
        if (none && change.kind == "issue") return false;
        if (!none) {
            // Another tap: the one noted, placed in the year before the change, against this
            // one; of the same second, it came after it.
            const std::string noted = notedTapAt(change);
            if (noted.empty() || tap.tappedAt.empty() || noted == tap.tappedAt) return true;
            return noted > tap.tappedAt;
        }
    }
    if (tap.tappedAt.empty()) return false;
    return change.changedAt >= tap.tappedAt;
}

cardStatement readCardStatement(booksPlace &books, const std::string &card) {
    constexpr const char *SO = ", so the card's statement cannot be read";
    const networkState state = readStateOrFail("the card's statement cannot be read");
    // The ledgers and their records of the card taps, read for this statement alone.
    std::vector<ledgerFile> files(NUM_LEDGERS);
    std::vector<cardTapsFile> taps(NUM_LEDGERS);
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        readLedgerFile(LEDGERS[k], &files[k], SO);
        readCardTapsOf(files[k], &taps[k], SO);
    }
    cardChangeFile folderChanges;
    std::string where;
    if (const char *problem = readCardChanges(&folderChanges, &where))
        throw archiveFailure{std::string(problem) + SO, where};

    cardStatement statement;
    ledgerPlan plans[NUM_LEDGERS];
    for (ledgerPlan &p : plans) p = ledgerPlan{0, 0, 0};
    std::vector<bool> lineArchived(folderChanges.changes.size(), false);
    std::vector<storedChange> archivedChanges;
    std::vector<archivedRecord> archivedTaps;
    // Each change by its number, archived or in the folder, so that a retirement finds the
    // issue of its new card in the same commit, and the issue the card it took over.
    std::map<long long, archivedChange> numbered;

    std::unique_ptr<archiveStore> store = books.location().store();
    statement.shown = store->shown();
    store->checkLocation();
    if (!store->exists()) {
        refuseWithoutArchivedBooks(*store, false, state.id, state, folderChanges);
    } else {
        // The caller holds the folder lock, for which taps wait.
        store->boundWaits();
        store->openStore(storeAccess::read);
        store->beginRead();
        if (!store->holdsManyNetworks() || state.id[0] != '\0') {
            refuseWithoutArchivedBooks(*store, true, state.id, state, folderChanges);
            heldLedger held[NUM_LEDGERS];
            long long highest = 0;
            store->readHeld(state.id, held, &highest);
            for (int k = 0; k < NUM_LEDGERS; ++k) plans[k] = planLedger(files[k], state.ledgers[k], held[k]);
            std::vector<long long> sequences;
            for (const cardChange &c : folderChanges.changes) sequences.push_back(c.sequence);
            const std::vector<storedChange> underLines = store->changesNumbered(state.id, sequences);
            for (std::size_t i = 0; i < folderChanges.changes.size(); ++i) {
                bool same = false;
                (void)heldUnderItsNumber(storedChangeOf(folderChanges.changes[i]), underLines, &same);
                lineArchived[i] = same;
            }
            store->readCard(state.id, card, &archivedChanges, &archivedTaps);
            std::vector<long long> neighbours;
            for (const storedChange &c : archivedChanges) {
                if (c.kind == "retire") neighbours.push_back(c.sequence + 1);
                if (c.kind == "issue") neighbours.push_back(c.sequence - 1);
            }
            for (const storedChange &c : store->changesNumbered(state.id, neighbours))
                if (c.reuse == 0) numbered.emplace(c.sequence, archivedOf(c));
        }
        store->commit();
    }

    for (const storedChange &c : archivedChanges) {
        statementLine line;
        line.change = archivedOf(c);
        line.archived = true;
        if (c.sequence > 0 && c.reuse == 0) numbered.emplace(c.sequence, line.change);
        statement.lines.push_back(line);
    }
    for (std::size_t i = 0; i < folderChanges.changes.size(); ++i) {
        const archivedChange c = archivedOf(folderChanges.changes[i]);
        numbered.emplace(c.sequence, c);
        if (lineArchived[i] || !namesCard(c, card)) continue;
        statementLine line;
        line.change = c;
        statement.lines.push_back(line);
    }
    for (statementLine &line : statement.lines) {
        const archivedChange &c = line.change;
        auto other = numbered.end();
        if (c.kind == "retire") other = numbered.find(c.sequence + 1);
        if (c.kind == "issue") other = numbered.find(c.sequence - 1);
        if (other != numbered.end() && other->second.changedAt == c.changedAt &&
            other->second.kind == (c.kind == "retire" ? "issue" : "retire"))
            line.other = other->second.card;
    }

    // The taps: the archive's, then the folder's records that it does not hold yet, each
    // placed in a year as an archive run would place it today.
    std::vector<archivedRecord> tapped = std::move(archivedTaps);
    const std::size_t archivedCount = tapped.size();
    const std::tm now = localNow();
    for (int k = 0; k < NUM_LEDGERS; ++k)
        for (int i = plans[k].from; i < files[k].count; ++i) {
            const cardTapData *tap = cardTapOf(taps[k], i);
            if (tap == nullptr || card != tap->card) continue;
            archivedRecord r;
            r.ledger = LEDGERS[k];
            r.generation = plans[k].generation;
            r.recordNo = i;
            r.fields = files[k].table[i];
            r.tappedAt = tappedAt(r.fields.lastTimeInfo_P, now);
            r.hasCardTap = true;
            r.card = card;
            r.charged = tap->payment;
            r.balanceAfter = tap->balance;
            tapped.push_back(r);
        }
    std::vector<std::size_t> order(tapped.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tapBefore(tapped[a], tapped[b]); });

    // The changes keep the order they were made in; each tap goes before the first change
    // that comes after it.
    std::vector<statementLine> merged;
    std::size_t next = 0;
    for (const statementLine &change : statement.lines) {
        while (next < order.size() && changeAfterTap(change.change, tapped[order[next]])) {
            statementLine line;
            line.tap = true;
            line.record = tapped[order[next]];
            line.archived = order[next] < archivedCount;
            merged.push_back(line);
            ++next;
        }
        merged.push_back(change);
    }
    for (; next < order.size(); ++next) {
        statementLine line;
        line.tap = true;
        line.record = tapped[order[next]];
        line.archived = order[next] < archivedCount;
        merged.push_back(line);
    }
    statement.lines = std::move(merged);
    statement.known = !statement.lines.empty();
    return statement;
}
