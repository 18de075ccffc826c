// The rows that the archive's stores read back, turned into the archive's records by one
// set of rules for both stores. Anyone who can write to the archive (a database role, or
// the SQLite file) can plant any row, so a row is taken only when each of its fields is
// what fare-network writes there:
//   a number   decimal as the databases write one ('-' only before a digit other than 0,
//              no leading zero, no blank), within the type it is read into;
//   a time     local time 'YYYY-MM-DD hh:mm:ss' of a day of the calendar;
//   a kind     one of the seven kinds of card change that fare-network makes;
//   a text     any bytes but NUL;
// and SQL NULL only where the schema allows it. Any other row stops the read with one line
// that names its table, never a zero taken for garbage or a number that overflows.
//
// A store gives each field as its text (SQLite's text of the column, libpq's text of the
// value) or as NULL, in the order that each converter lists; the converters call no
// database, so that they are fuzzed alone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "archive/archiveRecords.h"
#include "archive/archiveStore.h"
#include "shared/record.h"

// One field of a row as a store gives it: its text, or SQL NULL.
struct rowField {
    std::string_view text;
    bool null = false;
};
using rowFields = std::span<const rowField>;

// What the report says when a sum of its figures passes what 64 bits hold.
extern const char *const SUMS_TOO_LARGE;

// The one line for a row of table that no run wrote: "the archive holds a row in
// card_change that no run of fare-network wrote". table is one of the archive's tables
// (card_change, card_change_line, ledger_record, ledger_state, lost_record, network).
[[nodiscard]] const char *plantedRow(std::string_view table);

// The fields, each false when it is not what the rules above take (NULL included).
[[nodiscard]] bool rowNumber(rowField field, long long *value);
[[nodiscard]] bool rowNumber(rowField field, int *value);
[[nodiscard]] bool rowTime(rowField field, std::string *value);
[[nodiscard]] bool rowKind(rowField field, std::string *value);
[[nodiscard]] bool rowText(rowField field, std::string *value);

// The rows. Each returns nullptr when it takes the row, else the line that the read
// fails with (plantedRow, or SUMS_TOO_LARGE for a figure's sum); the fields are listed
// in the order the store gives them.

// card_change as check reads it: sequence (0 for a change of a version-1 archive), card,
// kind, balance_after, amount, changed_at, tap_time and tap_value (both NULL, or both
// numbers: NULL for a line that noted no tap, and from an archive of a version before
// them), and adjusted_card (NULL but for an adjustment of one card's books, and from an
// archive of a version before it). The card is the text the store holds.
[[nodiscard]] const char *readArchivedChange(rowFields row, archivedChange *change);
// card_change as a copy or an archive run reads it: sequence, card, kind, balance_before
// or NULL, balance_after, amount, changed_at, tap_time and tap_value (as above), its
// reuse (a count: 0 for an archive of a version before it), and adjusted_card (as above).
[[nodiscard]] const char *readStoredChange(rowFields row, storedChange *change);
// ledger_record summed by generation: ledger, generation, records, charged, the first and
// the last record_no, and the count of its rows in card_tap (0 for an archive before them).
[[nodiscard]] const char *readGeneration(rowFields row, archivedGeneration *generation);
// ledger_state: ledger, resets, removed, generation, archived.
[[nodiscard]] const char *readLedgerState(rowFields row, std::string *ledger, archivedLedgerState *state);
// lost_record: ledger, generation, lost, noticed_at.
[[nodiscard]] const char *readLoss(rowFields row, archivedLoss *loss);
// ledger_record's five fields of the ledger record: packed_time, mot, in_out, payment,
// terminal_info.
[[nodiscard]] const char *readRecordFields(rowFields row, paymentData *fields);
// ledger_record whole: ledger, generation, record_no, the five fields, archived_at,
// tapped_at or NULL (read as an empty text); then, joined to it, its card_tap's card,
// charged and balance_after, all three NULL for a record with none. The card is taken as
// the store gives it (the PostgreSQL store's escape is its own to undo).
[[nodiscard]] const char *readArchivedRecord(rowFields row, archivedRecord *record);
// card_tap summed for one card: the card as the store gives it, its count of taps and what
// they charged (a sum).
[[nodiscard]] const char *readCardTapTotal(rowFields row, std::string *card, cardTapSum *sum);
// The terminal whose terminal ledger a ledger file is (card_tap.terminal), or 0 for a
// mode ledger.
[[nodiscard]] long long terminalOfLedger(const std::string &ledger);

// The report's figures, each row with its network first: the taps of a ledger in an hour
// of a day (network, day YYYY-MM-DD, ledger, hour 0 to 23, taps, charged), the card
// changes of a kind on a day (network, day, kind, changes, amount), the records with no moment (network, records,
// charged) and the records that resets removed unseen (network, lost).
[[nodiscard]] const char *readTapFigures(rowFields row, storedFigures::taps *taps);
[[nodiscard]] const char *readChangeFigures(rowFields row, storedFigures::changes *changes);
[[nodiscard]] const char *readUndatedFigures(rowFields row, storedFigures::undated *undated);
[[nodiscard]] const char *readLostFigures(rowFields row, std::pair<std::string, long long> *lost);

// The words for totals that differ from what their records add up to (check --recount):
// how many groups, and the first of them as the store names it.
[[nodiscard]] std::string totalsDifferingProblem(long long groups, const std::string &first);
