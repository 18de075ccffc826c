// fare-network check: the books, the money on the cards against the card changes, the
// payments and the archive.
//
// What they rest on:
// - Money moves only through the commit, and always with its record: a tap writes the
//   card with its payment in the ledgers, fare-network writes the card with its line in
//   the record of card changes. An archive run copies ledger records and those lines into
//   the archive before anything empties them (a maintenance reset comes after
//   `maintenance on` archived, init --force archives first). So the balances of the
//   cards add up to every recorded change less every payment, each counted once: a
//   change by its sequence number, a payment in its terminal ledger's history.
// - A change to a card notes the card's last tap as it left it (its packed time and
//   terminal info value), and every tap stores a new one. A card whose last tap is still
//   the one its latest recorded change noted was not tapped since, so it holds exactly
//   that change's balance after: money moved between two such cards, or their files
//   swapped, cannot hide in sums that still add up.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "audit/audit.h"
#include "audit/auditShared.h"

#include "archive/booksRecord.h"

namespace {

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
    // The lines that resets removed from each record of the card taps, against the card
    // taps the archive holds of the generations those resets emptied: the rest no archive
    // run saw, and their taps are traced to no card.
    for (int t = 0; t < NUM_TERMINALS; ++t) {
        const char *ledger = TERMINALS[t].terminalLedger;
        const int k = ledgerIndex(ledger);
        auto state = books.states.find(ledger);
        long long seen = 0;
        for (const archivedGeneration &g : books.generations)
            if (g.ledger == ledger && state != books.states.end() &&
                (g.generation < state->second.generation ||
                 (g.generation == state->second.generation && s.state.ledgers[k].resets > state->second.resets)))
                seen += g.cardTaps;
        const long long lost = s.state.removedCardTaps[t] - seen;
        if (lost > 0)
            out->notice("notice-lost", TERMINALS[t].cardTaps, 0,
                        "resets removed " + std::to_string(lost) + " line" + (lost == 1 ? "" : "s") +
                            " of the record of the card taps that no archive holds; " +
                            (lost == 1 ? "that tap is" : "those taps are") + " traced to no card");
    }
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
            if (lost > 0) {
                out->fault("archive", l->name, 0,
                           "resets since the last archive run removed " + std::to_string(lost) + " record" +
                               (lost == 1 ? "" : "s") +
                               " that no archive holds; their payments are counted nowhere (a reset made with the "
                               "flag set by hand, without ");
                out->remedy(findingRemedy::maintenanceOn, 0, " archiving first)");
            }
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

// What check says of a folder behind its books: the command that brings it back.
constexpr const char *REJOIN_WORDS = "; 'fare-network rejoin' brings the folder back to its books";

// The record of card changes against the archive: its next number passes every number
// that the archive holds, as every writer keeps it, and it stands once the books have
// run.
void checkChangesAgainstArchive(const networkSnapshot &s, findings *out) {
    // The place of the books holds the last change that archive runs took from the record.
    const std::string lacking =
        booksLackingLastArchived(s.stateProblem == nullptr ? &s.state : nullptr, s.books.recordedLast,
                                 s.archivePresent ? s.archiveHighest : 0, s.changesMissing ? nullptr : &s.changes);
    if (!lacking.empty())
        out->fault("archive", s.archiveName, 0,
                   lacking +
                       ": the books were not moved here (the record of where they are kept was edited, restored "
                       "from an older copy or removed), so the books are not kept where the folder says");
    if (!s.archivePresent || s.archiveHighest <= 0) return;
    const std::string held = std::to_string(s.archiveHighest);
    if (s.changesMissing)
        out->fault("file", CARD_CHANGES_FILE, 0,
                   "the record of card changes is missing, but the books have run: the archive holds card changes "
                   "of this network up to number " +
                       held +
                       "; the next change would reuse a number the archive holds (restore the file from a backup, "
                       "its next number past " +
                       held + ")" + REJOIN_WORDS);
    else if (s.changes.next <= s.archiveHighest) {
        // The amount is that of the archived changes the record's next number reaches, not
        // of every archived change.
        const std::string next = std::to_string(s.changes.next);
        const std::string reached =
            s.changes.next == s.archiveHighest ? "the one numbered " + held : "those numbered " + next + " to " + held;
        out->fault("archive", CARD_CHANGES_FILE, 0, s.archiveBeyond,
                   "the record of card changes gives its next change the number " + next +
                       ", but the archive holds card changes up to number " + held + ", and " + reached + " put " +
                       std::to_string(s.archiveBeyond) +
                       " on cards: the record was set back (the folder restored from an older backup), and the next "
                       "change would reuse a number the archive holds" +
                       REJOIN_WORDS);
    }
}

// The folder against its own record of what its archive runs stored (.network's line
// archived): the record of card changes goes on past the last change archived, the file
// of retired numbers is the one recorded, and the archive holds nothing later of this
// network than the record says, but for the changes of a run stopped before its folder
// commit, which the folder still holds as they are.
void checkBooksRecord(const networkSnapshot &s, findings *out) {
    if (s.stateProblem != nullptr) return;
    if (s.retiredArchivedProblem != nullptr) out->fault("file", RETIRED_NUMBERS_FILE, 0, s.retiredArchivedProblem);
    const booksArchived &a = s.state.archived;
    if (a.recorded == 0 || s.changesProblem != nullptr) return;
    // Against the archive, when it holds the changes, the record of card changes is judged
    // with what they put on cards (checkChangesAgainstArchive); without, against the record.
    if (const std::string behind = behindTheBooks(s.state, s.changes);
        !behind.empty() && !(s.archivePresent && s.archiveHighest >= a.lastChange))
        out->fault("file", CARD_CHANGES_FILE, 0, behind + REJOIN_WORDS);
    if (!s.archivePresent) return;
    if (s.archiveHighest > a.lastChange) {
        long long stillHeld = 0;
        for (const cardChange &c : s.changes.changes) {
            if (c.sequence <= a.lastChange || c.sequence > s.archiveHighest) continue;
            for (const archivedChange &h : s.books.changes)
                if (h.sequence == c.sequence && h.card == c.card && h.kind == c.kind &&
                    h.balanceAfter == c.balanceAfter && h.changedAt == c.changedAt) {
                    ++stillHeld;
                    break;
                }
        }
        if (stillHeld < s.archiveHighest - a.lastChange)
            out->fault("archive", NETWORK_STATE_FILE, 0,
                       "the archive holds card changes of this network up to number " +
                           std::to_string(s.archiveHighest) + ", but the folder records changes archived up to " +
                           std::to_string(a.lastChange) +
                           ": the folder was restored from an older copy, or is a copy of it" + REJOIN_WORDS);
    }
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const auto held = s.books.states.find(LEDGERS[k]);
        if (held != s.books.states.end() && held->second.resets > s.state.ledgers[k].resets)
            out->fault("archive", LEDGERS[k], 0,
                       "the archive holds generation " + std::to_string(held->second.resets) +
                           " of the ledger, but the folder records generation " +
                           std::to_string(s.state.ledgers[k].resets) +
                           ": the folder was restored from an older copy, or is a copy of it" + REJOIN_WORDS);
    }
}

// A line of the folder's record as the archive would hold it.
archivedChange asArchived(const cardChange &c) {
    return {c.sequence, c.card,    c.kind,     c.balanceAfter, cardChangeAmount(c), c.changedAt,
            c.hasTap,   c.tapTime, c.tapValue, c.reason,       c.adjustedCard};
}

bool sameArchivedChange(const archivedChange &a, const archivedChange &b) {
    return a.sequence == b.sequence && a.card == b.card && a.kind == b.kind && a.balanceAfter == b.balanceAfter &&
           a.amount == b.amount && a.changedAt == b.changedAt && a.hasTap == b.hasTap &&
           (!a.hasTap || (a.tapTime == b.tapTime && a.tapValue == b.tapValue)) && a.reason == b.reason &&
           a.adjustedCard == b.adjustedCard;
}

// A card change as a finding names it: 'topup 2002 of 9 on 2026-03-06 09:00:00'.
std::string changeShown(const archivedChange &c) {
    std::string text = "'" + c.kind + " " + c.card;
    if (!c.reason.empty()) text += " (" + c.reason + ")";
    return text + " of " + std::to_string(c.amount) + " on " + c.changedAt + "'";
}

// The archive's changes under the numbers of the folder's lines, by number, each in the
// order stored.
using changesByNumber = std::unordered_map<long long, std::vector<const archivedChange *>>;
changesByNumber archivedUnderLines(const networkSnapshot &s) {
    changesByNumber under;
    for (const cardChange &c : s.changes.changes) under[c.sequence];
    for (const archivedChange &c : s.books.changes)
        if (auto at = under.find(c.sequence); at != under.end()) at->second.push_back(&c);
    return under;
}

// Changes that share a number. A line of the folder whose number the archive holds under
// another change is a change of its own, which no archive run takes until the record's
// lines are numbered past the archive's (a fault); changes that an earlier fare-network
// archived under one number are each a change of the books (a notice for each after the
// first, with the first).
void checkSharedNumbers(const networkSnapshot &s, findings *out) {
    const changesByNumber archived = archivedUnderLines(s);
    for (std::size_t i = 0; i < s.changes.changes.size(); ++i) {
        const archivedChange line = asArchived(s.changes.changes[i]);
        const std::vector<const archivedChange *> &under = archived.at(line.sequence);
        if (under.empty() || std::any_of(under.begin(), under.end(),
                                         [&](const archivedChange *held) { return sameArchivedChange(*held, line); }))
            continue;
        out->fault("archive", CARD_CHANGES_FILE, static_cast<int>(i) + 2,
                   "card change " + std::to_string(line.sequence) + " " + changeShown(line) +
                       " is not the change that the archive holds under that number, " + changeShown(*under[0]) +
                       ": the record was set back or copied from another folder of this network and gave the "
                       "number again; both count in the books, but no archive run takes the line until the record's "
                       "lines are numbered past " +
                       std::to_string(s.archiveHighest));
    }
    std::unordered_map<long long, const archivedChange *> first;
    for (const archivedChange &c : s.books.changes) {
        if (c.sequence <= 0) continue;
        auto [at, isFirst] = first.emplace(c.sequence, &c);
        if (isFirst) continue;
        out->notice("notice-reused", s.archiveName, 0,
                    "card changes " + changeShown(*at->second) + " and " + changeShown(c) + " share the number " +
                        std::to_string(c.sequence) +
                        ": an earlier fare-network archived both after the record of card changes was set back; "
                        "both count in the books");
    }
}

}  // namespace

// Every card change the books hold, each once: the archive's as of the folder, then the
// lines of the folder's record that the archive does not hold (as they are: a line whose
// number it holds under another change counts as a change of its own).
std::vector<archivedChange> recordedChanges(const networkSnapshot &s) {
    std::vector<archivedChange> all = s.books.changes;
    const changesByNumber archived = archivedUnderLines(s);
    for (const cardChange &c : s.changes.changes) {
        const archivedChange line = asArchived(c);
        const std::vector<const archivedChange *> &under = archived.at(c.sequence);
        if (std::none_of(under.begin(), under.end(),
                         [&](const archivedChange *held) { return sameArchivedChange(*held, line); }))
            all.push_back(line);
    }
    return all;
}

namespace {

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
        bool hasTap = false;  // the last change noted the card's last tap
        int tapTime = 0, tapValue = 0;
        long long adjusted = 0;  // what adjustments of the card's books recorded since its last change
    };
    std::unordered_map<std::string, history> cards;
    cards.reserve(s.cards.size() * 2 + 16);
    for (const archivedChange &c : changes) {
        // An adjustment of a card's books says that its balance differs by its amount from
        // what its last change left.
        if (c.kind == "adjust" && !c.adjustedCard.empty()) {
            if (auto h = cards.find(c.adjustedCard); h != cards.end()) h->second.adjusted += c.amount;
            continue;
        }
        if (c.kind == "adjust" || c.kind == "opening") continue;
        history &h = cards[c.card];
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open") h.issued = true, h.retired = false;
        if (c.kind == "retire") h.retired = true;
        h.lastSequence = c.sequence;
        h.lastBalance = c.balanceAfter;
        h.hasTap = c.hasTap;
        h.tapTime = c.tapTime;
        h.tapValue = c.tapValue;
        h.adjusted = 0;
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
        else if (c.what == cardEntry::state::card && h->second.hasTap && c.card.lastTimeInfo_t == h->second.tapTime &&
                 c.card.terminalInfoFromCard_t == h->second.tapValue &&
                 c.card.balance_t != h->second.lastBalance + h->second.adjusted) {
            out->fault("card", c.name, 0,
                       static_cast<long long>(c.card.balance_t) - h->second.lastBalance - h->second.adjusted,
                       "the card holds " + std::to_string(c.card.balance_t) + " but its last recorded change left " +
                           std::to_string(h->second.lastBalance) +
                           (h->second.adjusted == 0
                                ? std::string()
                                : ", adjusted by " + std::to_string(h->second.adjusted) + " on its books since") +
                           ", and it was not tapped since (");
            out->remedy(findingRemedy::correct, 0, " closes it once it is looked into)");
        }
    }
    // A retirement is a record of the books, and its marker what the terminal goes by: each
    // stands for the other. Books that recorded no change yet were never opened, and say
    // nothing of the markers that stood before them.
    const std::unordered_set<std::string> marked(s.retiredMarkers.begin(), s.retiredMarkers.end());
    if (!changes.empty())
        for (const std::string &card : s.retiredMarkers) {
            auto h = cards.find(card);
            if (h != cards.end() && h->second.retired) continue;
            out->fault("card", RETIRED_MARKER_PREFIX + card, 0,
                       "the marker of a retired card stands for no recorded retirement of card " + card +
                           ": the terminal refuses the card, and no change of the books says why");
        }
    std::vector<std::string> unmarked;
    for (const auto &[card, h] : cards)
        if (h.retired && marked.count(card) == 0) unmarked.push_back(card);
    // The retirements archived stand in the folder's file of retired numbers as well, so
    // that a marker gone shows though the archive cannot be read.
    if (s.retiredArchivedProblem == nullptr)
        for (const std::string &card : s.retiredArchived)
            if (marked.count(card) == 0) unmarked.push_back(card);
    std::sort(unmarked.begin(), unmarked.end());
    unmarked.erase(std::unique(unmarked.begin(), unmarked.end()), unmarked.end());
    for (const std::string &card : unmarked)
        out->fault("card", card, 0,
                   "the card is recorded as retired, but its marker " + std::string(RETIRED_MARKER_PREFIX) + card +
                       " is gone: the terminal takes the card again");
    std::vector<std::pair<std::string, history>> gone;
    for (const auto &[card, h] : cards)
        if (h.issued && !h.retired && present.count(card) == 0) gone.emplace_back(card, h);
    std::sort(gone.begin(), gone.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[card, h] : gone) {
        out->fault("card", card, 0, h.lastBalance,
                   "the card was issued but has no card file; it held " + std::to_string(h.lastBalance) +
                       " at its last recorded change, which no card counts now (");
        out->remedy(findingRemedy::retire, 0, " closes it once it is looked into)");
    }
}

// The card taps against the ledgers and the cards. The record of the card taps names the
// card of each record of its terminal ledger in the tap's own commit, so from its first line
// on each record of the ledger has one, and a line names a record that its ledger holds,
// with the amount that the record charged. And a card's money since its first named tap is
// its balance before that tap, plus its recorded changes since, less its named taps: money
// moved between two cards, both tapped since, shows on each.
void checkCardTaps(const networkSnapshot &s, const std::vector<archivedChange> &changes, findings *out) {
    struct tapsOfCard {
        long long taps = 0, charged = 0;
        bool hasFirst = false;
        archivedRecord first;
        std::vector<archivedRecord> folder;  // the named taps that the archive does not hold yet
    };
    std::map<std::string, tapsOfCard> cards;
    for (const auto &[card, sum] : s.books.cardTaps) {
        tapsOfCard &c = cards[card];
        c.taps = sum.taps;
        c.charged = sum.charged;
        c.hasFirst = sum.hasFirst;
        c.first = sum.first;
    }
    // The records of the terminal ledgers, of generation 1 on, that name no card.
    long long unnamed = 0;
    for (const archivedGeneration &g : s.books.generations)
        for (const terminalFiles &t : TERMINALS)
            if (g.ledger == t.terminalLedger && g.generation >= 1) unnamed += g.records - g.cardTaps;
    const std::tm now = localNow();
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        const ledgerEntry &l = s.terminal[k];
        const cardTapsEntry &e = s.cardTaps[k];
        const char *file = TERMINALS[k].cardTaps;
        if (e.problem != nullptr) {
            out->fault("file", file, e.badLine, std::string(e.problem) + "; the ledger's taps are traced to no card");
            continue;
        }
        if (l.problem != nullptr) continue;
        // The record began in an earlier generation that the archive holds its taps of, or
        // at its first line.
        bool began = false;
        auto state = s.books.states.find(l.name);
        for (const archivedGeneration &g : s.books.generations)
            if (g.ledger == l.name && g.cardTaps > 0 &&
                (state == s.books.states.end() || g.generation < state->second.generation))
                began = true;
        const cardTapData *named[MAX_LENGTH] = {};
        for (int i = 0; i < e.count; ++i) {
            const cardTapData &t = e.table[i];
            if (t.line > l.count) {
                out->fault("file", file, i + 1,
                           "the line names record " + std::to_string(t.line) + " of " + l.name + ", which holds " +
                               std::to_string(l.count) +
                               " records: records were removed from the ledger by hand, or the line was added");
                continue;
            }
            if (t.payment != l.table[t.line - 1].payment) {
                out->fault("file", file, i + 1, static_cast<long long>(t.payment) - l.table[t.line - 1].payment,
                           "the line says that the tap of record " + std::to_string(t.line) + " of " + l.name +
                               " charged card " + printable(t.card) + " " + std::to_string(t.payment) +
                               ", but the record charged " + std::to_string(l.table[t.line - 1].payment) +
                               ": one of them was changed by hand");
                continue;
            }
            named[t.line - 1] = &t;
        }
        const int from = archivedPrefixOf(l, s);
        for (int i = 0; i < l.count; ++i) {
            const cardTapData *t = named[i];
            if (t != nullptr) began = true;
            if (t == nullptr && began) {
                out->fault("tap", l.name, i + 1, l.table[i].payment,
                           std::string("the record names no card in ") + file +
                               ", though the record of the card taps began before it: it was added to the ledger "
                               "by hand, and its payment is traced to no card");
                continue;
            }
            if (i < from) continue;
            const std::string at = tappedAt(l.table[i].lastTimeInfo_P, now);
            if (t == nullptr) {
                ++unnamed;
                continue;
            }
            archivedRecord r;
            r.ledger = l.name;
            r.recordNo = i;
            r.fields = l.table[i];
            r.tappedAt = at;
            r.hasCardTap = true;
            r.card = t->card;
            r.charged = t->payment;
            r.balanceAfter = t->balance;
            tapsOfCard &c = cards[r.card];
            ++c.taps;
            c.charged += r.charged;
            if (c.taps == 1 || (c.hasFirst && tapBefore(r, c.first))) c.first = r, c.hasFirst = true;
            c.folder.push_back(r);
        }
    }
    // Each card tap stands beside its ledger record: the archive's taps summed by card are
    // those that its generations count.
    long long summed = 0, counted = 0;
    for (const auto &[card, sum] : s.books.cardTaps) summed += sum.taps;
    for (const archivedGeneration &g : s.books.generations) counted += g.cardTaps;
    if (summed != counted)
        out->fault("archive", s.archiveName, 0,
                   "the archive holds " + std::to_string(summed) + " card taps, but " + std::to_string(counted) +
                       " of them stand beside a ledger record: rows were planted in card_tap, or ledger records "
                       "removed, and the cards they name are charged by taps that no record holds");
    // An archive run numbers each ledger's generations from 1.
    for (const archivedGeneration &g : s.books.generations)
        if (g.generation < 1)
            out->fault("archive", g.ledger, 0, g.charged,
                       "the archive holds a generation " + std::to_string(g.generation) +
                           " of the ledger, before the "
                           "first that an archive run makes: its " +
                           std::to_string(g.records) + " records, which charged " + std::to_string(g.charged) +
                           ", were planted in the archive");
    // A generation that the archive holds after the one in which the record began names
    // the card of each of its records.
    std::map<std::string, long long> began;  // each ledger's first generation that names a card
    for (const archivedGeneration &g : s.books.generations)
        if (g.cardTaps > 0 && (began.count(g.ledger) == 0 || g.generation < began[g.ledger]))
            began[g.ledger] = g.generation;
    for (const archivedGeneration &g : s.books.generations) {
        auto first = began.find(g.ledger);
        if (first != began.end() && first->second < g.generation && g.cardTaps < g.records)
            out->fault("archive", g.ledger, 0,
                       "the archive's generation " + std::to_string(g.generation) + " of the ledger holds " +
                           std::to_string(g.records) + " records but names the card of only " +
                           std::to_string(g.cardTaps) +
                           ", though the record of the card taps began before it: records were planted in the "
                           "archive, and their payments are traced to no card");
    }

    // Taps that no archive holds and no record names any more, or records that resets
    // removed unseen: a card's taps may then be missing from its proof.
    long long lost = 0;
    for (int t = 0; t < NUM_TERMINALS; ++t) {
        long long seen = 0;
        for (const archivedGeneration &g : s.books.generations)
            if (g.ledger == TERMINALS[t].terminalLedger) seen += g.cardTaps;
        lost += std::max(0LL, s.state.removedCardTaps[t] - seen);
    }
    const bool everyTapNamed = unnamed == 0 && lost == 0 && s.books.losses.empty() && s.stateProblem == nullptr;

    std::unordered_map<std::string, std::vector<const archivedChange *>> changesOf;
    // A card's changes, with every adjustment of its books: the proof counts its amount as
    // it counts a change's.
    for (const archivedChange &c : changes)
        if (c.kind == "adjust" && !c.adjustedCard.empty())
            changesOf[c.adjustedCard].push_back(&c);
        else if (c.kind != "adjust" && c.kind != "opening")
            changesOf[c.card].push_back(&c);
    for (const cardEntry &entry : s.cards) {
        if (entry.what != cardEntry::state::card) continue;
        auto found = cards.find(entry.name);
        if (found == cards.end() || found->second.taps == 0) continue;
        const tapsOfCard &taps = found->second;
        const archivedRecord &first = taps.first;
        const std::vector<const archivedChange *> &own = changesOf[entry.name];
        const long long balance = entry.card.balance_t;
        // A card issued in a network each of whose taps named its card has its whole life
        // in the books: its balance is every recorded change less every named tap, in
        // whatever order the clocks put them. A card from before the record of the card
        // taps began is proven from its first named tap on: its balance before that tap,
        // its changes since, less its named taps.
        const bool wholeLife =
            everyTapNamed && !own.empty() && (own.front()->kind == "issue" || own.front()->kind == "replace");
        // The first tap is read only where a tap named no card (books.cardTaps).
        if (!wholeLife && !taps.hasFirst) continue;
        long long changed = 0, expected = 0;
        std::string since;
        if (wholeLife) {
            for (const archivedChange *c : own) changed += c->amount;
            expected = changed - taps.charged;
            since = "its issue on " + own.front()->changedAt;
        } else {
            for (const archivedChange *c : own)
                if (changeAfterTap(*c, first)) changed += c->amount;
            expected = static_cast<long long>(first.balanceAfter) + first.charged + changed - taps.charged;
            since = "its first named tap" + (first.tappedAt.empty() ? std::string() : " on " + first.tappedAt);
        }
        if (balance == expected) continue;
        // A correction, a replacement or an opening balance says what the card holds: a card
        // that differs is proven again from the last of them on, its taps since by their
        // moments, so that a correction closes a difference once it is looked into.
        const archivedChange *anchor = nullptr;
        for (const archivedChange *c : own)
            if (c->kind == "correct" || c->kind == "replace" || c->kind == "open") anchor = c;
        if (anchor != nullptr) {
            long long changedSince = 0, chargedSince = 0;
            bool after = false;
            for (const archivedChange *c : own) {
                if (after) changedSince += c->amount;
                after = after || c == anchor;
            }
            std::vector<archivedRecord> every = taps.folder;
            auto held = s.books.tapsOfCard.find(entry.name);
            if (held != s.books.tapsOfCard.end()) every.insert(every.end(), held->second.begin(), held->second.end());
            for (const archivedRecord &t : every)
                if (!changeAfterTap(*anchor, t)) chargedSince += t.charged;
            if (balance == static_cast<long long>(anchor->balanceAfter) + changedSince - chargedSince) continue;
        }
        // A tap that resets removed unseen charged a card that no archive holds: a card that
        // holds less than its proof may be the one it charged.
        if (!everyTapNamed && (lost > 0 || !s.books.losses.empty()) && balance < expected) {
            out->notice("notice-lost", entry.name, 0, balance - expected,
                        "the card holds " + std::to_string(balance) + ", " + std::to_string(expected - balance) +
                            " less than its recorded changes and named taps since " + since +
                            " give; resets removed taps that no archive holds, and one of them may have charged it");
            continue;
        }
        out->fault("card", entry.name, 0, balance - expected,
                   "the card holds " + std::to_string(balance) + ", but since " + since + " its recorded changes (" +
                       std::to_string(changed) + ") less its named taps (" + std::to_string(taps.charged) + ") give " +
                       std::to_string(expected) + ": money was put on the card or taken off it outside the books (");
        out->remedy(findingRemedy::correct, 0, " closes it once it is looked into)");
    }
}

}  // namespace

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
    if (s.archivePresent && !s.books.ownerProblem.empty())
        out->fault("archive", s.archiveName, 0, s.books.ownerProblem);
    bool usable = true;
    checkIdentity(s, &usable, out);
    if (!usable) return;
    checkBooksRecord(s, out);
    checkChangesAgainstArchive(s, out);
    checkSharedNumbers(s, out);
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
    checkCardTaps(s, changes, out);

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
        if (unarchived > 0 || lines > 0) {
            out->notice("notice-unarchived", s.archiveName, 0, unarchived,
                        std::to_string(unarchived) + " ledger record" + (unarchived == 1 ? "" : "s") + " and " +
                            std::to_string(lines) + " card change" + (lines == 1 ? "" : "s") + " are" +
                            " not archived yet; ");
            out->remedy(findingRemedy::archive, 0, " copies them");
        }
    }
    for (const archivedChange &c : changes)
        if (c.kind == "opening")
            out->notice("notice-opening", CARD_CHANGES_FILE, 0, c.amount,
                        "the books run from " + c.changedAt + ", when they were opened: " + c.card);
    // Retirements, adjustments and corrections are notices until they are archived; the
    // report counts them after. The archive's changes stand first among the books'.
    for (std::size_t i = s.books.changes.size(); i < changes.size(); ++i) {
        const archivedChange &c = changes[i];
        if (c.kind == "retire")
            out->notice("notice-closing", c.card, 0, c.amount,
                        "the card was retired, recording " + std::to_string(c.amount));
        else if (c.kind == "adjust" && !c.adjustedCard.empty())
            out->notice(
                "notice-closing", c.adjustedCard, 0, c.amount,
                "an adjustment of " + std::to_string(c.amount) + " was recorded for the card's books: " + c.card);
        else if (c.kind == "adjust")
            out->notice("notice-closing", CARD_CHANGES_FILE, 0, c.amount,
                        "an adjustment of " + std::to_string(c.amount) + " was recorded: " + c.card);
        else if (c.kind == "correct")
            out->notice("notice-closing", c.card, 0, c.amount,
                        "a correction of " + std::to_string(c.amount) + " was recorded on the card: " + c.reason);
    }
}

std::string oldestUnarchived(const networkSnapshot &s, const std::tm &today) {
    std::string oldest;
    auto older = [&](const std::string &at) {
        if (!at.empty() && (oldest.empty() || at < oldest)) oldest = at;
    };
    if (s.changesProblem == nullptr) {
        const std::vector<archivedChange> changes = recordedChanges(s);
        for (std::size_t i = s.books.changes.size(); i < changes.size(); ++i) older(changes[i].changedAt);
    }
    // A ledger's records stand in the order of their taps: its first record not archived
    // is its oldest.
    std::vector<const ledgerEntry *> ledgers = {&s.busMode, &s.metroMode};
    for (const ledgerEntry &l : s.terminal) ledgers.push_back(&l);
    for (const ledgerEntry *l : ledgers) {
        if (l->problem != nullptr) continue;
        const int from = archivedPrefixOf(*l, s);
        if (from < l->count) older(tappedAt(l->table[from].lastTimeInfo_P, today));
    }
    return oldest;
}

void checkArchive(const networkSnapshot &s, findings *out) {
    if (!s.books.keepingProblem.empty()) out->fault("archive", s.archiveName, 0, s.books.keepingProblem);
    if (!s.books.totalsProblem.empty()) out->fault("archive", s.archiveName, 0, s.books.totalsProblem);
    if (s.archivePresent || recordsLastArchived(s.stateProblem == nullptr ? &s.state : nullptr) ||
        (!s.changesMissing && s.changesProblem == nullptr && lastArchivedChange(s.changes) > 0))
        return;
    checkFinding f;
    f.notice = true;
    f.kind = "notice-no-archive";
    f.file = s.archiveName;
    f.cause = "there is no archive yet: no record of this network has been archived; ";
    f.remedy = findingRemedy::archive;
    f.afterRemedy = " makes one";
    out->list.push_back(f);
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
