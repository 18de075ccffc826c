// The archive's rows read back by one set of rules for both stores: the rows that runs
// write are read exactly, and each kind of field that no run writes stops the read with
// the line that names its table.
#include "archive/archiveRows.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using texts = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

// Reads a row of texts through a converter, as a store gives it.
const char *readRow(const texts &row, const std::function<const char *(rowFields)> &convert) {
    // A NULL travels as an empty text with the second member set, so a converter can tell it from
    // a field that is really empty. The fields live only until this function returns: what a
    // converter returns must not point into them, because the callers compare it afterwards.
    std::vector<rowField> fields;
    for (const auto &t : row) fields.push_back(t ? rowField{*t} : rowField{{}, true});
    return convert(fields);
}

// A converter accepts a row by returning nullptr, and only then do the members it filled mean
// anything. The rows lean on the edges of what is allowed: both ends of an int and of 64 bits,
// negative balances, a leap day and a second of 60.
TEST(ArchiveRows, RowsThatRunsWriteAreReadExactly) {
    archivedChange change{};
    // The columns in order are sequence, card, kind, balance after, amount, time of the change,
    // tap time, tap value and adjusted card. The card is text and keeps its leading zeros, while a
    // number written 07 is refused in the next test.
    EXPECT_EQ(readRow({"7", "0012", "topup", "-5", "-2147483648", "2026-03-05 07:00:00", "-2147483648", "2147483647",
                       std::nullopt},
                      [&](rowFields r) { return readArchivedChange(r, &change); }),
              nullptr);
    // The two tap columns go together: both filled gives a tap, both NULL gives none, and one
    // without the other stops the read.
    EXPECT_TRUE(change.hasTap);
    // 2147483648 does not fit an int, so the literal has a wider type before the minus is applied;
    // the comparison is still by value, with the smallest int.
    EXPECT_EQ(change.tapTime, -2147483648);
    EXPECT_EQ(change.tapValue, 2147483647);
    EXPECT_EQ(change.sequence, 7);
    EXPECT_EQ(change.card, "0012");
    EXPECT_EQ(change.kind, "topup");
    EXPECT_EQ(change.balanceAfter, -5);
    // The amount is compared as a 64-bit number. Balances are held to an int: 2147483648 is
    // refused as a balance, while an amount is refused only past 64 bits.
    EXPECT_EQ(change.amount, -2147483648LL);
    EXPECT_EQ(change.changedAt, "2026-03-05 07:00:00");

    // A stored change has eleven columns, against nine for an archived one: the balance before
    // stands ahead of the balance after, and the reuse count comes between the tap value and the
    // adjusted card.
    storedChange stored{};
    // Both passes fill the same object, so the second must overwrite what the first left: NULL
    // gives no balance before and a 0 in its place, then 2147483647 gives the largest int. The
    // time is valid on two counts: 2024 has a 29 February, and 60 is the last second accepted, 61
    // being refused.
    for (const auto &[before, hasBefore, balanceBefore] :
         {std::tuple<std::optional<std::string>, bool, int>{std::nullopt, false, 0},
          {"2147483647", true, 2147483647}}) {
        // A change that noted no tap, or one of an archive before the tap: both NULL.
        EXPECT_EQ(readRow({"-3", "a reason \\x01", "adjust", before, "0", "9223372036854775807", "2024-02-29 23:59:60",
                           std::nullopt, std::nullopt, "2", "0012"},
                          [&](rowFields r) { return readStoredChange(r, &stored); }),
                  nullptr);
        EXPECT_FALSE(stored.hasTap);
        EXPECT_EQ(stored.sequence, -3);
        // For an adjustment the card column carries the reason. The doubled backslash makes this
        // text hold a backslash, x, 0 and 1 as four printable characters, and the reader must hand
        // them back as they are instead of turning them into one byte.
        EXPECT_EQ(stored.card, "a reason \\x01");
        EXPECT_EQ(stored.hasBefore, hasBefore);
        EXPECT_EQ(stored.balanceBefore, balanceBefore);
        // This is the largest signed 64-bit number; one more, 9223372036854775808, is refused in
        // the next test.
        EXPECT_EQ(stored.amount, 9223372036854775807LL);
        EXPECT_EQ(stored.reuse, 2);
        // With the reason in the card column, this last column is what names the card being
        // adjusted. It is allowed for an adjustment only, and may then be neither empty nor hold a
        // NUL byte.
        EXPECT_EQ(stored.adjustedCard, "0012");
    }

    // After the ledger's name come generation, records, sum charged, first and last record number,
    // and the count of card taps. Record numbers start at 0, so three records run from 0 to 2. The
    // card taps may not exceed the records: 2 against 1 is refused in the next test.
    archivedGeneration g{};
    EXPECT_EQ(readRow({"paymentData_UM.txt", "2", "3", "1250", "0", "2", "0"},
                      [&](rowFields r) { return readGeneration(r, &g); }),
              nullptr);
    // Joined into one text, the members are checked at once and a failure shows them side by side;
    // the blanks keep neighbouring numbers apart.
    EXPECT_EQ(g.ledger + " " + std::to_string(g.generation) + " " + std::to_string(g.records) + " " +
                  std::to_string(g.charged) + " " + std::to_string(g.firstRecordNo) + " " +
                  std::to_string(g.lastRecordNo),
              "paymentData_UM.txt 2 3 1250 0 2");

    // The ledger's name goes to a string of its own, since the state holds only the counts.
    std::string ledger;
    archivedLedgerState state{};
    EXPECT_EQ(readRow({"paymentData_7003.txt", "1", "4", "2", "0"},
                      [&](rowFields r) { return readLedgerState(r, &ledger, &state); }),
              nullptr);
    EXPECT_EQ(ledger, "paymentData_7003.txt");
    // Each count is a single digit and gets its own decimal place: 1 reset, 4 removed, generation
    // 2 and 0 archived make 1000 + 400 + 20 + 0 = 1420. The four digits differ, so two columns
    // read in each other's place would change the sum.
    EXPECT_EQ(state.resets * 1000 + state.removed * 100 + state.generation * 10 + state.archived, 1420);

    // The columns are ledger, generation, number lost and the time it was noticed, which must be a
    // full date and time: a word such as "yesterday" stops the read.
    archivedLoss loss{};
    EXPECT_EQ(readRow({"paymentData_UB.txt", "1", "2", "2026-03-06 09:00:00"},
                      [&](rowFields r) { return readLoss(r, &loss); }),
              nullptr);
    EXPECT_EQ(
        loss.ledger + " " + std::to_string(loss.generation) + " " + std::to_string(loss.lost) + " " + loss.noticedAt,
        "paymentData_UB.txt 1 2 2026-03-06 09:00:00");

    archivedRecord record{};
    // A record whose tap time is NULL is accepted and shows an empty text. In the second pass the
    // full time agrees with the packed one: 305140710 is month 3, day 05, 14:07:10. The packed
    // form has no year, so the year comes from this column alone.
    for (const auto &[tapped, shown] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, ""},
                                        {"2026-03-05 14:07:10", "2026-03-05 14:07:10"}}) {
        // Ledger, generation and record number come first, then the five fields of the record
        // itself, the time of archiving, the tap time, and last the card, charge and balance after
        // of the joined card tap.
        EXPECT_EQ(readRow({"paymentData_7003.txt", "1", "0", "305140710", "0", "1", "1050", "-70030000",
                           "2026-03-06 09:00:00", tapped, std::nullopt, std::nullopt, std::nullopt},
                          [&](rowFields r) { return readArchivedRecord(r, &record); }),
                  nullptr);
        // All three joined columns are NULL here, which means that the record has no card tap and
        // is no error.
        EXPECT_FALSE(record.hasCardTap);
        EXPECT_TRUE(sameRecord(record.fields, paymentData{305140710, 0, 1, 1050, -70030000}));
        EXPECT_EQ(record.ledger + " " + std::to_string(record.generation) + " " + std::to_string(record.recordNo),
                  "paymentData_7003.txt 1 0");
        EXPECT_EQ(record.archivedAt, "2026-03-06 09:00:00");
        EXPECT_EQ(record.tappedAt, shown);
    }
    // Joined to its card tap: the card, the amount charged and the balance after.
    EXPECT_EQ(readRow({"paymentData_7003.txt", "1", "0", "305140710", "0", "1", "0", "70030000", "2026-03-06 09:00:00",
                       std::nullopt, "0012,x", "0", "-40"},
                      [&](rowFields r) { return readArchivedRecord(r, &record); }),
              nullptr);
    // The same object had no card tap after the loop, so the flag must be set anew. The comma in
    // the card is ordinary text, a charge of 0 is a real value unlike NULL, and the balance after
    // may be negative.
    EXPECT_TRUE(record.hasCardTap);
    EXPECT_EQ(record.card + " " + std::to_string(record.charged) + " " + std::to_string(record.balanceAfter),
              "0012,x 0 -40");

    // Each read appends an empty row and passes its address, so the converter fills it in place.
    // The address is used only during that call, before another row is appended.
    storedFigures f;
    // The columns are network, day, ledger, hour, taps and sum charged; 23 is the last hour
    // accepted, 24 being refused.
    EXPECT_EQ(readRow({"north", "2024-02-29", "paymentData_UM.txt", "23", "2", "2100"},
                      [&](rowFields r) { return readTapFigures(r, &f.tapRows.emplace_back()); }),
              nullptr);
    EXPECT_EQ(readRow({"", "2026-12-31", "opening", "1", "-50"},
                      [&](rowFields r) { return readChangeFigures(r, &f.changeRows.emplace_back()); }),
              nullptr);
    // Zeros are accepted in this row, whereas a card's summed taps must count at least one.
    EXPECT_EQ(
        readRow({"north", "0", "0"}, [&](rowFields r) { return readUndatedFigures(r, &f.undatedRows.emplace_back()); }),
        nullptr);
    EXPECT_EQ(readRow({"north", "12"}, [&](rowFields r) { return readLostFigures(r, &f.lost.emplace_back()); }),
              nullptr);
    // No separators are put between the members: hour 23, 2 taps and 2100 charged run together as
    // 2322100 after the ledger's name.
    EXPECT_EQ(f.tapRows[0].network + f.tapRows[0].day + f.tapRows[0].ledger + std::to_string(f.tapRows[0].hour) +
                  std::to_string(f.tapRows[0].taps) + std::to_string(f.tapRows[0].charged),
              "north2024-02-29paymentData_UM.txt2322100");
    EXPECT_EQ(f.changeRows[0].kind + std::to_string(f.changeRows[0].changes) + std::to_string(f.changeRows[0].amount),
              "opening1-50");
    // A lost figure is kept as a plain pair of network and count, the count being 64 bits wide.
    EXPECT_EQ(f.lost[0], std::make_pair(std::string("north"), 12LL));
    // As with the ledger state, the name is returned apart from the figures.
    std::string card;
    cardTapSum sum{};
    EXPECT_EQ(readRow({"0012", "2000", "2100000"}, [&](rowFields r) { return readCardTapTotal(r, &card, &sum); }),
              nullptr);
    EXPECT_EQ(card + " " + std::to_string(sum.taps) + " " + std::to_string(sum.charged), "0012 2000 2100000");
}

// Every planted row must be refused with the text for its table. What a converter has written into
// its output by then is not looked at.
TEST(ArchiveRows, FieldsThatNoRunWritesStopTheReadNamingTheTable) {
    const std::string changed = "2026-03-05 07:00:00";
    // Starts from a top-up row that would be accepted and replaces one column, so that the refusal
    // can come only from that column. The position counts from 0 (sequence) to 8 (adjusted card)
    // and is not checked, so it must stay in that range.
    auto change = [&](const std::string &field, int at) {
        texts row = {"7", "0012", "topup", "5000", "5000", changed, "305140710", "70030000", std::nullopt};
        row[static_cast<std::size_t>(at)] = field;
        return row;
    };
    // The table is part of the expectation because one converter can blame different tables; the
    // description only labels a failure.
    struct planted {
        const char *what;
        texts row;
        std::function<const char *(rowFields)> convert;
        const char *table;
    };
    // The converters below capture these objects by reference, so they have to be declared before
    // the cases and outlive them. They are shared by the cases and serve only as places to write
    // to.
    archivedChange c{};
    storedChange s{};
    archivedGeneration g{};
    // This string takes the ledger's name from a ledger state and the card from a card's summed
    // taps.
    std::string ledger;
    archivedLedgerState st{};
    archivedLoss loss{};
    paymentData fields{};
    // A joined record draws on two tables. A bad tap time, such as month 13, is blamed on
    // ledger_record; a missing card, a balance after past an int, or a card tap joined to a mode
    // ledger is blamed on card_tap.
    archivedRecord record{};
    cardTapSum sums{};
    storedFigures f;
    auto asChange = [&](rowFields r) { return readArchivedChange(r, &c); };
    // Reads the five fields of a record alone, without the ledger, generation and times that
    // surround them in a joined row.
    auto asRecord = [&](rowFields r) { return readRecordFields(r, &fields); };
    // The card with a NUL is spelled in two literals because "\012" in one would be a single octal
    // escape, a newline. Its length of 5 is given because a string built from the bare literal
    // would end at the NUL and plant the card 00 instead. The numeric bounds sit one past the
    // limit: 2147483648 for an int and 9223372036854775808 for 64 bits.
    const std::vector<planted> cases = {
        {"a text for a number", change("abc", 0), asChange, "card_change"},
        {"an empty number", change("", 0), asChange, "card_change"},
        {"a number with a blank", change(" 7", 0), asChange, "card_change"},
        {"a number with a plus", change("+7", 0), asChange, "card_change"},
        {"a leading zero", change("07", 0), asChange, "card_change"},
        {"minus zero", change("-0", 0), asChange, "card_change"},
        {"a real", change("7.0", 0), asChange, "card_change"},
        {"a real's exponent", change("5.0e+18", 4), asChange, "card_change"},
        {"past 64 bits", change("9223372036854775808", 4), asChange, "card_change"},
        {"a balance past an int", change("2147483648", 3), asChange, "card_change"},
        {"NULL where the schema has none", change("", 3), asChange, "card_change"},
        {"a kind that no run writes", change("gift", 2), asChange, "card_change"},
        {"a kind in capitals", change("TOPUP", 2), asChange, "card_change"},
        {"a card with a NUL",
         change(std::string("00\0"
                            "12",
                            5),
                1),
         asChange, "card_change"},
        {"a day of no calendar", change("2025-02-29 07:00:00", 5), asChange, "card_change"},
        {"an hour past 23", change("2026-03-05 24:00:00", 5), asChange, "card_change"},
        {"a minute past 59", change("2026-03-05 07:60:00", 5), asChange, "card_change"},
        {"a second past 60", change("2026-03-05 07:00:61", 5), asChange, "card_change"},
        {"a time with a T", change("2026-03-05T07:00:00", 5), asChange, "card_change"},
        {"a time with fractions", change("2026-03-05 07:00:00.5", 5), asChange, "card_change"},
        {"a day alone", change("2026-03-05", 5), asChange, "card_change"},
        {"a field too few", {"7", "0012", "topup", "5000", "5000", changed, "0", "0"}, asChange, "card_change"},
        {"a field too many",
         {"7", "0012", "topup", "5000", "5000", changed, "0", "0", std::nullopt, "x"},
         asChange,
         "card_change"},
        {"a tap time alone",
         {"7", "0012", "topup", "5000", "5000", changed, "0", std::nullopt, std::nullopt},
         asChange,
         "card_change"},
        {"a tap value alone",
         {"7", "0012", "topup", "5000", "5000", changed, std::nullopt, "0", std::nullopt},
         asChange,
         "card_change"},
        // Only an adjustment adjusts a card's books, and it names one.
        {"an adjusted card of a top-up", change("0012", 8), asChange, "card_change"},
        {"an empty adjusted card",
         {"7", "why", "adjust", "5", "5", changed, std::nullopt, std::nullopt, ""},
         asChange,
         "card_change"},
        {"an adjusted card with a NUL",
         {"7", "why", "adjust", "5", "5", changed, std::nullopt, std::nullopt, std::string("0\0", 2)},
         asChange,
         "card_change"},
        {"a tap past an int", change("2147483648", 6), asChange, "card_change"},
        {"a tap that is no number", change("x", 7), asChange, "card_change"},
        {"a balance before that is no number",
         {"-3", "0012", "issue", "x", "0", "0", changed, std::nullopt, std::nullopt, "0", std::nullopt},
         [&](rowFields r) { return readStoredChange(r, &s); },
         "card_change"},
        {"a NULL sequence",
         {std::nullopt, "0012", "issue", std::nullopt, "0", "0", changed, std::nullopt, std::nullopt, "0",
          std::nullopt},
         [&](rowFields r) { return readStoredChange(r, &s); },
         "card_change"},
        {"a reuse below 0",
         {"3", "0012", "issue", std::nullopt, "0", "0", changed, std::nullopt, std::nullopt, "-1", std::nullopt},
         [&](rowFields r) { return readStoredChange(r, &s); },
         "card_change"},
        // A card's taps summed: a card, a count of at least one, a sum.
        {"a card's taps counted 0",
         {"0012", "0", "0"},
         [&](rowFields r) { return readCardTapTotal(r, &ledger, &sums); },
         "card_tap"},
        {"a card's taps with no card",
         {std::nullopt, "2", "2100"},
         [&](rowFields r) { return readCardTapTotal(r, &ledger, &sums); },
         "card_tap"},
        {"a card's taps with a sum that is no number",
         {"0012", "2", "2100.0"},
         [&](rowFields r) { return readCardTapTotal(r, &ledger, &sums); },
         "card_tap"},
        {"a NULL reuse",
         {"3", "0012", "issue", std::nullopt, "0", "0", changed, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt},
         [&](rowFields r) { return readStoredChange(r, &s); },
         "card_change"},
        {"a negative count",
         {"paymentData_UM.txt", "1", "-1", "0", "0", "0", "0"},
         [&](rowFields r) { return readGeneration(r, &g); },
         "ledger_record"},
        {"more card taps than records",
         {"paymentData_7003.txt", "1", "1", "0", "0", "0", "2"},
         [&](rowFields r) { return readGeneration(r, &g); },
         "ledger_record"},
        {"a NULL ledger",
         {std::nullopt, "1", "0", "1", "0"},
         [&](rowFields r) { return readLedgerState(r, &ledger, &st); },
         "ledger_state"},
        {"a loss noticed at no time",
         {"paymentData_UM.txt", "1", "2", "yesterday"},
         [&](rowFields r) { return readLoss(r, &loss); },
         "lost_record"},
        {"a payment past an int",
         {"305140710", "0", "1", "5000000000000000000", "70030000"},
         asRecord,
         "ledger_record"},
        {"a packed time of text", {"305 140710", "0", "1", "1050", "70030000"}, asRecord, "ledger_record"},
        {"a tap at no time",
         {"paymentData_UM.txt", "1", "0", "305140710", "0", "1", "1050", "70030000", changed, "2026-13-05 14:07:10",
          std::nullopt, std::nullopt, std::nullopt},
         [&](rowFields r) { return readArchivedRecord(r, &record); },
         "ledger_record"},
        {"a card tap without its card",
         {"paymentData_7003.txt", "1", "0", "305140710", "0", "1", "1050", "70030000", changed, std::nullopt,
          std::nullopt, "1050", "3950"},
         [&](rowFields r) { return readArchivedRecord(r, &record); },
         "card_tap"},
        {"a card tap of a mode ledger",
         {"paymentData_UM.txt", "1", "0", "305140710", "0", "1", "1050", "70030000", changed, std::nullopt, "0012",
          "1050", "3950"},
         [&](rowFields r) { return readArchivedRecord(r, &record); },
         "card_tap"},
        {"a balance after past an int",
         {"paymentData_7003.txt", "1", "0", "305140710", "0", "1", "1050", "70030000", changed, std::nullopt, "0012",
          "1050", "3000000000"},
         [&](rowFields r) { return readArchivedRecord(r, &record); },
         "card_tap"},
        {"an hour of no day",
         {"", "2026-03-05", "paymentData_UM.txt", "24", "1", "1050"},
         [&](rowFields r) { return readTapFigures(r, &f.tapRows.emplace_back()); },
         "ledger_record"},
        {"taps on no day of the calendar",
         {"", "2026-02-29", "paymentData_UM.txt", "8", "1", "1050"},
         [&](rowFields r) { return readTapFigures(r, &f.tapRows.emplace_back()); },
         "ledger_record"},
        {"changes on a day written otherwise",
         {"", "2026-3-05", "topup", "1", "5"},
         [&](rowFields r) { return readChangeFigures(r, &f.changeRows.emplace_back()); },
         "card_change"},
        {"a sum that is no number",
         {"", "2026-03-05", "topup", "1", "1e3"},
         [&](rowFields r) { return readChangeFigures(r, &f.changeRows.emplace_back()); },
         "card_change"},
        {"a figure of a kind that no run writes",
         {"", "2026-03-05", "gift", "1", "5"},
         [&](rowFields r) { return readChangeFigures(r, &f.changeRows.emplace_back()); },
         "card_change"},
    };
    // The texts are compared, not the pointers, and a row wrongly accepted fails too, as its
    // nullptr equals no text. The sum checked after the loop is 2 to the power 64: it is a
    // well-formed number that is merely too large, so it gets the report's own message, while
    // "1e3" in the same column is blamed on the table.
    for (const planted &p : cases)
        EXPECT_STREQ(
            readRow(p.row, p.convert),
            (std::string("the archive holds a row in ") + p.table + " that no run of fare-network wrote").c_str())
            << p.what;
    // A sum past 64 bits is what the report has always refused it as.
    EXPECT_STREQ(readRow({"", "2026-03-05", "topup", "2", "18446744073709551616"},
                         [&](rowFields r) { return readChangeFigures(r, &f.changeRows.emplace_back()); }),
                 "the report's sums are too large to add up");
}

}  // namespace
