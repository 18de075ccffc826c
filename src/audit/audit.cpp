// fare-network check: the network audits its own files.
//
// Every rule below holds on every folder that ordinary use of the terminal and of
// fare-network produces: taps, refusals, transfers, maintenance resets, init --force,
// full ledgers, replaced cards, the turn of the year and clocks set back. A finding
// therefore means that something outside that use changed the folder: a hand edit, a
// backup restored over part of it, a lost file.
//
// What the rules rest on:
// - Each accepted tap at a terminal writes its card, raises that terminal's counter by
//   one and adds one record to the terminal's ledger and to its mode ledger, all in one
//   commit; a reset empties the terminal's ledger and its mode ledger and puts its
//   counter back to 0; init --force does that for all of them. So a counter is the
//   number of records in its terminal ledger, and the record on line n of a terminal
//   ledger carries the value that the counter gave the n-th tap since the reset, unless
//   it is a transfer boarding, which keeps the card's value.
// - A record belongs to the ledger it stands in, not to the terminal its value names: a
//   transfer boarding carries the value of the terminal where the holder last alighted,
//   of the other mode.
// - The bus mode ledger and the ledger of 5001 are written and emptied together. The
//   metro mode ledger is emptied by a reset at any station, which leaves the ledgers of
//   the other four as they are: it holds, in order, the latest records of each station.
// - A card's last tap is the record that carries both the card's terminal info value and
//   its time, in the ledgers of the card's mode; a card issued or replaced and never
//   tapped since holds 0,0,0,BALANCE,0.
// - Money moves only through the commit, and always with its record: a tap writes the
//   card with its payment in the ledgers, fare-network writes the card with its line in
//   the record of card changes. An archive run copies ledger records and those lines into
//   the archive before anything empties them (a maintenance reset comes after
//   `maintenance on` archived, init --force archives first). So the balances of the
//   cards add up to every recorded change less every payment, each counted once: a
//   change by its sequence number, a payment in its terminal ledger's history.
#include "audit/audit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "shared/fileAccess.h"

namespace {

// A bus leg after a transfer charges its fare in steps of this.
constexpr int BUS_FEE_STEP = 100;

// What a boarding that is no transfer can charge: a plain boarding, and the three
// boardings that settle an unclosed trip.
constexpr int BOARDING_FARES[] = {NORMAL_FEE, NORMAL_FEE + ADDITIONAL_METRO_FEE, NORMAL_FEE + MAX_METRO_FEE,
                                  NORMAL_FEE + MAX_BUS_FEE};
// An alighting from the metro: nothing, the distance surcharge, or a metro leg after a
// transfer (300 to the next station, 600 otherwise).
constexpr int METRO_ALIGHTING_FARES[] = {0, ADDITIONAL_METRO_FEE, NEXT_STATION_FEE, MAX_METRO_FEE};

constexpr int BUS = 1;
constexpr int METRO = 0;

const char *modeName(int mode) { return mode == BUS ? "bus" : "metro"; }

// The mode of a terminal info value: BUS for a value of 5001, METRO for one of the five
// stations, -1 for a value of no terminal of the network.
int modeOfValue(int value) {
    if (value <= 0) return -1;
    const terminalFiles *t = findTerminal(value / COUNTER_LIMIT);
    if (t == nullptr) return -1;
    return t->number == 5001 ? BUS : METRO;
}

bool isPackedMoment(int packed) {
    if (packed <= 0) return false;
    int month = packed / 100000000, day = packed / 1000000 % 100, hour = packed / 10000 % 100;
    int minute = packed / 100 % 100, second = packed % 100;
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

std::string showMoment(int packed) {
    if (!isPackedMoment(packed)) return std::to_string(packed);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", packed / 100000000, packed / 1000000 % 100,
                  packed / 10000 % 100, packed / 100 % 100, packed % 100);
    return text;
}

// The kind of tap a record is, with its article.
std::string tapKind(const paymentData &r) {
    if (r.inOut_P == 0) return "an alighting";
    return modeOfValue(r.terminalInfo) >= 0 && modeOfValue(r.terminalInfo) != r.mot_P ? "a transfer boarding"
                                                                                      : "a boarding";
}

std::string fareList(const int *fares, std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) list += i + 1 == n ? " or " : ", ";
        list += std::to_string(fares[i]);
    }
    return list;
}

long long ledgerSum(const ledgerEntry &l) {
    long long sum = 0;
    for (int i = 0; i < l.count; ++i) sum += l.table[i].payment;
    return sum;
}

// ---- findings ----

struct findings {
    std::vector<checkFinding> list;

    void add(bool notice, const char *kind, const std::string &file, int line, const long long *amount,
             const std::string &cause) {
        checkFinding f;
        f.notice = notice;
        f.kind = kind;
        f.file = file;
        f.line = line;
        f.hasAmount = amount != nullptr;
        f.amount = amount != nullptr ? *amount : 0;
        f.cause = cause;
        list.push_back(std::move(f));
    }
    void fault(const char *kind, const std::string &file, int line, const std::string &cause) {
        add(false, kind, file, line, nullptr, cause);
    }
    void fault(const char *kind, const std::string &file, int line, long long amount, const std::string &cause) {
        add(false, kind, file, line, &amount, cause);
    }
    void notice(const char *kind, const std::string &file, int line, long long amount, const std::string &cause) {
        add(true, kind, file, line, &amount, cause);
    }
};

// ---- files ----

void checkFiles(const networkSnapshot &s, findings *out) {
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (s.info[k].problem != nullptr)
            out->fault("file", TERMINALS[k].infoFile, s.info[k].line,
                       std::string(s.info[k].problem) + "; the taps at " + std::to_string(TERMINALS[k].number) +
                           " are refused, and take no money, until it is mended or a reset there writes it again");
    if (s.enableProblem != nullptr)
        out->fault("file", ENABLE_FILE, 0,
                   std::string(s.enableProblem) + "; every run of the terminal is refused, and takes no money");
    for (const ledgerEntry *l : {&s.busMode, &s.metroMode})
        if (l->problem != nullptr)
            out->fault("file", l->name, l->badLine,
                       std::string(l->problem) +
                           "; the taps that use it are refused, and its payments cannot be "
                           "counted");
    for (const ledgerEntry &l : s.terminal)
        if (l.problem != nullptr)
            out->fault("file", l.name, l.badLine,
                       std::string(l.problem) +
                           "; the taps that use it are refused, and its payments cannot be "
                           "counted");
    for (const cardEntry &c : s.cards) {
        switch (c.what) {
            case cardEntry::state::card: break;
            case cardEntry::state::noRecord:
                out->fault("file", c.name, 1,
                           "does not hold a card record as the terminal reads it; its taps are refused and the "
                           "money on it is unknown");
                break;
            case cardEntry::state::notRegular:
                out->fault("file", c.name, 0,
                           "a link, FIFO, device or socket stands under a card's name (it was not opened); its "
                           "taps are refused and any money on it is unknown");
                break;
            case cardEntry::state::otherNames:
                out->fault("file", c.name, 0,
                           "the card file has another name too (a hard link): one balance would stand for two "
                           "cards; its taps are refused");
                break;
        }
    }
}

// ---- counters, records and fares ----

// The terminal info value that a tap counter gave the tap on line index + 1 of a
// terminal ledger.
int valueOfLine(int terminal, int index) { return terminal * COUNTER_LIMIT + index; }

// The records of one ledger: each one a tap that the fare rules can make in the ledger's
// mode. terminal is 0 for a mode ledger.
void checkRecords(const ledgerEntry &l, int mode, int terminal, findings *out) {
    if (l.problem != nullptr) return;
    bool lineOrderReported = false;
    for (int i = 0; i < l.count; ++i) {
        const paymentData &r = l.table[i];
        const int line = i + 1;
        const long long paid = r.payment;
        const std::string what = "a " + std::string(modeName(mode)) + " ledger";
        if (r.inOut_P != 0 && r.inOut_P != 1) {
            out->fault("fare", l.name, line, paid,
                       "the record is neither a boarding nor an alighting (aboard flag " + std::to_string(r.inOut_P) +
                           "); its payment of " + std::to_string(r.payment) + " was charged by no fare");
            continue;
        }
        if (r.mot_P != mode) {
            out->fault("fare", l.name, line, paid,
                       "a record of mode " + std::to_string(r.mot_P) + " stands in " + what + "; its payment of " +
                           std::to_string(r.payment) + " was charged by no fare of this mode");
            continue;
        }
        const int valueMode = modeOfValue(r.terminalInfo);
        if (valueMode < 0) {
            out->fault("fare", l.name, line, paid,
                       "the record carries " + std::to_string(r.terminalInfo) +
                           ", no terminal info value of the network; its payment of " + std::to_string(r.payment) +
                           " belongs to no tap");
            continue;
        }
        if (!isPackedMoment(r.lastTimeInfo_P))
            out->fault("file", l.name, line, paid,
                       "the record's time " + std::to_string(r.lastTimeInfo_P) + " is no moment; its payment of " +
                           std::to_string(r.payment) + " falls on no day");
        const bool transfer = r.inOut_P == 1 && valueMode != mode;
        if (r.inOut_P == 0 && valueMode != mode) {
            out->fault("fare", l.name, line, paid,
                       "an alighting carries " + std::to_string(r.terminalInfo) + ", the value of a " +
                           modeName(valueMode) + " terminal; an alighting carries its own terminal's value");
            continue;
        }
        const int *fares = nullptr;
        std::size_t count = 0;
        static constexpr int TRANSFER_FARES[] = {0};
        // An alighting from the bus after a transfer: 100 for each 30 packed-time units.
        static constexpr int BUS_ALIGHTING_FARES[] = {0,
                                                      BUS_FEE_STEP,
                                                      2 * BUS_FEE_STEP,
                                                      3 * BUS_FEE_STEP,
                                                      4 * BUS_FEE_STEP,
                                                      5 * BUS_FEE_STEP,
                                                      6 * BUS_FEE_STEP,
                                                      MAX_BUS_FEE};
        if (transfer) {
            fares = TRANSFER_FARES;
            count = 1;
        } else if (r.inOut_P == 1) {
            fares = BOARDING_FARES;
            count = std::size(BOARDING_FARES);
        } else if (mode == BUS) {
            fares = BUS_ALIGHTING_FARES;
            count = std::size(BUS_ALIGHTING_FARES);
        } else {
            fares = METRO_ALIGHTING_FARES;
            count = std::size(METRO_ALIGHTING_FARES);
        }
        if (std::find(fares, fares + count, r.payment) == fares + count)
            out->fault("fare", l.name, line, paid,
                       tapKind(r) + " at the " + modeName(mode) + " charged " + std::to_string(r.payment) +
                           ", which no fare charges (" + fareList(fares, count) + "); the takings hold " +
                           std::to_string(r.payment) + " that no fare explains");
        // Every tap but a transfer boarding carries the value its terminal's counter gave
        // it: on line n of the terminal ledger, the n-th value since the last reset.
        if (terminal != 0 && !transfer && !lineOrderReported && r.terminalInfo != valueOfLine(terminal, i)) {
            lineOrderReported = true;
            out->fault("counter", l.name, line,
                       "the record carries " + std::to_string(r.terminalInfo) + ", but the tap counter gave " +
                           std::to_string(valueOfLine(terminal, i)) +
                           " to the tap on this line: records above it were removed, added or changed by hand, so "
                           "the terminal's takings are off");
        }
    }
}

void checkCounters(const networkSnapshot &s, findings *out) {
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        const terminalFiles &t = TERMINALS[k];
        const ledgerEntry &l = s.terminal[k];
        if (s.info[k].problem != nullptr || l.problem != nullptr) continue;
        int counter = s.info[k].value - t.number * COUNTER_LIMIT;
        if (counter == l.count) continue;
        std::string cause = "the tap counter stands at " + std::to_string(counter) + ", but " + t.terminalLedger +
                            " holds " + std::to_string(l.count) + " record" + (l.count == 1 ? "" : "s") + ": ";
        if (counter > l.count)
            cause += std::to_string(counter - l.count) + " tap" + (counter - l.count == 1 ? "" : "s") + " made at " +
                     std::to_string(t.number) +
                     " have no record there, so their payments are missing "
                     "from its takings";
        else
            cause += std::to_string(l.count - counter) + " record" + (l.count - counter == 1 ? "" : "s") +
                     " there were made by no tap at " + std::to_string(t.number) + ", or the counter was set back";
        out->fault("counter", t.infoFile, 1, cause);
    }
}

// ---- mode ledgers ----

void checkBusModeLedger(const networkSnapshot &s, findings *out) {
    const ledgerEntry &mode = s.busMode;
    const ledgerEntry &bus = s.terminal[0];
    if (mode.problem != nullptr || bus.problem != nullptr) return;
    int differs = -1;
    for (int i = 0; i < std::min(mode.count, bus.count) && differs < 0; ++i)
        if (!sameRecord(mode.table[i], bus.table[i])) differs = i;
    if (differs < 0 && mode.count == bus.count) return;
    long long gap = ledgerSum(mode) - ledgerSum(bus);
    std::string cause;
    if (differs >= 0)
        cause = "the record differs from line " + std::to_string(differs + 1) + " of " + bus.name +
                "; the two ledgers are written together and must hold the same records";
    else
        cause = "it holds " + std::to_string(mode.count) + " records and " + bus.name + " holds " +
                std::to_string(bus.count) + "; the two ledgers are written together and must hold the same records";
    cause += "; the bus takings of the mode ledger are " + std::to_string(gap) + " " + (gap >= 0 ? "more" : "less") +
             " than the terminal's";
    int line = differs >= 0 ? differs + 1 : std::min(mode.count, bus.count) + 1;
    out->fault("mode-ledger", mode.name, line, gap, cause);
}

}  // namespace

bool metroLedgerIsTails(const ledgerEntry &metroMode, const ledgerEntry *const stations[5]) {
    // Read backwards, the mode ledger must be an interleaving of the stations' ledgers
    // read backwards from their ends. Records are nearly always told apart by their
    // terminal info values, but identical records can stand in two stations' ledgers,
    // so the search tries each station that fits and remembers the states that failed.
    int total = 0;
    for (int k = 0; k < 5; ++k) total += stations[k]->count;
    if (metroMode.count > total) return false;
    struct state {
        int taken[5];
    };
    auto key = [](const state &st) {
        unsigned long long k = 0;
        for (int v : st.taken) k = k * 128 + static_cast<unsigned long long>(v);
        return k;
    };
    std::unordered_set<unsigned long long> failed;
    // Depth-first search with an explicit stack of (state, next station to try).
    struct frame {
        state st;
        int next;
    };
    std::vector<frame> stack;
    stack.push_back({{{0, 0, 0, 0, 0}}, 0});
    constexpr std::size_t SEARCH_CAP = 1000000;
    std::size_t steps = 0;
    while (!stack.empty()) {
        if (++steps > SEARCH_CAP) return true;  // no fault is claimed that cannot be shown
        frame &top = stack.back();
        int done = 0;
        for (int v : top.st.taken) done += v;
        if (done == metroMode.count) return true;
        const paymentData &wanted = metroMode.table[metroMode.count - 1 - done];
        bool pushed = false;
        while (top.next < 5) {
            int k = top.next++;
            const ledgerEntry &st = *stations[k];
            int index = st.count - 1 - top.st.taken[k];
            if (index < 0 || !sameRecord(st.table[index], wanted)) continue;
            state nextState = top.st;
            ++nextState.taken[k];
            if (failed.count(key(nextState)) != 0) continue;
            stack.push_back({nextState, 0});
            pushed = true;
            break;
        }
        if (!pushed) {
            failed.insert(key(stack.back().st));
            stack.pop_back();
        }
    }
    return false;
}

namespace {

// Says where the metro mode ledger leaves the stations' latest records: records that no
// station ledger holds, records of a station missing in it between later ones, and
// records out of their station's order.
void diagnoseMetroModeLedger(const ledgerEntry &mode, const ledgerEntry *const stations[5], findings *out) {
    std::size_t before = out->list.size();
    int next[5];  // per station, one past the index still expected, read from the end
    for (int k = 0; k < 5; ++k) next[k] = stations[k]->count;
    for (int j = mode.count - 1; j >= 0; --j) {
        const paymentData &r = mode.table[j];
        int bestStation = -1, bestIndex = -1;
        for (int k = 0; k < 5 && bestIndex < 0; ++k) {
            const ledgerEntry &st = *stations[k];
            for (int i = next[k] - 1; i >= 0; --i) {
                if (!sameRecord(st.table[i], r)) continue;
                if (i == next[k] - 1) {
                    bestStation = k;
                    bestIndex = i;
                }
                break;
            }
        }
        if (bestIndex < 0) {
            // The latest earlier record of some station: the records after it are missing here.
            for (int k = 0; k < 5; ++k) {
                const ledgerEntry &st = *stations[k];
                for (int i = next[k] - 1; i >= 0; --i)
                    if (sameRecord(st.table[i], r)) {
                        if (i > bestIndex) {
                            bestStation = k;
                            bestIndex = i;
                        }
                        break;
                    }
            }
        }
        if (bestIndex < 0) {
            bool inAnyStation = false;
            for (int k = 0; k < 5 && !inAnyStation; ++k)
                for (int i = 0; i < stations[k]->count && !inAnyStation; ++i)
                    inAnyStation = sameRecord(stations[k]->table[i], r);
            out->fault("mode-ledger", mode.name, j + 1, r.payment,
                       inAnyStation
                           ? "the record stands twice, or out of the order of its station's ledger; its payment of " +
                                 std::to_string(r.payment) + " may be counted twice in the metro takings"
                           : "the record stands in no station's ledger; its payment of " + std::to_string(r.payment) +
                                 " is in the metro takings but in no station's");
            continue;
        }
        const ledgerEntry &st = *stations[bestStation];
        for (int i = next[bestStation] - 1; i > bestIndex; --i)
            out->fault("mode-ledger", st.name, i + 1, st.table[i].payment,
                       "the record is missing from " + std::string(mode.name) +
                           ", which holds later records of this station; its payment of " +
                           std::to_string(st.table[i].payment) + " is in the station's takings but not the metro's");
        next[bestStation] = bestIndex;
    }
    if (out->list.size() == before)
        out->fault("mode-ledger", mode.name, 0,
                   "its records are not the latest records of the five station ledgers in their order; the metro "
                   "takings and the stations' disagree");
}

void checkMetroModeLedger(const networkSnapshot &s, findings *out) {
    if (s.metroMode.problem != nullptr) return;
    const ledgerEntry *stations[5];
    for (int k = 0; k < 5; ++k) {
        stations[k] = &s.terminal[k + 1];
        if (stations[k]->problem != nullptr) return;
    }
    if (!metroLedgerIsTails(s.metroMode, stations)) diagnoseMetroModeLedger(s.metroMode, stations, out);
}

// ---- cards ----

// A record of a ledger, for the lookup of a card's last tap.
struct recordPlace {
    const ledgerEntry *ledger;
    int index;
};

unsigned long long tapKey(int value, int time) {
    return (static_cast<unsigned long long>(static_cast<unsigned>(value)) << 32) | static_cast<unsigned>(time);
}

// What the next tap of a rider aboard charges once no boarding of the card is found:
// a boarding that settles the unclosed trip.
void unclosedTripFare(const tempData &card, int *fare, int *admittedFrom) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", card.terminalInfoFromCard_t);
    if (card.mot_t == 1) {
        *fare = NORMAL_FEE + MAX_BUS_FEE;
        *admittedFrom = NORMAL_FEE + MAX_METRO_FEE;
    } else if (value[0] == '5') {
        *fare = NORMAL_FEE + MAX_METRO_FEE;
        *admittedFrom = NORMAL_FEE + MAX_BUS_FEE;
    } else {
        *fare = NORMAL_FEE + ADDITIONAL_METRO_FEE;
        *admittedFrom = NORMAL_FEE + ADDITIONAL_METRO_FEE;
    }
}

void checkCards(const networkSnapshot &s, findings *out) {
    // The records of each mode's ledgers by terminal info value and time.
    std::unordered_map<unsigned long long, std::vector<recordPlace>> byTap[2];
    auto index = [&](const ledgerEntry &l, int mode) {
        if (l.problem != nullptr) return;
        for (int i = 0; i < l.count; ++i)
            byTap[mode][tapKey(l.table[i].terminalInfo, l.table[i].lastTimeInfo_P)].push_back({&l, i});
    };
    index(s.busMode, BUS);
    index(s.terminal[0], BUS);
    index(s.metroMode, METRO);
    for (int k = 1; k < NUM_TERMINALS; ++k) index(s.terminal[k], METRO);
    const ledgerEntry *modeLedger[2] = {&s.metroMode, &s.busMode};

    for (const cardEntry &c : s.cards) {
        if (c.what != cardEntry::state::card) continue;
        const tempData &card = c.card;
        const std::string &place = c.name;
        const long long balance = card.balance_t;
        if (card.lastTimeInfo_t == 0 && card.terminalInfoFromCard_t == 0) {
            if (card.mot_t != 0 || card.inOut_t != 0)
                out->fault("card", place, 1, balance,
                           "the card has no last tap but shows mode " + std::to_string(card.mot_t) +
                               " and aboard flag " + std::to_string(card.inOut_t) +
                               "; a card never tapped holds 0,0,0,BALANCE,0, and its next tap may be charged for a "
                               "trip that was never made");
            continue;
        }
        if (card.mot_t != 0 && card.mot_t != 1) {
            out->fault("card", place, 1, balance,
                       "the card's mode " + std::to_string(card.mot_t) +
                           " is neither bus (1) nor metro (0); its next tap is charged by rules that do not fit it");
            continue;
        }
        if (card.inOut_t != 0 && card.inOut_t != 1) {
            out->fault("card", place, 1, balance,
                       "the card's aboard flag " + std::to_string(card.inOut_t) +
                           " is neither 1 nor 0; its next tap is charged by rules that do not fit it");
            continue;
        }
        if (modeOfValue(card.terminalInfoFromCard_t) < 0 || !isPackedMoment(card.lastTimeInfo_t)) {
            out->fault("card", place, 1, balance,
                       "the card's last tap (time " + std::to_string(card.lastTimeInfo_t) + ", terminal info value " +
                           std::to_string(card.terminalInfoFromCard_t) +
                           ") is no tap of the network; its next tap is charged by rules that do not fit it");
            continue;
        }
        const int mode = card.mot_t;
        auto found = byTap[mode].find(tapKey(card.terminalInfoFromCard_t, card.lastTimeInfo_t));
        bool fits = false;
        bool boardingInModeLedger = false;
        if (found != byTap[mode].end()) {
            for (const recordPlace &p : found->second) {
                const paymentData &r = p.ledger->table[p.index];
                if (r.mot_P == card.mot_t && r.inOut_P == card.inOut_t) fits = true;
                if (p.ledger == modeLedger[mode] && r.inOut_P == 1) {
                    boardingInModeLedger = true;
                    break;
                }
            }
            if (!fits) {
                const recordPlace &p = found->second.front();
                const paymentData &r = p.ledger->table[p.index];
                out->fault("card", place, 1, balance,
                           "the card shows " + std::string(card.inOut_t == 1 ? "aboard" : "not aboard") + " on the " +
                               modeName(card.mot_t) + ", but its last tap (" + p.ledger->name + " line " +
                               std::to_string(p.index + 1) + ") is " +
                               (r.inOut_P == 1 ? "a boarding" : "an alighting") + " on the " +
                               (r.mot_P == 1   ? "bus"
                                : r.mot_P == 0 ? "metro"
                                               : "mode " + std::to_string(r.mot_P)) +
                               "; its next tap is charged for a trip that differs from the one made");
                continue;
            }
        }
        if (card.inOut_t == 1 && !boardingInModeLedger) {
            int fare = 0, admittedFrom = 0;
            unclosedTripFare(card, &fare, &admittedFrom);
            out->notice(
                "notice-aboard", place, 0, fare,
                "the rider is aboard since " + showMoment(card.lastTimeInfo_t) +
                    ", but the boarding record is gone from " + modeLedger[mode]->name +
                    " (a reset emptied it); the next tap is a new boarding that charges " + std::to_string(fare) +
                    (balance >= admittedFrom
                         ? std::string()
                         : ", and it is refused until the balance is at least " + std::to_string(admittedFrom)));
        }
    }
}

// ---- the books: the money on the cards against the card changes and the payments ----

// Adds to a sum of money, or says that it would overflow.
bool addMoney(long long *sum, long long amount) { return !__builtin_add_overflow(*sum, amount, sum); }

// How many of a ledger's standing records the archive holds: what it archived of the
// generation that stands now. The archive's state of the ledger says which generation
// that is: the same reset count as the folder's means no reset since the last archive
// run, and a higher count in the folder a generation that no archive run has seen, which
// is compared with nothing. An archive that keeps no state is judged as its runs judged
// it: by whether the ledger begins with the latest generation's records.
int archivedPrefixOf(const ledgerEntry &l, const networkSnapshot &s) {
    const archiveBooks &books = s.books;
    auto state = books.states.find(l.name);
    const int k = ledgerIndex(l.name);
    if (state != books.states.end() && s.stateProblem == nullptr && k >= 0) {
        if (s.state.ledgers[k].resets != state->second.resets) return 0;
        return static_cast<int>(std::min<long long>(state->second.archived, l.count));
    }
    auto latest = books.latest.find(l.name);
    if (latest == books.latest.end()) return 0;
    const std::vector<paymentData> &held = latest->second;
    if (held.size() > static_cast<std::size_t>(l.count)) return 0;
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!sameRecord(held[i], l.table[i])) return 0;
    return static_cast<int>(held.size());
}

// The archive against the folder's ledgers: the archive is this network's; each ledger's
// archived records of the generation that stands now are where the ledger holds them;
// no reset since the last archive run removed records that no archive holds.
void checkGenerations(const networkSnapshot &s, findings *out) {
    const archiveBooks &books = s.books;
    if (s.stateProblem != nullptr) return;
    for (const archivedLoss &loss : books.losses)
        out->notice("notice-lost", loss.ledger, 0, loss.lost,
                    "an archive run on " + loss.noticedAt + " found that resets had removed " +
                        std::to_string(loss.lost) + " record" + (loss.lost == 1 ? "" : "s") + " of generation " +
                        std::to_string(loss.generation) +
                        " that no archive run saw; their payments are counted nowhere");
    std::vector<const ledgerEntry *> ledgers = {&s.busMode, &s.metroMode};
    for (const ledgerEntry &l : s.terminal) ledgers.push_back(&l);
    for (const ledgerEntry *l : ledgers) {
        if (l->problem != nullptr) continue;
        auto state = books.states.find(l->name);
        const int k = ledgerIndex(l->name);
        if (state == books.states.end() || k < 0) continue;
        const ledgerResets &here = s.state.ledgers[k];
        const archivedLedgerState &then = state->second;
        if (here.resets < then.resets) {
            out->fault("archive", l->name, 0,
                       "the ledger has been reset " + std::to_string(here.resets) + " times, but the archive saw " +
                           std::to_string(then.resets) +
                           ": the folder was restored from before the last archive run, and its later taps are gone");
            continue;
        }
        if (here.resets > then.resets) {
            long long lost = (here.removed - then.removed) - then.archived;
            if (lost > 0)
                out->fault("archive", l->name, 0,
                           "resets since the last archive run removed " + std::to_string(lost) + " record" +
                               (lost == 1 ? "" : "s") +
                               " that no archive holds; their payments are counted nowhere (a reset made with the "
                               "flag set by hand, without 'fare-network maintenance on' archiving first)");
            continue;
        }
        // No reset since: what the archive holds of this generation is the ledger's beginning.
        auto latest = books.latest.find(l->name);
        if (latest == books.latest.end()) continue;
        const std::vector<paymentData> &held = latest->second;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i >= static_cast<std::size_t>(l->count)) {
                out->fault("archive", l->name, 0, held[i].payment,
                           "the archive holds " + std::to_string(held.size()) +
                               " records of the ledger as it stands, " + "but the ledger holds " +
                               std::to_string(l->count) + ": records were removed from it by hand");
                break;
            }
            if (!sameRecord(held[i], l->table[i])) {
                long long gap = static_cast<long long>(l->table[i].payment) - held[i].payment;
                out->fault("archive", l->name, static_cast<int>(i) + 1, gap,
                           "the record differs from the one archived for this line (which charged " +
                               std::to_string(held[i].payment) +
                               "): the ledger was changed by hand after it was archived");
                break;
            }
        }
    }
}

// A ledger's whole history: its archived records of every generation and its standing
// records that are not archived yet, counted and summed.
struct ledgerHistory {
    long long records = 0;
    long long charged = 0;
    long long lost = 0;  // records that resets removed before any archive run saw them
    bool fits = true;
};

ledgerHistory historyOf(const ledgerEntry &l, const networkSnapshot &s) {
    ledgerHistory h;
    for (const archivedGeneration &g : s.books.generations)
        if (g.ledger == l.name) {
            h.records += g.records;
            h.fits = h.fits && addMoney(&h.charged, g.charged);
        }
    for (int i = archivedPrefixOf(l, s); i < l.count; ++i) {
        ++h.records;
        h.fits = h.fits && addMoney(&h.charged, l.table[i].payment);
    }
    for (const archivedLoss &loss : s.books.losses)
        if (loss.ledger == l.name) h.lost += loss.lost;
    auto state = s.books.states.find(l.name);
    const int k = ledgerIndex(l.name);
    if (state != s.books.states.end() && s.stateProblem == nullptr && k >= 0 &&
        s.state.ledgers[k].resets > state->second.resets)
        h.lost += std::max(0LL, (s.state.ledgers[k].removed - state->second.removed) - state->second.archived);
    return h;
}

// Each mode ledger's history holds the same taps as its terminals' ledgers: the bus mode
// ledger's those of 5001, the metro mode ledger's those of the five stations, but for the
// records that a reset removed from one ledger before any archive run saw them.
void checkModeHistories(const networkSnapshot &s, findings *out) {
    if (s.busMode.problem != nullptr || s.metroMode.problem != nullptr) return;
    for (const ledgerEntry &l : s.terminal)
        if (l.problem != nullptr) return;
    auto compare = [&](const ledgerEntry &mode, const ledgerHistory &m, const ledgerHistory &t, const char *terminals) {
        if (!m.fits || !t.fits) return;
        bool lossless = m.lost == 0 && t.lost == 0;
        if (m.records + m.lost == t.records + t.lost && (!lossless || m.charged == t.charged)) return;
        long long gap = m.charged - t.charged;
        out->fault("mode-ledger", mode.name, 0, gap,
                   "its history, archived and standing, holds " + std::to_string(m.records) + " taps that charged " +
                       std::to_string(m.charged) + ", but that of " + terminals + " holds " +
                       std::to_string(t.records) + " that charged " + std::to_string(t.charged) +
                       (lossless ? std::string() : " (less what resets removed unseen)") +
                       ": records were added, removed or changed by hand in one of them, here or in the archive");
    };
    compare(s.busMode, historyOf(s.busMode, s), historyOf(s.terminal[0], s), "paymentData_5001.txt");
    ledgerHistory stations;
    for (int k = 1; k < NUM_TERMINALS; ++k) {
        ledgerHistory h = historyOf(s.terminal[k], s);
        stations.records += h.records;
        stations.lost += h.lost;
        stations.fits = stations.fits && h.fits && addMoney(&stations.charged, h.charged);
    }
    compare(s.metroMode, historyOf(s.metroMode, s), stations, "the five station ledgers");
}

void checkIdentity(const networkSnapshot &s, bool *usable, findings *out) {
    *usable = true;
    if (!s.archivePresent || s.stateProblem != nullptr) return;
    const std::string here = s.state.id;
    if (!s.books.networkId.empty() && !here.empty() && s.books.networkId != here) {
        *usable = false;
        out->fault("archive", s.archiveName, 0,
                   "the archive belongs to network " + s.books.networkId + ", not to this one (" + here +
                       "); its records are not this network's, so the books are not compared with it");
    }
}

// Every card change the books hold, each once: the archive's as of the folder, then the
// lines of the folder's record that the archive does not hold.
std::vector<archivedChange> recordedChanges(const networkSnapshot &s) {
    std::vector<archivedChange> all = s.books.changes;
    std::unordered_set<long long> archived;
    for (const archivedChange &c : all)
        if (c.sequence > 0) archived.insert(c.sequence);
    for (const cardChange &c : s.changes.changes)
        if (archived.count(c.sequence) == 0)
            all.push_back({c.sequence, c.card, c.kind, c.balanceAfter, cardChangeAmount(c), c.changedAt});
    return all;
}

void checkChangeSequence(const networkSnapshot &s, const std::vector<archivedChange> &changes, findings *out) {
    std::vector<long long> held;
    for (const archivedChange &c : changes)
        if (c.sequence > 0) held.push_back(c.sequence);
    std::sort(held.begin(), held.end());
    long long expected = 1;
    auto missing = [&](long long from, long long to) {
        out->fault("archive", CARD_CHANGES_FILE, 0,
                   "card change" +
                       std::string(from == to ? " " + std::to_string(from) + " is"
                                              : "s " + std::to_string(from) + " to " + std::to_string(to) + " are") +
                       " in neither the record of card changes nor the archive; the money they put on cards is "
                       "counted nowhere");
    };
    for (long long sequence : held) {
        if (sequence < expected) continue;  // a sequence number held twice is counted once
        if (sequence > expected) missing(expected, sequence - 1);
        expected = sequence + 1;
    }
    if (expected < s.changes.next) missing(expected, s.changes.next - 1);
}

void checkCardsAgainstChanges(const networkSnapshot &s, const std::vector<archivedChange> &changes, findings *out) {
    struct history {
        bool issued = false;
        bool retired = false;
        long long lastSequence = 0;
        int lastBalance = 0;
    };
    std::unordered_map<std::string, history> cards;
    cards.reserve(s.cards.size() * 2 + 16);
    for (const archivedChange &c : changes) {
        if (c.kind == "adjust" || c.kind == "opening") continue;
        history &h = cards[c.card];
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open") h.issued = true, h.retired = false;
        if (c.kind == "retire") h.retired = true;
        h.lastSequence = c.sequence;
        h.lastBalance = c.balanceAfter;
    }
    std::unordered_set<std::string> present;
    for (const cardEntry &c : s.cards) {
        present.insert(c.name);
        if (c.what != cardEntry::state::card && c.what != cardEntry::state::otherNames) continue;
        auto h = cards.find(c.name);
        if (h == cards.end() || (!h->second.issued && !h->second.retired))
            out->fault("card", c.name, 0, c.card.balance_t,
                       "the card has no recorded issue: its balance of " + std::to_string(c.card.balance_t) +
                           " was put on it by no recorded change");
    }
    std::vector<std::pair<std::string, history>> gone;
    for (const auto &[card, h] : cards)
        if (h.issued && !h.retired && present.count(card) == 0) gone.emplace_back(card, h);
    std::sort(gone.begin(), gone.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[card, h] : gone)
        out->fault("card", card, 0, h.lastBalance,
                   "the card was issued but has no card file; it held " + std::to_string(h.lastBalance) +
                       " at its last recorded change, which no card counts now ('fare-network retire' closes it "
                       "once it is looked into)");
}

// The three sums of the books, and the standing records that the archive does not hold
// yet. False when a sum would not fit in 64 bits.
struct booksSums {
    long long onCards = 0, changed = 0, paid = 0, unarchived = 0;
};

bool sumBooks(const networkSnapshot &s, const std::vector<archivedChange> &changes, booksSums *sums) {
    bool fits = true;
    for (const cardEntry &c : s.cards)
        if (c.what == cardEntry::state::card || c.what == cardEntry::state::otherNames)
            fits = fits && addMoney(&sums->onCards, c.card.balance_t);
    for (const archivedChange &c : changes) fits = fits && addMoney(&sums->changed, c.amount);
    for (const archivedGeneration &g : s.books.generations)
        for (const terminalFiles &t : TERMINALS)
            if (g.ledger == t.terminalLedger) fits = fits && addMoney(&sums->paid, g.charged);
    for (const ledgerEntry *l : {&s.busMode, &s.metroMode})
        if (l->problem == nullptr) sums->unarchived += l->count - archivedPrefixOf(*l, s);
    for (const ledgerEntry &l : s.terminal) {
        if (l.problem != nullptr) continue;
        int from = archivedPrefixOf(l, s);
        sums->unarchived += l.count - from;
        for (int i = from; i < l.count; ++i) fits = fits && addMoney(&sums->paid, l.table[i].payment);
    }
    return fits;
}

void checkBooks(const networkSnapshot &s, findings *out) {
    if (s.changesProblem != nullptr) {
        out->fault("file", s.changesWhere, 0,
                   std::string(s.changesProblem) + "; the money put on cards cannot be counted");
        return;
    }
    if (s.stateProblem != nullptr)
        out->fault("file", NETWORK_STATE_FILE, 0,
                   std::string(s.stateProblem) + "; the resets of the ledgers cannot be told from their growth");
    bool usable = true;
    checkIdentity(s, &usable, out);
    if (!usable) return;
    checkGenerations(s, out);
    checkModeHistories(s, out);
    const std::vector<archivedChange> changes = recordedChanges(s);
    checkChangeSequence(s, changes, out);
    // Each archived generation holds its ledger's records from line 1 on, none missing.
    for (const archivedGeneration &g : s.books.generations)
        if (g.firstRecordNo != 0 || g.lastRecordNo + 1 != g.records)
            out->fault("archive", g.ledger, 0,
                       "the archive's generation " + std::to_string(g.generation) + " of the ledger holds " +
                           std::to_string(g.records) + " records on lines " + std::to_string(g.firstRecordNo + 1) +
                           " to " + std::to_string(g.lastRecordNo + 1) +
                           ": archived records were removed, so their payments are counted nowhere");
    checkCardsAgainstChanges(s, changes, out);

    // The money on the cards: what the card files hold, against every recorded change
    // less every payment. Each tap stands in one terminal ledger, so the payments are
    // counted there once: archived, and standing but not archived yet.
    bool countable = true;
    for (const ledgerEntry &l : s.terminal) countable = countable && l.problem == nullptr;
    for (const cardEntry &c : s.cards) countable = countable && c.what != cardEntry::state::notRegular;
    booksSums sums;
    const bool fits = sumBooks(s, changes, &sums);
    const long long onCards = sums.onCards, changed = sums.changed, paid = sums.paid, unarchived = sums.unarchived;
    if (!fits) {
        out->fault("money", "", 0,
                   "the sums of the balances, card changes and payments do not fit in a 64-bit number: a change or "
                   "payment in the archive or the folder is far beyond any fare or balance");
    } else if (countable) {
        long long expected = 0, difference = 0;
        if (__builtin_sub_overflow(changed, paid, &expected) ||
            __builtin_sub_overflow(onCards, expected, &difference)) {
            out->fault("money", "", 0, "the difference of the books does not fit in a 64-bit number");
        } else if (difference != 0) {
            out->fault("money", "", 0, difference,
                       "the cards hold " + std::to_string(onCards) + ", but the recorded card changes (" +
                           std::to_string(changed) + ") less the payments (" + std::to_string(paid) + ") give " +
                           std::to_string(expected) + ": the cards hold " +
                           std::to_string(difference > 0 ? difference : -difference) +
                           (difference > 0 ? " more" : " less") + " than the books explain");
        }
    }
    if (s.archivePresent) {
        long long lines = static_cast<long long>(changes.size() - s.books.changes.size());
        if (unarchived > 0 || lines > 0)
            out->notice("notice-unarchived", s.archiveName, 0, unarchived,
                        std::to_string(unarchived) + " ledger record" + (unarchived == 1 ? "" : "s") + " and " +
                            std::to_string(lines) + " card change" + (lines == 1 ? "" : "s") + " are" +
                            " not archived yet; 'fare-network archive' copies them");
    }
    for (const archivedChange &c : changes)
        if (c.kind == "opening")
            out->notice("notice-opening", CARD_CHANGES_FILE, 0, c.amount,
                        "the books run from " + c.changedAt + ", when they were opened: " + c.card);
    for (const archivedChange &c : changes)
        if (c.kind == "retire" || c.kind == "adjust")
            out->notice("notice-closing", c.kind == "retire" ? c.card : CARD_CHANGES_FILE, 0, c.amount,
                        c.kind == "retire"
                            ? "the card was retired, recording " + std::to_string(c.amount)
                            : "an adjustment of " + std::to_string(c.amount) + " was recorded: " + c.card);
}

void checkArchive(const networkSnapshot &s, findings *out) {
    if (s.archivePresent) return;
    checkFinding f;
    f.notice = true;
    f.kind = "notice-no-archive";
    f.file = s.archiveName;
    f.cause =
        "there is no archive yet: no record of this network has been archived; 'fare-network archive' makes "
        "one";
    out->list.push_back(f);
}

// ---- reading the folder ----

// Reads one ledger as the terminal does: a missing ledger is empty.
const char *readLedgerEntry(const char *name, ledgerEntry *l, std::string *where) {
    static char text[65536];
    std::size_t len = 0;
    l->name = name;
    l->problem = nullptr;
    l->count = 0;
    l->badLine = 0;
    switch (readWholeFile(name, text, sizeof text, &len)) {
        case readStatus::missing: return nullptr;
        case readStatus::ok: break;
        case readStatus::tooLarge: l->problem = "ledger file is too large to be a ledger"; return nullptr;
        case readStatus::notRegular: l->problem = "ledger is not a regular file"; return nullptr;
        case readStatus::failed: *where = name; return std::strerror(lastFault.error);
    }
    l->problem = parseLedger(text, len, l->table, &l->count, &l->badLine);
    if (l->problem != nullptr) l->count = 0;
    return nullptr;
}

const char *readTerminalInfo(const terminalFiles &t, terminalInfoEntry *e, std::string *where) {
    char text[256];
    std::size_t len = 0;
    e->problem = nullptr;
    e->value = 0;
    e->line = 0;
    switch (readFilePrefix(t.infoFile, text, sizeof text, &len)) {
        case readStatus::missing: e->problem = "the terminal info file is missing"; return nullptr;
        case readStatus::notRegular: e->problem = "the terminal info file is not a regular file"; return nullptr;
        case readStatus::ok: break;
        default: *where = t.infoFile; return std::strerror(lastFault.error);
    }
    e->line = 1;
    if (!parseLeadingInt(text, len, &e->value)) {
        e->problem = "the terminal info file does not begin with a number";
        return nullptr;
    }
    long long counter = static_cast<long long>(e->value) - static_cast<long long>(t.number) * COUNTER_LIMIT;
    if (counter < 0 || counter >= COUNTER_LIMIT)
        e->problem = "the terminal info file holds no terminal info value of its terminal";
    else
        e->line = 0;
    return nullptr;
}

// A name that a card file may have: none of the network's own files, nothing hidden.
bool isCardName(const std::string &name) {
    return isNetworkFileName(name.c_str()) && cardNameProblem(name.c_str()) == nullptr;
}

const char *readCards(std::vector<cardEntry> *cards, std::string *where) {
    std::vector<std::string> names;
    if (!listFolder(".", &names)) {
        *where = ".";
        return "the folder cannot be listed";
    }
    // Sub-folders, links and other special files are told apart as they are read.
    std::erase_if(names, [](const std::string &name) { return !isCardName(name); });
    std::sort(names.begin(), names.end());
    cards->clear();
    cards->reserve(names.size());
    char text[4096];
    for (const std::string &name : names) {
        cardEntry c;
        c.name = name;
        std::size_t len = 0;
        switch (readFilePrefix(name.c_str(), text, sizeof text, &len)) {
            case readStatus::ok:
                if (fileHasOtherNames(name.c_str()))
                    c.what = cardEntry::state::otherNames;
                else if (!parseCardRecord(text, len, &c.card))
                    c.what = cardEntry::state::noRecord;
                break;
            case readStatus::missing: continue;  // removed since the listing: the stamp tells
            case readStatus::notRegular: {
                // A folder that took the name since the listing is skipped as a sub-folder.
                fileFacts now{};
                if (lookAt(name.c_str(), false, &now) && now.kind == fileKind::folder) continue;
                c.what = cardEntry::state::notRegular;
                break;
            }
            default: *where = name; return std::strerror(lastFault.error);
        }
        cards->push_back(std::move(c));
    }
    return nullptr;
}

}  // namespace

const char *readNetworkSnapshot(networkSnapshot *s, std::string *where) {
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readTerminalInfo(TERMINALS[k], &s->info[k], where)) return problem;
    char text[256];
    std::size_t len = 0;
    int flag = 0;
    s->enableProblem = nullptr;
    switch (readFilePrefix(ENABLE_FILE, text, sizeof text, &len)) {
        case readStatus::missing: break;
        case readStatus::ok:
            if (!parseLeadingInt(text, len, &flag)) s->enableProblem = "the enable file does not begin with a number";
            break;
        case readStatus::notRegular: s->enableProblem = "the enable file is not a regular file"; break;
        default: *where = ENABLE_FILE; return std::strerror(lastFault.error);
    }
    if (const char *problem = readLedgerEntry(BUS_MODE_LEDGER, &s->busMode, where)) return problem;
    if (const char *problem = readLedgerEntry(METRO_MODE_LEDGER, &s->metroMode, where)) return problem;
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readLedgerEntry(TERMINALS[k].terminalLedger, &s->terminal[k], where)) return problem;
    s->changesProblem = readCardChanges(&s->changes, &s->changesWhere);
    s->stateProblem = readNetworkState(&s->state);
    return readCards(&s->cards, where);
}

std::vector<checkFinding> checkNetwork(const networkSnapshot &s) {
    findings out;
    checkFiles(s, &out);
    checkCounters(s, &out);
    checkRecords(s.busMode, BUS, 0, &out);
    checkRecords(s.metroMode, METRO, 0, &out);
    for (int k = 0; k < NUM_TERMINALS; ++k)
        checkRecords(s.terminal[k], k == 0 ? BUS : METRO, TERMINALS[k].number, &out);
    checkBusModeLedger(s, &out);
    checkMetroModeLedger(s, &out);
    checkCards(s, &out);
    checkBooks(s, &out);
    checkArchive(s, &out);
    std::stable_partition(out.list.begin(), out.list.end(), [](const checkFinding &f) { return !f.notice; });
    return out.list;
}

bool cardIsOnTheBooks(const networkSnapshot &s, const std::string &card) {
    // Changes of an archive of the first version have no number: they came before any
    // numbered one.
    long long issuedAt = -1, retiredAt = -1;
    for (const archivedChange &c : recordedChanges(s)) {
        if (c.card != card && c.card != escapeCardName(card)) continue;
        const long long at = std::max(c.sequence, 0LL);
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open") issuedAt = std::max(issuedAt, at);
        if (c.kind == "retire") retiredAt = std::max(retiredAt, at);
    }
    return issuedAt > retiredAt;
}

const char *planOpening(const networkSnapshot &s, booksOpening *plan) {
    *plan = booksOpening{};
    if (s.changesProblem != nullptr) return s.changesProblem;
    const std::vector<archivedChange> changes = recordedChanges(s);
    // The record of card changes has given sequence numbers, even when an archive run
    // has taken its lines since.
    plan->anySequenced = s.changes.next > 1;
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
