// The archive of the ledgers: `fare-network archive` run twice and across resets, the
// archive-first step of `maintenance on` and `init --force`, the card changes, the
// report and its CSV, refusals and faults, and runs killed or failed at every system
// call that changes a file.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "injection.h"
#include "shared/fileAccess.h"
#include "shared/record.h"
#include "testSupport.h"

namespace {

const std::string ARCHIVE = DEFAULT_ARCHIVE;

// The state file of a network that init laid out and no reset has emptied since.
const std::string NETWORK_STATE = networkStateText("0123456789abcdef0123456789abcdef");

// fare-network under strace, with whatever strace options are given.
runResult networkTraced(const std::string &dir, const std::string &straceOptions, const std::string &args) {
    return runNetworkUnderStrace(dir, straceOptions, args);
}

// The archived ledger records, without the times of the archive runs.
std::string archivedRecords(const std::string &path = ARCHIVE) {
    // A run killed before its first commit may leave an archive with no table.
    if (sqliteRows(path, "SELECT count(*) FROM sqlite_master WHERE name = 'ledger_record'") != "1\n") return "";
    return sqliteRows(path,
                      "SELECT ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info "
                      "FROM ledger_record ORDER BY ledger, generation, record_no");
}

// The archived card changes with their sequence numbers.
std::string archivedCardChanges(const std::string &path) {
    if (sqliteRows(path, "SELECT count(*) FROM sqlite_master WHERE name = 'card_change_line'") != "1\n") return "";
    return sqliteRows(path,
                      "SELECT sequence, card, kind, balance_before, balance_after, changed_at FROM card_change "
                      "JOIN card_change_line ON change_id = id ORDER BY sequence");
}

// What the archive should hold for a ledger file's records as one generation.
std::string asArchived(const std::string &ledger, int generation, const std::string &text) {
    std::string rows;
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::replace(line.begin(), line.end(), ',', '|');
        rows += ledger + "|" + std::to_string(generation) + "|" + std::to_string(n++) + "|" + line + "\n";
    }
    return rows;
}

// The rows of `report --csv` keyed by table and row: "count,amount".
std::map<std::string, std::string> csvFigures(const std::string &csv) {
    std::map<std::string, std::string> figures;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // heading
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream cellStream(line);
        for (std::string cell; std::getline(cellStream, cell, ',');) cells.push_back(cell);
        if (cells.size() == 6) figures[cells[2] + " " + cells[3]] = cells[4] + "," + cells[5];
    }
    return figures;
}

// Taps and amount of ledger files as "count,amount".
std::string ledgerFigures(const std::vector<std::string> &texts) {
    long long taps = 0, amount = 0;
    for (const std::string &text : texts) {
        paymentData table[MAX_LENGTH];
        int count = 0, line = 0;
        EXPECT_EQ(parseLedger(text.data(), text.size(), table, &count, &line), ledgerProblem::none);
        taps += count;
        for (int i = 0; i < count; ++i) amount += table[i].payment;
    }
    return std::to_string(taps) + "," + std::to_string(amount);
}

std::string countLines(const std::string &text) { return std::to_string(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

class FareArchive : public FolderTest {};

TEST(YearRule, TakesTheLatestYearWhoseDayIsNotAfterTheArchiveDay) {
    struct row {
        int month, day, year, archivedMonth, archivedDay, expected;
    };
    const row rows[] = {
        {3, 5, 2027, 1, 10, 2026},   // later in the year than the archive day: the year before
        {1, 5, 2027, 1, 10, 2027},   // earlier: the same year
        {1, 10, 2027, 1, 10, 2027},  // the archive day itself
        {1, 11, 2027, 1, 10, 2026},  // the day after it
        {12, 31, 2027, 1, 1, 2026},  // the last day of the year, archived on New Year's day
        {2, 29, 2025, 3, 1, 2024},   // 29 February lies in leap years only
        {2, 29, 2024, 2, 28, 2020},  // ... not after the archive day
        {2, 29, 2104, 1, 1, 2096},   // ... and 2100 is no leap year
        {2, 29, 2024, 2, 29, 2024},  //
        {4, 31, 2027, 6, 1, 0},      // no day of any year
        {13, 1, 2027, 6, 1, 0},      //
        {0, 5, 2027, 6, 1, 0},       //
        {2, 30, 2027, 6, 1, 0},      //
    };
    for (const row &r : rows)
        EXPECT_EQ(recordYear(r.month, r.day, r.year, r.archivedMonth, r.archivedDay), r.expected)
            << r.month << "-" << r.day << " archived " << r.year << "-" << r.archivedMonth << "-" << r.archivedDay;

    int y = 0, m = 0, d = 0;
    EXPECT_TRUE(parseDay("2024-02-29", &y, &m, &d));
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    for (const char *bad : {"2025-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "0000-01-01", "2026-3-05",
                            "2026-03-05x", "2026/03/05", "20260305", ""})
        EXPECT_FALSE(parseDay(bad, &y, &m, &d)) << bad;
}

TEST_F(FareArchive, ArchivingTwiceAddsNothingAndTheReportShowsEachTapOnce) {
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "card 1001 20000").status, 0);
    for (const auto &[input, moment] : std::vector<std::pair<const char *, const char *>>{
             {"1001 5001\n", "2026-03-05 08:15:00"},   // bus boarding, 1050
             {"1001 5001\n", "2026-03-05 08:15:30"},   // bus alighting, 0
             {"0012 7003\n", "2026-03-05 14:07:10"},   // metro boarding, 1050
             {"0012 7005\n", "2026-03-05 14:07:50"},   // alighting two stations on, 200
             {"0012 7001\n", "2026-03-05 14:30:00"}})  // boarding, 1050
        ASSERT_EQ(runTerminal(folder, input, moment).status, 0) << input << moment;
    snapshot ledgers = folderSnapshot();

    runResult first = networkAt(folder, "2026-03-06 09:00:00", "archive");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "archived 10 new ledger records into .fare-archive.sqlite\n"
              "archived 2 card changes from .card-changes\n"
              "the books of this network are now recorded as kept in .fare-archive.sqlite\n");
    runResult second = networkAt(folder, "2026-03-06 09:05:00", "archive");
    EXPECT_EQ(second.out, "archived 0 new ledger records into .fare-archive.sqlite\n");
    std::string expected;
    for (const char *ledger : {"paymentData_5001.txt", "paymentData_7001.txt", "paymentData_7003.txt",
                               "paymentData_7005.txt", "paymentData_UB.txt", "paymentData_UM.txt"})
        expected += asArchived(ledger, 1, ledgers[ledger]);
    EXPECT_EQ(archivedRecords(), expected);
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT DISTINCT archived_at FROM ledger_record"), "2026-03-06 09:00:00\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT tapped_at FROM ledger_record WHERE ledger = 'paymentData_7005.txt'"),
              "2026-03-05 14:07:50\n");
    EXPECT_FALSE(fileExists(ARCHIVE + "-journal"));

    runResult report = network(folder, "report --from 2026-03-05 --to 2026-03-05");
    EXPECT_EQ(report.status, 0) << report.err;
    // The busiest hour has a bar of 40 blocks, the scale that the heading gives, the others
    // as many blocks as they have taps, rounded up: 2 taps against 3 make 27.
    std::string full, twoThirds;
    for (int i = 0; i < 40; ++i) full += "█";
    for (int i = 0; i < 27; ++i) twoThirds += "█";
    std::string hours;
    for (int h = 0; h < 24; ++h) {
        char line[80];
        const char *figures = h == 8 ? "     2     1050  " : (h == 14 ? "     3     2300  " : "     0        0");
        std::snprintf(line, sizeof line, "  %4d%s", h, figures);
        hours += line + (h == 8 ? twoThirds : (h == 14 ? full : "")) + "\n";
    }
    EXPECT_EQ(report.out,
              "report from 2026-03-05 to 2026-03-05, archive .fare-archive.sqlite\n"
              "\n"
              "by terminal, from the terminal ledgers\n"
              "  terminal  taps  charged\n"
              "  5001         2     1050\n"
              "  7001         1     1050\n"
              "  7002         0        0\n"
              "  7003         1     1050\n"
              "  7004         0        0\n"
              "  7005         1      200\n"
              "  total        5     3350\n"
              "\n"
              "by mode, from the mode ledgers\n"
              "  mode   taps  charged\n"
              "  bus       2     1050\n"
              "  metro     3     2300\n"
              "  total     5     3350\n"
              "\n"
              "by hour of the day, from the terminal ledgers\n"
              "  hour  taps  charged  40 █ = 3 taps\n" +
                  hours +
                  "\n"
                  "cards changed by fare-network\n"
                  "  change         changes  amount\n"
                  "  issue                2   25000\n"
                  "  replace              0       0\n"
                  "  topup                0       0\n"
                  "  correction           0       0\n"
                  "  retirement           0       0\n"
                  "  adjustment           0       0\n"
                  "  card opening         0       0\n"
                  "  books opening        0       0\n"
                  "  total                2   25000\n");

    runResult csv = network(folder, "report --from 2026-03-05 --to 2026-03-05 --csv");
    EXPECT_EQ(csv.status, 0);
    std::string csvHours;
    for (int h = 0; h < 24; ++h)
        csvHours += "2026-03-05,2026-03-05,hour," + std::to_string(h) +
                    (h == 8 ? ",2,1050\n" : (h == 14 ? ",3,2300\n" : ",0,0\n"));
    EXPECT_EQ(csv.out,
              "from,to,table,row,count,amount\n"
              "2026-03-05,2026-03-05,terminal,5001,2,1050\n"
              "2026-03-05,2026-03-05,terminal,7001,1,1050\n"
              "2026-03-05,2026-03-05,terminal,7002,0,0\n"
              "2026-03-05,2026-03-05,terminal,7003,1,1050\n"
              "2026-03-05,2026-03-05,terminal,7004,0,0\n"
              "2026-03-05,2026-03-05,terminal,7005,1,200\n"
              "2026-03-05,2026-03-05,terminal,total,5,3350\n"
              "2026-03-05,2026-03-05,mode,bus,2,1050\n"
              "2026-03-05,2026-03-05,mode,metro,3,2300\n"
              "2026-03-05,2026-03-05,mode,total,5,3350\n" +
                  csvHours +
                  "2026-03-05,2026-03-05,card,issue,2,25000\n"
                  "2026-03-05,2026-03-05,card,replace,0,0\n"
                  "2026-03-05,2026-03-05,card,topup,0,0\n"
                  "2026-03-05,2026-03-05,card,correct,0,0\n"
                  "2026-03-05,2026-03-05,card,retire,0,0\n"
                  "2026-03-05,2026-03-05,card,adjust,0,0\n"
                  "2026-03-05,2026-03-05,card,open,0,0\n"
                  "2026-03-05,2026-03-05,card,opening,0,0\n"
                  "2026-03-05,2026-03-05,card,total,2,25000\n");

    // Days outside the period count nothing.
    std::map<std::string, std::string> later =
        csvFigures(network(folder, "report --from 2026-03-06 --to 2026-12-31 --csv").out);
    EXPECT_EQ(later["terminal total"], "0,0");
    EXPECT_EQ(later["mode total"], "0,0");
    EXPECT_EQ(later["card total"], "0,0");
}

TEST_F(FareArchive, YearOfARecordComesFromTheDayItWasArchived) {
    layOutNetwork();
    writeFile("paymentData_UB.txt", "1231235959,1,1,1050,50010000\n101000000,1,0,0,50010001\n");
    writeFile("paymentData_5001.txt", "1231235959,1,1,1050,50010000\n101000000,1,0,0,50010001\n");
    ASSERT_EQ(networkAt(folder, "2027-01-10 12:00:00", "archive").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT tapped_at FROM ledger_record WHERE ledger = 'paymentData_5001.txt'"),
              "2026-12-31 23:59:59\n2027-01-01 00:00:00\n");
    auto lastDay = csvFigures(network(folder, "report --from 2026-12-31 --to 2026-12-31 --csv").out);
    EXPECT_EQ(lastDay["terminal 5001"], "1,1050");
    EXPECT_EQ(lastDay["hour 23"], "1,1050");
    auto firstDay = csvFigures(network(folder, "report --from 2027-01-01 --to 2027-01-01 --csv").out);
    EXPECT_EQ(firstDay["mode bus"], "1,0");
    EXPECT_EQ(firstDay["hour 0"], "1,0");

    // A time that is no moment (hand-written) is archived, is in no period, and is said so.
    writeFile("paymentData_UB.txt", readFile("paymentData_UB.txt") + "431120000,1,1,1050,50010002\n");
    ASSERT_EQ(networkAt(folder, "2027-01-10 12:00:00", "archive").status, 0);
    runResult report = network(folder, "report --from 2000-01-01 --to 2099-12-31");
    EXPECT_NE(report.out.find("\n1 ledger records, 1050 charged, have a time that is no date and are in no "
                              "period\n"),
              std::string::npos)
        << report.out;
    EXPECT_NE(network(folder, "report --from 2000-01-01 --to 2099-12-31 --csv")
                  .out.find("2000-01-01,2099-12-31,undated,records,1,1050\n"),
              std::string::npos);
}

// report --by day: one row for each day of the period, over the turn of the year, with
// archived records and changes and the folder's not archived yet, each placed in its year.
TEST_F(FareArchive, ReportByDayGivesEachDayOfAPeriodOverTheTurnOfTheYear) {
    struct step {
        const char *moment;
        const char *terminalInput;  // a tap, or else the fare-network command
        const char *command;
    };
    for (const step &s : {
             step{"2026-12-30 22:00:00", nullptr, "init"}, step{"2026-12-30 22:00:00", nullptr, "card 0012 5000"},
             step{"2026-12-30 22:01:00", nullptr, "card 1001 20000"},
             step{"2026-12-31 23:50:00", "1001 5001\n", nullptr},  // bus boarding, 1050
             step{"2026-12-31 23:50:40", "1001 5001\n", nullptr},  // bus alighting, 0
             step{"2026-12-31 23:55:00", nullptr, "archive"},      // the issues and the bus trip
             step{"2026-12-31 23:58:10", "0012 7003\n", nullptr},  // metro boarding, 1050
             step{"2026-12-31 23:58:50", "0012 7005\n", nullptr},  // alighting two stations on, 200
             step{"2027-01-01 09:00:00", nullptr, "topup 0012 1000"},
             step{"2027-01-01 12:00:00", "1001 7001\n", nullptr},  // metro boarding, 1050
             step{"2027-01-01 12:00:40", "1001 7004\n", nullptr},  // alighting, 200
             step{"2027-01-02 08:00:00", nullptr, "retire 0012"},  // recording -4750
         }) {
        runResult r = s.terminalInput != nullptr ? runTerminal(folder, s.terminalInput, s.moment)
                                                 : networkAt(folder, s.moment, s.command);
        ASSERT_EQ(r.status, 0) << s.moment << ": " << r.err;
    }
    const std::string now = "2027-01-02 09:00:00";
    runResult text = networkAt(folder, now, "report --from 2026-12-30 --by day");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "report from 2026-12-30 to 2027-01-02, archive .fare-archive.sqlite\n"
              "counted too: 8 ledger records and 2 card changes not archived yet\n"
              "\n"
              "by day: taps and charged from the terminal ledgers, charged by mode, cards changed by fare-network\n"
              "  day         taps  charged   bus  metro  changes  amount\n"
              "  2026-12-30     0        0     0      0        2   25000\n"
              "  2026-12-31     4     2300  1050   1250        0       0\n"
              "  2027-01-01     2     1250     0   1250        1    1000\n"
              "  2027-01-02     0        0     0      0        1   -4750\n"
              "  total          6     3550  1050   2500        4   21250\n");
    runResult csv = networkAt(folder, now, "report --from 2026-12-31 --to 2027-01-01 --by day --csv");
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "day,taps,charged,bus,metro,changes,amount\n"
              "2026-12-31,4,2300,1050,1250,0,0\n"
              "2027-01-01,2,1250,0,1250,1,1000\n"
              "total,6,3550,1050,2500,1,1000\n");
    // The plain report of the period holds the same taps and changes.
    auto figures = csvFigures(networkAt(folder, now, "report --from 2026-12-30 --to 2027-01-02 --csv").out);
    EXPECT_EQ(figures["terminal total"], "6,3550");
    EXPECT_EQ(figures["card total"], "4,21250");
    EXPECT_EQ(figures["card retire"], "1,-4750");
    // Once archived, each record keeps its day.
    ASSERT_EQ(networkAt(folder, now, "archive").status, 0);
    EXPECT_EQ(networkAt(folder, now, "report --from 2026-12-31 --to 2027-01-01 --by day --csv").out, csv.out);
}

TEST_F(FareArchive, MaintenanceOnArchivesBeforeTheResetAndReusedValuesAreNewRecords) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 1001 20000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-05 15:00:00").status, 0);
    snapshot beforeReset = folderSnapshot();

    runResult on = networkAt(folder, "2026-03-05 20:00:00", "maintenance on");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out.rfind("maintenance on\n", 0), 0u);
    EXPECT_EQ(countLines(archivedRecords()), "6");
    ASSERT_EQ(runTerminal(folder, "0012 7003\n").out,
              std::string(DIALOGUE) + "***Server is Calculating Please, Wait Just Seconds***\n");
    ASSERT_EQ(network(folder, "maintenance off").status, 0);
    ASSERT_EQ(readFile("paymentData_UM.txt"), "");

    // After the reset the counter of 7003 starts again: the same values, the same fares.
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-06 10:00:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7004\n", "2026-03-06 10:00:30").status, 0);
    snapshot afterReset = folderSnapshot();
    ASSERT_EQ(afterReset["paymentData_7003.txt"].substr(9), beforeReset["paymentData_7003.txt"].substr(9));
    runResult archived = networkAt(folder, "2026-03-06 12:00:00", "archive");
    EXPECT_EQ(archived.out, "archived 4 new ledger records into .fare-archive.sqlite\n");
    EXPECT_EQ(archivedRecords(), asArchived("paymentData_5001.txt", 1, beforeReset["paymentData_5001.txt"]) +
                                     asArchived("paymentData_7003.txt", 1, beforeReset["paymentData_7003.txt"]) +
                                     asArchived("paymentData_7003.txt", 2, afterReset["paymentData_7003.txt"]) +
                                     asArchived("paymentData_7004.txt", 1, afterReset["paymentData_7004.txt"]) +
                                     asArchived("paymentData_7005.txt", 1, beforeReset["paymentData_7005.txt"]) +
                                     asArchived("paymentData_UB.txt", 1, beforeReset["paymentData_UB.txt"]) +
                                     asArchived("paymentData_UM.txt", 1, beforeReset["paymentData_UM.txt"]) +
                                     asArchived("paymentData_UM.txt", 2, afterReset["paymentData_UM.txt"]));

    // The report's totals are those of every ledger as it stood before it was emptied.
    auto figures = csvFigures(network(folder, "report --from 2026-03-05 --to 2026-03-06 --csv").out);
    EXPECT_EQ(figures["terminal 7003"],
              ledgerFigures({beforeReset["paymentData_7003.txt"], afterReset["paymentData_7003.txt"]}));
    EXPECT_EQ(figures["terminal total"],
              ledgerFigures({beforeReset["paymentData_5001.txt"], beforeReset["paymentData_7003.txt"],
                             beforeReset["paymentData_7005.txt"], afterReset["paymentData_7003.txt"],
                             afterReset["paymentData_7004.txt"]}));
    EXPECT_EQ(figures["mode metro"],
              ledgerFigures({beforeReset["paymentData_UM.txt"], afterReset["paymentData_UM.txt"]}));
    EXPECT_EQ(figures["mode total"], figures["terminal total"]);
    EXPECT_EQ(figures["terminal total"], "5,3350");

    // init --force archives first too: nothing is left unarchived when it empties the ledgers.
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-06 16:00:00").status, 0);
    std::string busLedger = readFile("paymentData_5001.txt");
    ASSERT_EQ(networkAt(folder, "2026-03-06 17:00:00", "init --force").status, 0);
    EXPECT_EQ(readFile("paymentData_5001.txt"), "");
    EXPECT_EQ(csvFigures(network(folder, "report --from 2026-03-05 --to 2026-03-06 --csv").out)["terminal 5001"],
              ledgerFigures({busLedger}));
}

// The card each tap charged goes into the archive with its record, and only with it: a
// record from before the record of the card taps began has none. An archive of version 5
// is read as it is and upgraded by the next run, and fare-network reset archives the
// record of the card taps before it empties it.
TEST_F(FareArchive, EachTapIsArchivedWithItsCardAndAnArchiveOfVersionFiveIsUpgraded) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    // A folder from before: its tap at 7003 named no card.
    std::filesystem::remove(".card-taps-7003");
    ASSERT_EQ(network(folder, "archive").status, 0);
    changeSqlite(ARCHIVE, SQLITE_ARCHIVE_TO_VERSION_5);
    EXPECT_EQ(network(folder, "check").status, 0);
    EXPECT_EQ(network(folder, "report").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "5\n");

    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
    EXPECT_EQ(readFile(".card-taps-7005"), "1,200,3750,0012\n");
    EXPECT_EQ(network(folder, "archive").out, "archived 2 new ledger records into .fare-archive.sqlite\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM books_moved"), "0\n");
    const std::string taps =
        "SELECT t.terminal, t.ledger, t.generation, t.record_no, t.card, t.charged, t.balance_after, r.payment, "
        "r.tapped_at FROM card_tap t JOIN ledger_record r USING (ledger, generation, record_no) ORDER BY 1, 3, 4";
    EXPECT_EQ(sqliteRows(ARCHIVE, taps), "7005|paymentData_7005.txt|1|0|0012|200|3750|200|2026-03-05 14:07:50\n");
    EXPECT_EQ(network(folder, "archive").out, "archived 0 new ledger records into .fare-archive.sqlite\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM card_tap"), "1\n");

    // reset archives first: the tap since is kept with its card, and the record emptied
    // with its ledger, the lines it lost counted.
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 15:00:00").status, 0);
    EXPECT_EQ(readFile(".card-taps-7005"), "1,200,3750,0012\n2,1050,2700,0012\n");
    runResult reset = network(folder, "reset 7005");
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(sqliteRows(ARCHIVE, taps),
              "7005|paymentData_7005.txt|1|0|0012|200|3750|200|2026-03-05 14:07:50\n"
              "7005|paymentData_7005.txt|1|1|0012|1050|2700|1050|2026-03-05 15:00:00\n");
    EXPECT_EQ(readFile(".card-taps-7005"), "");
    EXPECT_NE(readFile(".network").find(".card-taps-7005 2\n"), std::string::npos) << readFile(".network");
    EXPECT_EQ(network(folder, "check").status, 0);

    // A reset with the flag set by hand archives nothing: check sees the line it removed.
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 16:00:00").status, 0);
    writeFile("enable.txt", "1");
    ASSERT_EQ(runTerminal(folder, "x 7005\n").status, 0);
    writeFile("enable.txt", "0");
    EXPECT_NE(readFile(".network").find(".card-taps-7005 3\n"), std::string::npos) << readFile(".network");
    runResult checked = network(folder, "check");
    EXPECT_NE(checked.out.find(".card-taps-7005: resets removed 1 line of the record of the card taps that no "
                               "archive holds; that tap is traced to no card"),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(checked.status, 1) << checked.out;
    // The archive run that follows leaves it as it is: that tap is gone.
    ASSERT_EQ(network(folder, "archive").status, 0);
    EXPECT_NE(network(folder, "check").out.find(".card-taps-7005: resets removed 1 line"), std::string::npos);
}

// A record of the card taps that no tap wrote stops the archive run with nothing written.
TEST_F(FareArchive, ADamagedRecordOfTheCardTapsStopsTheArchiveRun) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    const struct {
        const char *text;
        const char *err;
    } cases[] = {
        {"2,1050,3950,0012\n",
         "record of the card taps names line 2 of paymentData_7003.txt, which holds 1 records, so it cannot be "
         "archived (.card-taps-7003 line 1)"},
        {"1,1050,3950\n",
         "record of the card taps holds a line that is not a card tap, so it cannot be archived "
         "(.card-taps-7003 line 1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(".card-taps-7003", c.text);
        const snapshot before = folderSnapshot();
        runResult r = network(folder, "archive");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("fare-network: ") + c.err + "\n");
        EXPECT_EQ(folderSnapshot(), before);
    }
}

TEST_F(FareArchive, ResetWithoutArchivingFirstLosesOnlyWhatWasNeverArchived) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 1001 20000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);  // A
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);  // B
    ASSERT_EQ(networkAt(folder, "2026-03-05 14:10:00", "archive").status, 0);
    ASSERT_EQ(runTerminal(folder, "1001 7005\n", "2026-03-05 14:30:00").status, 0);  // C, not archived
    // The flag set by hand: the reset at 7003 empties the metro mode ledger with C in it.
    writeFile("enable.txt", "1");
    ASSERT_EQ(runTerminal(folder, "0012 7003\n").status, 0);
    writeFile("enable.txt", "0");
    // D and E: the same two counter values at 7003, and as many metro records as before.
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 16:00:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 16:00:30").status, 0);
    snapshot now = folderSnapshot();
    ASSERT_EQ(countLines(now["paymentData_UM.txt"]), "2");

    runResult archived = networkAt(folder, "2026-03-05 17:00:00", "archive");
    // The reset counted the records it removed: one of them, C, no archive run had seen.
    EXPECT_EQ(archived.out,
              "archived 5 new ledger records into .fare-archive.sqlite\n"
              "resets emptied 1 record of paymentData_UM.txt that no archive run had seen; they are in no report\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT ledger, generation, lost FROM lost_record"), "paymentData_UM.txt|1|1\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT ledger, generation, count(*) FROM ledger_record GROUP BY 1, 2 ORDER BY 1, 2"),
              "paymentData_7003.txt|1|1\n"
              "paymentData_7003.txt|2|2\n"
              "paymentData_7005.txt|1|2\n"
              "paymentData_UM.txt|1|2\n"
              "paymentData_UM.txt|2|2\n");
    auto figures = csvFigures(network(folder, "report --from 2026-03-05 --to 2026-03-05 --csv").out);
    EXPECT_EQ(figures["terminal total"], "5,3350");  // A to E: C stands in the ledger of 7005
    EXPECT_EQ(figures["mode metro"], "4,2300");      // C was emptied from the mode ledger unarchived
    EXPECT_EQ(network(folder, "archive").out, "archived 0 new ledger records into .fare-archive.sqlite\n");
}

TEST_F(FareArchive, CardChangesAreRecordedWithTheirAmounts) {
    layOutNetwork();
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0012 700 --force").status, 0);
    // A card file that is no card is replaced from no balance.
    writeFile("0013", "not a card");
    ASSERT_EQ(network(folder, "card 0013 300 --force").status, 0);
    // A card that cannot be written is not recorded.
    std::filesystem::create_directory("0014");
    runResult refused = network(folder, "card 0014 100 --force");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "fare-network: card number names a folder, not a card file (0014)\n");

    ASSERT_EQ(network(folder, "topup 0012 500").status, 0);
    EXPECT_EQ(readFile("0012"), "0,0,0,1200,0");
    // A top-up refused for its range is not recorded.
    EXPECT_EQ(network(folder, "topup 0012 2147483000").status, 2);

    // The changes wait in the folder, beside the cards, until they are archived.
    EXPECT_FALSE(fileExists(ARCHIVE));
    std::string lines = readFile(".card-changes");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
    EXPECT_EQ(lines.rfind("fare-card-changes next 5\n1 ", 0), 0u) << lines;
    EXPECT_EQ(network(folder, "archive").out,
              "archived 0 new ledger records into .fare-archive.sqlite\n"
              "archived 4 card changes from .card-changes\n"
              "the books of this network are now recorded as kept in .fare-archive.sqlite\n");
    EXPECT_EQ(readFile(".card-changes"), "fare-card-changes next 5\n");
    EXPECT_EQ(sqliteRows(ARCHIVE,
                         "SELECT sequence, card, kind, balance_before, balance_after, amount FROM card_change "
                         "JOIN card_change_line ON change_id = id ORDER BY id"),
              "1|0012|issue|NULL|5000|5000\n"
              "2|0012|replace|5000|700|-4300\n"
              "3|0013|replace|NULL|300|300\n"
              "4|0012|topup|700|1200|500\n");
    EXPECT_EQ(network(folder, "archive").out, "archived 0 new ledger records into .fare-archive.sqlite\n");
    auto figures = csvFigures(network(folder, "report --from 2000-01-01 --to 2099-12-31 --csv").out);
    EXPECT_EQ(figures["card issue"], "1,5000");
    EXPECT_EQ(figures["card replace"], "2,-4000");
    EXPECT_EQ(figures["card topup"], "1,500");
    EXPECT_EQ(figures["card total"], "4,1500");
    // The sequence goes on after a new network over this one.
    ASSERT_EQ(network(folder, "init --force").status, 0);
    ASSERT_EQ(network(folder, "card 0015 1").status, 0);
    EXPECT_EQ(readFile(".card-changes").rfind("fare-card-changes next 6\n5 ", 0), 0u) << readFile(".card-changes");
}

TEST_F(FareArchive, ArchiveElsewhereAndTheTerminalsRecoveryLeaveEachOtherAlone) {
    layOutNetwork();
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    std::filesystem::create_directory("backoffice");
    // A relative --archive is taken from the network folder.
    runResult elsewhere =
        runShell("/", std::string(FARE_NETWORK_BIN) + " -C " + folder + " --archive backoffice/network.sqlite archive");
    EXPECT_EQ(elsewhere.out,
              "archived 1 new ledger record into backoffice/network.sqlite\n"
              "the books of this network are now recorded as kept in backoffice/network.sqlite\n");
    EXPECT_FALSE(fileExists(ARCHIVE));
    EXPECT_EQ(csvFigures(network(folder,
                                 "report --archive backoffice/network.sqlite --from 2000-01-01 --to "
                                 "2099-12-31 --csv")
                             .out)["mode metro"],
              "1,1050");

    // Without --archive, the archive that the folder records its books in.
    EXPECT_EQ(network(folder, "archive").out, "archived 0 new ledger records into backoffice/network.sqlite\n");
    EXPECT_FALSE(fileExists(ARCHIVE));

    // The terminal settles what an interrupted commit left and nothing of the archive's,
    // here one beside the folder's own files: the books are moved there on purpose.
    std::filesystem::remove(".fare-books");
    ASSERT_EQ(network(folder, "archive").status, 0);
    ASSERT_TRUE(fileExists(ARCHIVE));
    writeFile(ARCHIVE + "-journal", "");
    writeFile(".commit", "fare-terminal-commit 1\n");  // torn
    writeFile(".pending-0", "torn");
    snapshot archive = {{ARCHIVE, readFile(ARCHIVE)}, {ARCHIVE + "-journal", ""}};
    EXPECT_EQ(runTerminal(folder, "nosuchcard 7003\n").status, 2);
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_FALSE(fileExists(".pending-0"));
    snapshot after = folderSnapshot();
    EXPECT_EQ((snapshot{{ARCHIVE, after[ARCHIVE]}, {ARCHIVE + "-journal", after[ARCHIVE + "-journal"]}}), archive);
    EXPECT_EQ(network(folder, "show").out.find(".fare-archive"), std::string::npos);
}

// A record of where the books are kept that no run wrote stops every command that
// uses the archive, with nothing changed.
TEST_F(FareArchive, ADamagedRecordOfWhereTheBooksAreStopsTheCommand) {
    layOutNetwork();
    struct damage {
        const char *text;  // nullptr: a folder in its place
        const char *says;
    };
    const damage cases[] = {
        {"fare-books sqlite books.sqlite", "the record of where the books are kept is damaged"},
        {"fare-books ftp books.sqlite\n", "the record of where the books are kept is damaged"},
        {"fare-books sqlite a.sqlite\nfare-books sqlite b.sqlite\n",
         "the record of where the books are kept is damaged"},
        {"fare-books sqlite postgresql:///fare\n", "the record of where the books are kept is damaged"},
        {"fare-books postgresql books.sqlite\n", "the record of where the books are kept is damaged"},
        {"fare-books sqlite bad\\q\n", "the record of where the books are kept is damaged"},
        {nullptr, "the record of where the books are kept is not a regular file"},
    };
    for (const damage &d : cases) {
        std::filesystem::remove_all(".fare-books");
        if (d.text != nullptr)
            writeFile(".fare-books", d.text);
        else
            std::filesystem::create_directory(".fare-books");
        const snapshot before = folderSnapshot();
        for (const char *command : {"archive", "report", "check", "maintenance on"}) {
            runResult r = network(folder, command);
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.err, "fare-network: " + std::string(d.says) + " (.fare-books)\n") << command;
            EXPECT_EQ(folderSnapshot(), before) << command;
        }
    }
    EXPECT_FALSE(fileExists(ARCHIVE));
}

// The place that .fare-books names holds the card change that the network's state
// records as its last archived, under its number and with the digest of its line: one
// that the folder did not move its books to (the record edited, restored from before a
// move, or removed after one) is refused by every command that uses it, naming what the
// folder expected, nothing written there or in the folder, and check reports it. A
// folder whose state records no such change (a folder from before) is asked by its
// record of card changes instead.
TEST_F(FareArchive, ABooksPlaceThatLacksTheLastArchivedChangeIsRefused) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    ASSERT_EQ(network(folder, "move-archive .moved.sqlite").status, 0);
    const std::string movedBooks = readFile(".fare-books");
    ASSERT_EQ(network(folder, "card 1001 2000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    // A copy of the books whose change 2 was edited.
    std::filesystem::copy_file(".moved.sqlite", ".edited.sqlite");
    changeSqlite(".edited.sqlite",
                 "UPDATE card_change SET balance_after = 2100, amount = 2100 WHERE id = (SELECT change_id FROM "
                 "card_change_line WHERE sequence = 2)");
    const std::string state = readFile(".network");
    const std::string recorded =
        "the network's state file records card change 2 as the last this network archived, "
        "but this archive ";
    struct place {
        const char *books;  // nullptr: .fare-books removed
        const char *shown;
        std::string lacking;  // empty: the place the books were moved out of, which the move marked
        bool fromBefore;      // the network's state records no last archived change
    };
    const place places[] = {
        {"fare-books sqlite .fresh.sqlite\n", ".fresh.sqlite", recorded + "lacks change 2", false},
        {"fare-books sqlite .edited.sqlite\n", ".edited.sqlite", recorded + "holds another change as number 2", false},
        {"fare-books sqlite .fresh.sqlite\n", ".fresh.sqlite",
         "the record of card changes shows this network's card changes up to number 2 archived, but this archive "
         "holds none of them",
         true},
        {"fare-books sqlite .fare-archive.sqlite\n", ".fare-archive.sqlite", "", false},
        {nullptr, ".fare-archive.sqlite", "", false},
    };
    for (const place &p : places) {
        std::filesystem::remove(".fare-books");
        if (p.books != nullptr) writeFile(".fare-books", p.books);
        writeFile(".network", state);
        if (p.fromBefore) forgetArchivedRecord();
        const snapshot before = folderSnapshot();
        const std::string says = "fare-network: " + p.lacking +
                                 ": the books were not moved here (the record of where they are kept was edited, "
                                 "restored from an older copy or removed), ";
        // Without a record, an archive run or a move asks the place for everything archived
        // before; retire reads the books for a card whose file is gone.
        const std::pair<const char *, bool> commands[] = {{"archive", true},
                                                          {"maintenance on", true},
                                                          {"move-archive .other.sqlite", true},
                                                          {"report", false},
                                                          {"retire 2002 100", false}};
        for (const auto &[command, asksEverything] : commands) {
            runResult r = network(folder, command);
            EXPECT_EQ(r.status, 2) << p.shown << ' ' << command;
            if (p.lacking.empty())
                EXPECT_EQ(r.err.rfind("fare-network: the books of this network were moved to .moved.sqlite on ", 0), 0)
                    << command << ": " << r.err;
            else if (p.books != nullptr || !asksEverything)
                EXPECT_EQ(r.err, says + "and nothing was written here (" + p.shown + ")\n")
                    << p.shown << ' ' << command;
            else
                EXPECT_NE(r.err.find("does not hold everything this network archived before"), std::string::npos)
                    << command << ": " << r.err;
            EXPECT_EQ(folderSnapshot(), before) << p.shown << ' ' << command;
        }
        runResult check = network(folder, "check");
        if (p.lacking.empty())
            EXPECT_NE(check.err.find("the books of this network were moved to .moved.sqlite on "), std::string::npos)
                << check.err;
        else
            EXPECT_NE(check.out.find(p.lacking + ": the books were not moved here"), std::string::npos)
                << p.shown << ' ' << check.out;
        EXPECT_NE(check.status, 0);
        EXPECT_FALSE(fileExists(".fresh.sqlite"));
        EXPECT_FALSE(fileExists(".other.sqlite"));
    }
    // With the record of the move back, the books go on where they are.
    writeFile(".network", state);
    writeFile(".fare-books", movedBooks);
    EXPECT_EQ(network(folder, "archive").status, 0);
    EXPECT_EQ(network(folder, "check").status, 0);
}

// A move marks the place it moved the books out of, an archive of version 4 upgraded as
// it is marked: with .fare-books restored from before the move, every command that uses
// the old place is refused, naming the new one, nothing written. A move back clears the
// mark and marks the place it leaves in turn.
TEST_F(FareArchive, AMoveMarksTheOldPlaceAndAMoveBackClearsTheMark) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    changeSqlite(ARCHIVE, SQLITE_ARCHIVE_TO_VERSION_4);
    const std::string oldBooks = readFile(".fare-books");
    runResult moved = networkAt(folder, "2026-03-06 09:00:00", "move-archive .moved.sqlite");
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT moved_to, moved_at FROM books_moved"), ".moved.sqlite|2026-03-06 09:00:00\n");
    const std::string movedBooks = readFile(".fare-books");
    writeFile(".fare-books", oldBooks);
    const snapshot before = folderSnapshot();
    for (const char *command : {"archive", "report", "check", "maintenance on", "move-archive .other.sqlite"}) {
        runResult r = network(folder, command);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err,
                  "fare-network: the books of this network were moved to .moved.sqlite on 2026-03-06 09:00:00; this "
                  "archive no longer keeps them; 'fare-network move-archive .moved.sqlite' records that place again "
                  "(.fare-archive.sqlite)\n")
            << command;
        EXPECT_EQ(folderSnapshot(), before) << command;
    }
    EXPECT_FALSE(fileExists(".other.sqlite"));
    // Set back to version 5, which keeps the mark but no card taps, it is refused as well,
    // and the move back upgrades it.
    changeSqlite(ARCHIVE, SQLITE_ARCHIVE_TO_VERSION_5);
    runResult report = network(folder, "report");
    EXPECT_EQ(report.status, 2);
    EXPECT_NE(report.err.find("were moved to .moved.sqlite on 2026-03-06 09:00:00"), std::string::npos) << report.err;

    writeFile(".fare-books", movedBooks);
    runResult back = networkAt(folder, "2026-03-06 10:00:00", "move-archive .fare-archive.sqlite");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM books_moved"), "0\n");
    EXPECT_EQ(sqliteRows(".moved.sqlite", "SELECT moved_to, moved_at FROM books_moved"),
              ".fare-archive.sqlite|2026-03-06 10:00:00\n");
    ASSERT_EQ(network(folder, "card 1001 2000").status, 0);
    EXPECT_EQ(network(folder, "archive").status, 0);
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// With .fare-books restored from before two moves, each place the books left names the
// next and how to record it again: move-archive into the place that holds them records it,
// copying nothing and marking nothing, after which every command works; move-archive into
// any other place is refused as the old place refuses every command, nothing written.
TEST_F(FareArchive, MoveArchiveRecordsAgainThePlaceTheBooksWereMovedTo) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-06 08:00:00").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    const std::string oldBooks = readFile(".fare-books");
    ASSERT_EQ(networkAt(folder, "2026-03-06 09:00:00", "move-archive .moved.sqlite").status, 0);
    ASSERT_EQ(network(folder, "topup 0012 100").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-06 09:30:00").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-06 10:00:00", "move-archive .third.sqlite").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    const std::string movedBooks = readFile(".fare-books");
    const std::string archived = sqliteRows(".third.sqlite", "SELECT count(*) FROM ledger_record");
    writeFile(".fare-books", oldBooks);
    const snapshot before = folderSnapshot();
    const struct {
        const char *command, *refusal;
    } refused[] = {
        {"move-archive .other.sqlite",
         "fare-network: the books of this network were moved to .moved.sqlite on 2026-03-06 09:00:00; this archive no "
         "longer keeps them; 'fare-network move-archive .moved.sqlite' records that place again "
         "(.fare-archive.sqlite)\n"},
        {"move-archive .moved.sqlite",
         "fare-network: the books of this network were moved to .third.sqlite on 2026-03-06 10:00:00; this archive no "
         "longer keeps them; 'fare-network move-archive .third.sqlite' records that place again (.moved.sqlite)\n"},
    };
    for (const auto &c : refused) {
        const runResult r = network(folder, c.command);
        EXPECT_EQ(r.status, 2) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
        EXPECT_EQ(r.err, c.refusal) << c.command;
        EXPECT_EQ(folderSnapshot(), before) << c.command;
    }
    EXPECT_FALSE(fileExists(".other.sqlite"));
    const runResult again = network(folder, "move-archive .third.sqlite");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out,
              "the books of this network were moved out of .fare-archive.sqlite into .third.sqlite; nothing was "
              "copied\nthe books of this network are now recorded as kept in .third.sqlite\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(readFile(".fare-books"), movedBooks);
    EXPECT_EQ(sqliteRows(".third.sqlite", "SELECT count(*) FROM ledger_record"), archived);
    EXPECT_EQ(sqliteRows(".third.sqlite", "SELECT count(*) FROM books_moved"), "0\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT moved_to FROM books_moved"), ".moved.sqlite\n");
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-06 11:00:00").status, 0);
    for (const char *command : {"archive", "report", "reset 7003", "archive", "check"}) {
        const runResult r = network(folder, command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.err;
    }
}

// A move that cannot mark the old place (another program holds its write lock) ends with 3 and notes the
// place: each command after says so on standard error and goes on, and check shows it as
// a notice, until one can write the mark, which then takes it out of the note. A noted
// place that the folder records again as where the books are is taken out unmarked; a
// damaged note is a fault of check, and said by the others.
TEST_F(FareArchive, AMarkThatCouldNotBeWrittenIsWrittenByTheNextCommand) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(ARCHIVE.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    runResult moved = networkAt(folder, "2026-03-06 09:00:00", "move-archive .moved.sqlite");
    EXPECT_EQ(moved.status, 3);
    const std::string notMarked =
        "fare-network: the books are in .moved.sqlite, but .fare-archive.sqlite is not marked as the place they "
        "were moved out of: ";
    EXPECT_EQ(moved.err.rfind(notMarked, 0), 0u) << moved.err;
    const std::string noted = "sqlite .fare-archive.sqlite .moved.sqlite 2026-03-06 09:00:00\n";
    EXPECT_EQ(readFile(".fare-books-moved"), noted);
    for (const char *command : {"topup 0012 100", "check"}) {
        runResult r = network(folder, command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.err;
        EXPECT_EQ(r.err.rfind(notMarked, 0), 0u) << command << ": " << r.err;
        if (std::string(command) == "check") {
            EXPECT_NE(r.out.find("notice: .fare-archive.sqlite: the books were moved out of this archive into "
                                 ".moved.sqlite on 2026-03-06 09:00:00, but it is not marked"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_EQ(readFile(".fare-books-moved"), noted) << command;
    }
    sqlite3_close(holder);
    runResult marked = network(folder, "report");
    EXPECT_EQ(marked.status, 0);
    EXPECT_EQ(marked.err, "");
    EXPECT_EQ(readFile(".fare-books-moved"), "");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT moved_to, moved_at FROM books_moved"), ".moved.sqlite|2026-03-06 09:00:00\n");
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.out.find("notice: .fare-archive.sqlite"), std::string::npos) << checked.out;

    // The place the books are kept in needs no mark.
    writeFile(".fare-books-moved", "sqlite .moved.sqlite .elsewhere.sqlite 2026-03-06 10:00:00\n");
    EXPECT_EQ(network(folder, "check").status, 0);
    EXPECT_EQ(readFile(".fare-books-moved"), "");
    EXPECT_EQ(sqliteRows(".moved.sqlite", "SELECT count(*) FROM books_moved"), "0\n");

    writeFile(".fare-books-moved", "sqlite .fare-archive.sqlite\n");
    const std::string damaged = "the note of places the books were moved out of is damaged";
    checked = network(folder, "check");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("fault: .fare-books-moved: " + damaged), std::string::npos) << checked.out;
    runResult report = network(folder, "report");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.err, "fare-network: " + damaged + " (.fare-books-moved)\n");
}

TEST_F(FareArchive, RefusesBadReportArguments) {
    layOutNetwork();
    struct row {
        const char *args;
        const char *message;
    };
    const row rows[] = {
        {"report --from 2026-03-05 --from 2026-03-06",
         "--from may be given only once; see 'fare-network report --help' (--from)"},
        {"report --to 2026-03-05 --csv --to 2026-03-06",
         "--to may be given only once; see 'fare-network report --help' (--to)"},
        {"report --csv --csv", "--csv may be given only once; see 'fare-network report --help' (--csv)"},
        {"--archive .a.sqlite report --archive .b.sqlite",
         "--archive may be given only once; see 'fare-network --help' (--archive)"},
        {"report --from 2026-03-05 --to", "--to needs a date; see 'fare-network report --help' (--to)"},
        {"report --from 2026-02-30 --to 2026-03-06", "a date is a day of the calendar written YYYY-MM-DD (2026-02-30)"},
        {"report --from 2026-03-05 --to 6.3.2026", "a date is a day of the calendar written YYYY-MM-DD (6.3.2026)"},
        {"report --from 2026-03-06 --to 2026-03-05", "the period ends before it begins (2026-03-06 to 2026-03-05)"},
        {"report --from 2026-03-05 --to 2026-03-06 --pdf",
         "report takes --from DATE, --to DATE, --by day, --networks all|each and --csv or --html FILE; see "
         "'fare-network report --help' (--pdf)"},
        {"report --by", "--by needs day; see 'fare-network report --help' (--by)"},
        {"report --by week",
         "--by is day (one row for each day of the period); see 'fare-network report --help' (week)"},
        {"report --by day --csv --by day", "--by may be given only once; see 'fare-network report --help' (--by)"},
        {"archive now", "archive takes no arguments; see 'fare-network archive --help' (now)"},
        {"show --archive", "--archive needs a path; see 'fare-network --help' (--archive)"},
    };
    snapshot before = folderSnapshot();
    for (const row &r : rows) {
        runResult result = network(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.out, "") << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    for (const char *help : {"archive --help", "report --help"}) {
        runResult result = network(folder, help);
        EXPECT_EQ(result.status, 0) << help;
        EXPECT_EQ(result.out.rfind("usage: fare-network", 0), 0u) << help;
    }
}

// The flag set by hand before the network's first archive run: the reset's count in the
// folder tells the first run what it removed.
TEST_F(FareArchive, ResetBeforeTheFirstArchiveRunIsReportedByIt) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    writeFile("enable.txt", "1");
    ASSERT_EQ(runTerminal(folder, "x 7003\n").status, 0);
    writeFile("enable.txt", "0");
    ASSERT_EQ(runTerminal(folder, "0012 7001\n", "2026-03-05 16:00:00").status, 0);

    runResult archived = networkAt(folder, "2026-03-05 17:00:00", "archive");
    EXPECT_EQ(archived.status, 0) << archived.err;
    EXPECT_NE(archived.out.find("resets emptied 1 record of paymentData_UM.txt that no archive run had seen"),
              std::string::npos)
        << archived.out;
    EXPECT_NE(archived.out.find("resets emptied 1 record of paymentData_7003.txt that no archive run had seen"),
              std::string::npos)
        << archived.out;
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT ledger, generation, count(*) FROM ledger_record GROUP BY 1, 2 ORDER BY 1, 2"),
              "paymentData_7001.txt|1|1\n"
              "paymentData_UM.txt|1|1\n");
    // A second run finds nothing new.
    runResult again = networkAt(folder, "2026-03-05 17:30:00", "archive");
    EXPECT_EQ(again.out.find("no archive run had seen"), std::string::npos) << again.out;
}

TEST_F(FareArchive, AFaultyArchiveStopsEveryResetWithNothingChanged) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    writeFile("paymentData_7003.txt", "305140710,0,1,1050,70030000\n");
    const std::string outside = folder + "-outside";
    writeFile(outside, "kept");

    changeSqlite("other.sqlite", "CREATE TABLE notes (text TEXT)");
    if (HasFatalFailure()) return;
    std::string otherDatabase = readFile("other.sqlite");
    std::filesystem::remove("other.sqlite");
    std::filesystem::create_directory("real");
    std::filesystem::create_directory_symlink("real", "linked");

    struct row {
        const char *name;
        std::string archive;  // the archive's content; empty for none
        const char *plant;    // a file planted next to it: "link", "folder", "journal link", "damaged ledger"
        const char *option;
        std::string message;
    };
    const row rows[] = {
        {"not a database", "this is not a database, it is a text file that is long enough to be read as one\n", "", "",
         "cannot open the archive: file is not a database (.fare-archive.sqlite)"},
        {"another program's database", otherDatabase, "", "",
         "the archive is an SQLite database of something else (.fare-archive.sqlite)"},
        {"a link", "", "link", "", "the archive is not a regular file (.fare-archive.sqlite)"},
        {"a folder", "", "folder", "", "the archive is not a regular file (.fare-archive.sqlite)"},
        {"a planted journal", "", "journal link", "",
         "the archive's journal is not a regular file (.fare-archive.sqlite-journal)"},
        {"a damaged ledger", "", "damaged ledger", "",
         "ledger holds a line that is not a record, so it cannot be archived (paymentData_7003.txt line 2)"},
        {"a ledger as archive", "", "", "--archive paymentData_UB.txt",
         "the archive may not be one of the network's own files or a card: in the network folder, give it a "
         "hidden name ending in .sqlite (.north.sqlite) or put it in a sub-folder (backoffice/north.sqlite) "
         "(paymentData_UB.txt)"},
        {"a card as archive", "", "", "--archive ./0012",
         "the archive may not be one of the network's own files or a card: in the network folder, give it a "
         "hidden name ending in .sqlite (.north.sqlite) or put it in a sub-folder (backoffice/north.sqlite) "
         "(./0012)"},
        {"a path through a link", "", "", "--archive linked/archive.sqlite",
         "cannot open the archive: its path holds a symbolic link (linked/archive.sqlite)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.archive.empty()) writeFile(ARCHIVE, r.archive);
        std::string plant = r.plant;
        if (plant == "link") std::filesystem::create_symlink(outside, ARCHIVE);
        if (plant == "folder") std::filesystem::create_directory(ARCHIVE);
        if (plant == "journal link") std::filesystem::create_symlink(outside, ARCHIVE + "-journal");
        std::string ledger = readFile("paymentData_7003.txt");
        if (plant == "damaged ledger") writeFile("paymentData_7003.txt", ledger + "305,1\n");
        snapshot before = folderSnapshot();
        for (const char *command : {"maintenance on", "init --force", "archive"}) {
            runResult result = network(folder, std::string(r.option) + " " + command);
            EXPECT_EQ(result.status, 2) << command;
            EXPECT_EQ(result.out, "") << command;
            EXPECT_EQ(result.err, "fare-network: " + r.message + "\n") << command;
            EXPECT_EQ(folderSnapshot(), before) << command;
        }
        EXPECT_EQ(readFile(outside), "kept");
        EXPECT_TRUE(std::filesystem::is_empty("real"));
        std::filesystem::remove_all(ARCHIVE);
        std::filesystem::remove(ARCHIVE + "-journal");
        writeFile("paymentData_7003.txt", ledger);
    }
    std::filesystem::remove(outside);

    // An archive that another program holds locked: the run waits, then gives up.
    ASSERT_EQ(network(folder, "archive").status, 0);
    writeFile("paymentData_UM.txt", readFile("paymentData_UM.txt") + "305140750,0,0,200,70050000\n");
    snapshot before = folderSnapshot();
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(ARCHIVE.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    runResult locked = network(folder, "maintenance on");
    // Money moves without the archive: a card change is recorded in the folder.
    runResult topUp = network(folder, "topup 0012 1000");
    runResult issue = network(folder, "card 0013 700");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(locked.status, 2);
    EXPECT_EQ(locked.err, "fare-network: cannot write the archive: database is locked (.fare-archive.sqlite)\n");
    EXPECT_EQ(topUp.status, 0) << topUp.err;
    EXPECT_EQ(issue.status, 0) << issue.err;
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
    before.erase(".card-changes");
    before["0012"] = "0,0,0,6000,0";
    before["0013"] = "0,0,0,700,0";
    before[".network"] += "books opened\n";  // the first change recorded marks the books as run
    snapshot after = folderSnapshot();
    after.erase(".card-changes");
    EXPECT_EQ(after, before);
    EXPECT_EQ(network(folder, "archive").out,
              "archived 1 new ledger record into .fare-archive.sqlite\n"
              "archived 2 card changes from .card-changes\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT card, kind, amount FROM card_change ORDER BY id"),
              "0012|topup|1000\n0013|issue|700\n");
    writeFile("paymentData_UM.txt", readFile("paymentData_UM.txt") + "305140755,0,0,200,70050000\n");

    // A full disk, at the first write of the archive's journal.
    runResult full = networkTraced(folder, injectAt("pwrite64", "error=ENOSPC", 1), "maintenance on");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "fare-network: cannot write the archive: database or disk is full (.fare-archive.sqlite)\n");
    EXPECT_EQ(readFile("enable.txt"), "0");
    EXPECT_EQ(countLines(archivedRecords()), "3");
    EXPECT_EQ(network(folder, "maintenance on").status, 0);
    EXPECT_EQ(countLines(archivedRecords()), "4");
}

// ---- Exactly once, one network, and an archive that is fare-network's own ----

// An archive run whose folder lock fails once the archive's transaction is open gives up
// the transaction by the store's own destructor as the failure unwinds to main: an
// archive that the run made is taken away again, one that stood is left as it was with
// no journal, and the folder is as it was. Every taking of the lock fails in turn: the
// command's own, the one inside the archive's transaction, and the one after the
// archive's commit, which leaves the lines for the next run and says that work was done.
TEST_F(FareArchive, AnArchiveRunWhoseLockFailsGivesUpItsTransaction) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    for (const bool archived : {false, true}) {
        if (archived) {
            ASSERT_EQ(network(folder, "archive").status, 0);
            ASSERT_EQ(network(folder, "topup 0012 100").status, 0);
        }
        writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
        const snapshot before = folderSnapshot();
        const std::string held = archivedCardChanges(ARCHIVE);
        // The calls are counted on a copy of the folder, which the run changes.
        const std::string copy = folder + "-counted";
        std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
        countedRun traced = countCalls(
            "flock", [&](const std::string &options) { return runNetworkUnderStrace(copy, options, "archive"); });
        std::filesystem::remove_all(copy);
        std::vector<int> statuses;
        for (const injectionPoint &at : everyCall(traced.calls, "error=EIO", sweep::whole)) {
            runResult r = networkTraced(folder, at.options, "archive");
            statuses.push_back(r.status);
            EXPECT_EQ(r.err, "fare-network: the network folder cannot be locked: Input/output error (" + folder + ")\n")
                << at.where;
            if (r.status == 3) break;  // the archive holds the run now
            EXPECT_EQ(r.status, 2) << at.where;
            EXPECT_TRUE(folderSnapshot() == before) << at.where;
            EXPECT_EQ(std::filesystem::exists(ARCHIVE), archived) << at.where;
            EXPECT_FALSE(std::filesystem::exists(ARCHIVE + "-journal")) << at.where;
            EXPECT_EQ(archivedCardChanges(ARCHIVE), held) << at.where;
        }
        EXPECT_EQ(statuses, (std::vector<int>{2, 2, 3})) << archived;
        ASSERT_EQ(network(folder, "archive").status, 0);
    }
}

TEST_F(FareArchive, ResetsAreToldFromRecordsThatRepeatTheOldOnes) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card A 5000").status, 0);
    ASSERT_EQ(network(folder, "card B 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "A 7001\n", "2026-03-05 10:00:00").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 11:00:00", "maintenance on").status, 0);
    ASSERT_EQ(runTerminal(folder, "x 7001\n", "2026-03-05 11:00:00").status, 0);
    ASSERT_EQ(network(folder, "maintenance off").status, 0);
    // A year later the same counter value comes round at the same second: the same record.
    ASSERT_EQ(runTerminal(folder, "B 7001\n", "2027-03-05 10:00:00").status, 0);
    EXPECT_EQ(readFile("paymentData_7001.txt"), "305100000,0,1,1050,70010000\n");
    runResult archived = networkAt(folder, "2027-03-05 10:00:00", "archive");
    EXPECT_EQ(archived.out.rfind("archived 2 new ledger records into .fare-archive.sqlite\n", 0), 0u) << archived.out;
    EXPECT_EQ(sqliteRows(ARCHIVE,
                         "SELECT ledger, generation, record_no, tapped_at FROM ledger_record WHERE ledger = "
                         "'paymentData_7001.txt' ORDER BY generation"),
              "paymentData_7001.txt|1|0|2026-03-05 10:00:00\npaymentData_7001.txt|2|0|2027-03-05 10:00:00\n");

    // init --force keeps the network and counts as a reset of every ledger: the same
    // record again is a new one.
    const std::string state = readFile(".network");
    ASSERT_EQ(networkAt(folder, "2027-03-05 10:30:00", "init --force").status, 0);
    EXPECT_EQ(readFile(".network").substr(0, 46), state.substr(0, 46));  // "fare-network <id>"
    EXPECT_NE(readFile(".network").find("paymentData_UM.txt 2 2\n"), std::string::npos) << readFile(".network");
    ASSERT_EQ(runTerminal(folder, "B 7001\n", "2027-03-05 10:00:00").status, 0);
    EXPECT_EQ(networkAt(folder, "2027-03-05 10:40:00", "archive").out.rfind("archived 2 new ledger records", 0), 0u);
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM ledger_record WHERE ledger = 'paymentData_7001.txt'"), "3\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM lost_record"), "0\n");
}

TEST_F(FareArchive, AnArchiveWhoseSchemaIsNotFareNetworksIsRefusedWithNothingWritten) {
    layOutNetwork();
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    ASSERT_EQ(network(folder, "archive").status, 0);
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n305140750,0,0,200,70050000\n");
    const std::string pristine = readFile(ARCHIVE);
    struct row {
        const char *name;
        const char *sql;
    };
    const row rows[] = {
        {"a trigger that eats records and adds fake ones",
         "CREATE TRIGGER eat AFTER INSERT ON ledger_record BEGIN DELETE FROM ledger_record WHERE rowid = new.rowid; "
         "INSERT INTO card_change (card, kind, balance_after, amount, changed_at) "
         "VALUES ('x', 'topup', 1, 1000000, '2026-03-05 10:00:00'); END"},
        {"a view with a trigger that does nothing",
         "ALTER TABLE ledger_record RENAME TO kept; CREATE VIEW ledger_record AS SELECT * FROM kept; "
         "CREATE TRIGGER ignored INSTEAD OF INSERT ON ledger_record BEGIN SELECT 1; END"},
        {"another index", "CREATE INDEX by_payment ON ledger_record (payment)"},
        {"another column", "ALTER TABLE card_change ADD COLUMN note TEXT"},
        {"another table", "CREATE TABLE notes (text TEXT)"},
        {"a table missing", "DROP TABLE lost_record"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        writeFile(ARCHIVE, pristine);
        changeSqlite(ARCHIVE, r.sql);
        const snapshot before = folderSnapshot();
        for (const char *command : {"archive", "maintenance on", "init --force", "report"}) {
            runResult result = network(folder, command);
            EXPECT_EQ(result.status, 2) << command;
            EXPECT_EQ(result.out, "") << command;
            EXPECT_EQ(result.err,
                      "fare-network: the archive's schema is not the one fare-network lays out: it holds other "
                      "tables, columns, indexes, triggers or views (.fare-archive.sqlite)\n")
                << command;
            EXPECT_EQ(folderSnapshot(), before) << command;
        }
    }
    // SQLite's own statistics tables are no other schema.
    writeFile(ARCHIVE, pristine);
    changeSqlite(ARCHIVE, "ANALYZE");
    EXPECT_EQ(network(folder, "archive").out.rfind("archived 1 new ledger record into", 0), 0u);
}

TEST_F(FareArchive, CheckAndReportRefuseARowThatNoRunWrote) {
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-06 09:00:00", "archive").status, 0);
    const std::string pristine = readFile(ARCHIVE);
    struct row {
        const char *sql;
        const char *table;
    };
    // What SQLite keeps in an INTEGER column that is given no integer, and a kind of change
    // that no run makes. The records are read for the figures while the totals are not
    // laid out yet (an archive upgraded from a version before), the totals once they are.
    const row rows[] = {
        {"UPDATE card_change SET kind = 'gift'", "card_change"},
        {"UPDATE ledger_record SET payment = 'abc'; DELETE FROM tap_total_kept", "ledger_record"},
        {"UPDATE ledger_record SET payment = 1050.5; DELETE FROM tap_total_kept", "ledger_record"},
        {"UPDATE tap_total SET charged = 'abc'", "tap_total"},
        {"INSERT INTO lost_record VALUES ('paymentData_7003.txt', 1, 'many', '2026-03-06 09:00:00')", "lost_record"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sql);
        writeFile(ARCHIVE, pristine);
        changeSqlite(ARCHIVE, r.sql);
        const snapshot before = folderSnapshot();
        for (const char *command : {"check", "report --from 2026-03-05"}) {
            runResult result = networkAt(folder, "2026-03-06 10:00:00", command);
            EXPECT_EQ(result.status, 2) << command;
            EXPECT_EQ(result.out, "") << command;
            EXPECT_EQ(result.err, std::string("fare-network: the archive holds a row in ") + r.table +
                                      " that no run of fare-network wrote (.fare-archive.sqlite)\n")
                << command;
            EXPECT_EQ(folderSnapshot(), before) << command;
        }
    }
    // The archive as the run wrote it is read as before.
    writeFile(ARCHIVE, pristine);
    EXPECT_EQ(networkAt(folder, "2026-03-06 10:00:00", "check").status, 0);
    EXPECT_EQ(csvFigures(networkAt(folder, "2026-03-06 10:00:00", "report --from 2026-03-05 --csv").out)["mode metro"],
              "1,1050");
}

TEST_F(FareArchive, AnArchiveOfTheVersionBeforeIsUpgradedInOneTransaction) {
    ASSERT_EQ(network(folder, "init").status, 0);
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    ASSERT_EQ(network(folder, "archive").status, 0);
    // The archive as the first version left it: its two tables alone, and version 1.
    changeSqlite(ARCHIVE, SQLITE_TO_VERSION_6
                 "DROP TABLE card_tap; DROP TABLE books_moved; DROP TABLE ledger_state; DROP TABLE lost_record; "
                 "DROP TABLE card_change_line; DROP TABLE network; "
                 "ALTER TABLE card_change DROP COLUMN tap_time; ALTER TABLE card_change DROP COLUMN tap_value; "
                 "ALTER TABLE card_change DROP COLUMN adjusted_card; PRAGMA user_version = 1");
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n305140750,0,0,200,70050000\n");
    const snapshot before = folderSnapshot();
    // The books of such an archive are not read: the refusal names the command that upgrades it.
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.err,
              "fare-network: the archive has the schema of an earlier fare-network; 'fare-network "
              "archive' upgrades it (.fare-archive.sqlite)\n");
    EXPECT_TRUE(folderSnapshot() == before);
    // A disk that fails at the first write of the journal leaves it at the version before.
    runResult failed = networkTraced(folder, injectAt("pwrite64", "error=EIO", 1), "archive");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(folderSnapshot(), before);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "1\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT count(*) FROM sqlite_master WHERE name = 'ledger_state'"), "0\n");

    runResult upgraded = network(folder, "archive");
    EXPECT_EQ(upgraded.out, "archived 1 new ledger record into .fare-archive.sqlite\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT ledger, generation, archived FROM ledger_state WHERE archived > 0"),
              "paymentData_UM.txt|1|2\n");
    // The first network that archives into it adopts it.
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT id FROM network"), readFile(".network").substr(13, 32) + "\n");
    EXPECT_EQ(network(folder, "archive").out, "archived 0 new ledger records into .fare-archive.sqlite\n");
}

// An archive of version 7 has no totals of its records: report and check read the records
// as they are, and the next archive run, without the folder lock, lays the totals out in
// its transaction. Every figure stays what the records give; each later run adds the
// totals of what it stores, and proves them against their generation, storing nothing
// when they do not add up; check --recount finds such totals.
TEST_F(FareArchive, AnArchiveOfTheVersionBeforeTheTotalsGetsThemFromTheNextRun) {
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 07:10:00").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 07:10:40").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 5001\n", "2026-03-06 23:59:30").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-07 09:00:00", "archive").status, 0);
    changeSqlite(ARCHIVE, SQLITE_ARCHIVE_TO_VERSION_7);
    auto report = [&](const char *args) { return networkAt(folder, "2026-03-07 10:00:00", args); };
    const char *views[] = {"report --from 2026-03-01 --to 2026-03-31 --csv --by day",
                           "report --from 2026-03-06 --to 2026-03-06 --csv", "report --from 2026-03-01"};
    std::vector<std::string> figures;
    for (const char *view : views) {
        runResult r = report(view);
        ASSERT_EQ(r.status, 0) << view << r.err;
        figures.push_back(r.out);
    }
    EXPECT_EQ(csvFigures(figures[1])["mode bus"], "1,1050");
    EXPECT_EQ(report("check").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "7\n");

    ASSERT_EQ(networkAt(folder, "2026-03-07 11:00:00", "archive").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT kept_since FROM tap_total_kept"), "2026-03-07 11:00:00\n");
    EXPECT_EQ(sqliteRows(ARCHIVE,
                         "SELECT day, hour, ledger, generation, taps, charged, first_record, last_record FROM "
                         "tap_total ORDER BY ledger, day, hour"),
              "2026-03-06|23|paymentData_5001.txt|1|1|1050|0|0\n"
              "2026-03-05|7|paymentData_7003.txt|1|1|1050|0|0\n"
              "2026-03-05|7|paymentData_7005.txt|1|1|200|0|0\n"
              "2026-03-06|23|paymentData_UB.txt|1|1|1050|0|0\n"
              "2026-03-05|7|paymentData_UM.txt|1|2|1250|0|1\n");
    for (std::size_t i = 0; i < figures.size(); ++i) EXPECT_EQ(report(views[i]).out, figures[i]) << views[i];
    EXPECT_EQ(report("check --recount").status, 0);

    // The next run adds its records' totals to the groups they fall in.
    ASSERT_EQ(runTerminal(folder, "0012 5001\n", "2026-03-07 12:00:00").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-07 12:30:00", "archive").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE,
                         "SELECT taps, first_record, last_record FROM tap_total WHERE ledger = "
                         "'paymentData_UB.txt' AND day = '2026-03-07'"),
              "1|1|1\n");
    EXPECT_EQ(report("check --recount").status, 0);
    // Totals that no run wrote: the run into their generation stores nothing, and the
    // recount finds them.
    changeSqlite(ARCHIVE, "UPDATE tap_total SET charged = 0 WHERE ledger = 'paymentData_UM.txt'");
    ASSERT_EQ(networkAt(folder, "2026-03-07 12:40:00", "topup 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7001\n", "2026-03-07 13:00:00").status, 0);
    const std::string metro = readFile("paymentData_UM.txt");
    ASSERT_EQ(std::count(metro.begin(), metro.end(), '\n'), 3);
    const snapshot before = folderSnapshot();
    runResult refused = networkAt(folder, "2026-03-07 13:30:00", "archive");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "fare-network: the archive's totals of paymentData_UM.txt generation 1 do not add up to its records "
              "(paymentData_UM.txt generation 1, 2026-03-05 hour 7); nothing was archived (.fare-archive.sqlite)\n");
    EXPECT_EQ(folderSnapshot(), before);
    runResult recounted = report("check --recount");
    EXPECT_EQ(recounted.status, 1);
    EXPECT_NE(recounted.out.find("fault: .fare-archive.sqlite: the archive's totals of the ledger records differ "
                                 "from what its records add up to in 1 group (the first: paymentData_UM.txt "
                                 "generation 1, 2026-03-05 hour 7), so its reports are not its records'\n"),
              std::string::npos)
        << recounted.out;
}

// An archive of version 2 has no taps of the card changes: check and report read it as it
// is, each change noting none, and the next archive run adds the columns in its own
// transaction, the changes it held before keeping NULL.
TEST_F(FareArchive, AnArchiveOfVersionTwoIsReadAndThenUpgradedByTheNextRun) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    changeSqlite(ARCHIVE,
                 std::string(SQLITE_ARCHIVE_TO_VERSION_3) +
                     "ALTER TABLE card_change DROP COLUMN tap_time; ALTER TABLE card_change DROP COLUMN tap_value; "
                     "PRAGMA user_version = 2");
    // The folder as the fare-network that wrote it kept it: no record of the last change
    // archived, whose line noted a tap that this archive does not keep.
    forgetArchivedRecord();
    // Its only change noted no tap, so money moved onto the card is found by the sums alone.
    writeFile("0012", "0,0,0,5100,0");
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("it was not tapped since"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("the cards hold 100 more than the books explain"), std::string::npos) << checked.out;
    writeFile("0012", "0,0,0,5000,0");
    EXPECT_EQ(network(folder, "check").status, 0);
    EXPECT_EQ(network(folder, "report").status, 0);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "2\n");

    ASSERT_EQ(network(folder, "topup 0012 100").status, 0);
    const snapshot before = folderSnapshot();
    runResult failed = networkTraced(folder, injectAt("pwrite64", "error=EIO", 1), "archive");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(folderSnapshot(), before);
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "2\n");
    EXPECT_EQ(network(folder, "archive").out,
              "archived 0 new ledger records into .fare-archive.sqlite\narchived 1 card change from .card-changes\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(ARCHIVE, "SELECT kind, tap_time, tap_value FROM card_change ORDER BY id"),
              "issue|NULL|NULL\ntopup|0|0\n");
    EXPECT_EQ(network(folder, "check").status, 0);
}

TEST_F(FareArchive, ArchivePathsAreResolvedAsSqliteOpensThem) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    std::filesystem::create_directory("sub");
    std::filesystem::create_directory_symlink("sub", "linked");
    const std::string accepted =
        ": in the network folder, give it a hidden name ending in .sqlite (.north.sqlite) or put it in a sub-folder "
        "(backoffice/north.sqlite)";
    struct row {
        std::string path;
        std::string message;
    };
    const std::vector<row> rows = {
        {"nosuch/../paymentData_UM.txt", "the archive may not be one of the network's own files or a card" + accepted},
        {"sub/../0012", "the archive may not be one of the network's own files or a card" + accepted},
        {"nosuch/../.commit", "the archive may not be one of the commit's own files" + accepted},
        {"sub/../.fare-log-0", "the archive may not be one of the commit's own files" + accepted},
        {"./sub/./../.network", "the archive may not be one of the folder's own hidden files" + accepted},
        {"sub/../.card-changes", "the archive may not be one of the folder's own hidden files" + accepted},
        // The marker that retiring a card x.sqlite would write.
        {".fare-retired-x.sqlite", "the archive may not be one of the folder's own hidden files" + accepted},
        {folder + "/nosuch/../.pending-3", "the archive may not be one of the commit's own files" + accepted},
        {"linked/../.north.sqlite", "cannot open the archive: its path holds a symbolic link"},
    };
    const snapshot before = folderSnapshot();
    for (const row &r : rows) {
        for (const char *command : {"archive", "report"}) {
            runResult result = network(folder, "--archive '" + r.path + "' " + command);
            EXPECT_EQ(result.status, 2) << r.path << " " << command;
            EXPECT_EQ(result.err, "fare-network: " + r.message + " (" + r.path + ")\n") << command;
            EXPECT_EQ(folderSnapshot(), before) << r.path << " " << command;
        }
    }
    // An archive file in a folder that does not stand, or is no folder, is refused by
    // every command that names it, naming that folder, before anything is recorded.
    const struct {
        std::string path, folder, message;
    } missing[] = {
        {"nosuch/north.sqlite", folder + "/nosuch",
         "the archive's folder does not exist; make it first, or name an "
         "archive in a folder that does"},
        {"sub/../nosuch/./north.sqlite", folder + "/nosuch",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does"},
        {"/nonexistent-fare-folder/north.sqlite", "/nonexistent-fare-folder",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does"},
        {"0012/archive.sqlite", folder + "/0012", "the archive's folder is not a folder"},
    };
    for (const auto &m : missing)
        for (const std::string &command :
             {"--archive '" + m.path + "' archive", "--archive '" + m.path + "' report",
              "--archive '" + m.path + "' reset 7003", "--archive '" + m.path + "' card C9 5",
              "--archive '" + m.path + "' maintenance on", "move-archive '" + m.path + "'"}) {
            runResult result = network(folder, command);
            EXPECT_EQ(result.status, 2) << command;
            EXPECT_EQ(result.err, "fare-network: " + m.message + " (" + m.folder + ")\n") << command;
            EXPECT_EQ(folderSnapshot(), before) << command;
        }
    // A hidden .sqlite name, however it is reached, is the folder's archive.
    EXPECT_EQ(network(folder, "--archive nosuch/../.north.sqlite archive").status, 0);
    EXPECT_TRUE(fileExists(".north.sqlite"));
}

// The folder of a recorded archive removed since: every run that opens the archive names
// that folder.
TEST_F(FareArchive, ARecordedArchiveWhoseFolderIsGoneIsSaidByItsFolder) {
    std::filesystem::create_directory("backoffice");
    ASSERT_EQ(network(folder, "init --archive backoffice/north.sqlite").status, 0);
    ASSERT_EQ(network(folder, "card 0012 500").status, 0);
    std::filesystem::remove("backoffice");
    const snapshot before = folderSnapshot(".", true);
    for (const char *command : {"archive", "maintenance on", "reset 7003"}) {
        runResult r = network(folder, command);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "fare-network: cannot open the archive: its folder does not exist (backoffice)\n") << command;
        EXPECT_EQ(folderSnapshot(".", true), before) << command;
    }
}

TEST_F(FareArchive, ReportCountsTheRecordsAndCardChangesNotArchivedYet) {
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 13:00:00").status, 0);
    // No archive yet: the day's report is the folder's.
    runResult first = networkAt(folder, "2026-03-05 18:00:00", "report");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.rfind("report from 2026-03-05 to 2026-03-05, archive .fare-archive.sqlite (none yet)\n"
                              "counted too: 2 ledger records and 1 card change not archived yet\n",
                              0),
              0u)
        << first.out;
    EXPECT_FALSE(fileExists(ARCHIVE));
    const std::string csv = networkAt(folder, "2026-03-05 18:00:00", "report --csv").out;
    auto figures = csvFigures(csv);
    EXPECT_EQ(figures["terminal 7003"], "1,1050");
    EXPECT_EQ(figures["mode metro"], "1,1050");
    EXPECT_EQ(figures["hour 13"], "1,1050");
    EXPECT_EQ(figures["card issue"], "1,5000");
    // Archived, the same records count once; a later tap counts beside them.
    ASSERT_EQ(networkAt(folder, "2026-03-05 18:00:00", "archive").status, 0);
    EXPECT_EQ(networkAt(folder, "2026-03-05 18:00:00", "report --csv").out, csv);
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 13:00:30").status, 0);
    ASSERT_EQ(networkAt(folder, "2026-03-05 18:00:00", "topup 0012 100").status, 0);
    figures = csvFigures(networkAt(folder, "2026-03-05 18:00:00", "report --csv").out);
    EXPECT_EQ(figures["mode metro"], "2,1250");
    EXPECT_EQ(figures["card total"], "2,5100");
    EXPECT_EQ(csvFigures(networkAt(folder, "2026-03-06 08:00:00", "report --csv").out)["mode metro"], "0,0");

    // The folder lock is released before the archive's figures are read.
    const std::string log = folder + ".calls";
    runResult traced = runNetworkUnderStrace(folder, "-y -o " + log + " -e trace=flock,close,pread64", "report",
                                             "FARE_TEST_NOW='2026-03-05 18:00:00' ");
    EXPECT_EQ(traced.status, 0) << traced.err;
    std::istringstream lines(readFile(log));
    std::filesystem::remove(log);
    bool locked = false, released = false;
    int readsAfter = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("flock(", 0) == 0 && line.find("LOCK_EX") != std::string::npos) locked = true;
        if (locked && line.rfind("close(", 0) == 0 && line.find("<" + folder + ">") != std::string::npos)
            released = true;
        if (released && line.rfind("pread64(", 0) == 0 && line.find(ARCHIVE + ">") != std::string::npos) ++readsAfter;
    }
    EXPECT_TRUE(locked && released);
    EXPECT_GT(readsAfter, 0);
}

TEST_F(FareArchive, AnArchiveBelongsToOneNetwork) {
    char tmpl[] = "/tmp/fare-other-XXXXXX";
    const std::string other = mkdtemp(tmpl);
    const std::string shared = folder + "-shared.sqlite";
    for (const std::string &dir : {folder, other}) {
        ASSERT_EQ(network(dir, "init").status, 0);
        writeFile(dir + "/paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    }
    ASSERT_EQ(network(folder, "--archive " + shared + " archive").status, 0);
    const snapshot before = folderSnapshot(other);
    const std::string archive = readFile(shared);
    const std::string id = readFile(".network").substr(13, 32);
    for (const char *command : {"archive", "maintenance on", "init --force", "report"}) {
        runResult refused = network(other, std::string("--archive ") + shared + " " + command);
        EXPECT_EQ(refused.status, 2) << command;
        EXPECT_EQ(refused.err, "fare-network: the archive belongs to another network (" + id +
                                   "); each network keeps an archive of its own (" + shared + ")\n")
            << command;
        EXPECT_EQ(folderSnapshot(other), before) << command;
        EXPECT_EQ(readFile(shared), archive) << command;
    }
    // A network laid out before identities gets one at its first archive run, and is
    // another network too; its books cannot be moved before.
    std::filesystem::remove(other + "/.network");
    EXPECT_EQ(network(other, "move-archive .moved.sqlite").err,
              "fare-network: the network has no identity yet; 'fare-network archive' gives it one (.network)\n");
    EXPECT_EQ(network(other, "--archive " + shared + " archive").status, 2);
    EXPECT_FALSE(fileExists(other + "/.network"));
    ASSERT_EQ(network(other, "archive").status, 0);
    EXPECT_EQ(readFile(other + "/.network").rfind("fare-network ", 0), 0u);
    EXPECT_EQ(sqliteRows(other + "/" + ARCHIVE, "SELECT count(*) FROM network"), "0\n");
    ASSERT_EQ(network(other, "archive").status, 0);
    EXPECT_EQ(sqliteRows(other + "/" + ARCHIVE, "SELECT id FROM network"),
              readFile(other + "/.network").substr(13, 32) + "\n");
    // init --force is the same network: its archive goes on.
    ASSERT_EQ(network(folder, "--archive " + shared + " init --force").status, 0);
    EXPECT_EQ(network(folder, "--archive " + shared + " archive").status, 0);
    std::filesystem::remove_all(other);
    std::filesystem::remove(shared);
}

TEST_F(FareArchive, ReportSumsThatCannotBeAddedAreRefused) {
    layOutNetwork();
    ASSERT_EQ(network(folder, "archive").status, 0);
    changeSqlite(
        ARCHIVE,
        "INSERT INTO ledger_record VALUES ('paymentData_7003.txt', 9, 0, 305100000, 0, 1, 5000000000000000000, "
        "70030000, '2026-03-05 12:00:00', '2026-03-05 10:00:00'); "
        "INSERT INTO ledger_record VALUES ('paymentData_7003.txt', 9, 1, 305110000, 0, 1, 5000000000000000000, "
        "70030000, '2026-03-05 12:00:00', '2026-03-05 11:00:00'); " +
            std::string(SQLITE_TOTALS_FROM_RECORDS));
    for (const char *args : {"report --from 2026-03-05", "report --from 2026-03-05 --csv"}) {
        runResult r = network(folder, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, "fare-network: the report's sums are too large to add up (.fare-archive.sqlite)\n") << args;
    }
}

// ---- Runs killed or failed at every system call ----

namespace {

struct archiveScenario {
    const char *name;
    snapshot before;
    const char *command;
};

snapshot networkFiles() {
    snapshot s = laidOutNetwork();
    s["0012"] = "0,0,0,5000,0";
    s[".network"] = NETWORK_STATE;
    return s;
}

std::vector<archiveScenario> archiveScenarios() {
    snapshot first = networkFiles();
    first["paymentData_UM.txt"] = "305140710,0,1,1050,70030000\n305140750,0,0,200,70050000\n";
    first["paymentData_7003.txt"] = "305140710,0,1,1050,70030000\n";
    first["paymentData_7005.txt"] = "305140750,0,0,200,70050000\n";
    first["paymentData_UB.txt"] = "305080000,1,1,1050,50010000\n";
    first["paymentData_5001.txt"] = "305080000,1,1,1050,50010000\n";
    first[".card-changes"] =
        "fare-card-changes next 3\n1 2026-03-05 07:00:00 issue - 5000 0012\n2 2026-03-05 07:10:00 topup 5000 6000 "
        "0012\n";

    // The same network archived, then reset at 7003 and tapped again with the same values.
    std::string dir = freshFolder(first);
    EXPECT_EQ(network(dir, "archive").status, 0);
    snapshot reset = folderSnapshot(dir);
    std::filesystem::remove_all(dir);
    reset["paymentData_UM.txt"] = "305160000,0,1,1050,70030000\n";
    reset["paymentData_7003.txt"] = "305160000,0,1,1050,70030000\n";
    // The reset at 7003 counted itself and the records it removed.
    reset[".network"] = NETWORK_STATE;
    reset[".network"].replace(reset[".network"].find("UM.txt 0 0"), 10, "UM.txt 1 2");
    reset[".network"].replace(reset[".network"].find("7003.txt 0 0"), 12, "7003.txt 1 1");
    reset["paymentData_7005.txt"] = first["paymentData_7005.txt"] + "305150000,0,1,1050,70050001\n";
    EXPECT_EQ(reset[".card-changes"], "fare-card-changes next 3\n");
    reset[".card-changes"] = "fare-card-changes next 4\n3 2026-03-05 15:00:00 topup 6000 7000 0012\n";
    return {{"first archive", first, "archive"},
            {"archive after a reset", reset, "archive"},
            {"maintenance on", reset, "maintenance on"}};
}

// The folder apart from the archive and its journal.
snapshot networkState(snapshot s) {
    s.erase(ARCHIVE);
    s.erase(ARCHIVE + "-journal");
    return s;
}

constexpr const char *MUTATING =
    "openat,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,ftruncate,fchown";

// The files whose system calls are interrupted: the archive and its journal, the metro
// mode ledger as one of the ledgers read, the record of card changes, and the files of
// the commit that empties that record and sets the flag.
// The folder lock's settling of other hidden files and the other ledgers' reads are left
// out, to keep the test short under the sanitizers.
std::string watchedFiles(const std::string &dir) {
    std::vector<std::string> names = {ARCHIVE,           ARCHIVE + "-journal", "paymentData_UM.txt", ENABLE_FILE,
                                      CARD_CHANGES_FILE, ".fare-books",        ".fare-state"};
    for (int n = 0; n < 16; ++n)
        names.insert(names.end(), {".fare-log-" + std::to_string(n), ".fare-new-" + std::to_string(n)});
    return folderPaths(dir, names);
}

// One scenario a test, so that each stays well within its time limit under the sanitizers.
void interruptEveryArchiveCall(const char *action, std::size_t scenario) {
    int reachedBefore = 0, reachedAfter = 0, struck = 0, struckOnPaths = 0;
    for (const archiveScenario &sc : {archiveScenarios().at(scenario)}) {
        std::string reference = freshFolder(sc.before);
        std::string recordsBefore = archivedRecords(reference + "/" + ARCHIVE);
        ASSERT_EQ(network(reference, sc.command).status, 0) << sc.name;
        std::string recordsAfter = archivedRecords(reference + "/" + ARCHIVE);
        std::string changesAfter = archivedCardChanges(reference + "/" + ARCHIVE);
        ASSERT_NE(changesAfter, "");
        snapshot after = networkState(folderSnapshot(reference));
        snapshot before = networkState(sc.before);
        ASSERT_NE(recordsAfter, recordsBefore) << sc.name;
        std::filesystem::remove_all(reference);

        // How many such calls an undisturbed run makes.
        std::string counted = freshFolder(sc.before);
        countedRun traced = countCalls(MUTATING, [&](const std::string &options) {
            return networkTraced(counted, options + watchedFiles(counted), sc.command);
        });
        ASSERT_EQ(traced.result.status, 0);
        callCounts calls = traced.calls;
        std::filesystem::remove_all(counted);
        ASSERT_GT(calls["pwrite64"], 0) << sc.name;

        for (const injectionPoint &at : everyCall(calls, action)) {
            std::string dir = freshFolder(sc.before);
            injectedRun injected = runAt(at, watchedFiles(dir), [&](const std::string &options) {
                return networkTraced(dir, options, sc.command);
            });
            const runResult &r = injected.result;
            SCOPED_TRACE(std::string(sc.name) + " " + at.where + ": " + r.err);
            EXPECT_TRUE(injected.struck);
            struck += injected.struck;
            struckOnPaths += injected.struck && namesAPath(at.call);
            // A later run settles the folder's own commit; opening the archive rolls
            // back what the killed run left of its transaction.
            EXPECT_EQ(network(dir, "show").status, 0);
            std::string records = archivedRecords(dir + "/" + ARCHIVE);
            EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "PRAGMA integrity_check"),
                      std::filesystem::exists(dir + "/" + ARCHIVE) ? "ok\n" : "");
            snapshot state = networkState(folderSnapshot(dir));
            bool recordsAll = records == recordsAfter;
            EXPECT_TRUE(recordsAll || records == recordsBefore) << records;
            EXPECT_TRUE(state == after || state == before);
            // The flag is never set while a record is not archived.
            EXPECT_TRUE(state == before || recordsAll);
            if (r.status == 0) {
                EXPECT_TRUE(recordsAll && state == after);
            } else if (std::strcmp(action, "signal=KILL") != 0) {
                // A failed run says why in one line, and changes no file of the network. It
                // ends with 2, nothing changed, only when the archive did not change either:
                // one that failed after the archive took the records ends with 3.
                EXPECT_EQ(state, before);
                EXPECT_EQ(r.status, records == recordsBefore ? 2 : 3);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err.rfind("fare-network: ", 0), 0u);
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
            }
            (recordsAll ? reachedAfter : reachedBefore) += 1;
            // The archive still works: the next run adds what is missing, once.
            EXPECT_EQ(network(dir, "archive").status, 0);
            EXPECT_EQ(archivedRecords(dir + "/" + ARCHIVE), recordsAfter);
            // Every card change is archived once, and its line has left the folder.
            EXPECT_EQ(archivedCardChanges(dir + "/" + ARCHIVE), changesAfter);
            std::string lines = readFile(dir + "/" + CARD_CHANGES_FILE);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
            std::filesystem::remove_all(dir);
        }
    }
    // Opens and removals of the folder's files are struck, not only calls on descriptors.
    if (WHOLE_SWEEPS) {
        EXPECT_GE(struck, 60);
        EXPECT_GE(struckOnPaths, 20);
    }
    // Only the flag's commit comes after an archive's last call to its files.
    EXPECT_GT(reachedBefore, 0);
    if (std::strcmp(action, "signal=KILL") == 0) {
        EXPECT_GT(reachedAfter, 0);
    }
}

}  // namespace

// The scenarios: a first archive run, an archive run after a reset, and maintenance on.
class ArchiveRunsInterrupted : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ArchiveRunsInterrupted, KilledAtAnyChangeLeaveAnArchiveWithAllOrNoneOfTheirRecords) {
    interruptEveryArchiveCall("signal=KILL", GetParam());
}

TEST_P(ArchiveRunsInterrupted, IoErrorAtAnyChangeLeavesTheNetworkAsItWas) {
    interruptEveryArchiveCall("error=EIO", GetParam());
}

INSTANTIATE_TEST_SUITE_P(EachScenario, ArchiveRunsInterrupted, ::testing::Values(0, 1, 2));

// A first archive run killed at any flush or removal of the archive's files leaves no
// archive, an archive file without its schema, or a whole one: report and check take the
// first two for no archive yet, and the next archive run lays the schema out.
TEST(ArchiveRuns, AFirstRunKilledLeavesAnArchiveThatReportAndCheckRead) {
    std::string reference = freshFolder({});
    ASSERT_EQ(network(reference, "init").status, 0);
    ASSERT_EQ(network(reference, "card 0012 5000").status, 0);
    snapshot before = folderSnapshot(reference);
    std::filesystem::remove_all(reference);
    auto options = [](const std::string &dir) { return folderPaths(dir, {ARCHIVE, ARCHIVE + "-journal"}); };
    std::string counted = freshFolder(before);
    countedRun traced = countCalls("fdatasync,fsync,unlink,unlinkat", [&](const std::string &o) {
        return networkTraced(counted, o + options(counted), "archive");
    });
    std::filesystem::remove_all(counted);
    ASSERT_EQ(traced.result.status, 0) << traced.result.err;
    ASSERT_GT(traced.calls["fdatasync"] + traced.calls["fsync"], 0);
    int emptyLeft = 0, struck = 0;
    for (const injectionPoint &at : everyCall(traced.calls, "signal=KILL")) {
        std::string dir = freshFolder(before);
        injectedRun injected =
            runAt(at, options(dir), [&](const std::string &o) { return networkTraced(dir, o, "archive"); });
        const runResult &killed = injected.result;
        SCOPED_TRACE(at.where + ": " + killed.err);
        EXPECT_TRUE(injected.struck);
        struck += injected.struck;
        const std::string path = dir + "/" + ARCHIVE;
        // Left without its schema: an empty file, or one whose transaction never committed.
        if (std::filesystem::exists(path) &&
            (std::filesystem::file_size(path) == 0 || std::filesystem::exists(path + "-journal")))
            ++emptyLeft;
        runResult report = network(dir, "report --from 2026-03-05 --to 2026-03-05");
        EXPECT_EQ(report.status, 0) << report.err;
        runResult checked = network(dir, "check");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(network(dir, "archive").status, 0);
        runResult after = network(dir, "check");
        EXPECT_EQ(after.status, 0) << after.out;
        EXPECT_EQ(after.out.find("no archive yet"), std::string::npos) << after.out;
        std::filesystem::remove_all(dir);
    }
    if (WHOLE_SWEEPS) {
        EXPECT_GE(struck, 4);
        EXPECT_GT(emptyLeft, 0);
    }
}
