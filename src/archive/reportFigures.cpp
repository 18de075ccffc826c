// The report's figures, from a store's sums and the folder's records not archived yet.
#include "archive/reportFigures.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "archive/archiveDates.h"
#include "shared/record.h"

namespace {

// Every kind that the record of card changes holds has its row in the report, in the
// record's order: a kind added there and not here would leave its money out.
constexpr bool reportsEveryKind() {
    if (std::size(CARD_CHANGE_KINDS) != std::size(REPORTED_CHANGE_KINDS)) return false;
    for (std::size_t i = 0; i < std::size(CARD_CHANGE_KINDS); ++i)
        if (std::string_view(CARD_CHANGE_KINDS[i]) != REPORTED_CHANGE_KINDS[i].kind) return false;
    return true;
}
static_assert(reportsEveryKind(), "the report lists every kind of card change");

// Adds to a tally, refusing a sum past what the report can show.
void addOrFail(tally *into, const tally &add, const std::string &shown) {
    if (!addTally(into, add)) throw archiveFailure{"the report's sums are too large to add up", shown};
}

// Adds a tap of a terminal ledger to its day: to the day's taps and to its terminal's mode.
void addToDay(reportFigures &f, const std::string &day, const terminalFiles &terminal, const tally &add,
              const std::string &shown) {
    dayFigures &d = f.days[day];
    addOrFail(&d.taps, add, shown);
    addOrFail(std::strcmp(terminal.modeLedger, BUS_MODE_LEDGER) == 0 ? &d.bus : &d.metro, add, shown);
}

// Adds card changes of a kind to the period's figures and to their day's. A kind that no
// run records has no row: the archive and the record of card changes refuse it.
void addChanges(reportFigures &f, const std::string &day, const std::string &kind, const tally &add,
                const std::string &shown) {
    auto into = f.cardChanges.find(kind);
    if (into == f.cardChanges.end()) return;
    addOrFail(&into->second, add, shown);
    dayFigures &d = f.days[day];
    addOrFail(&d.cardChanges[kind], add, shown);
    addOrFail(&d.changes, add, shown);
}

// The terminal whose ledger a ledger file is, or nullptr for a mode ledger.
const terminalFiles *terminalOf(const std::string &ledger) {
    for (const terminalFiles &t : TERMINALS)
        if (ledger == t.terminalLedger) return &t;
    return nullptr;
}

// Adds taps of a ledger in an hour of a day to the figures: to its terminal's, the hour's
// and the day's, or to its mode's. A ledger of no network counts nowhere.
void addTaps(reportFigures &f, const std::string &day, const std::string &ledger, long long hour, const tally &add,
             const std::string &shown) {
    if (const terminalFiles *t = terminalOf(ledger)) {
        addOrFail(&f.terminals[t->number], add, shown);
        if (hour >= 0 && hour < 24) addOrFail(&f.hours[hour], add, shown);
        addToDay(f, day, *t, add, shown);
    } else if (ledger == BUS_MODE_LEDGER) {
        addOrFail(&f.bus, add, shown);
    } else if (ledger == METRO_MODE_LEDGER) {
        addOrFail(&f.metro, add, shown);
    }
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
    for (const storedFigures::taps &t : stored.tapRows)
        addTaps(byNetwork[t.network], t.day, t.ledger, t.hour, tally{t.taps, t.charged}, shown);
    for (const storedFigures::changes &c : stored.changeRows)
        addChanges(byNetwork[c.network], c.day, c.kind, tally{c.changes, c.amount}, shown);
    for (const storedFigures::undated &u : stored.undatedRows)
        addOrFail(&byNetwork[u.network].undated, tally{u.records, u.charged}, shown);
    for (const auto &[n, count] : stored.lost) byNetwork[n].lostRecords += count;
    for (auto &[n, f] : byNetwork)
        if (const auto named = stored.names.find(n); named != stored.names.end()) f.name = named->second;
    return byNetwork;
}

void addUnarchived(reportFigures *into, const unarchivedFolder &folder, const std::string &from, const std::string &to,
                   const std::string &shown) {
    reportFigures &f = *into;
    f.lostRecords += folder.lostPending;
    const std::tm today = localNow();
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const ledgerFile &file = folder.files[k];
        for (int i = folder.plans[k].from; i < file.count; ++i) {
            const paymentData &r = file.table[i];
            const tally one{1, r.payment};
            ++f.unarchivedRecords;
            std::string at = tappedAt(r.lastTimeInfo_P, today);
            if (at.empty()) {
                addOrFail(&f.undated, one, shown);
                continue;
            }
            const std::string day = at.substr(0, 10);
            if (day < from || day > to) continue;
            addTaps(f, day, file.name, std::stoi(at.substr(11, 2)), one, shown);
        }
    }
    for (std::size_t i = 0; i < folder.changes->changes.size(); ++i) {
        if ((*folder.changeArchived)[i]) continue;
        const cardChange &c = folder.changes->changes[i];
        ++f.unarchivedChanges;
        const std::string day = c.changedAt.substr(0, 10);
        if (day < from || day > to) continue;
        addChanges(f, day, c.kind, tally{1, cardChangeAmount(c)}, shown);
    }
}

std::vector<std::pair<std::string, dayFigures>> everyDay(const reportFigures &figures) {
    std::vector<std::pair<std::string, dayFigures>> days;
    int y, m, d;
    if (!parseDay(figures.from, &y, &m, &d) || !parseDay(figures.to, &y, &m, &d) || figures.from > figures.to)
        return days;
    for (std::string day = figures.from;; day = dayAfter(day)) {
        auto found = figures.days.find(day);
        days.emplace_back(day, found == figures.days.end() ? dayFigures{} : found->second);
        if (day == figures.to) break;
    }
    return days;
}

bool addFigures(reportFigures *sum, const reportFigures &add) {
    bool added = true;
    for (const auto &[number, t] : add.terminals) added = addTally(&sum->terminals[number], t) && added;
    added = addTally(&sum->bus, add.bus) && added;
    added = addTally(&sum->metro, add.metro) && added;
    for (int h = 0; h < 24; ++h) added = addTally(&sum->hours[h], add.hours[h]) && added;
    for (const auto &[kind, t] : add.cardChanges) added = addTally(&sum->cardChanges[kind], t) && added;
    for (const auto &[day, d] : add.days) {
        dayFigures &into = sum->days[day];
        added = addTally(&into.taps, d.taps) && added;
        added = addTally(&into.bus, d.bus) && added;
        added = addTally(&into.metro, d.metro) && added;
        for (const auto &[kind, t] : d.cardChanges) added = addTally(&into.cardChanges[kind], t) && added;
        added = addTally(&into.changes, d.changes) && added;
    }
    added = addTally(&sum->undated, add.undated) && added;
    sum->unarchivedRecords += add.unarchivedRecords;
    sum->unarchivedChanges += add.unarchivedChanges;
    sum->lostRecords += add.lostRecords;
    return added;
}
