// Fuzzes the converters of the rows that the archive's stores read back (archiveRows.h),
// with no database: the first byte picks the kind of row, the rest is its fields, one a
// line, a field of the one byte 0xff standing for SQL NULL. Every row a converter takes
// writes back as the same fields: each number in its one decimal text, each text as it
// was, NULL where the record holds none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiveRows.h"

namespace {

using texts = std::vector<std::optional<std::string>>;

// Gives the one decimal text that std::to_string makes, with no plus sign and no leading zero. A
// converter that read "007" as 7 would therefore write back "7" and fail the comparison in same.
std::optional<std::string> number(long long v) { return std::to_string(v); }

// Aborts unless the fields rebuilt from a converted record match the row one for one. The size
// check comes first, since the loop indexes both by the row's length; it also catches a converter
// that takes a row with too many or too few fields.
void same(const texts &written, const std::vector<rowField> &row) {
    if (written.size() != row.size()) std::abort();
    for (std::size_t i = 0; i < row.size(); ++i) {
        // Equality here means a mismatch: a value written where the row held NULL (true and true),
        // or none where the row held text (false and false).
        if (written[i].has_value() == row[i].null) std::abort();
        if (written[i] && *written[i] != row[i].text) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Without a first byte there is no kind to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<rowField> row;
    // Splits at each newline and runs at least once, so the row has at least one field and row[0]
    // exists in the default case. "5\n" gives two fields, "5" and an empty text, which is not
    // NULL.
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        std::string_view field = text.substr(start, end == std::string_view::npos ? end : end - start);
        row.push_back(field == "\xff" ? rowField{{}, true} : rowField{field});
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Kinds 0 to 11 are whole rows and 12 falls to the default; a first byte of 25 gives 12, one
    // of 13 gives 0 again.
    switch (data[0] % 13) {
        case 0: {
            archivedChange c{};
            // A null result means the row was taken; a refused row ends the run quietly. hasTap
            // governs both tap fields, so a row with just one of them NULL must be refused. An
            // empty adjustedCard stands for NULL, so an empty text there must be refused too.
            if (readArchivedChange(row, &c) == nullptr)
                same({number(c.sequence), c.card, c.kind, number(c.balanceAfter), number(c.amount), c.changedAt,
                      c.hasTap ? number(c.tapTime) : std::nullopt, c.hasTap ? number(c.tapValue) : std::nullopt,
                      c.adjustedCard.empty() ? std::nullopt : std::optional<std::string>(c.adjustedCard)},
                     row);
            break;
        }
        case 1: {
            storedChange c{};
            // hasBefore keeps an unknown earlier balance apart from one of 0: the first writes
            // back as NULL, the second as "0".
            if (readStoredChange(row, &c) == nullptr)
                same(
                    {number(c.sequence), c.card, c.kind, c.hasBefore ? number(c.balanceBefore) : std::nullopt,
                     number(c.balanceAfter), number(c.amount), c.changedAt, c.hasTap ? number(c.tapTime) : std::nullopt,
                     c.hasTap ? number(c.tapValue) : std::nullopt, number(c.reuse),
                     c.adjustedCard.empty() ? std::nullopt : std::optional<std::string>(c.adjustedCard)},
                    row);
            break;
        }
        case 2: {
            archivedGeneration g{};
            if (readGeneration(row, &g) == nullptr)
                same({g.ledger, number(g.generation), number(g.records), number(g.charged), number(g.firstRecordNo),
                      number(g.lastRecordNo), number(g.cardTaps)},
                     row);
            break;
        }
        case 3: {
            std::string ledger;
            archivedLedgerState s{};
            if (readLedgerState(row, &ledger, &s) == nullptr)
                same({ledger, number(s.resets), number(s.removed), number(s.generation), number(s.archived)}, row);
            break;
        }
        case 4: {
            archivedLoss l{};
            if (readLoss(row, &l) == nullptr) same({l.ledger, number(l.generation), number(l.lost), l.noticedAt}, row);
            break;
        }
        case 5: {
            paymentData f{};
            // A number too large for its field would write back changed, so the converter has to
            // refuse it rather than cut it down.
            if (readRecordFields(row, &f) == nullptr)
                same({number(f.lastTimeInfo_P), number(f.mot_P), number(f.inOut_P), number(f.payment),
                      number(f.terminalInfo)},
                     row);
            break;
        }
        case 6: {
            archivedRecord r{};
            // One flag, hasCardTap, covers card, charged and balanceAfter, which are NULL together
            // or not at all; tappedAt is NULL on its own, shown by an empty text.
            if (readArchivedRecord(row, &r) == nullptr) {
                const paymentData &f = r.fields;
                same({r.ledger, number(r.generation), number(r.recordNo), number(f.lastTimeInfo_P), number(f.mot_P),
                      number(f.inOut_P), number(f.payment), number(f.terminalInfo), r.archivedAt,
                      r.tappedAt.empty() ? std::nullopt : std::optional<std::string>(r.tappedAt),
                      r.hasCardTap ? std::optional<std::string>(r.card) : std::nullopt,
                      r.hasCardTap ? number(r.charged) : std::nullopt,
                      r.hasCardTap ? number(r.balanceAfter) : std::nullopt},
                     row);
            }
            break;
        }
        case 7: {
            storedFigures::taps t{};
            if (readTapFigures(row, &t) == nullptr) {
                // The round trip alone would let an hour of 24 through, as it writes back
                // unchanged, so the range is checked apart.
                if (t.hour < 0 || t.hour > 23) std::abort();
                same({t.network, t.day, t.ledger, number(t.hour), number(t.taps), number(t.charged)}, row);
            }
            break;
        }
        case 8: {
            storedFigures::changes c{};
            if (readChangeFigures(row, &c) == nullptr)
                same({c.network, c.day, c.kind, number(c.changes), number(c.amount)}, row);
            break;
        }
        case 9: {
            storedFigures::undated u{};
            if (readUndatedFigures(row, &u) == nullptr) same({u.network, number(u.records), number(u.charged)}, row);
            break;
        }
        case 10: {
            std::pair<std::string, long long> lost;
            if (readLostFigures(row, &lost) == nullptr) same({lost.first, number(lost.second)}, row);
            break;
        }
        case 11: {
            std::string card;
            cardTapSum sum{};
            if (readCardTapTotal(row, &card, &sum) == nullptr) {
                // A total must count at least one tap and name a card; "0" or an empty name would
                // survive the round trip.
                if (sum.taps <= 0 || card.empty()) std::abort();
                same({card, number(sum.taps), number(sum.charged)}, row);
            }
            break;
        }
        default: {
            // The fields alone: a time is one of the calendar, and a number writes back.
            std::string time;
            // An accepted time has the 19 characters of a form like 2027-01-01 03:00:00 and comes
            // back unaltered.
            if (rowTime(row[0], &time) && (time.size() != 19 || time != row[0].text)) std::abort();
            int small = 0;
            long long wide = 0;
            // What fits an int must also be read as a long long, with the same value. The reverse
            // is not asked, since a wide number may not fit an int.
            if (rowNumber(row[0], &small) && (!rowNumber(row[0], &wide) || wide != small)) std::abort();
            if (rowNumber(row[0], &wide) && std::to_string(wide) != row[0].text) std::abort();
            break;
        }
    }
    return 0;
}
