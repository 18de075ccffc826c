// fare-network history and check's proof of each card: a card's statement adds up to its
// balance through archive runs, both kinds of reset and a move of the books; money moved
// between two tapped cards and rows planted in the archive that balance each other are
// faults that name the cards; a folder and an archive of the version before are read and
// upgraded.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

class History : public FolderTest {};

runResult at(const std::string &moment, const std::string &args) { return networkAt(".", moment, args); }

void tap(const std::string &input, const std::string &moment) {
    runResult r = runTerminal(".", input + "\n", moment);
    ASSERT_EQ(r.status, 0) << input << " " << r.err;
}

std::vector<std::vector<std::string>> csvRows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// The card's statement as CSV: its lines' amounts add up to the balance of the card file
// and of its last line, and to each line's balance when it opens with no line 'before'
// (which holds what stood before its first named tap); returns its kinds, one a line,
// with the terminal of a tap and the note.
std::string statementAddsUp(const std::string &card, const std::string &moment) {
    runResult r = at(moment, "history " + card + " --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csvRows(r.out);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return "";
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "kind", "terminal", "amount", "balance", "note"}));
    long long sum = 0;
    std::string kinds;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), 6u) << r.out;
        if (rows[i].size() != 6) return "";
        sum += std::stoll(rows[i][3]);
        if (rows[1][1] != "before" || i + 1 == rows.size()) {
            EXPECT_EQ(std::to_string(sum), rows[i][4]) << "line " << i << " of\n" << r.out;
        }
        kinds += rows[i][1] + (rows[i][2].empty() ? "" : " " + rows[i][2]) +
                 (rows[i][5].empty() ? "" : " (" + rows[i][5] + ")") + "\n";
    }
    const std::string file = readFile(card);
    std::vector<std::string> fields;
    std::istringstream in(file);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    if (fields.size() == 5) {
        EXPECT_EQ(std::to_string(sum), fields[3]) << r.out;
    }
    return kinds;
}

void expectClean(const std::string &moment, const std::string &when) {
    runResult checked = at(moment, "check");
    EXPECT_EQ(checked.status, 0) << when << "\n" << checked.out << checked.err;
}

// A card's life across the archive, both kinds of reset and a move: the statement holds
// each tap and change once, in order, and adds up to the balance at every step.
TEST_F(History, AddsUpAcrossArchiveRunsResetsAndAMove) {
    ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 1001 20000").status, 0);
    tap("0012 7003", "2026-03-05 08:10:00");
    tap("0012 7005", "2026-03-05 08:10:40");
    tap("0012 5001", "2026-03-05 08:11:10");  // a transfer to the bus
    tap("0012 5001", "2026-03-05 08:11:50");
    ASSERT_EQ(at("2026-03-05 09:00:00", "topup 0012 5000").status, 0);
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 09:01:00"),
              "issue\nboarding 7003\nalighting 7005\ntransfer 5001\nalighting 5001\ntopup\n");
    ASSERT_EQ(at("2026-03-05 10:00:00", "archive").status, 0);
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 10:01:00"),
              "issue\nboarding 7003\nalighting 7005\ntransfer 5001\nalighting 5001\ntopup\n");
    // fare-network reset archives first; the terminal's own maintenance run after
    // maintenance on, which archives too.
    tap("0012 7003", "2026-03-05 11:00:00");
    ASSERT_EQ(at("2026-03-05 11:05:00", "reset 7003").status, 0);
    tap("0012 7002", "2026-03-05 11:10:00");  // a new boarding: the reset took the first one
    tap("0012 7004", "2026-03-05 11:10:30");
    ASSERT_EQ(at("2026-03-05 11:20:00", "maintenance on").status, 0);
    tap("x 7002", "2026-03-05 11:21:00");
    ASSERT_EQ(at("2026-03-05 11:22:00", "maintenance off").status, 0);
    tap("0012 7004", "2026-03-05 11:30:00");
    tap("0012 7001", "2026-03-05 11:30:40");
    expectClean("2026-03-05 11:31:00", "after the resets");
    const std::string afterResets = statementAddsUp("0012", "2026-03-05 11:31:00");
    EXPECT_EQ(afterResets,
              "issue\nboarding 7003\nalighting 7005\ntransfer 5001\nalighting 5001\ntopup\nboarding "
              "7003\nboarding 7002\nalighting 7004\nboarding 7004\nalighting 7001\n");
    runResult moved = at("2026-03-05 12:00:00", "move-archive .second.sqlite");
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 12:01:00"), afterResets);
    tap("0012 7001", "2026-03-05 12:10:00");
    tap("0012 7002", "2026-03-05 12:10:30");
    ASSERT_EQ(at("2026-03-05 12:20:00", "correct 0012 -100 'a top-up typed wrong'").status, 0);
    ASSERT_EQ(at("2026-03-05 12:30:00", "retire 0012 --to 0013").status, 0);
    const std::string retired = statementAddsUp("0012", "2026-03-05 12:31:00");
    EXPECT_EQ(retired.substr(afterResets.size()),
              "boarding 7001\nalighting 7002\ncorrect (a top-up typed wrong)\nretire (to 0013)\n");
    EXPECT_EQ(statementAddsUp("0013", "2026-03-05 12:31:00"), "issue (from 0012)\n");
    expectClean("2026-03-05 12:32:00", "after the retirement");

    // A period opens with the balance it began with.
    runResult day = at("2026-03-06 08:00:00", "history 0013 --from 2026-03-06");
    EXPECT_EQ(day.status, 0) << day.err;
    EXPECT_NE(day.out.find("2026-03-06 00:00:00  before"), std::string::npos) << day.out;
    runResult json = at("2026-03-06 08:00:00", "history 0013 --json");
    EXPECT_EQ(json.out.rfind("{\"card\": \"0013\", \"lines\": [\n  {\"time\": \"2026-03-05 12:30:00\", \"kind\": "
                             "\"issue\", \"terminal\": null, ",
                             0),
              0u)
        << json.out;
    for (const refusal &r : {refusal{"history 9999", "no card of this number was ever issued"},
                             refusal{"history", "history takes a card number"},
                             refusal{"history 0013 --csv --json", "two views of the statement"},
                             refusal{"history 0013 --from 2026-02-30", "a date is a day of the calendar"},
                             refusal{"history 0013 0012", "history takes one card number"}}) {
        const snapshot before = folderSnapshot(".");
        runResult refused = at("2026-03-06 08:00:00", r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_EQ(refused.out, "") << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot("."), before) << r.args;
    }
}

// Money moved between two cards that were both tapped leaves the sums of the books as
// they were; each card, proven on its own, names the difference, before and after an
// archive run.
void moveMoneyBetweenTwoTappedCards() {
    ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 1001 5000").status, 0);
    tap("0012 7003", "2026-03-05 08:10:00");
    tap("1001 5001", "2026-03-05 08:20:00");
    expectClean("2026-03-05 08:30:00", "before the move");
    writeFile("0012", "305081000,0,1,3450,70030001");
    writeFile("1001", "305082000,1,1,4450,50010001");
    for (const char *step : {"", "archive"}) {
        if (*step != '\0') {
            ASSERT_EQ(at("2026-03-05 09:00:00", step).status, 0);
        }
        runResult checked = at("2026-03-05 09:00:00", "check");
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find("fault: 0012: the card holds 3450, but since its issue on 2026-03-05 07:00:00 its "
                                   "recorded changes (5000) less its named taps (1050) give 3950"),
                  std::string::npos)
            << checked.out;
        EXPECT_NE(checked.out.find("fault: 1001: the card holds 4450, but since its issue on 2026-03-05 07:00:00 its "
                                   "recorded changes (5000) less its named taps (1050) give 3950"),
                  std::string::npos)
            << checked.out;
        EXPECT_EQ(checked.out.find("fault: amount"), std::string::npos) << checked.out;
    }
    runResult shown = at("2026-03-05 09:00:00", "history 0012 --csv");
    EXPECT_NE(shown.out.find("\n,unrecorded,,-500,3450,\n"), std::string::npos) << shown.out;
}

// A correction of each card closes the difference.
TEST_F(History, MoneyMovedBetweenTwoTappedCardsIsAFaultOfEach) {
    moveMoneyBetweenTwoTappedCards();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(at("2026-03-05 09:10:00", "correct 0012 500 'moved back from 1001'").status, 0);
    ASSERT_EQ(at("2026-03-05 09:10:00", "correct 1001 -500 'moved back to 0012'").status, 0);
    expectClean("2026-03-05 09:11:00", "after the corrections");
    tap("1001 5001", "2026-03-05 09:20:00");
    ASSERT_EQ(at("2026-03-05 09:30:00", "archive").status, 0);
    expectClean("2026-03-05 09:31:00", "after a tap since and an archive run");
}

// An adjustment of each card's books closes the difference and leaves the card files as
// they are: each statement shows it with the balance the books count after it, in place
// of the line 'unrecorded', from the folder and from the archive, through a tap since.
TEST_F(History, AnAdjustmentOfEachCardsBooksClosesMoneyMovedBetweenThem) {
    moveMoneyBetweenTwoTappedCards();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(at("2026-03-05 09:10:00", "adjust -500 'moved to 1001 by hand' --card 0012").status, 0);
    ASSERT_EQ(at("2026-03-05 09:10:00", "adjust 500 'moved from 0012 by hand' --card 1001").status, 0);
    EXPECT_EQ(readFile("0012"), "305081000,0,1,3450,70030001");
    runResult checked = at("2026-03-05 09:11:00", "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("notice: 1001: an adjustment of 500 was recorded for the card's books: moved from "
                               "0012 by hand\n"),
              std::string::npos)
        << checked.out;
    runResult shown = at("2026-03-05 09:11:00", "history 0012 --csv");
    EXPECT_NE(shown.out.find("\n2026-03-05 09:10:00,adjust,,-500,3450,moved to 1001 by hand\n"), std::string::npos)
        << shown.out;
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 09:11:00"), "issue\nboarding 7003\nadjust (moved to 1001 by hand)\n");
    EXPECT_EQ(statementAddsUp("1001", "2026-03-05 09:11:00"),
              "issue\nboarding 5001\nadjust (moved from 0012 by hand)\n");
    tap("1001 5001", "2026-03-05 09:20:00");
    ASSERT_EQ(at("2026-03-05 09:30:00", "archive").status, 0);
    expectClean("2026-03-05 09:31:00", "after a tap since and an archive run");
    EXPECT_EQ(statementAddsUp("1001", "2026-03-05 09:31:00"),
              "issue\nboarding 5001\nadjust (moved from 0012 by hand)\nboarding 5001\n");
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 09:31:00"), "issue\nboarding 7003\nadjust (moved to 1001 by hand)\n");
}

// Lost cards aboard retired with --lost: the open trip charges no fare, and the retirement
// takes the balance as it stands after the boarding (to a new card at the metro, paid out
// at the bus). Each card's proof and statement take it without a fault, before and after
// an archive run, over the card's whole life and, in a network where a tap named no card,
// from its first named tap on.
void retireLostCardsAboard(bool unnamedTapBefore) {
    ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0013 3000").status, 0);
    if (unnamedTapBefore) {
        ASSERT_EQ(at("2026-03-05 07:00:00", "card 1001 5000").status, 0);
        tap("1001 5001", "2026-03-05 07:30:00");
        writeFile(".card-taps-5001", "");
    }
    tap("0012 7003", "2026-03-05 08:10:00");
    tap("0013 5001", "2026-03-05 08:20:00");
    ASSERT_EQ(at("2026-03-05 08:30:00", "retire 0012 --lost --to 0014").status, 0);
    ASSERT_EQ(at("2026-03-05 08:30:00", "retire 0013 --lost").status, 0);
    tap("0014 7005", "2026-03-05 08:40:00");
    for (const char *step : {"", "archive"}) {
        if (*step != '\0') {
            ASSERT_EQ(at("2026-03-05 09:00:00", step).status, 0);
        }
        runResult checked = at("2026-03-05 09:00:00", "check");
        EXPECT_EQ(checked.status, 0) << step << "\n" << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("fault:"), std::string::npos) << step << "\n" << checked.out;
        EXPECT_EQ(statementAddsUp("0012", "2026-03-05 09:00:00"), "issue\nboarding 7003\nretire (to 0014)\n") << step;
        EXPECT_EQ(statementAddsUp("0013", "2026-03-05 09:00:00"), "issue\nboarding 5001\nretire\n") << step;
        EXPECT_EQ(statementAddsUp("0014", "2026-03-05 09:00:00"), "issue (from 0012)\nboarding 7005\n") << step;
    }
    runResult shown = at("2026-03-05 09:00:00", "history 0012 --csv");
    EXPECT_NE(shown.out.find("\n2026-03-05 08:30:00,retire,,-3950,0,to 0014\n"), std::string::npos) << shown.out;
}

TEST_F(History, ALostCardRetiredAboardIsProvenOverItsWholeLife) { retireLostCardsAboard(false); }

TEST_F(History, ALostCardRetiredAboardIsProvenFromItsFirstNamedTap) { retireLostCardsAboard(true); }

// Moves money on a card file by hand, keeping its other fields.
void moveOnFile(const std::string &card, int amount) {
    std::vector<std::string> fields;
    std::istringstream in(readFile(card));
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 5u) << card;
    fields[3] = std::to_string(std::stoi(fields[3]) + amount);
    writeFile(card, fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4]);
}

// 500 moved by hand from 0012 to 1001 is a fault of each card that names what it holds
// and what its books give, whether both were tapped before the move or first after it,
// before and after an archive run and through further taps; only a correction or an
// adjustment of each card's books closes it.
TEST_F(History, MoneyMovedBetweenTwoCardsStaysAFaultOfEachUntilClosed) {
    struct closing {
        const char *name;
        bool tappedBefore;  // both cards tapped twice before the move, or first after it
        const char *close0012, *close1001;
    };
    const closing cases[] = {
        {"tapped before, corrected", true, "correct 0012 500 'moved back'", "correct 1001 -500 'moved back'"},
        {"tapped before, adjusted", true, "adjust -500 'moved by hand' --card 0012",
         "adjust 500 'moved by hand' --card 1001"},
        {"tapped after, corrected", false, "correct 0012 500 'moved back'", "correct 1001 -500 'moved back'"},
        {"tapped after, adjusted", false, "adjust -500 'moved by hand' --card 0012",
         "adjust 500 'moved by hand' --card 1001"},
    };
    for (const closing &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::current_path(this->folder);
        const std::string network = std::string("net-") + (c.tappedBefore ? "before-" : "after-") + c.close0012[0];
        std::filesystem::create_directory(network);
        std::filesystem::current_path(network);
        ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
        ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
        ASSERT_EQ(at("2026-03-05 07:00:00", "card 1001 5000").status, 0);
        if (c.tappedBefore)
            for (const char *moment : {"2026-03-05 08:00:00", "2026-03-05 08:01:00"}) {
                tap("0012 7003", moment);
                tap("1001 5001", moment);
            }
        moveOnFile("0012", -500);
        moveOnFile("1001", 500);
        // Each card's fault names the balance it holds and the one its books give.
        auto expectFaults = [&](const std::string &moment, const std::string &when) {
            runResult checked = at(moment, "check");
            EXPECT_EQ(checked.status, 1) << when << "\n" << checked.out;
            for (const auto &[card, moved] : {std::pair<std::string, int>{"0012", -500}, {"1001", 500}}) {
                std::istringstream in(readFile(card));
                std::string field;
                for (int i = 0; i < 4; ++i) std::getline(in, field, ',');
                const std::size_t where = checked.out.find("fault: " + card + ": the card holds " + field);
                ASSERT_NE(where, std::string::npos) << when << "\n" << checked.out;
                const std::string line = checked.out.substr(where, checked.out.find('\n', where) - where);
                const std::string books = " " + std::to_string(std::stoi(field) - moved);
                EXPECT_TRUE(line.find(books + ":") != std::string::npos || line.find(books + ",") != std::string::npos)
                    << when << "\n"
                    << line;
                EXPECT_NE(line.find("'fare-network adjust AMOUNT REASON --card NUMBER'"), std::string::npos) << line;
            }
        };
        expectFaults("2026-03-05 09:00:00", "after the move");
        tap("0012 7003", "2026-03-05 09:10:00");
        tap("1001 7001", "2026-03-05 09:10:00");
        expectFaults("2026-03-05 09:11:00", "after a tap of each");
        ASSERT_EQ(at("2026-03-05 09:20:00", "archive").status, 0);
        expectFaults("2026-03-05 09:21:00", "after an archive run");
        tap("0012 7005", "2026-03-05 09:30:00");
        tap("1001 7005", "2026-03-05 09:30:00");
        expectFaults("2026-03-05 09:31:00", "after further taps");
        ASSERT_EQ(at("2026-03-05 09:40:00", c.close0012).status, 0);
        ASSERT_EQ(at("2026-03-05 09:40:00", c.close1001).status, 0);
        expectClean("2026-03-05 09:41:00", "after the closing");
        tap("0012 7003", "2026-03-05 09:50:00");
        tap("1001 5001", "2026-03-05 09:50:00");
        ASSERT_EQ(at("2026-03-05 10:00:00", "archive").status, 0);
        expectClean("2026-03-05 10:01:00", "after a tap since and an archive run");
    }
}

// Rows planted in the archive that balance each other: records of a generation before
// the first paying 99999, and a top-up of 99999 for a card that never reached it. The
// sums of the books stay true and the report's takings grow; check names the card and
// the generation.
TEST_F(History, BalancedRowsPlantedInTheArchiveAreFound) {
    ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
    tap("0012 7003", "2026-03-05 08:10:00");
    tap("0012 7005", "2026-03-05 08:10:40");
    ASSERT_EQ(at("2026-03-05 09:00:00", "topup 0012 1000").status, 0);
    ASSERT_EQ(at("2026-03-05 10:00:00", "archive").status, 0);
    expectClean("2026-03-05 10:01:00", "before the plant");
    for (const char *when : {"2026-03-05 06:00:00", "2026-03-05 09:30:00"}) {
        const std::string plant =
            std::string(
                "INSERT INTO ledger_record VALUES ('paymentData_UM.txt', 0, 0, 305060000, 0, 1, 99999, "
                "70030000, '2026-03-05 10:00:00', '2026-03-05 06:00:00'), ('paymentData_7003.txt', 0, 0, "
                "305060000, 0, 1, 99999, 70030000, '2026-03-05 10:00:00', '2026-03-05 06:00:00'); "
                "INSERT INTO card_change (card, kind, balance_before, balance_after, amount, changed_at) "
                "VALUES ('0012', 'topup', 3750, 103749, 99999, '") +
            when +
            "'); INSERT INTO card_change_line VALUES (last_insert_rowid(), (SELECT max(sequence) + 1 FROM "
            "card_change_line), 0); " +
            SQLITE_TOTALS_FROM_RECORDS;
        const std::string archive = readFile(".fare-archive.sqlite"), state = readFile(".network");
        changeSqlite(".fare-archive.sqlite", plant);
        // The record of card changes goes on past the planted number, and .network's record
        // of what was archived is taken out, as a network from before it holds none.
        const std::string changes = readFile(".card-changes");
        writeFile(".card-changes", "fare-card-changes next 4\n");
        forgetArchivedRecord(".");
        runResult checked = at("2026-03-05 10:05:00", "check");
        EXPECT_EQ(checked.status, 1) << when << "\n" << checked.out;
        EXPECT_NE(checked.out.find("fault: 0012: the card holds 4750, but since its issue on 2026-03-05 07:00:00 its "
                                   "recorded changes (105999) less its named taps (1250) give 104749"),
                  std::string::npos)
            << when << "\n"
            << checked.out;
        EXPECT_NE(checked.out.find("fault: paymentData_7003.txt: the archive holds a generation 0 of the ledger"),
                  std::string::npos)
            << checked.out;
        EXPECT_EQ(checked.out.find("fault: amount"), std::string::npos) << checked.out;
        std::filesystem::remove(".fare-archive.sqlite");
        writeFile(".fare-archive.sqlite", archive);
        writeFile(".card-changes", changes);
        writeFile(".network", state);
        expectClean("2026-03-05 10:06:00", "the plant taken out");
    }
    // A card tap planted beside no ledger record charges its card a tap that no record holds.
    changeSqlite(".fare-archive.sqlite",
                 "INSERT INTO card_tap VALUES ('paymentData_7001.txt', 1, 0, 7001, '0012', 1050, 2700)");
    runResult planted = at("2026-03-05 10:07:00", "check");
    EXPECT_EQ(planted.status, 1) << planted.out;
    EXPECT_NE(planted.out.find("fault: .fare-archive.sqlite: the archive holds 3 card taps, but 2 of them stand beside "
                               "a ledger record"),
              std::string::npos)
        << planted.out;
    EXPECT_NE(planted.out.find("fault: 0012: the card holds 4750"), std::string::npos) << planted.out;
}

// A folder and an archive of the version before: no record of the card taps, an archive of
// version 5. history shows the card's changes and opens with what they leave unexplained;
// the next archive run upgrades the archive, and the taps since are named.
TEST_F(History, AFolderAndAnArchiveOfTheVersionBeforeOpenAndUpgrade) {
    ASSERT_EQ(at("2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(at("2026-03-05 07:00:00", "card 0012 5000").status, 0);
    tap("0012 7003", "2026-03-05 08:10:00");
    tap("0012 7005", "2026-03-05 08:10:40");
    // The terminal of the version before wrote no record of the card taps.
    for (const char *t : {"5001", "7001", "7002", "7003", "7004", "7005"})
        std::filesystem::remove(std::string(".card-taps-") + t);
    ASSERT_EQ(at("2026-03-05 09:00:00", "topup 0012 1000").status, 0);
    ASSERT_EQ(at("2026-03-05 10:00:00", "archive").status, 0);
    changeSqlite(".fare-archive.sqlite", SQLITE_ARCHIVE_TO_VERSION_5);
    expectClean("2026-03-05 10:01:00", "the version before");
    runResult old = at("2026-03-05 10:01:00", "history 0012 --csv");
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.out,
              "time,kind,terminal,amount,balance,note\n2026-03-05 07:00:00,before,,-1250,-1250,\n2026-03-05 "
              "07:00:00,issue,,5000,5000,\n2026-03-05 09:00:00,topup,,1000,4750,\n");
    tap("0012 5001", "2026-03-05 11:00:00");
    ASSERT_EQ(at("2026-03-05 11:10:00", "archive").status, 0);
    EXPECT_EQ(sqliteRows(".fare-archive.sqlite", "PRAGMA user_version"), "8\n");
    expectClean("2026-03-05 11:11:00", "upgraded");
    EXPECT_EQ(statementAddsUp("0012", "2026-03-05 11:11:00"), "before\nissue\ntopup\nboarding 5001\n");
    // An archive of version 6, which has the card taps but no network's name, reads them as
    // they are.
    const std::string statement = at("2026-03-05 11:11:00", "history 0012 --csv").out;
    changeSqlite(".fare-archive.sqlite", SQLITE_ARCHIVE_TO_VERSION_6);
    expectClean("2026-03-05 11:12:00", "version 6");
    EXPECT_EQ(at("2026-03-05 11:12:00", "history 0012 --csv").out, statement);
    EXPECT_EQ(sqliteRows(".fare-archive.sqlite", "PRAGMA user_version"), "6\n");
}

}  // namespace
