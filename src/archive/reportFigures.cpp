// The report's figures, from a store's sums and the folder's records not archived yet.
#include "archive/reportFigures.h"

#include <cstring>

#include "archive/archiveDates.h"
#include "shared/record.h"

namespace {

// Adds to a tally, refusing a sum past what the report can show.
void addOrFail(tally *into, const tally &add, const std::string &shown) {
    if (!addTally(into, add)) throw archiveFailure{"the report's sums are too large to add up", shown};
}

// The tally of a ledger's taps in the figures: its terminal's (and the hour's), or its
// mode's; nullptr for a ledger of no network.
tally *tallyOf(reportFigures &f, const std::string &ledger, long long hour, const std::string &shown,
               const tally &add) {
    tally *into = nullptr;
    if (ledger == BUS_MODE_LEDGER) into = &f.bus;
    if (ledger == METRO_MODE_LEDGER) into = &f.metro;
    for (const terminalFiles &t : TERMINALS) {
        if (ledger != t.terminalLedger) continue;
        into = &f.terminals[t.number];
        if (hour >= 0 && hour < 24) addOrFail(&f.hours[hour], add, shown);
    }
    return into;
}

}  // namespace

bool addTally(tally *into, const tally &add) {
    long long taps = 0, charged = 0;
    if (__builtin_add_overflow(into->taps, add.taps, &taps) ||
        __builtin_add_overflow(into->charged, add.charged, &charged))
        return false;
    *into = tally{taps, charged};
    return true;
}

std::map<std::string, reportFigures> figuresByNetwork(const storedFigures &stored, const std::string &network,
                                                      const std::string &shown) {
    std::map<std::string, reportFigures> byNetwork;
    byNetwork[network];
    if (network.empty()) {
        byNetwork.clear();
        for (const std::string &n : stored.networks) byNetwork[n];
    }
    for (const storedFigures::taps &t : stored.tapRows) {
        reportFigures &f = byNetwork[t.network];
        const tally add{t.taps, t.charged};
        tally *into = tallyOf(f, t.ledger, t.hour, shown, add);
        if (into == nullptr) continue;  // a ledger of no network
        addOrFail(into, add, shown);
    }
    for (const storedFigures::changes &c : stored.changeRows) {
        reportFigures &f = byNetwork[c.network];
        auto kind = f.cardChanges.find(c.kind);
        if (kind != f.cardChanges.end()) addOrFail(&kind->second, tally{c.changes, c.amount}, shown);
    }
    for (const storedFigures::undated &u : stored.undatedRows)
        addOrFail(&byNetwork[u.network].undated, tally{u.records, u.charged}, shown);
    for (const auto &[n, count] : stored.lost) byNetwork[n].lostRecords += count;
    return byNetwork;
}

void addUnarchived(reportFigures *into, const unarchivedFolder &folder, const std::string &from, const std::string &to,
                   const std::string &shown) {
    reportFigures &f = *into;
    f.lostRecords += folder.lostPending;
    const std::tm today = localNow();
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = folder.files[k];
        const terminalFiles *terminal = nullptr;
        for (const terminalFiles &t : TERMINALS)
            if (std::strcmp(t.terminalLedger, file.name) == 0) terminal = &t;
        for (int i = folder.plans[k].from; i < file.count; ++i) {
            const paymentData &r = file.table[i];
            const tally one{1, r.payment};
            ++f.unarchivedRecords;
            std::string at = tappedAt(r.lastTimeInfo_P, today);
            if (at.empty()) {
                addOrFail(&f.undated, one, shown);
                continue;
            }
            if (at.substr(0, 10) < from || at.substr(0, 10) > to) continue;
            if (terminal != nullptr) {
                addOrFail(&f.terminals[terminal->number], one, shown);
                addOrFail(&f.hours[std::stoi(at.substr(11, 2))], one, shown);
            } else {
                addOrFail(std::strcmp(file.name, BUS_MODE_LEDGER) == 0 ? &f.bus : &f.metro, one, shown);
            }
        }
    }
    for (std::size_t i = 0; i < folder.changes->changes.size(); ++i) {
        if ((*folder.changeArchived)[i]) continue;
        const cardChange &c = folder.changes->changes[i];
        ++f.unarchivedChanges;
        std::string day = c.changedAt.substr(0, 10);
        if (day < from || day > to) continue;
        addOrFail(&f.cardChanges[c.kind], tally{1, cardChangeAmount(c)}, shown);
    }
}
