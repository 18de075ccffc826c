// fare-network check: the tap rules, what the ledgers and the cards must agree on.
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
// - A card retired while aboard, as lost, keeps its last tap and shows not aboard: the
//   retirement ends its trip, and the terminal takes no tap of it again.
//
// The books, which these rules hand on to, are books.cpp's.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "audit/audit.h"
#include "audit/auditShared.h"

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
    packedParts t{};
    return unpackTime(packed, &t, packedRule::ranges);
}

std::string showMoment(int packed) {
    packedParts t{};
    if (!unpackTime(packed, &t, packedRule::ranges)) return std::to_string(packed);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", t.month, t.day, t.hour, t.minute, t.second);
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

// ---- files ----

void checkFiles(const networkSnapshot &s, findings *out) {
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (s.info[k].problem != nullptr)
            out->fault("file", TERMINALS[k].infoFile, s.info[k].line,
                       std::string(s.info[k].problem) + "; the taps at " + std::to_string(TERMINALS[k].number) +
                           " are refused, and take no money, until it is mended or a reset there writes it again (a "
                           "folder in its place taken away first)");
    if (s.enableProblem != nullptr)
        out->fault("file", ENABLE_FILE, 0,
                   std::string(s.enableProblem) + "; every run of the terminal is refused, and takes no money");
    for (const auto &[slot, missing] : s.slotsAmiss) {
        out->fault(
            "file", slot, 0,
            std::string(missing ? "the slot of the commit's log is missing"
                                : "the slot of the commit's log is not a regular file (a link, FIFO or folder)") +
                "; every commit whose turn falls on it is refused, taps included, and takes no money" +
                (missing ? "; " : "; remove it, and "));
        out->remedy(findingRemedy::settle, 0, " lays it out again");
    }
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
            case cardEntry::state::unreadable: break;  // the snapshot is not taken then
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

// ---- room for taps ----

// A ledger that is nearly full, or a tap counter near its end, will soon refuse taps:
// an alighting too, so that its rider stays aboard. Nothing is wrong yet, but a reset is
// due, and the notice names the one that makes room.
void checkRoom(const networkSnapshot &s, findings *out) {
    // A reset: of a terminal, or of any metro station for the metro mode ledger (0).
    auto ledger = [&](const ledgerEntry &l, int reset) {
        if (l.problem != nullptr || l.count < LEDGER_NEARLY_FULL) return;
        const std::string held = std::to_string(l.count) + " of its " + std::to_string(MAX_LENGTH) + " records";
        if (l.count < MAX_LENGTH)
            out->notice("notice-ledger-full", l.name, 0,
                        "the ledger holds " + held +
                            "; once it is full, the taps that use it are refused, an alighting too, and its rider "
                            "stays aboard; ");
        else
            out->notice("notice-ledger-full", l.name, 0,
                        "the ledger is full (" + held +
                            "): the taps that use it are refused, an alighting too, and its rider stays aboard, "
                            "until ");
        out->remedy(reset == 0 ? findingRemedy::resetOfAnyStation : findingRemedy::reset, reset, " empties it");
    };
    ledger(s.busMode, 5001);
    ledger(s.metroMode, 0);
    for (int k = 0; k < NUM_TERMINALS; ++k) ledger(s.terminal[k], TERMINALS[k].number);
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        const terminalFiles &t = TERMINALS[k];
        if (s.info[k].problem != nullptr) continue;
        const int counter = tapCounterOf(t.number, s.info[k].value);
        if (counter < COUNTER_NEAR_END) continue;
        const std::string number = std::to_string(t.number), last = std::to_string(COUNTER_LIMIT - 1);
        if (counter < COUNTER_LIMIT - 1)
            out->notice("notice-counter-end", t.infoFile, 0,
                        "the tap counter stands at " + std::to_string(counter) + "; at " + last + " the taps at " +
                            number + " are refused; ");
        else
            out->notice("notice-counter-end", t.infoFile, 0,
                        "the tap counter stands at " + last + ": the taps at " + number + " are refused until ");
        out->remedy(findingRemedy::reset, t.number, " puts it back to 0");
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

// Whether the records found with a card's last terminal info value and time may all be
// other cards' alightings, taken after a reset of the terminal of that value put its
// counter back: every one an alighting of the card's mode, and that terminal's ledger reset
// at least once.
bool boardingRemovedByReset(const networkSnapshot &s, const tempData &card, const std::vector<recordPlace> &found) {
    if (s.stateProblem != nullptr) return false;
    const int terminal = card.terminalInfoFromCard_t / COUNTER_LIMIT;
    int k = 0;
    while (k < NUM_TERMINALS && TERMINALS[k].number != terminal) ++k;
    if (k == NUM_TERMINALS) return false;
    const int ledger = ledgerIndex(TERMINALS[k].terminalLedger);
    if (ledger < 0 || s.state.ledgers[ledger].resets == 0) return false;
    for (const recordPlace &p : found) {
        const paymentData &r = p.ledger->table[p.index];
        if (r.inOut_P != 0 || r.mot_P != card.mot_t) return false;
    }
    return true;
}

// The cards that the books hold as retired: a retirement after the card's last issue,
// replacement or opening balance, by the card number as the record of card changes
// writes it.
std::unordered_set<std::string> retiredCards(const networkSnapshot &s) {
    std::unordered_set<std::string> retired;
    for (const archivedChange &c : recordedChanges(s)) {
        if (c.kind == "retire") retired.insert(c.card);
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open") retired.erase(c.card);
    }
    return retired;
}

void checkCards(const networkSnapshot &s, findings *out) {
    const std::unordered_set<std::string> retired = retiredCards(s);
    auto isRetired = [&](const std::string &card) {
        return retired.count(card) > 0 || retired.count(escapeCardName(card)) > 0;
    };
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
            // A card aboard whose boarding a reset removed: its terminal's counter started
            // again, so an alighting of another card in the same second can carry the same
            // terminal info value and time as the boarding did.
            if (!fits && card.inOut_t == 1 && boardingRemovedByReset(s, card, found->second)) {
                fits = true;
                boardingInModeLedger = false;
            }
            // A card retired aboard: its retirement ended the trip that its last tap began.
            if (!fits && card.inOut_t == 0 && isRetired(place))
                fits = std::any_of(found->second.begin(), found->second.end(), [&](const recordPlace &p) {
                    const paymentData &r = p.ledger->table[p.index];
                    return r.mot_P == card.mot_t && r.inOut_P == 1;
                });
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

}  // namespace

std::vector<checkFinding> checkNetwork(const networkSnapshot &s) {
    findings out;
    checkFiles(s, &out);
    checkCounters(s, &out);
    checkRoom(s, &out);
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
