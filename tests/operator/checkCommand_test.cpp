// fare-network check: a stretch of ordinary operation checks clean and leaves every file
// as it was; each kind of damage is found and named; taps made while it reads cause no
// false finding; the metro mode ledger's tails are told apart from identical records.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "archive/cardChanges.h"
#include "injection.h"
#include "shared/cardFiles.h"
#include "shared/record.h"
#include "testSupport.h"

namespace {

runResult tool(const std::string &dir, const std::string &args, const std::string &moment = "") {
    std::string clock = moment.empty() ? "" : "FARE_TEST_NOW='" + moment + "' ";
    return runShell(dir, clock + FARE_NETWORK_BIN + " " + args);
}

std::string momentOf(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

std::time_t timeOf(int year, int month, int day, int hour, int minute, int second) {
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return timegm(&utc);
}

// Runs check in dir and expects no fault, with every file of the folder as it was.
void expectCleanAndUntouched(const std::string &dir, const std::string &when) {
    auto before = folderSnapshot(dir);
    runResult checked = tool(dir, "check");
    EXPECT_EQ(checked.status, 0) << when << "\n" << checked.out << checked.err;
    EXPECT_NE(checked.out.find("check: no faults"), std::string::npos) << when << "\n" << checked.out;
    EXPECT_EQ(checked.out.find("fault:"), std::string::npos) << when << "\n" << checked.out;
    EXPECT_EQ(folderSnapshot(dir), before) << when;
}

const int TERMINAL_NUMBERS[] = {5001, 7001, 7002, 7003, 7004, 7005};

// A network run for a while as an operator and riders run it: trips with transfers,
// refused boardings, resets, archive runs, moves of the books between archives, top-ups,
// corrections, retired cards and moved balances, replaced cards, init --force, a card
// that is never tapped, the turn of the year and a clock set back by an hour.
class OrdinaryOperation {
public:
    OrdinaryOperation(std::string dir, unsigned seed, std::time_t start)
        : dir_(std::move(dir)), random_(seed), now_(start) {}

    void layOut() {
        ASSERT_EQ(tool(dir_, "init", moment()).status, 0);
        forgetBooksOpened(dir_);
        std::filesystem::create_directory(dir_ + "/books");
        for (const char *card : {"0012", "1001", "2002", "4004", "5005"})
            ASSERT_EQ(tool(dir_, std::string("card ") + card + " 20000", moment()).status, 0);
        ASSERT_EQ(tool(dir_, "card 3003 500", moment()).status, 0);  // boardings are refused
        ASSERT_EQ(tool(dir_, "card 9999 700", moment()).status, 0);  // never tapped
        cards_ = {"0012", "1001", "2002", "3003", "4004", "5005"};
    }

    // A network laid out before card changes were recorded: its cards made by hand and
    // tapped, then its books opened, and one card issued since.
    void layOutBeforeTheBooks() {
        ASSERT_EQ(tool(dir_, "init", moment()).status, 0);
        forgetBooksOpened(dir_);
        std::filesystem::create_directory(dir_ + "/books");
        for (const char *card : {"0012", "1001", "2002", "4004", "5005"}) writeFile(dir_ + "/" + card, "0,0,0,20000,0");
        writeFile(dir_ + "/3003", "0,0,0,500,0");
        cards_ = {"0012", "1001", "2002", "3003", "4004", "5005"};
        trip();
        ASSERT_EQ(tool(dir_, "archive", moment()).status, 0);
        ASSERT_EQ(tool(dir_, "open-books", moment()).status, 0);
        ASSERT_EQ(tool(dir_, "card 9999 700", moment()).status, 0);
    }

    // One step of ordinary use, chosen at random; with everyKind, now and then a step of
    // a card's life that the books close: a card retired, a new one issued, or a balance
    // raised by hand and adjusted.
    void step(bool everyKind = false) {
        if (everyKind && pick(100) < 15) {
            const int what = static_cast<int>(pick(3));
            if (what == 0 && cards_.size() > 3)
                retireACard();
            else if (what == 1)
                issueACard();
            else
                raiseByHandAndAdjust();
            return;
        }
        int what = pick(100);
        if (what < 55)
            trip();
        else if (what < 65)
            tap(cards_[pick(cards_.size())], TERMINAL_NUMBERS[pick(6)], 30 + pick(200));
        else if (what < 72)
            reset();
        else if (what < 75)
            ASSERT_EQ(tool(dir_, "archive", moment()).status, 0);
        else if (what < 80)
            moveBooks();
        else if (what < 84)
            ASSERT_EQ(
                tool(dir_, "topup " + cards_[pick(cards_.size())] + " " + std::to_string(1 + pick(5000)), moment())
                    .status,
                0);
        else if (what < 87)
            correct(pick(cards_.size()));
        else if (what < 90)
            retire(pick(cards_.size()));
        else if (what < 93)
            ASSERT_EQ(
                tool(dir_,
                     "card " + cards_[pick(cards_.size())] + " " + std::to_string(1000 + pick(30000)) + " --force",
                     moment())
                    .status,
                0);
        else if (what < 95)
            ASSERT_EQ(tool(dir_, "init --force", moment()).status, 0);
        else if (what < 97)
            now_ -= 3600;  // the clock is set back an hour
        else
            now_ += 3600 + pick(7200);
    }

    // Taps at the metro stations in turn until a ledger is full and a tap is refused.
    void fillALedger() {
        ASSERT_EQ(tool(dir_, "card 8008 9000000", moment()).status, 0);
        for (int n = 0; n < 220; ++n) {
            runResult r = tap("8008", 7001 + n % 5, 100 + pick(100));
            if (r.status == 2) {
                EXPECT_NE(r.err.find("ledger is full; a maintenance reset is needed"), std::string::npos) << r.err;
                return;
            }
            ASSERT_EQ(r.status, 0) << r.err;
        }
        FAIL() << "no ledger became full";
    }

    // The books move to one of three archives, perhaps one they were kept in before (which
    // holds part of them), perhaps the one they are in.
    void moveBooks() {
        const char *const places[] = {".fare-archive.sqlite", ".second.sqlite", "books/third.sqlite"};
        runResult moved = tool(dir_, std::string("move-archive ") + places[pick(3)], moment());
        ASSERT_EQ(moved.status, 0) << moved.err;
        ASSERT_EQ(moved.err, "");
    }

    // A correction and a retirement with its balance moved, of the first cards that take
    // them, where the random steps made none.
    void closeAndCorrect() {
        for (std::size_t i = 0; corrected == 0 && i < cards_.size(); ++i) correct(i);
        for (std::size_t i = 0; moved == 0 && i < cards_.size(); ++i) retire(i);
    }

    std::string moment() const { return momentOf(now_); }
    std::time_t now() const { return now_; }
    // How many corrections, retirements and moved balances the stretch made.
    int corrected = 0, retired = 0, moved = 0;

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    runResult tap(const std::string &card, int terminal, int secondsLater) {
        now_ += secondsLater;
        runResult r = runTerminal(dir_, card + " " + std::to_string(terminal) + "\n", moment());
        // 1: a metro leg whose transfer boarding a reset removed; 2: a full ledger.
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.err;
        if (r.status == 2) {
            EXPECT_NE(r.err.find("is full"), std::string::npos) << r.err;
        }
        return r;
    }

    // A boarding and an alighting within the minute, often with a transfer to the other
    // mode and a second leg.
    void trip() {
        const std::string card = cards_[pick(cards_.size())];
        const bool metroFirst = pick(2) == 0;
        auto terminalOf = [&](bool metro) { return metro ? 7001 + static_cast<int>(pick(5)) : 5001; };
        tap(card, terminalOf(metroFirst), 30 + pick(400));
        tap(card, terminalOf(metroFirst), 5 + pick(50));
        if (pick(3) == 0) return;
        tap(card, terminalOf(!metroFirst), 2 + pick(40));  // transfer boarding
        tap(card, terminalOf(!metroFirst), 5 + pick(60));
    }

    // A correction either way; one that would leave a balance below 0 is refused.
    bool correct(std::size_t which) {
        const long long amount = static_cast<long long>(pick(4000)) - 2000;
        runResult r = tool(
            dir_,
            "correct " + cards_[which] + " " + std::to_string(amount == 0 ? 7 : amount) + " 'a top-up typed wrong'",
            moment());
        if (r.status == 2) {
            EXPECT_NE(r.err.find("may not leave the card below 0"), std::string::npos) << r.err;
            return false;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ++corrected;
        return true;
    }

    // A card handed back or lost: retired, its balance often moved to a new card, which
    // then rides in its place. A card aboard is refused.
    bool retire(std::size_t which) {
        const bool move = moved == 0 || cards_.size() < 5 || pick(3) != 0;
        const std::string to = "n" + std::to_string(retired + 1);
        runResult r = tool(dir_, "retire " + cards_[which] + (move ? " --to " + to : ""), moment());
        if (r.status == 2) {
            EXPECT_NE(r.err.find("the card is aboard"), std::string::npos) << r.err;
            return false;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ++retired;
        cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(which));
        if (move) {
            cards_.push_back(to);
            ++moved;
        }
        return true;
    }

    // A card handed back: its balance is recorded as taken off. One aboard may be refused,
    // and then stays in use.
    void retireACard() {
        const std::size_t at = pick(cards_.size());
        runResult r = tool(dir_, "retire " + cards_[at], moment());
        ASSERT_TRUE(r.status == 0 || (r.status == 2 && r.err.find("aboard") != std::string::npos)) << r.err;
        if (r.status == 0) cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void issueACard() {
        const std::string card = "6" + std::to_string(100 + issued_++);
        ASSERT_EQ(tool(dir_, "card " + card + " " + std::to_string(2000 + pick(20000)), moment()).status, 0);
        cards_.push_back(card);
    }

    // A card tapped, then its balance raised by hand, which the operator records as an
    // adjustment of the books, and takes off the card again by a correction (check proves
    // each card since its first named tap, and shows a raise that stays).
    void raiseByHandAndAdjust() {
        const std::string card = cards_[pick(cards_.size())], file = dir_ + "/" + card;
        const std::string before = readFile(file);
        tap(card, 5001, 30 + pick(200));
        tap(card, 5001, 5 + pick(50));
        std::string record = readFile(file);
        if (record == before) return;  // refused: the card was not tapped
        std::vector<std::string> fields;
        std::istringstream in(record);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 5u) << record;
        // A correction cannot take a card below 0 that stood below 0 before.
        if (std::stoi(fields[3]) < 0) return;
        const int raised = 1 + static_cast<int>(pick(900));
        fields[3] = std::to_string(std::stoi(fields[3]) + raised);
        writeFile(file, fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4]);
        ASSERT_EQ(tool(dir_, "adjust " + std::to_string(raised) + " '" + card + " raised by hand'", moment()).status,
                  0);
        // The card is proven on its own: the raise is taken off it again, which the books
        // record as a correction of it.
        ASSERT_EQ(
            tool(dir_, "correct " + card + " -" + std::to_string(raised) + " 'the raise by hand taken back'", moment())
                .status,
            0);
    }

    // Now and then by fare-network reset, else by the flag and runs at the terminals.
    void reset() {
        if (pick(2) == 0) {
            std::string terminals;
            for (int i = static_cast<int>(pick(3)); i > 0; --i)
                if (const std::string t = std::to_string(TERMINAL_NUMBERS[pick(6)]);
                    terminals.find(t) == std::string::npos)
                    terminals += " " + t;
            ASSERT_EQ(tool(dir_, "reset" + terminals, moment()).status, 0);
            return;
        }
        ASSERT_EQ(tool(dir_, "maintenance on", moment()).status, 0);
        int resets = 1 + static_cast<int>(pick(3));
        for (int i = 0; i < resets; ++i)
            ASSERT_EQ(runTerminal(dir_, "x " + std::to_string(TERMINAL_NUMBERS[pick(6)]) + "\n", moment()).status, 0);
        ASSERT_EQ(tool(dir_, "maintenance off", moment()).status, 0);
    }

    std::string dir_;
    std::mt19937 random_;
    std::time_t now_;
    std::vector<std::string> cards_;
    int issued_ = 0;
};

}  // namespace

class NetworkCheck : public FolderTest {};

// The stretch starts ten minutes before New Year; every few steps the check runs and
// must find nothing, and change nothing.
class OrdinaryOperationChecks : public FolderTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OrdinaryOperationChecks, CleanAndLeavesEveryFileAsItWas) {
    const unsigned seed = GetParam();
    OrdinaryOperation run(folder, seed, timeOf(2026, 12, 31, 23, 50, 0));
    run.layOut();
    expectCleanAndUntouched(folder, "a new network");
    for (int n = 1; n <= 60; ++n) {
        run.step();
        if (n % 10 == 5) run.moveBooks();
        if (HasFatalFailure()) return;
        if (n == 30) run.closeAndCorrect();
        if (n % 12 == 0) expectCleanAndUntouched(folder, "seed " + std::to_string(seed) + " step " + std::to_string(n));
    }
    EXPECT_GE(run.now(), timeOf(2027, 1, 1, 0, 0, 0)) << "the stretch reached the new year";
    EXPECT_GT(run.corrected, 0);
    EXPECT_GT(run.retired, 0);
    EXPECT_GT(run.moved, 0);
    if (seed != 1) return;  // one stretch is enough to fill a ledger, a hundred taps
    run.fillALedger();
    expectCleanAndUntouched(folder, "a full ledger and its refused tap");
}

INSTANTIATE_TEST_SUITE_P(Seeds, OrdinaryOperationChecks, ::testing::Values(1u, 2u));

namespace {

// Count and amount, as the report's CSV gives them.
struct changeSum {
    long long changes = 0, amount = 0;
    bool operator==(const changeSum &o) const { return changes == o.changes && amount == o.amount; }
};
std::ostream &operator<<(std::ostream &out, const changeSum &c) { return out << c.changes << "," << c.amount; }

// The rows of a table of `report --csv`: row to count and amount.
std::map<std::string, changeSum> csvTable(const std::string &csv, const std::string &table) {
    std::map<std::string, changeSum> rows;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        if (cells.size() == 6 && cells[2] == table) rows[cells[3]] = {std::stoll(cells[4]), std::stoll(cells[5])};
    }
    return rows;
}

// Every card change that the books hold, by kind: those of the archive that .fare-books
// names, and the lines of .card-changes that it does not hold yet, each once by its
// sequence number.
std::map<std::string, changeSum> changesOnTheBooks() {
    std::map<std::string, changeSum> kinds;
    std::set<long long> archived;
    const std::string books = readFile(".fare-books"), kept = "fare-books sqlite ";
    EXPECT_EQ(books.rfind(kept, 0), 0u) << books;
    const std::string archive = books.substr(kept.size(), books.size() - kept.size() - 1);
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(archive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << archive;
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "SELECT kind, count(*), sum(amount) FROM card_change GROUP BY kind", -1, &stmt, nullptr),
        SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        kinds[reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))] = {sqlite3_column_int64(stmt, 1),
                                                                               sqlite3_column_int64(stmt, 2)};
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT sequence FROM card_change_line", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) archived.insert(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    const std::string text = readFile(".card-changes");
    cardChangeFile file;
    int badLine = 0;
    EXPECT_EQ(parseCardChanges(text.data(), text.size(), &file, &badLine), nullptr) << badLine;
    for (const cardChange &c : file.changes) {
        if (archived.count(c.sequence) != 0) continue;
        changeSum &k = kinds[c.kind];
        ++k.changes;
        k.amount += cardChangeAmount(c);
    }
    return kinds;
}

}  // namespace

// report counts every change of money: over all days its card changes, kind by kind, are
// those that the books hold and check counts, and with its takings they explain the money
// on the cards; over any period (a day, by day) the changes dated in it, archived or not.
class ReportAgainstCheck : public FolderTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ReportAgainstCheck, ReportCountsEveryChangeThatCheckCounts) {
    const unsigned seed = GetParam();
    OrdinaryOperation run(folder, seed, timeOf(2026, 12, 31, 22, 0, 0));
    run.layOutBeforeTheBooks();
    for (int n = 1; n <= 90 && !HasFatalFailure(); ++n) {
        run.step(true);
        if (n == 45) run.closeAndCorrect();
    }
    if (HasFatalFailure()) return;
    // The changes since the last archive run stand in .card-changes alone.
    ASSERT_EQ(tool(folder, "topup 9999 25", run.moment()).status, 0);
    expectCleanAndUntouched(folder, "seed " + std::to_string(seed));
    const std::string now = run.moment();

    const std::string all = tool(folder, "report --from 2000-01-01 --to 2099-12-31 --csv", now).out;
    std::map<std::string, changeSum> reported = csvTable(all, "card"), held = changesOnTheBooks();
    changeSum total;
    for (const char *kind : {"issue", "replace", "topup", "correct", "retire", "adjust", "open", "opening"}) {
        EXPECT_GT(held[kind].changes, 0) << kind << " in the stretch of seed " << seed;
        EXPECT_EQ(reported[kind], held[kind]) << kind;
        total.changes += held[kind].changes;
        total.amount += held[kind].amount;
    }
    EXPECT_EQ(reported["total"], total);
    EXPECT_EQ(reported.size(), 9u) << "every kind and the total, nothing else";
    // check's money rule, from the report's figures: the cards hold the changes less the takings.
    std::vector<cardFile> cards;
    ASSERT_TRUE(listCardFiles("", false, &cards));
    long long onCards = 0;
    for (const cardFile &c : cards) onCards += c.card.balance_t;
    EXPECT_EQ(onCards, reported["total"].amount - csvTable(all, "terminal")["total"].amount);

    // Day by day, the rows add up to the whole, and each day with a tap or a change is the
    // day's own report. The two years around the stretch hold every record: one tapped
    // after midnight and archived once the clock was set back before it lies a year back.
    const std::string byDay = tool(folder, "report --from 2026-01-01 --to 2027-12-31 --by day --csv", now).out;
    std::istringstream lines(byDay);
    std::string line;
    std::getline(lines, line);
    changeSum days, dayTaps;
    int rows = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), 7u) << line;
        const changeSum taps{std::stoll(cells[1]), std::stoll(cells[2])},
            changes{std::stoll(cells[5]), std::stoll(cells[6])};
        if (cells[0] == "total") {
            EXPECT_EQ(changes, days);
            EXPECT_EQ(taps, dayTaps);
            continue;
        }
        if (taps.changes == 0 && changes.changes == 0) continue;
        ++rows;
        const std::string one = tool(folder, "report --from " + cells[0] + " --to " + cells[0] + " --csv", now).out;
        EXPECT_EQ(changes, csvTable(one, "card")["total"]) << cells[0];
        EXPECT_EQ(taps, csvTable(one, "terminal")["total"]) << cells[0];
        EXPECT_EQ(std::stoll(cells[3]) + std::stoll(cells[4]), taps.amount) << cells[0];
        days.changes += changes.changes, days.amount += changes.amount;
        dayTaps.changes += taps.changes, dayTaps.amount += taps.amount;
    }
    EXPECT_GE(rows, 2) << "the stretch crosses the turn of the year";
    EXPECT_EQ(std::count(byDay.begin(), byDay.end(), '\n'), 1 + 730 + 1) << "a row for each day of the two years";
    EXPECT_EQ(days, reported["total"]);
    EXPECT_EQ(dayTaps, csvTable(all, "terminal")["total"]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReportAgainstCheck, ::testing::Values(3u, 4u));

namespace {

// A network after a day of the README's kind: a bus trip with a transfer to the metro,
// the metro trip 7003 to 7005, a refused boarding, a bus boarding, a metro trip 7004 to
// 7002, and an archive run. The metro mode ledger then holds, in order, the transfer at
// 7002, the alighting at 7004, the boarding at 7003, the alighting at 7005, the
// boarding at 7004 and the alighting at 7002.
void makeHealthyNetwork(const std::string &dir) {
    ASSERT_EQ(tool(dir, "init").status, 0);
    for (const char *card : {"0012 5000", "1001 20000", "2002 1200", "3003 500"})
        ASSERT_EQ(tool(dir, std::string("card ") + card).status, 0);
    struct tapAt {
        const char *input;
        const char *moment;
    };
    for (const tapAt &t : {tapAt{"1001 5001\n", "2026-03-05 08:10:00"}, tapAt{"1001 5001\n", "2026-03-05 08:10:40"},
                           tapAt{"1001 7002\n", "2026-03-05 08:11:00"}, tapAt{"1001 7004\n", "2026-03-05 08:11:50"},
                           tapAt{"0012 7003\n", "2026-03-05 14:07:10"}, tapAt{"0012 7005\n", "2026-03-05 14:07:55"},
                           tapAt{"3003 7001\n", "2026-03-05 15:00:00"}, tapAt{"2002 5001\n", "2026-03-05 16:00:00"},
                           tapAt{"1001 7004\n", "2026-03-05 17:00:00"}, tapAt{"1001 7002\n", "2026-03-05 17:00:30"}})
        ASSERT_EQ(runTerminal(dir, t.input, t.moment).status, 0) << t.input;
    ASSERT_EQ(tool(dir, "archive").status, 0);
}

// A damage done to a copy of the healthy network, and what the check must name.
struct damage {
    const char *what;
    std::function<void()> apply;
    std::vector<std::string> named;  // texts that the findings must hold
    const char *command = "check";
};

void replaceInFile(const std::string &file, const std::string &from, const std::string &to) {
    std::string text = readFile(file);
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << file << ":\n" << text;
    text.replace(at, from.size(), to);
    writeFile(file, text);
}

void dropLine(const std::string &file, int line) {
    std::istringstream in(readFile(file));
    std::string text, l;
    for (int n = 1; std::getline(in, l); ++n)
        if (n != line) text += l + "\n";
    writeFile(file, text);
}

}  // namespace

TEST_F(NetworkCheck, EachDamageIsFoundWithItsFileOrAmount) {
    std::string healthy = folder + "/healthy";
    std::filesystem::create_directory(healthy);
    makeHealthyNetwork(healthy);
    if (HasFatalFailure()) return;
    expectCleanAndUntouched(healthy, "the healthy network");

    const std::vector<damage> damages = {
        {"an alighting's payment edited from 200 to 20 in both its ledgers",
         [] {
             replaceInFile("paymentData_7005.txt", ",0,0,200,", ",0,0,20,");
             replaceInFile("paymentData_UM.txt", ",0,0,200,", ",0,0,20,");
         },
         {"fault: paymentData_7005.txt line 1: an alighting at the metro charged 20",
          "fault: paymentData_UM.txt line"}},
        {"a bus boarding's payment edited in both its ledgers",
         [] {
             replaceInFile("paymentData_5001.txt", "1050", "1000");
             replaceInFile("paymentData_UB.txt", "1050", "1000");
         },
         {"paymentData_5001.txt line 1: a boarding at the bus charged 1000"}},
        {"a card overwritten with a number",
         [] { writeFile("0012", "9999"); },
         {"fault: 0012 line 1: does not hold a card record"}},
        {"a link under a card's name",
         [] { ASSERT_EQ(symlink("1001", "0015"), 0); },
         {"fault: 0015: a link, FIFO, device or socket stands under a card's name"}},
        {"a FIFO under a card's name",
         [] { ASSERT_EQ(mkfifo("0016", 0644), 0); },
         {"fault: 0016: a link, FIFO, device or socket"}},
        {"a hard link under another card's name",
         [] { ASSERT_EQ(link("1001", "1002"), 0); },
         {"fault: 1001: the card file has another name too", "fault: 1002: the card file has another name too"}},
        {"a tap counter raised by hand",
         [] { writeFile("terminalInfo_7003.txt", "70030004"); },
         {"fault: terminalInfo_7003.txt line 1: the tap counter stands at 4, but paymentData_7003.txt holds 1 record"}},
        {"a record removed from a station ledger",
         [] { writeFile("paymentData_7003.txt", ""); },
         {"terminalInfo_7003.txt line 1: the tap counter stands at 1", "paymentData_UM.txt line 3",
          "stands in no station's ledger; its payment of 1050"}},
        {"a record removed from the metro mode ledger",
         [] { dropLine("paymentData_UM.txt", 5); },
         {"fault: paymentData_7004.txt line 2: the record is missing from paymentData_UM.txt"}},
        {"two records of the metro mode ledger swapped",
         [] {
             std::istringstream in(readFile("paymentData_UM.txt"));
             std::vector<std::string> lines;
             for (std::string l; std::getline(in, l);) lines.push_back(l);
             std::swap(lines[1], lines[4]);  // the two records of 7004
             std::string text;
             for (const std::string &l : lines) text += l + "\n";
             writeFile("paymentData_UM.txt", text);
         },
         {"fault: paymentData_7004.txt line 2: the record is missing from paymentData_UM.txt",
          "fault: paymentData_UM.txt line 2: the record stands twice, or out of the order of its station's ledger"}},
        {"the bus mode ledger edited apart from 5001's",
         [] { dropLine("paymentData_UB.txt", 3); },
         {"fault: paymentData_UB.txt line 3: it holds 2 records and paymentData_5001.txt holds 3"}},
        {"a ledger line that is not a record",
         [] { writeFile("paymentData_7004.txt", "305081150,0,0,300\n"); },
         {"fault: paymentData_7004.txt line 1: ledger holds a line that is not a record"}},
        {"a ledger past its capacity",
         [] {
             std::string text;
             for (int i = 0; i < 101; ++i) text += "305150000,0,1,1050,7001" + std::to_string(1000 + i) + "\n";
             writeFile("paymentData_7001.txt", text);
         },
         {"fault: paymentData_7001.txt line 101: ledger holds more than 100 records"}},
        {"a terminal info file that is not a number",
         [] { writeFile("terminalInfo_5001.txt", "x"); },
         {"fault: terminalInfo_5001.txt line 1: the terminal info file does not begin with a number"}},
        {"a card shown aboard whose last tap was an alighting",
         [] { replaceInFile("0012", ",0,0,3750,", ",0,1,3750,"); },
         {"fault: 0012 line 1: the card shows aboard on the metro, but its last tap (paymentData_UM.txt line 4) is an "
          "alighting"}},
        {"a card with a mode of no network",
         [] { replaceInFile("1001", ",0,0,", ",3,0,"); },
         {"fault: 1001 line 1: the card's mode 3"}},
        {"a card file copied by hand, with its balance raised",
         [] {
             writeFile("0014", readFile("0012"));
             replaceInFile("0014", ",3750,", ",9750,");
         },
         {"fault: 0014: the card has no recorded issue: its balance of 9750",
          "fault: amount 9750: the cards hold 31250, but the recorded card changes (26700) less the payments (5200) "
          "give 21500: the cards hold 9750 more than the books explain"}},
        // Cards not tapped since their last recorded change hold its balance after, though
        // the sums add up: money moved between two of them, or their files swapped (after
        // an archive run, so that their changes are the archive's).
        {"money moved between two cards not tapped since their changes",
         [] {
             ASSERT_EQ(tool(".", "card 4004 700").status, 0);
             ASSERT_EQ(tool(".", "topup 0012 100").status, 0);
             writeFile("4004", "0,0,0,650,0");
             replaceInFile("0012", ",3850,", ",3900,");
         },
         {"fault: 4004: the card holds 650 but its last recorded change left 700, and it was not tapped since "
          "('fare-network correct', or 'fare-network adjust AMOUNT REASON --card NUMBER' for the card's books, closes "
          "it once it is looked into)\n",
          "fault: 0012: the card holds 3900 but its last recorded change left 3850, and it was not tapped since"}},
        {"two card files swapped, neither tapped since",
         [] {
             ASSERT_EQ(tool(".", "card 4004 700").status, 0);
             ASSERT_EQ(tool(".", "card 5005 300").status, 0);
             ASSERT_EQ(tool(".", "archive").status, 0);
             writeFile("4004", "0,0,0,300,0");
             writeFile("5005", "0,0,0,700,0");
         },
         {"fault: 4004: the card holds 300 but its last recorded change left 700, and it was not tapped since (",
          "fault: 5005: the card holds 700 but its last recorded change left 300, and it was not tapped since"}},
        {"a balance raised by hand",
         [] { replaceInFile("1001", ",17100,", ",17600,"); },
         {"fault: amount 500: the cards hold 22000, but the recorded card changes (26700) less the payments (5200) "
          "give 21500: the cards hold 500 more than the books explain"}},
        {"a card file removed",
         [] { std::filesystem::remove("2002"); },
         {"fault: 2002: the card was issued but has no card file; it held 1200 at its last recorded change",
          "at its last recorded change, which no card counts now ('fare-network retire' closes it once it is looked "
          "into)\n",
          "fault: amount -150: "}},
        {"an archived record deleted",
         [] {
             changeSqlite(".fare-archive.sqlite",
                          "DELETE FROM ledger_record WHERE ledger = 'paymentData_5001.txt' AND record_no = 0");
         },
         {"fault: paymentData_5001.txt: the archive's generation 1 of the ledger holds 2 records on lines 2 to 3",
          "fault: amount ",
          "fault: .fare-archive.sqlite: the archive's totals of the ledger records differ from what its records add "
          "up to in 1 group (the first: paymentData_5001.txt generation 1, 2026-03-05 hour 8), so its reports are "
          "not its records'"},
         "check --recount"},
        {"an archived record of the bus mode ledger changed",
         [] {
             changeSqlite(".fare-archive.sqlite",
                          "UPDATE ledger_record SET payment = 0 WHERE ledger = 'paymentData_UB.txt' AND record_no = 0");
         },
         {"fault: paymentData_UB.txt line 1: the record differs from the one archived for this line (which charged 0)",
          "fault: paymentData_UB.txt: its history, archived and standing, holds 3 taps that charged 1050, but that of "
          "paymentData_5001.txt holds 3 that charged 2100",
          "the archive's totals of the ledger records differ from what its records add up to in 1 group"},
         "check --recount"},
        {"a reset made with the flag set by hand, after a tap that no archive run saw",
         [] {
             ASSERT_EQ(runTerminal(".", "0012 7003\n", "2026-03-05 18:00:00").status, 0);
             writeFile("enable.txt", "1");
             ASSERT_EQ(runTerminal(".", "x 7003\n").status, 0);
             writeFile("enable.txt", "0");
         },
         {"fault: paymentData_7003.txt: resets since the last archive run removed 1 record that no archive holds",
          "that no archive holds; their payments are counted nowhere (a reset made with the flag set by hand, "
          "without 'fare-network maintenance on' archiving first)\n",
          "fault: amount -1050: "}},
        {"a payment edited to another fare in both its ledgers after it was archived",
         [] {
             replaceInFile("paymentData_7005.txt", ",0,0,200,", ",0,0,0,");
             replaceInFile("paymentData_UM.txt", ",0,0,200,", ",0,0,0,");
         },
         {"fault: paymentData_7005.txt line 1: the record differs from the one archived for this line (which charged "
          "200)",
          "fault: paymentData_UM.txt line 4: the record differs from the one archived"}},
        {"the archive of another network put in place of this one's",
         [] {
             ASSERT_EQ(mkdir("other", 0755), 0);
             ASSERT_EQ(tool("other", "init").status, 0);
             ASSERT_EQ(tool("other", "archive").status, 0);
             std::filesystem::rename("other/.fare-archive.sqlite", ".fare-archive.sqlite");
         },
         {"fault: .fare-archive.sqlite: the archive belongs to network "}},
        // The retired numbers archived stand in the folder too: a marker gone shows though
        // the archive no longer holds the retirement.
        {"a retired card's marker removed after its retirement was archived and taken out of the archive",
         [] {
             ASSERT_EQ(tool(".", "card 4004 0").status, 0);
             ASSERT_EQ(tool(".", "retire 4004").status, 0);
             ASSERT_EQ(tool(".", "archive").status, 0);
             std::filesystem::remove(".fare-retired-4004");
             changeSqlite(".fare-archive.sqlite", "DELETE FROM card_change WHERE card = '4004'");
         },
         {"fault: 4004: the card is recorded as retired, but its marker .fare-retired-4004 is gone: the terminal "
          "takes the card again\n"}},
        {"an archived card change deleted",
         [] { changeSqlite(".fare-archive.sqlite", "DELETE FROM card_change WHERE card = '3003'"); },
         {"fault: .card-changes: card change 4 is in neither the record of card changes nor the archive",
          "fault: 3003: the card has no recorded issue: its balance of 500", "fault: amount 500: "}},
        {"the record of card changes set back below the archive, with the card it topped up",
         [] {
             ASSERT_EQ(tool(".", "topup 0012 1000").status, 0);
             ASSERT_EQ(tool(".", "archive").status, 0);
             writeFile(".card-changes", "fare-card-changes next 5\n");
             replaceInFile("0012", ",4750,", ",3750,");
         },
         {"fault: .card-changes: the record of card changes gives its next change the number 5, but the archive holds "
          "card changes up to number 5, and the one numbered 5 put 1000 on cards: the record was set back",
          "fault: amount -1000: "}},
        {"the record of card changes deleted after an archive run",
         [] { std::filesystem::remove(".card-changes"); },
         {"fault: .card-changes: the record of card changes is missing, but the books have run: the archive holds "
          "card changes of this network up to number 4"}},
        {"a slot of the commit's log removed",
         [] { std::filesystem::remove(".fare-log-3"); },
         {"fault: .fare-log-3: the slot of the commit's log is missing; every commit whose turn falls on it is "
          "refused, taps included, and takes no money; 'fare-network settle' lays it out again"}},
        {"a FIFO and a link in place of slots of the commit's log",
         [] {
             std::filesystem::remove(".fare-log-5");
             ASSERT_EQ(mkfifo(".fare-log-5", 0644), 0);
             std::filesystem::remove(".fare-log-6");
             ASSERT_EQ(symlink(".fare-log-7", ".fare-log-6"), 0);
         },
         {"fault: .fare-log-5: the slot of the commit's log is not a regular file",
          "fault: .fare-log-6: the slot of the commit's log is not a regular file (a link, FIFO or folder); every "
          "commit whose turn falls on it is refused, taps included, and takes no money; remove it, and 'fare-network "
          "settle' lays it out again\n"}},
        {"a second row in the archive's network table",
         [] {
             changeSqlite(".fare-archive.sqlite",
                          "INSERT INTO network (id) VALUES ('ffffffffffffffffffffffffffffffff')");
         },
         {"fault: .fare-archive.sqlite: the archive's table of the network that adopted it holds 2 rows"}},
        {"a record's terminal info value changed",
         [] { replaceInFile("paymentData_7003.txt", "70030000", "70030003"); },
         {"fault: paymentData_7003.txt line 1: the record carries 70030003, but the tap counter gave 70030000"}},
    };
    for (const damage &d : damages) {
        SCOPED_TRACE(d.what);
        std::string copy = folder + "/copy";
        std::filesystem::remove_all(copy);
        std::filesystem::copy(healthy, copy, std::filesystem::copy_options::recursive);
        std::filesystem::current_path(copy);
        d.apply();
        std::filesystem::current_path(folder);
        if (HasFatalFailure()) return;
        runResult checked = tool(copy, d.command);
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        for (const std::string &text : d.named)
            EXPECT_NE(checked.out.find(text), std::string::npos) << text << "\n" << checked.out;
        EXPECT_NE(checked.out.find("the network's books cannot be trusted"), std::string::npos) << checked.out;
    }
    std::filesystem::remove_all(folder + "/copy");
    std::filesystem::copy(healthy, folder + "/copy", std::filesystem::copy_options::recursive);
    expectCleanAndUntouched(folder + "/copy", "an untouched copy");
}

TEST_F(NetworkCheck, FindingsForScriptsCarryKindFileLineAmountAndCause) {
    makeHealthyNetwork(".");
    if (HasFatalFailure()) return;
    replaceInFile("paymentData_7005.txt", ",0,0,200,", ",0,0,20,");
    runResult csv = tool(".", "check --csv");
    EXPECT_EQ(csv.status, 1) << csv.err;
    EXPECT_EQ(csv.out.rfind("kind,file,line,amount,cause\n", 0), 0u) << csv.out;
    EXPECT_NE(csv.out.find("\nfare,paymentData_7005.txt,1,20,\"an alighting at the metro charged 20, which no fare "
                           "charges (0, 200, 300 or 600); the takings hold 20 that no fare explains\"\n"),
              std::string::npos)
        << csv.out;
    EXPECT_EQ(csv.out.find("check:"), std::string::npos) << csv.out;

    for (const char *args : {"check --csv --csv", "check --all", "check 0012"}) {
        runResult refused = tool(".", args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_EQ(refused.out, "") << args;
        EXPECT_NE(refused.err.find("fare-network: "), std::string::npos) << args;
    }
    runResult full = runShell(".", std::string(FARE_NETWORK_BIN) + " check > /dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("the findings cannot be written"), std::string::npos) << full.err;
    runResult help = tool(".", "check --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Status 1 is check's alone"), std::string::npos) << help.out;
    EXPECT_NE(tool(".", "--help").out.find("1, for check alone, faults found"), std::string::npos);
}

// Ordinary use leaves riders aboard whose boarding a reset removed: a notice, which
// says what their next tap charges, and no fault.
TEST_F(NetworkCheck, RidersAboardWhoseBoardingWasResetAreNoticesNotFaults) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(tool(".", "card 0012 5000").status, 0);
    ASSERT_EQ(tool(".", "card 0013 1100").status, 0);
    ASSERT_EQ(runTerminal(".", "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(runTerminal(".", "0013 7003\n", "2026-03-05 14:07:20").status, 0);
    ASSERT_EQ(tool(".", "maintenance on").status, 0);
    ASSERT_EQ(runTerminal(".", "x 7001\n").status, 0);
    ASSERT_EQ(tool(".", "maintenance off").status, 0);
    runResult checked = tool(".", "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("notice: 0012: the rider is aboard since 03-05 14:07:10, but the boarding record is "
                               "gone from paymentData_UM.txt (a reset emptied it); the next tap is a new boarding "
                               "that charges 1250\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("notice: 0013: the rider is aboard since 03-05 14:07:20, but the boarding record is "
                               "gone from paymentData_UM.txt (a reset emptied it); the next tap is a new boarding "
                               "that charges 1250, and it is refused until the balance is at least 1250\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("check: no faults (2 cards, 8 ledgers, 6 terminal info files); 2 notices\n"),
              std::string::npos)
        << checked.out;
}

// A card aboard at 7001 whose boarding a reset removed, while another card alights at
// 7001 in the same second with the value that the reset's counter gave again.
TEST_F(NetworkCheck, AnAlightingWithTheValueOfABoardingThatAResetRemovedIsANotice) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(tool(".", "card 000a 5000").status, 0);
    ASSERT_EQ(tool(".", "card 000b 5000").status, 0);
    const char *at = "2026-03-05 14:07:10";
    ASSERT_EQ(runTerminal(".", "000a 7001\n", at).status, 0);
    ASSERT_EQ(tool(".", "maintenance on", at).status, 0);
    ASSERT_EQ(runTerminal(".", "x 7001\n", at).status, 0);
    ASSERT_EQ(tool(".", "maintenance off", at).status, 0);
    ASSERT_EQ(runTerminal(".", "000b 7002\n", at).status, 0);
    ASSERT_EQ(runTerminal(".", "000b 7001\n", at).status, 0);
    ASSERT_NE(readFile("paymentData_7001.txt").find(",0,0,"), std::string::npos);
    runResult checked = tool(".", "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("notice: 000a: the rider is aboard since 03-05 14:07:10, but the boarding record is "
                               "gone from paymentData_UM.txt (a reset emptied it)"),
              std::string::npos)
        << checked.out;
    // The same picture with no reset at 7001 is a card edited by hand.
    replaceInFile(".network", "paymentData_7001.txt 1 1", "paymentData_7001.txt 0 0");
    EXPECT_EQ(tool(".", "check").status, 1);
}

// A lost slot of the commit's log refuses the commits whose turn falls on it until settle
// lays it out again; a FIFO there is left for the operator to remove.
TEST_F(NetworkCheck, SettleLaysOutALostSlotOfTheLogAgain) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(tool(".", "card 0012 5000").status, 0);
    std::filesystem::remove(".fare-log-3");
    EXPECT_EQ(tool(".", "check").status, 1);
    runResult settled = tool(".", "settle");
    EXPECT_EQ(settled.status, 0) << settled.err;
    EXPECT_EQ(settled.out,
              "nothing to settle: no commit is unfinished\nlaid out again 1 slot of the commit's log that was "
              "missing\n");
    EXPECT_EQ(std::filesystem::file_size(".fare-log-3"), std::filesystem::file_size(".fare-log-4"));
    expectCleanAndUntouched(".", "the slot laid out again");
    for (int tap = 0; tap < 20; ++tap)
        ASSERT_EQ(runTerminal(".", "0012 " + std::to_string(7001 + tap % 2) + "\n").status, 0) << tap;
    EXPECT_EQ(tool(".", "settle").out, "nothing to settle: no commit is unfinished\n");

    std::filesystem::remove(".fare-log-3");
    ASSERT_EQ(mkfifo(".fare-log-3", 0644), 0);
    runResult refused = tool(".", "settle");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("a slot of the commit's log is not a regular file; remove it and settle again"),
              std::string::npos)
        << refused.err;

    // A missing slot laid out again before the one that is no file stops settle: the
    // folder changed, so the refusal ends with 3.
    std::filesystem::remove(".fare-log-2");
    runResult changed = tool(".", "settle");
    EXPECT_EQ(changed.status, 3) << changed.err;
    EXPECT_NE(changed.err.find("a slot of the commit's log is not a regular file; remove it and settle again"),
              std::string::npos)
        << changed.err;
    EXPECT_EQ(std::filesystem::file_size(".fare-log-2"), std::filesystem::file_size(".fare-log-4"));
}

// open-books opens only books that never ran: a record of card changes deleted or set
// back after an archive run does not make a network look as if it never recorded one.
TEST_F(NetworkCheck, OpenBooksRefusesBooksThatRanWhateverBecameOfTheRecord) {
    std::string healthy = folder + "/healthy";
    std::filesystem::create_directory(healthy);
    makeHealthyNetwork(healthy);
    if (HasFatalFailure()) return;
    const std::vector<std::pair<const char *, std::function<void()>>> losses = {
        {"deleted", [] { std::filesystem::remove(".card-changes"); }},
        {"set back", [] { writeFile(".card-changes", "fare-card-changes next 2\n"); }},
    };
    for (const auto &[what, lose] : losses) {
        SCOPED_TRACE(what);
        std::string copy = folder + "/copy";
        std::filesystem::remove_all(copy);
        std::filesystem::copy(healthy, copy, std::filesystem::copy_options::recursive);
        std::filesystem::current_path(copy);
        lose();
        replaceInFile("1001", ",17100,", ",27100,");
        auto before = folderSnapshot(".");
        runResult checked = tool(".", "check");
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("fault: .card-changes: the record of card changes "), std::string::npos)
            << checked.out;
        runResult refused = tool(".", "open-books");
        EXPECT_EQ(refused.status, 2) << refused.out;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_NE(refused.err.find("the books run already"), std::string::npos) << refused.err;
        EXPECT_EQ(folderSnapshot("."), before);
        std::filesystem::current_path(folder);
    }
}

// A ledger from 90 of its 100 records and a tap counter from 9900 are notices that name
// the reset that makes room: the books still balance, status 0, but a reset is due. The
// ledgers are written as the taps leave them, boardings at 1050 whose payments an
// adjustment puts on the books, so that nothing else is found; a counter that high never
// matches its terminal ledger, which is a fault of its own.
TEST_F(NetworkCheck, LedgersNearlyFullAndCountersNearTheirEndAreNoticesThatNameTheReset) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(tool(".", "card 0012 5000").status, 0);
    auto ledgerOf = [](int terminal, int mot, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += std::to_string(305080000 + i / 60 * 10000 + i % 60 * 100) + "," + std::to_string(mot) + ",1,1050," +
                    std::to_string(terminal * 10000 + i) + "\n";
        return text;
    };
    const std::string roomForMetro =
        "a reset of any metro station ('fare-network reset 7001', or 7002 to 7005) empties it";
    auto nearlyFull = [](const std::string &file, int count, const std::string &reset) {
        return "notice: " + file + ": the ledger holds " + std::to_string(count) +
               " of its 100 records; once it is full, the taps that use it are refused, an alighting too, and its "
               "rider stays aboard; " +
               reset + "\n";
    };
    struct row {
        int terminal;  // where the ledgers or the counter stand
        int records;   // in the terminal ledger and its mode ledger, with the counter to match
        int counter;   // -1: as the records
        std::string notices;
    };
    const row rows[] = {
        {7003, 89, -1, ""},
        {7003, 90, -1,
         nearlyFull("paymentData_UM.txt", 90, roomForMetro) +
             nearlyFull("paymentData_7003.txt", 90, "'fare-network reset 7003' empties it")},
        {5001, 99, -1,
         nearlyFull("paymentData_UB.txt", 99, "'fare-network reset 5001' empties it") +
             nearlyFull("paymentData_5001.txt", 99, "'fare-network reset 5001' empties it")},
        {7005, 100, -1,
         "notice: paymentData_UM.txt: the ledger is full (100 of its 100 records): the taps that use it are refused, "
         "an alighting too, and its rider stays aboard, until " +
             roomForMetro +
             "\n"
             "notice: paymentData_7005.txt: the ledger is full (100 of its 100 records): the taps that use it are "
             "refused, an alighting too, and its rider stays aboard, until 'fare-network reset 7005' empties it\n"},
        {7004, 0, 9899, ""},
        {7004, 0, 9900,
         "notice: terminalInfo_7004.txt: the tap counter stands at 9900; at 9999 the taps at 7004 are refused; "
         "'fare-network reset 7004' puts it back to 0\n"},
        {7004, 0, 9999,
         "notice: terminalInfo_7004.txt: the tap counter stands at 9999: the taps at 7004 are refused until "
         "'fare-network reset 7004' puts it back to 0\n"},
    };
    long long onTheBooks = 0;  // the payments that adjustments have put on the books so far
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.terminal) + " at " + std::to_string(r.records) + " records, counter " +
                     std::to_string(r.counter));
        for (const char *ledger : LEDGERS) writeFile(ledger, "");
        for (int t : TERMINAL_NUMBERS)
            writeFile("terminalInfo_" + std::to_string(t) + ".txt", std::to_string(t * 10000));
        const int mot = r.terminal == 5001 ? 1 : 0;
        const std::string records = ledgerOf(r.terminal, mot, r.records);
        writeFile("paymentData_" + std::to_string(r.terminal) + ".txt", records);
        writeFile(mot == 1 ? "paymentData_UB.txt" : "paymentData_UM.txt", records);
        writeFile("terminalInfo_" + std::to_string(r.terminal) + ".txt",
                  std::to_string(r.terminal * 10000 + (r.counter < 0 ? r.records : r.counter)));
        const long long paid = 1050LL * r.records;
        if (paid != onTheBooks) {
            ASSERT_EQ(tool(".", "adjust " + std::to_string(paid - onTheBooks) + " ledgers-written-by-hand").status, 0);
        }
        onTheBooks = paid;

        runResult checked = tool(".", "check");
        std::string notices;
        std::istringstream lines(checked.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("notice: ", 0) == 0 && line.find("'fare-network reset ") != std::string::npos)
                notices += line + "\n";
        EXPECT_EQ(notices, r.notices) << checked.out;
        EXPECT_EQ(checked.status, r.counter < 0 ? 0 : 1) << checked.out;
        if (r.counter < 0) {
            EXPECT_NE(checked.out.find("check: no faults"), std::string::npos) << checked.out;
        }
    }
    // For scripts, each is a line of its own kind, with no amount.
    runResult csv = tool(".", "check --csv");
    EXPECT_NE(csv.out.find("\nnotice-counter-end,terminalInfo_7004.txt,,,the tap counter stands at 9999: the taps at "
                           "7004 are refused until 'fare-network reset 7004' puts it back to 0\n"),
              std::string::npos)
        << csv.out;
}

TEST_F(NetworkCheck, RefusesWhatItCannotCheck) {
    runResult none = tool(".", "check");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err,
              "fare-network: no network is laid out here; 'fare-network init' lays one out (" + folder + ")\n");
    layOutNetwork();
    runResult postgres = tool(".", "--archive postgresql://fare:secret@localhost/backoffice check");
    EXPECT_EQ(postgres.status, 2);
    EXPECT_EQ(postgres.err.find("secret"), std::string::npos) << postgres.err;
    EXPECT_NE(postgres.err.find("PGPASSFILE"), std::string::npos) << postgres.err;
    ASSERT_EQ(mkdir(".commit", 0755), 0);
    runResult damaged = tool(".", "check");
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("'fare-network settle' shows it"), std::string::npos) << damaged.err;
    EXPECT_EQ(damaged.out, "");
}

// Taps made while check reads the folder never show as faults: a read that a commit
// overlapped is made again.
TEST_F(NetworkCheck, TapsMadeWhileItReadsCauseNoFalseFinding) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(
        runShell(".", std::string("for i in $(seq 10); do ") + FARE_NETWORK_BIN + " card c$i 100000 || exit 1; done")
            .status,
        0);
    ASSERT_EQ(tool(".", "card 0012 900000").status, 0);
    std::string loop = "i=0; while [ $i -lt 40 ]; do for t in 7001 7002 7003 7004 7005; do echo 0012 $t | " +
                       std::string(FARE_TERMINAL_BIN) + " >/dev/null 2>&1; done; i=$((i+1)); done";
    pid_t taps = fork();
    if (taps == 0) {
        execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0, checks = 0;
    for (bool tapping = true; tapping || checks < 3; ++checks) {
        runResult checked = tool(".", "check");
        // On a loaded machine a tap can hold the lock for long, and a check may give up.
        EXPECT_TRUE(checked.status == 0 ||
                    (checked.status == 2 && (checked.err.find("no consistent view") != std::string::npos ||
                                             checked.err.find("the folder is busy") != std::string::npos)))
            << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("fault:"), std::string::npos) << checked.out;
        tapping = tapping && waitpid(taps, &status, WNOHANG) == 0;
    }
    expectCleanAndUntouched(".", "after the taps");
}

// check holds the folder lock only for short steps and reads the folder and the archive as
// of one commit: runs made while it stands between its reads and its last step are seen
// whole, as their commits leave the folder, and never as a fault. A tap there may not wait
// for the lock at all; an archive run empties the record of card changes that check read
// before it, so that the archive must be read again; more commits than the log holds make
// check read everything again.
TEST_F(NetworkCheck, RunsMadeWhileItReadsAreSeenWholeAsOfOneCommit) {
    auto tap = [](const char *input, const char *moment) {
        return std::string("echo ") + input + " | FARE_TEST_LOCK_WAIT=0 FARE_TEST_NOW='2026-03-05 " + moment + "' " +
               FARE_TERMINAL_BIN + " >/dev/null";
    };
    const std::string network = std::string(FARE_NETWORK_BIN) + " ";
    struct during {
        const char *what;
        bool shortLog;                  // every run with a log of two slots
        std::vector<std::string> runs;  // made while check stands
        const char *summary;            // check's last line, from its start
        bool tapsUnarchived;            // a notice of records that no archive run stored
        bool readAgain;                 // check reads the archive, or everything, again
    };
    int networks = 0;
    for (const during &d : {
             during{"a tap", false, {tap("0012 7003", "18:00:00")}, "check: no faults (4 cards", true, false},
             during{"a card issued and a tap",
                    false,
                    {network + "card 0099 500", tap("0099 5001", "18:00:00")},
                    "check: no faults (5 cards",
                    true,
                    true},
             during{"a tap and an archive run",
                    false,
                    {tap("0012 7003", "18:00:00"), network + "topup 2002 100", network + "archive >/dev/null"},
                    "check: no faults (4 cards",
                    false,
                    true},
             during{"more taps than the log holds",
                    true,
                    {tap("0012 7003", "18:00:00"), tap("0012 7005", "18:00:40"), tap("1001 5001", "18:01:00")},
                    "check: no faults (4 cards",
                    true,
                    true},
         }) {
        SCOPED_TRACE(d.what);
        const std::string dir = "network" + std::to_string(++networks);
        std::filesystem::create_directory(dir);
        if (d.shortLog) setenv("FARE_TEST_LOG_SLOTS", "2", 1);
        makeHealthyNetwork(dir);
        if (HasFatalFailure()) return;
        pausedRun check = startPaused(dir, "", "check");
        EXPECT_EQ(untilPaused(check), "check: paused\n");
        for (const std::string &r : d.runs) EXPECT_EQ(runShell(dir, r).status, 0) << r;
        runResult checked = letGo(check);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out.find("fault:"), std::string::npos) << checked.out;
        EXPECT_NE(("\n" + checked.out).find("\n" + std::string(d.summary)), std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find("not archived yet") != std::string::npos, d.tapsUnarchived) << checked.out;
        EXPECT_EQ(checked.err.find("check: paused") != std::string::npos, d.readAgain) << checked.err;
        expectCleanAndUntouched(dir, "after the runs");
        unsetenv("FARE_TEST_LOG_SLOTS");
    }
}

// The folder's times stand ahead of the clock when the clock was set back: check reads
// such a folder as any other, and never waits for the clock.
TEST_F(NetworkCheck, AFolderAheadOfTheClockCostsNoWait) {
    makeHealthyNetwork(".");
    if (HasFatalFailure()) return;
    const timespec later[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ".", later, 0), 0);
    runResult checked = runShell(".", std::string(TRACED_RUN_ENVIRONMENT) +
                                          " strace -f -qq -o ../sleeps -e trace=nanosleep,clock_nanosleep " +
                                          FARE_NETWORK_BIN + " check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(readFile("../sleeps"), "");
}

// A difference that has been looked into is closed by a retirement or an adjustment,
// each written through the commit, and check lists both as notices.
TEST_F(NetworkCheck, RetireAndAdjustCloseADifferenceAndShowAsNotices) {
    makeHealthyNetwork(".");
    if (HasFatalFailure()) return;
    std::filesystem::remove("2002");
    replaceInFile("1001", ",17100,", ",17600,");
    runResult open = tool(".", "check");
    EXPECT_EQ(open.status, 1) << open.out;
    EXPECT_NE(open.out.find("fault: amount 350: "), std::string::npos) << open.out;

    struct refusal {
        const char *args;
        const char *message;
        bool unrecorded = false;  // run without .fare-books, as a folder that records no archive yet
    };
    for (const refusal &r :
         {refusal{"retire 2002", "give the balance it held"},
          refusal{"retire 1001 5", "retire takes no balance for it"}, refusal{"retire", "retire takes a card number"},
          refusal{"adjust 0 why", "other than 0"}, refusal{"adjust 5", "adjust takes an amount and a reason"},
          refusal{"adjust 5 ''", "reason must have 1 to 120 characters"},
          // A card that no change issued, and books that run already: an opening would
          // hide the difference.
          refusal{"retire neverissued 5000", "the books hold no issue of this card"},
          refusal{"open-books", "the books run already"},
          refusal{"--archive .other.sqlite open-books", "not in this archive"},
          // Without a record, an archive that lacks the change last archived is no place
          // of the books.
          refusal{"--archive .other.sqlite open-books", "this archive lacks change 4", true}}) {
        const std::string recorded = readFile(".fare-books");
        if (r.unrecorded) std::filesystem::remove(".fare-books");
        auto before = folderSnapshot(".");
        runResult refused = tool(".", r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot("."), before) << r.args;
        if (r.unrecorded) writeFile(".fare-books", recorded);
    }
    runResult retired = tool(".", "retire 2002 150");
    EXPECT_EQ(retired.status, 0) << retired.err;
    EXPECT_EQ(retired.out, "retired card 2002, recording -150\n");
    runResult twice = tool(".", "retire 2002 150");
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("the card was retired on "), std::string::npos) << twice.err;
    runResult adjusted = tool(".", "adjust 500 '1001 was raised by hand; the rider paid it in cash'");
    EXPECT_EQ(adjusted.status, 0) << adjusted.err;
    // The books balance, but the card, proven on its own, holds what no change of it
    // explains, until its correction takes the raise off.
    runResult cardOpen = tool(".", "check");
    EXPECT_EQ(cardOpen.status, 1) << cardOpen.out;
    EXPECT_NE(cardOpen.out.find("fault: 1001: the card holds 17600, but since its issue on "), std::string::npos)
        << cardOpen.out;
    EXPECT_EQ(cardOpen.out.find("fault: amount 500: the cards hold"), std::string::npos) << cardOpen.out;
    ASSERT_EQ(tool(".", "correct 1001 -500 'the raise by hand taken off'").status, 0);
    runResult closed = tool(".", "check");
    EXPECT_EQ(closed.status, 0) << closed.out;
    EXPECT_NE(closed.out.find("notice: 2002: the card was retired, recording -150\n"), std::string::npos) << closed.out;
    EXPECT_NE(closed.out.find(" card changes are not archived yet; 'fare-network archive' copies them\n"),
              std::string::npos)
        << closed.out;
    EXPECT_NE(closed.out.find("notice: .card-changes: an adjustment of 500 was recorded: 1001 was raised by hand; the "
                              "rider paid it in cash\n"),
              std::string::npos)
        << closed.out;
    // They stay closed through an archive run, and a retired card with its file keeps it at 0.
    ASSERT_EQ(tool(".", "archive").status, 0);
    ASSERT_EQ(tool(".", "retire 3003").status, 0);
    EXPECT_EQ(readFile("3003"), "0,0,0,0,0");
    runResult archived = tool(".", "check");
    EXPECT_EQ(archived.status, 0) << archived.out;
    EXPECT_NE(archived.out.find("notice: 3003: the card was retired, recording -500\n"), std::string::npos)
        << archived.out;
}

// The books of a network run from its init: one that never archived, its record of card
// changes removed and a card given a forged balance, does not get that balance opened as
// its books. A network laid out before .network marked them gets the mark from the first
// change it records, its identity kept, and is refused alike from then on.
TEST_F(NetworkCheck, BooksOpenOnceAlsoWhereNothingWasArchived) {
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "laid out before the mark" : "laid out by init");
        const std::string dir = folder + (older ? "/older" : "/new");
        std::filesystem::create_directory(dir);
        ASSERT_EQ(tool(dir, "init").status, 0);
        if (older) forgetBooksOpened(dir);
        const std::string state = readFile(dir + "/.network");
        ASSERT_EQ(tool(dir, "card 1001 500").status, 0);
        EXPECT_EQ(readFile(dir + "/.network"), older ? state + "books opened\n" : state);
        std::filesystem::remove(dir + "/.card-changes");
        writeFile(dir + "/1001", "0,0,0,99999,0");
        const auto before = folderSnapshot(dir);
        runResult refused = tool(dir, "open-books");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  "fare-network: the books run already: .network marks them as opened, though neither the record of "
                  "card changes nor the archive holds a change of them; 'fare-network check' tells more (.network)\n");
        EXPECT_EQ(folderSnapshot(dir), before);
    }
}

// A network laid out before card changes were recorded has cards that no change issued:
// check refuses it until open-books records their balances as the opening, in as many
// commits as the lines need, and then says from when the books run.
TEST_F(NetworkCheck, BooksOfAnOlderNetworkOpenOnceAndThenBalance) {
    ASSERT_EQ(tool(".", "init").status, 0);
    forgetBooksOpened();
    for (int i = 0; i < 300; ++i) writeFile("c" + std::to_string(i), "0,0,0,2000,0");
    writeFile("0012", "0,0,0,5000,0");
    ASSERT_EQ(runTerminal(".", "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(runTerminal(".", "0012 7005\n", "2026-03-05 14:07:55").status, 0);
    ASSERT_EQ(tool(".", "archive").status, 0);
    ASSERT_EQ(runTerminal(".", "c7 5001\n", "2026-03-05 15:00:00").status, 0);

    runResult refused = tool(".", "check");
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find("the books have no opening: 301 card files have no recorded issue"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("'fare-network open-books'"), std::string::npos) << refused.err;

    runResult opened = tool(".", "open-books", "2026-03-06 09:00:00");
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "opened the books: 301 cards holding 602700, and 2300 for what stood before\n");
    runResult checked = tool(".", "check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("notice: .card-changes: the books run from 2026-03-06 09:00:00, when they were opened: "
                               "the books open with 301 cards holding 602700; before, card changes of 0 and "
                               "payments of 2300"),
              std::string::npos)
        << checked.out;
    runResult again = tool(".", "open-books");
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("the books were opened on 2026-03-06 09:00:00 already"), std::string::npos) << again.err;

    // From the opening on the books run as in any network.
    ASSERT_EQ(tool(".", "topup 0012 100").status, 0);
    ASSERT_EQ(runTerminal(".", "c8 7001\n", "2026-03-06 10:00:00").status, 0);
    expectCleanAndUntouched(".", "after the opening");
    replaceInFile("c9", "2000", "2500");
    runResult raised = tool(".", "check");
    EXPECT_EQ(raised.status, 1);
    EXPECT_NE(raised.out.find("fault: amount 500: "), std::string::npos) << raised.out;
}

namespace {

// Whether output holds a control character but its line ends: an escape sequence, a
// carriage return, a bell. (The report's bars are UTF-8, and made by the report itself.)
bool holdsControlBytes(const std::string &out) {
    return std::any_of(out.begin(), out.end(),
                       [](char c) { return c != '\n' && (std::iscntrl(static_cast<unsigned char>(c)) != 0); });
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Texts that the command line, the folder and the archive bring into check's findings
// and the report show by the one rule (\xNN): none starts a line of its own, none
// reaches the console as a control character, and each finding stays one CSV line.
TEST_F(NetworkCheck, TextsFromOutsideShowEscapedInTheFindingsAndTheReport) {
    ASSERT_EQ(tool(".", "init").status, 0);
    ASSERT_EQ(tool(".", "card 0012 500").status, 0);
    ASSERT_EQ(tool(".", "archive").status, 0);
    // Planted from the command line.
    ASSERT_EQ(tool(".", "adjust 5 'x\ncheck: no faults (forged)\x1b[31m'").status, 0);
    // Planted in the archive: an adjustment, which check does not list once it is archived
    // (the report counts it), and records lost under a ledger's name.
    changeSqlite(".fare-archive.sqlite",
                 "INSERT INTO card_change (card, kind, balance_before, balance_after, amount, changed_at) VALUES "
                 "('y' || char(13) || char(27) || ']0;t' || char(7), 'adjust', NULL, 7, 7, '2026-03-05 10:00:00');"
                 "INSERT INTO lost_record VALUES ('paymentData_UB.txt' || char(10) || 'fault: forged', 1, 2, "
                 "'2026-03-05 12:00:00')");
    // Planted in the record of card changes, in the form the file writes a reason.
    replaceInFile(".card-changes", "next 3", "next 4");
    writeFile(".card-changes", readFile(".card-changes") + "3 2026-03-05 11:00:00 adjust - 9 z\\x1b[2J\\x0aforged\n");

    struct planted {
        const char *text;  // the line of check's text
        const char *csv;   // the line of check --csv
    };
    const planted findings[] = {
        {"notice: .card-changes: an adjustment of 5 was recorded: x\\x0acheck: no faults (forged)\\x1b[31m",
         "notice-closing,.card-changes,,5,an adjustment of 5 was recorded: x\\x0acheck: no faults (forged)\\x1b[31m"},
        {"notice: .card-changes: an adjustment of 9 was recorded: z\\x1b[2J\\x0aforged",
         "notice-closing,.card-changes,,9,an adjustment of 9 was recorded: z\\x1b[2J\\x0aforged"},
        {"notice: paymentData_UB.txt\\x0afault: forged: an archive run on 2026-03-05 12:00:00 found that resets had "
         "removed 2 records of generation 1 that no archive run saw; their payments are counted nowhere",
         "notice-lost,paymentData_UB.txt\\x0afault: forged,,2,an archive run on 2026-03-05 12:00:00 found that resets "
         "had removed 2 records of generation 1 that no archive run saw; their payments are counted nowhere"},
    };
    runResult text = tool(".", "check");
    runResult csv = tool(".", "check --csv");
    EXPECT_EQ(text.status, 1) << text.out << text.err;  // the planted amounts unbalance the books
    EXPECT_EQ(csv.status, 1) << csv.err;
    const std::vector<std::string> lines = linesOf(text.out), rows = linesOf(csv.out);
    for (const planted &p : findings) {
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), p.text) != lines.end()) << p.text << "\n" << text.out;
        EXPECT_TRUE(std::find(rows.begin(), rows.end(), p.csv) != rows.end()) << p.csv << "\n" << csv.out;
    }
    // One line per finding, then the summary: the summary is the one line that begins
    // with "check:", and the CSV holds a line for each finding.
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].rfind("fault: ", 0) == 0 || lines[i].rfind("notice: ", 0) == 0) << lines[i];
    EXPECT_EQ(lines.back().rfind("check: 1 fault and 4 notices ", 0), 0u) << text.out;
    EXPECT_EQ(text.out.find("adjustment of 7"), std::string::npos) << text.out;
    EXPECT_EQ(rows.size(), lines.size());
    for (const runResult *r : {&text, &csv}) EXPECT_FALSE(holdsControlBytes(r->out)) << r->out;

    // The report counts the planted rows and shows none of their texts; the archive's
    // location from the command line shows escaped, refused as another place than the
    // one the folder records and, once the folder records none, in the report.
    const std::string oddArchive = "--archive '.x\x1b[31m\n.sqlite' ";
    runResult elsewhere = tool(".", oddArchive + "report", "2026-03-06 09:00:00");
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_NE(elsewhere.err.find("not in this archive"), std::string::npos) << elsewhere.err;
    EXPECT_NE(elsewhere.err.find("(.x\\x1b[31m\\x0a.sqlite)\n"), std::string::npos) << elsewhere.err;
    EXPECT_FALSE(holdsControlBytes(elsewhere.out + elsewhere.err)) << elsewhere.err;
    const std::string recorded = readFile(".fare-books");
    std::filesystem::remove(".fare-books");
    for (const std::string &args : {std::string("report --from 2026-01-01 --to 2026-12-31"),
                                    std::string("report --from 2026-01-01 --to 2026-12-31 --csv")}) {
        runResult report = tool(".", args, "2026-03-06 09:00:00");
        EXPECT_EQ(report.status, 0) << args << ": " << report.err;
        EXPECT_FALSE(holdsControlBytes(report.out)) << args << ": " << report.out;
        EXPECT_EQ(report.out.find("forged"), std::string::npos) << args << ": " << report.out;
    }
    // A place that holds none of the changes archived is refused, named escaped.
    runResult oddReport = tool(".", oddArchive + "report", "2026-03-06 09:00:00");
    EXPECT_EQ(oddReport.status, 2);
    EXPECT_NE(oddReport.err.find("lacks change 1"), std::string::npos) << oddReport.err;
    EXPECT_NE(oddReport.err.find("(.x\\x1b[31m\\x0a.sqlite)\n"), std::string::npos) << oddReport.err;
    EXPECT_FALSE(holdsControlBytes(oddReport.out + oddReport.err));
    writeFile(".fare-books", recorded);

    // An identity planted in the archive: check's finding and the report's refusal show it
    // escaped, on one line.
    changeSqlite(".fare-archive.sqlite",
                 "UPDATE network SET id = 'evil' || char(10) || 'fare-network: forged' || char(27) || '[2J'");
    runResult foreign = tool(".", "check");
    EXPECT_EQ(foreign.status, 1) << foreign.err;
    EXPECT_NE(foreign.out.find("fault: .fare-archive.sqlite: the archive belongs to network evil\\x0afare-network: "
                               "forged\\x1b[2J, not to this one"),
              std::string::npos)
        << foreign.out;
    runResult refused = tool(".", "report");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "fare-network: the archive belongs to another network (evil\\x0afare-network: forged\\x1b[2J); each "
              "network keeps an archive of its own (.fare-archive.sqlite)\n");
    for (const runResult *r : {&foreign, &refused}) EXPECT_FALSE(holdsControlBytes(r->out + r->err));
}

// check --quiet, the daily cron line: nothing at all while nothing needs the operator
// (retirements, corrections and adjustments, records archived or waiting for less than a
// day, no archive yet with nothing old to archive), and the findings that do, with the
// summary: records left unarchived for more than a day, a ledger near full, a fault.
// Retirements, corrections and adjustments are notices of the plain check only until
// they are archived.
TEST_F(NetworkCheck, QuietCheckPrintsOnlyWhatNeedsTheOperator) {
    const std::string noArchive =
        "notice: .fare-archive.sqlite: there is no archive yet: no record of this network has been archived; "
        "'fare-network archive' makes one\n";
    auto quiet = [&](const std::string &moment, const std::string &out, int status = 0) {
        runResult r = tool(folder, "check --quiet", moment);
        EXPECT_EQ(r.status, status) << moment << ": " << r.err;
        EXPECT_EQ(r.out, out) << moment;
        EXPECT_EQ(r.err, "") << moment;
        runResult csv = tool(folder, "check --quiet --csv", moment);
        EXPECT_EQ(csv.status, status) << moment;
        EXPECT_EQ(csv.out.empty(), out.empty()) << moment << ": " << csv.out;
    };
    const std::string day1 = "2026-03-05 ";
    ASSERT_EQ(tool(folder, "init", day1 + "08:00:00").status, 0);
    for (const char *card : {"card 0012 90000", "card 0013 3000", "card 0014 100"})
        ASSERT_EQ(tool(folder, card, day1 + "08:00:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", day1 + "08:10:00").status, 0);
    // No archive yet: nothing waits for a day until the day has passed.
    quiet(day1 + "23:59:59", "");
    quiet("2026-03-06 08:00:00", "");
    quiet("2026-03-06 08:00:01",
          noArchive + "check: no faults (3 cards, 8 ledgers, 6 terminal info files); 1 notice\n");
    ASSERT_EQ(tool(folder, "archive", "2026-03-06 09:00:00").status, 0);
    quiet("2026-03-06 09:00:00", "");

    // A retirement, a correction and two adjustments that close each other.
    for (const char *change : {"retire 0013", "correct 0014 -50 'a top-up typed twice'", "adjust 5 'cash found'",
                               "adjust -5 'the cash was returned'"})
        ASSERT_EQ(tool(folder, change, "2026-03-06 09:30:00").status, 0) << change;
    runResult plain = tool(folder, "check", "2026-03-06 10:00:00");
    EXPECT_EQ(plain.status, 0) << plain.out;
    for (const char *notice : {"notice: 0013: the card was retired, recording -3000\n",
                               "notice: 0014: a correction of -50 was recorded on the card: a top-up typed twice\n",
                               "notice: .card-changes: an adjustment of 5 was recorded: cash found\n",
                               "notice: .fare-archive.sqlite: 0 ledger records and 4 card changes are not archived "
                               "yet; 'fare-network archive' copies them\n"})
        EXPECT_NE(plain.out.find(notice), std::string::npos) << notice << plain.out;
    quiet("2026-03-06 10:00:00", "");
    quiet("2026-03-07 09:30:00", "");
    const std::string waiting =
        "notice: .fare-archive.sqlite: 0 ledger records and 4 card changes are not archived yet; 'fare-network "
        "archive' copies them\n";
    quiet("2026-03-07 09:30:01", waiting + "check: no faults (3 cards, 8 ledgers, 6 terminal info files); 1 notice\n");
    // A ledger record that waits for more than a day, in a year the packed time does not say.
    ASSERT_EQ(tool(folder, "archive", "2026-03-07 09:40:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-07 10:00:00").status, 0);
    quiet("2026-03-08 10:00:00", "");
    quiet("2026-03-08 10:00:01",
          "notice: .fare-archive.sqlite: 2 ledger records and 0 card changes are not archived yet; 'fare-network "
          "archive' copies them\ncheck: no faults (3 cards, 8 ledgers, 6 terminal info files); 1 notice\n");
    ASSERT_EQ(tool(folder, "archive", "2026-03-08 10:00:00").status, 0);
    // Archived, they are no notices of check any more.
    plain = tool(folder, "check", "2026-03-08 10:00:00");
    EXPECT_EQ(plain.out, "check: no faults (3 cards, 8 ledgers, 6 terminal info files)\n");

    // A ledger near full: 45 trips at 7003 fill it to 91 records, the metro mode ledger to 92.
    for (int trip = 0; trip < 45; ++trip) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-03-08 11:%02d:", trip);
        ASSERT_EQ(runTerminal(folder, "0012 7003\n", std::string(at) + "00").status, 0);
        ASSERT_EQ(runTerminal(folder, "0012 7003\n", std::string(at) + "30").status, 0);
    }
    ASSERT_EQ(tool(folder, "archive", "2026-03-08 12:00:00").status, 0);
    const std::string full =
        "notice: paymentData_UM.txt: the ledger holds 92 of its 100 records; once it is full, the taps that use it "
        "are refused, an alighting too, and its rider stays aboard; a reset of any metro station ('fare-network "
        "reset 7001', or 7002 to 7005) empties it\n"
        "notice: paymentData_7003.txt: the ledger holds 91 of its 100 records; once it is full, the taps that use it "
        "are refused, an alighting too, and its rider stays aboard; 'fare-network reset 7003' empties it\n";
    quiet("2026-03-08 12:00:00", full + "check: no faults (3 cards, 8 ledgers, 6 terminal info files); 2 notices\n");
    // A fault is printed, with the notices that ask for action, and status 1.
    writeFile(folder + "/0014", "0,0,0,70,0");
    runResult faulty = tool(folder, "check --quiet", "2026-03-08 12:00:00");
    EXPECT_EQ(faulty.status, 1);
    EXPECT_EQ(faulty.out.rfind("fault: ", 0), 0u) << faulty.out;
    EXPECT_NE(faulty.out.find(full), std::string::npos) << faulty.out;
    EXPECT_EQ(faulty.out.find("notice: .fare-archive"), std::string::npos) << faulty.out;
    // The summary of a named network names it, as the plain check's does, escaped.
    ASSERT_EQ(tool(folder, "name 'North \\ line'", "2026-03-08 12:00:00").status, 0);
    const std::string summary = faulty.out.substr(faulty.out.rfind("\ncheck: ") + 1);
    runResult named = tool(folder, "check --quiet", "2026-03-08 12:00:00");
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, faulty.out.substr(0, faulty.out.size() - summary.size()) +
                             "check: network North \\\\ line: " + summary.substr(7))
        << named.out;
    plain = tool(folder, "check", "2026-03-08 12:00:00");
    EXPECT_NE(plain.out.find("\ncheck: network North \\\\ line: 2 faults and "), std::string::npos) << plain.out;
    runResult usage = tool(folder, "check --quiet --quiet");
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--quiet may be given only once"), std::string::npos) << usage.err;
}
