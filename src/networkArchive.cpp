// fare-network archive and report: copying the ledgers into the archive, and the report
// of taps and takings read from it, as text or as CSV.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fareArchive.h"
#include "fileAccess.h"
#include "networkCommands.h"
#include "networkConsole.h"
#include "networkFolder.h"
#include "record.h"

namespace {

constexpr const char *ARCHIVE_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] archive\n"
    "\n"
    "Copies into the archive every payment ledger record that is not archived yet, and the\n"
    "card changes that card and topup recorded in .card-changes, which it then empties.\n"
    "A ledger that a reset emptied since the last run is told by the reset counts in\n"
    ".network, whatever records it holds now; the records that resets removed before any\n"
    "archive run saw them are counted and said. The archive is an SQLite database:\n"
    ".fare-archive.sqlite in the network folder, or PATH. A relative PATH is taken from\n"
    "the network folder, and there it is a hidden name that ends in .sqlite\n"
    "(.north.sqlite) or lies in a sub-folder (backoffice/north.sqlite): any other name\n"
    "could be a card's or a run's own. PATH is looked at as SQLite opens it (.. included)\n"
    "and may not pass through a symbolic link. The archive must have exactly the schema\n"
    "that fare-network lays out (one of the version before is upgraded), and belongs to\n"
    "the first network that archives into it: another network's is refused. Running it\n"
    "again adds nothing. maintenance on and init --force archive first, say how many\n"
    "records they archived, and change nothing when that fails.\n";

// Says how many records resets removed before any archive run saw them: they were
// charged to cards but are in no report.
void printLostRecords(const archiveCounts &added) {
    for (const auto &[ledger, lost] : added.lost)
        std::printf("resets emptied %lld record%s of %s that no archive run had seen; they are in no report\n", lost,
                    lost == 1 ? "" : "s", ledger.c_str());
}

int runArchive(std::vector<std::string> args) {
    requireNetwork();
    lockOrFail();
    if (!args.empty()) usageError("archive takes no arguments", args[0]);
    // The archive comes first and the folder second: the folder's files are staged and committed
    // only after this call has returned, so a run that ends in between still has its card changes
    // in the folder.
    const archiveCounts added = archiveLedgers();
    noteWorkDone();
    stageArchivedFolderFiles(true);
    commitOrFail();
    std::printf("archived %d new ledger record%s into %s\n", added.ledgerRecords, added.ledgerRecords == 1 ? "" : "s",
                archivePath.c_str());
    // The ledger line above is printed even for 0 records, while this one appears only when there
    // were card changes to copy.
    if (added.cardChanges > 0)
        std::printf("archived %d card change%s from %s\n", added.cardChanges, added.cardChanges == 1 ? "" : "s",
                    CARD_CHANGES_FILE);
    printLostRecords(added);
    return 0;
}

// Bar of the busiest hour in the report.
constexpr long long BAR_WIDTH = 40;

// One table of the report: its name in the CSV, its title, its column headings and its
// rows, the last one the total when the table has one.
struct reportTable {
    const char *csvName;
    const char *title;
    // Headings for the row's label, its tally's taps and its tally's charged, in that order. The
    // CSV does not use them.
    const char *columns[3];
    std::vector<std::pair<std::string, tally>> rows;
    // Set for the hour table alone. In the text it adds the bar column and also right-aligns the
    // labels, which suits hours because they are numbers.
    bool withBars;
};

// Call it once, after the last row is in: it sums whatever rows the table holds, so a second call
// would count the first total as well. A sum that addTally rejects ends the run, and no total is
// shown for it.
void addTotal(reportTable *table) {
    tally total;
    for (const auto &[key, t] : table->rows)
        if (!addTally(&total, t)) fail("the report's sums are too large to add up", archivePath);
    table->rows.emplace_back("total", total);
}

std::vector<reportTable> tablesOf(const reportFigures &f) {
    reportTable terminals{
        "terminal", "by terminal, from the terminal ledgers", {"terminal", "taps", "charged"}, {}, false};
    for (const auto &[number, t] : f.terminals) terminals.rows.emplace_back(std::to_string(number), t);
    addTotal(&terminals);
    reportTable modes{"mode", "by mode, from the mode ledgers", {"mode", "taps", "charged"}, {}, false};
    modes.rows = {{"bus", f.bus}, {"metro", f.metro}};
    addTotal(&modes);
    // This table gets no total row. printText takes the largest count among all rows as the
    // busiest hour, so a total would become the scale and shrink every bar.
    reportTable hours{"hour", "by hour of the day, from the terminal ledgers", {"hour", "taps", "charged"}, {}, true};
    // Hours without taps get a row too, so the table has 24 rows whatever the period holds.
    for (int h = 0; h < 24; ++h) hours.rows.emplace_back(std::to_string(h), f.hours[h]);
    reportTable cards{"card", "cards changed by fare-network", {"change", "changes", "amount"}, {}, false};
    // at() throws when a kind is absent, so the figures must hold an entry for each of these
    // three, even when nothing of that kind happened.
    for (const char *kind : {"issue", "replace", "topup"}) cards.rows.emplace_back(kind, f.cardChanges.at(kind));
    addTotal(&cards);
    return {terminals, modes, hours, cards};
}

void printText(const std::vector<reportTable> &tables, const reportFigures &f, const std::string &from,
               const std::string &to) {
    // A report can be asked for before the archive file exists; the heading then says so beside
    // the path.
    std::printf("report from %s to %s, archive %s%s\n", from.c_str(), to.c_str(), archivePath.c_str(),
                fileIsPresent(archivePath.c_str()) ? "" : " (none yet)");
    if (f.unarchivedRecords > 0 || f.unarchivedChanges > 0)
        std::printf("counted too: %lld ledger record%s and %lld card change%s not archived yet\n", f.unarchivedRecords,
                    f.unarchivedRecords == 1 ? "" : "s", f.unarchivedChanges, f.unarchivedChanges == 1 ? "" : "s");
    for (const reportTable &table : tables) {
        std::printf("\n%s\n", table.title);
        // The headings are the first row of the cells, so that tableLines counts them in the
        // column widths.
        std::vector<std::vector<std::string>> rows = {{table.columns[0], table.columns[1], table.columns[2]}};
        long long busiest = 0;
        for (const auto &[key, t] : table.rows) busiest = std::max(busiest, t.taps);
        // The scale of the bars: the busiest hour's bar is BAR_WIDTH blocks long.
        if (table.withBars && busiest > 0)
            rows[0].push_back(std::to_string(BAR_WIDTH) + " █ = " + std::to_string(busiest) + " tap" +
                              (busiest == 1 ? "" : "s"));
        for (const auto &[key, t] : table.rows) {
            rows.push_back({key, std::to_string(t.taps), std::to_string(t.charged)});
            // Going on from here means that the row has taps, so busiest is at least 1 and the
            // division below cannot be by zero. A row without taps keeps three cells and shows no
            // bar.
            if (!table.withBars || t.taps == 0) continue;
            // Rounded up, so that an hour with any tap shows at least one block.
            long long blocks = (t.taps * BAR_WIDTH + busiest - 1) / busiest;
            // With 80 taps in the busiest hour, 41 taps give (1640 + 79) / 80 = 21 blocks, 1 tap
            // gives 119 / 80 = 1, and 80 taps give 3279 / 80 = 40.
            std::string bar;
            for (long long b = 0; b < blocks; ++b) bar += "█";
            rows.back().push_back(bar);
        }
        // Widths are counted in bytes, and a block character takes several. That does not show,
        // because the bars are in the last column, left-aligned, where tableLines strips the
        // padding. A column placed after them would not line up.
        for (const std::string &line : tableLines(rows, {table.withBars, true, true, false}))
            std::printf("%s\n", line.c_str());
    }
    if (f.undated.taps > 0)
        std::printf("\n%lld ledger records, %lld charged, have a time that is no date and are in no period\n",
                    f.undated.taps, f.undated.charged);
    if (f.lostRecords > 0)
        std::printf("\nresets emptied %lld ledger record%s that no archive run had seen; they are in no figure\n",
                    f.lostRecords, f.lostRecords == 1 ? "" : "s");
}

// All tables share one heading line and are told apart by the third field. Fields are not quoted,
// which works because the dates have been checked and the labels are numbers or fixed words
// without commas. The total rows are printed as well, so whoever sums the counts must leave them
// out.
void printCsv(const std::vector<reportTable> &tables, const reportFigures &f, const std::string &from,
              const std::string &to) {
    std::printf("from,to,table,row,count,amount\n");
    auto line = [&](const char *table, const std::string &row, const tally &t) {
        std::printf("%s,%s,%s,%s,%lld,%lld\n", from.c_str(), to.c_str(), table, row.c_str(), t.taps, t.charged);
    };
    for (const reportTable &table : tables)
        for (const auto &[key, t] : table.rows) line(table.csvName, key, t);
    // This line and the next carry the period's dates only to fill the columns: the records they
    // count belong to no period. Neither is printed when its count is 0.
    if (f.undated.taps > 0) line("undated", "records", f.undated);
    // Their amounts are not known: the records are gone.
    if (f.lostRecords > 0) line("lost", "records", tally{f.lostRecords, 0});
}

// The 40 blocks named in this text are BAR_WIDTH written out, so the two must be changed together.
constexpr const char *REPORT_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] report [--from DATE] [--to DATE] [--csv]\n"
    "\n"
    "Prints the taps and the amount charged on the days --from DATE to --to DATE\n"
    "(YYYY-MM-DD, both included; the period ends today unless --to says otherwise, and\n"
    "begins on the day it ends unless --from does): per terminal from the terminal\n"
    "ledgers, per mode from the mode ledgers, per hour of the day with a bar (the busiest\n"
    "hour's bar is 40 blocks, a scale that the heading gives), and the cards that\n"
    "fare-network issued, replaced or topped up. It counts every record of the period\n"
    "once: those in the archive, and those that the ledgers and .card-changes hold and\n"
    "no archive run has copied yet. It says how many records resets removed before any\n"
    "archive run saw them, which no figure holds. A record's year is the latest year in\n"
    "which its month and day fall on or before the day it was archived, or today for one\n"
    "not archived yet. The folder is read under its lock, which is released before the\n"
    "archive's figures are read. --csv prints the same figures as lines of\n"
    "from,to,table,row,count,amount. An option may be given once.\n";

// Arguments and dates are checked before the lock is taken, so a mistyped command ends without
// holding up other runs.
int runReport(std::vector<std::string> args) {
    requireNetwork();
    std::string from, to;
    bool csv = false, fromGiven = false, toGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option given twice would leave the operator unsure which one counted.
        auto once = [&](bool *given) {
            if (*given) usageError(args[i] + " may be given only once", args[i]);
            *given = true;
        };
        if (args[i] == "--csv") {
            // csv is both the option's value and its mark of having been given, so once() is what
            // switches it on.
            once(&csv);
        } else if (args[i] == "--from" || args[i] == "--to") {
            once(args[i] == "--from" ? &fromGiven : &toGiven);
            // Checked before the next argument is read. Whatever follows is taken as the date, so
            // in "--from --csv" the date is "--csv", which parseDay then has to refuse.
            if (i + 1 == args.size()) usageError(args[i] + " needs a date", args[i]);
            (args[i] == "--from" ? from : to) = args[i + 1];
            // Steps over the date, which the loop would otherwise take for an unknown option.
            ++i;
        } else {
            usageError("report takes --from DATE, --to DATE and --csv", args[i]);
        }
    }
    // The period ends today unless --to says otherwise, and begins on its last day unless
    // --from says otherwise: report alone is today's.
    if (!toGiven) {
        std::tm now{};
        if (!localTimeNow(&now)) fail("the clock cannot be read", "local time");
        char today[40];
        // tm_year counts from 1900 and tm_mon from 0: 125, 0 and 9 give 2025-01-09. The zero
        // padding matters, because the period's ends are compared as text. The buffer has room for
        // three ints of any size.
        std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
        to = today;
    }
    // Has to follow the default of to. With --to 2025-01-09 alone, the report covers that one day.
    if (!fromGiven) from = to;
    // Only parseDay's verdict is wanted; the three numbers are not used afterwards.
    int y, m, d;
    for (const std::string *date : {&from, &to})
        if (!parseDay(*date, &y, &m, &d)) fail("a date is a day of the calendar written YYYY-MM-DD", *date);
    // Text order is date order here because both have passed as YYYY-MM-DD: "2025-09-30" sorts
    // before "2025-10-01".
    if (from > to) fail("the period ends before it begins", from + " to " + to);
    // The folder is read under its lock, which the archive's longer queries do without.
    lockOrFail();
    // It returns nothing: what it reads is kept for readReportFigures, which therefore has to come
    // after it.
    readFolderForReport();
    unlockFolder();
    const reportFigures figures = readReportFigures(from, to);
    // All tables are built before the first line is printed, so a total that cannot be added up
    // leaves no half report on standard output.
    std::vector<reportTable> tables = tablesOf(figures);
    if (csv)
        printCsv(tables, figures, from, to);
    else
        printText(tables, figures, from, to);
    return 0;
}

}  // namespace

// A const at namespace scope is local to its file unless declared extern. The run function stays
// in the unnamed namespace and is reached through this entry.
extern const networkCommand ARCHIVE_COMMAND = {"archive", ARCHIVE_HELP, runArchive};
extern const networkCommand REPORT_COMMAND = {"report", REPORT_HELP, runReport};
