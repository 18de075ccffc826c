// The archive's rows read back into its records, by one set of rules for both stores.
#include "archive/archiveRows.h"

#include <charconv>
#include <limits>

#include "archive/archiveDates.h"
#include "archive/cardChanges.h"

// Turns one row at a time, given as text or NULL fields, into a record, and answers nullptr or the
// fixed line the read fails with. A row reader tests the column count before it indexes any field,
// then runs the field checks in a short-circuit chain that ends at the first misfit. Numbers of
// every width pass through decimal, so its spelling rules hold for plain numbers, counts and sums
// alike. The record is filled as the chain goes, so after a refusal it may be half written and
// must not be used.
const char *const SUMS_TOO_LARGE = "the report's sums are too large to add up";

namespace {

// A number as SQLite and PostgreSQL write an integer: "0", or an optional '-' and digits
// with no leading zero. Taken into long long; *tooLarge when only its size is wrong.
bool decimal(rowField field, long long *value, bool *tooLarge = nullptr) {
    // Cleared before the early returns, so a NULL or misspelt field never reads as one that is
    // only too large.
    if (tooLarge != nullptr) *tooLarge = false;
    std::string_view t = field.text;
    if (field.null || t.empty()) return false;
    // The index of the first digit: 0 for "5", 1 for "-5". A lone "-" has size 1, equal to that
    // index, and is refused before t[digits] is read.
    std::size_t digits = t[0] == '-' ? 1 : 0;
    if (digits == t.size() || t[digits] < '0' || t[digits] > '9') return false;
    if (t[digits] == '0' && (t.size() > digits + 1 || digits == 1)) return false;  // "007", "-0", "-05"
    // Every character is checked before the conversion, because from_chars reports an overlong run
    // of digits as out of range even when garbage follows it, and that would set *tooLarge for a
    // misspelt field.
    for (std::size_t i = digits; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    // On overflow, as for "9223372036854775808", one past the largest long long, from_chars leaves
    // *value as it was.
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), *value);
    if (error == std::errc::result_out_of_range && tooLarge != nullptr) *tooLarge = true;
    return error == std::errc() && end == t.data() + t.size();
}

// Reads t[at] and t[at + 1] unchecked, so the caller must have made sure of the length; rowTime
// does so by its test for 19 characters. *value is written even when it is then refused for
// passing most.
bool twoDigits(std::string_view t, std::size_t at, int most, int *value) {
    if (t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
    *value = (t[at] - '0') * 10 + (t[at + 1] - '0');
    return *value <= most;
}

// A figure's sum: a decimal number, or SUMS_TOO_LARGE when it passes 64 bits.
const char *sum(rowField field, long long *value, const char *table) {
    bool tooLarge = false;
    // A well-formed number that is too large is blamed on the size of the sum, while "12a" or NULL
    // is blamed on the row.
    if (decimal(field, value, &tooLarge)) return nullptr;
    return tooLarge ? SUMS_TOO_LARGE : plantedRow(table);
}

// A day of the calendar, YYYY-MM-DD.
bool day(rowField field, std::string *value) {
    // The three parts are parsed only for the check; the text itself is what is kept.
    int year = 0, month = 0, d = 0;
    if (field.null || !parseDay(std::string(field.text), &year, &month, &d)) return false;
    *value = std::string(field.text);
    return true;
}

// A count of rows or records: a number of 0 or more.
bool count(rowField field, long long *value) { return rowNumber(field, value) && *value >= 0; }

}  // namespace

// The answers are string literals, so the pointer stays valid and nobody frees it. That is why the
// lines are written out whole, not put together from the table's name.
const char *plantedRow(std::string_view table) {
    static constexpr std::pair<std::string_view, const char *> LINES[] = {
        {"card_change", "the archive holds a row in card_change that no run of fare-network wrote"},
        {"card_change_line", "the archive holds a row in card_change_line that no run of fare-network wrote"},
        {"card_tap", "the archive holds a row in card_tap that no run of fare-network wrote"},
        {"ledger_record", "the archive holds a row in ledger_record that no run of fare-network wrote"},
        {"ledger_state", "the archive holds a row in ledger_state that no run of fare-network wrote"},
        {"lost_record", "the archive holds a row in lost_record that no run of fare-network wrote"},
        {"network", "the archive holds a row in network that no run of fare-network wrote"},
        {"tap_total", "the archive holds a row in tap_total that no run of fare-network wrote"},
    };
    for (const auto &[name, line] : LINES)
        if (name == table) return line;
    // A table without a line of its own still gets a failure, never nullptr, which the row readers
    // would pass on as success.
    return "the archive holds a row that no run of fare-network wrote";
}

bool rowNumber(rowField field, long long *value) { return decimal(field, value); }

// Read wide first, then narrowed: "3000000000" fits long long but passes the int maximum of
// 2147483647, so it is refused instead of wrapping, and *value stays untouched.
bool rowNumber(rowField field, int *value) {
    long long wide = 0;
    if (!decimal(field, &wide) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(wide);
    return true;
}

// 'YYYY-MM-DD hh:mm:ss' of a day of the calendar; a second of 60 is one that the clock
// may give at a leap second.
bool rowTime(rowField field, std::string *value) {
    std::string_view t = field.text;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length is tested first, since the fixed positions after it (10, 13, 16 and the digit
    // pairs) are read without further checks. An hour of "24" fails here, as does a minute of
    // "60".
    if (field.null || t.size() != 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
        !parseDay(std::string(t.substr(0, 10)), &year, &month, &day) || !twoDigits(t, 11, 23, &hour) ||
        !twoDigits(t, 14, 59, &minute) || !twoDigits(t, 17, 60, &second))
        return false;
    *value = std::string(t);
    return true;
}

// The match is exact, and NULL matches no kind.
bool rowKind(rowField field, std::string *value) {
    for (const char *kind : CARD_CHANGE_KINDS) {
        if (!field.null && field.text == kind) {
            *value = kind;
            return true;
        }
    }
    return false;
}

// An empty text is taken, so a reader that needs a name or a card tests for empty itself.
bool rowText(rowField field, std::string *value) {
    if (field.null || field.text.find('\0') != std::string_view::npos) return false;
    *value = std::string(field.text);
    return true;
}

// A card's last tap: tap_time and tap_value, both NULL or both numbers within int.
bool rowTap(rowField time, rowField value, bool *hasTap, int *tapTime, int *tapValue) {
    *hasTap = !time.null;
    *tapTime = *tapValue = 0;
    // When just one of the two is NULL, the row falls through to rowNumber, which refuses NULL, so
    // half a tap never passes.
    if (time.null && value.null) return true;
    return rowNumber(time, tapTime) && rowNumber(value, tapValue);
}

namespace {

// The card of an adjustment of one card's books: NULL for every other change, and for
// an adjustment of the books as a whole.
bool rowAdjustedCard(rowField field, const std::string &kind, std::string *card) {
    // Emptied first, so that a record used again does not keep the card of an earlier row.
    card->clear();
    if (field.null) return true;
    // An empty text that is not NULL is refused, which leaves an empty card with one meaning: no
    // card was named. kind must already be read, so the callers place rowKind earlier in their
    // chains.
    return kind == "adjust" && rowText(field, card) && !card->empty();
}

}  // namespace

const char *readArchivedChange(rowFields row, archivedChange *c) {
    if (row.size() == 9 && rowNumber(row[0], &c->sequence) && rowText(row[1], &c->card) && rowKind(row[2], &c->kind) &&
        rowNumber(row[3], &c->balanceAfter) && rowNumber(row[4], &c->amount) && rowTime(row[5], &c->changedAt) &&
        rowTap(row[6], row[7], &c->hasTap, &c->tapTime, &c->tapValue) &&
        rowAdjustedCard(row[8], c->kind, &c->adjustedCard))
        return nullptr;
    return plantedRow("card_change");
}

const char *readStoredChange(rowFields row, storedChange *c) {
    // Set ahead of the chain because the chain asks it whether to parse balance_before. The size
    // is tested here too, as indexing a short span is undefined.
    c->hasBefore = row.size() == 11 && !row[3].null;
    c->balanceBefore = 0;
    if (row.size() == 11 && rowNumber(row[0], &c->sequence) && rowText(row[1], &c->card) && rowKind(row[2], &c->kind) &&
        (!c->hasBefore || rowNumber(row[3], &c->balanceBefore)) && rowNumber(row[4], &c->balanceAfter) &&
        rowNumber(row[5], &c->amount) && rowTime(row[6], &c->changedAt) &&
        rowTap(row[7], row[8], &c->hasTap, &c->tapTime, &c->tapValue) && count(row[9], &c->reuse) &&
        rowAdjustedCard(row[10], c->kind, &c->adjustedCard))
        return nullptr;
    return plantedRow("card_change");
}

const char *readGeneration(rowFields row, archivedGeneration *g) {
    // The card taps are counted among the generation's own records, so 6 taps for 5 records is
    // refused. charged may be negative, unlike the two counts.
    if (row.size() == 7 && rowText(row[0], &g->ledger) && rowNumber(row[1], &g->generation) &&
        count(row[2], &g->records) && rowNumber(row[3], &g->charged) && rowNumber(row[4], &g->firstRecordNo) &&
        rowNumber(row[5], &g->lastRecordNo) && count(row[6], &g->cardTaps) && g->cardTaps <= g->records)
        return nullptr;
    return plantedRow("ledger_record");
}

// The ledger's name comes out separately because archivedLedgerState has no field for it.
const char *readLedgerState(rowFields row, std::string *ledger, archivedLedgerState *s) {
    if (row.size() == 5 && rowText(row[0], ledger) && rowNumber(row[1], &s->resets) && rowNumber(row[2], &s->removed) &&
        rowNumber(row[3], &s->generation) && rowNumber(row[4], &s->archived))
        return nullptr;
    return plantedRow("ledger_state");
}

const char *readLoss(rowFields row, archivedLoss *l) {
    if (row.size() == 4 && rowText(row[0], &l->ledger) && rowNumber(row[1], &l->generation) &&
        rowNumber(row[2], &l->lost) && rowTime(row[3], &l->noticedAt))
        return nullptr;
    return plantedRow("lost_record");
}

// The type of each field of paymentData picks the rowNumber overload, and with it the range that
// is accepted.
const char *readRecordFields(rowFields row, paymentData *f) {
    if (row.size() == 5 && rowNumber(row[0], &f->lastTimeInfo_P) && rowNumber(row[1], &f->mot_P) &&
        rowNumber(row[2], &f->inOut_P) && rowNumber(row[3], &f->payment) && rowNumber(row[4], &f->terminalInfo))
        return nullptr;
    return plantedRow("ledger_record");
}

const char *readArchivedRecord(rowFields row, archivedRecord *r) {
    // These are reset because a row with NULL in tapped_at or in the card tap columns is taken
    // without writing them.
    r->tappedAt.clear();
    r->card.clear();
    r->charged = r->balanceAfter = 0;
    // The size test comes before subspan(3, 5), which needs columns 3 to 7 to exist. The line
    // readRecordFields returns is dropped, being the same one given here.
    if (row.size() != 13 || !rowText(row[0], &r->ledger) || !rowNumber(row[1], &r->generation) ||
        !rowNumber(row[2], &r->recordNo) || readRecordFields(row.subspan(3, 5), &r->fields) != nullptr ||
        !rowTime(row[8], &r->archivedAt) || !(row[9].null || rowTime(row[9], &r->tappedAt)))
        return plantedRow("ledger_record");
    r->hasCardTap = !row[10].null;
    // The card column decides whether there is a tap; charged or balance_after without a card is
    // refused. From here on the failure names card_tap, since the ledger_record part has already
    // passed.
    if (!r->hasCardTap) return row[11].null && row[12].null ? nullptr : plantedRow("card_tap");
    // Only a terminal ledger's record may carry a card tap, so one joined to any other ledger is
    // refused.
    if (!rowText(row[10], &r->card) || r->card.empty() || !rowNumber(row[11], &r->charged) ||
        !rowNumber(row[12], &r->balanceAfter) || terminalOfLedger(r->ledger) == 0)
        return plantedRow("card_tap");
    return nullptr;
}

const char *readCardTapTotal(rowFields row, std::string *card, cardTapSum *s) {
    // A card is listed here only for the taps it has, so a total of 0 taps is refused.
    if (row.size() != 3 || !rowText(row[0], card) || card->empty() || !count(row[1], &s->taps) || s->taps == 0)
        return plantedRow("card_tap");
    return sum(row[2], &s->charged, "card_tap");
}

long long terminalOfLedger(const std::string &ledger) {
    for (const terminalFiles &t : TERMINALS)
        if (ledger == t.terminalLedger) return t.number;
    // Callers take 0 as "no terminal ledger"; a name that matches nothing in TERMINALS gives it
    // too.
    return 0;
}

const char *readTapFigures(rowFields row, storedFigures::taps *t) {
    // The hour is compared only after rowNumber has filled it, so the order of these tests
    // matters.
    if (row.size() != 6 || !rowText(row[0], &t->network) || !day(row[1], &t->day) || !rowText(row[2], &t->ledger) ||
        !rowNumber(row[3], &t->hour) || t->hour < 0 || t->hour > 23 || !count(row[4], &t->taps))
        return plantedRow("ledger_record");
    return sum(row[5], &t->charged, "ledger_record");
}

const char *readChangeFigures(rowFields row, storedFigures::changes *c) {
    if (row.size() != 5 || !rowText(row[0], &c->network) || !day(row[1], &c->day) || !rowKind(row[2], &c->kind) ||
        !count(row[3], &c->changes))
        return plantedRow("card_change");
    // The amount may be negative, so it goes through sum and not count; the number of changes may
    // not.
    return sum(row[4], &c->amount, "card_change");
}

const char *readUndatedFigures(rowFields row, storedFigures::undated *u) {
    if (row.size() != 3 || !rowText(row[0], &u->network) || !count(row[1], &u->records))
        return plantedRow("ledger_record");
    return sum(row[2], &u->charged, "ledger_record");
}

const char *readLostFigures(rowFields row, std::pair<std::string, long long> *lost) {
    if (row.size() != 2 || !rowText(row[0], &lost->first)) return plantedRow("lost_record");
    return sum(row[1], &lost->second, "lost_record");
}

// The count sets the plural: 1 gives "1 group", 3 gives "3 groups".
std::string totalsDifferingProblem(long long groups, const std::string &first) {
    return "the archive's totals of the ledger records differ from what its records add up to in " +
           std::to_string(groups) + " group" + (groups == 1 ? "" : "s") + " (the first: " + first +
           "), so its reports are not its records'";
}
