// fare-network archive and report: copying the ledgers into the archive, and the report
// of taps and takings read from it, as text, as CSV or as a page (reportPage.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "operator/reportPage.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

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
    "records they archived, and change nothing when that fails.\n"
    "\n"
    "An --archive that begins with postgresql:// or postgres:// is a PostgreSQL database\n"
    "instead, given as a libpq connection URI that the PG* variables complete; it may not\n"
    "hold a password (give it in PGPASSFILE or PGPASSWORD). The database holds any number\n"
    "of networks, each record with its network's identity, in the schema fare, laid out\n"
    "on first use; a schema fare that holds anything else is refused.\n"
    "\n"
    "Without --archive, the archive recorded in .fare-books is used: the first archive run\n"
    "(archive, maintenance on, open-books) or init --archive records the one it used, and\n"
    "says so once. An --archive that names another place is refused, nothing changed;\n"
    "move-archive moves the books to another place.\n";

// Says how many records resets removed before any archive run saw them: they were
// charged to cards but are in no report.
void printLostRecords(const archiveCounts &added) {
    // One line for each ledger in added.lost, so a run with nothing lost prints nothing here. The
    // ledger names go through printable before they reach the console.
    for (const auto &[ledger, lost] : added.lost)
        std::printf("resets emptied %lld record%s of %s that no archive run had seen; they are in no report\n", lost,
                    lost == 1 ? "" : "s", printable(ledger).c_str());
}

// Arguments and folder are checked before the lock is taken, so a mistyped command holds up no
// tap. The messages come after archiveAndRelock has returned, and a run that fails in it prints no
// counts.
int runArchive(std::vector<std::string> args) {
    rejectOptions(args);
    if (!args.empty()) usageError("archive takes no arguments", args[0]);
    requireNetwork();
    lockOrFail();
    const archiveCounts added = archiveAndRelock();
    std::printf("archived %d new ledger record%s into %s\n", added.ledgerRecords, added.ledgerRecords == 1 ? "" : "s",
                printable(networkBooks.shown()).c_str());
    // The ledger line above appears even for 0 records, which confirms that the run took place.
    // Card changes and lost records are mentioned only when there are some.
    if (added.cardChanges > 0)
        std::printf("archived %d card change%s from %s\n", added.cardChanges, added.cardChanges == 1 ? "" : "s",
                    CARD_CHANGES_FILE);
    printLostRecords(added);
    return 0;
}

// Bar of the busiest hour in the report.
constexpr long long BAR_WIDTH = 40;

// Sums the rows that the table holds at the moment of the call and appends the sum as one more
// row. Call it once, after the last row is in: a second call would add the first total to the sum
// and double it.
void addTotal(reportTable *table) {
    tally total;
    for (const reportRow &row : table->rows)
        if (!addTally(&total, row.figures)) fail("the report's sums are too large to add up", networkBooks.shown());
    // Appended after the loop has ended, since push_back may move the rows that the loop's
    // reference points into. The first "total" is the key that the CSV prints, the second the
    // label of the text table.
    table->rows.push_back({"total", "total", total});
}

// Builds the tables that the text, the CSV and the page share, so the three views show the same
// figures. The last initialiser of a table is withBars, which only the hours table sets. Rows
// carry a key for the CSV and a label for the text, which differ where a change kind has a longer
// name to show.
std::vector<reportTable> tablesOf(const reportFigures &f) {
    reportTable terminals{
        "terminal", "by terminal, from the terminal ledgers", {"terminal", "taps", "charged"}, {}, false};
    for (const auto &[number, t] : f.terminals)
        terminals.rows.push_back({std::to_string(number), std::to_string(number), t});
    addTotal(&terminals);
    reportTable modes{"mode", "by mode, from the mode ledgers", {"mode", "taps", "charged"}, {}, false};
    // Both modes get a row whether or not they have taps, so the table keeps its shape from one
    // report to the next.
    modes.rows = {{"bus", "bus", f.bus}, {"metro", "metro", f.metro}};
    addTotal(&modes);
    reportTable hours{"hour", "by hour of the day, from the terminal ledgers", {"hour", "taps", "charged"}, {}, true};
    // No addTotal for this table: printText scales the bars by the largest row. With 10 taps at 8
    // and 30 at 17 the scale is 30; a total row would make it 40, take the full bar itself and
    // shorten the others.
    for (int h = 0; h < 24; ++h) hours.rows.push_back({std::to_string(h), std::to_string(h), f.hours[h]});
    reportTable cards{"card", "cards changed by fare-network", {"change", "changes", "amount"}, {}, false};
    // at, not an index operator: the figures must hold an entry for each kind in
    // REPORTED_CHANGE_KINDS, one with zero changes included. A kind added to that list but not to
    // the figures throws here instead of showing as a silent zero.
    for (const reportedChangeKind &k : REPORTED_CHANGE_KINDS)
        cards.rows.push_back({k.kind, k.shown, f.cardChanges.at(k.kind)});
    addTotal(&cards);
    return {terminals, modes, hours, cards};
}

// The first line of a report.
void printHeading(const std::string &from, const std::string &to, const std::string &networks = "") {
    // The period and the archive are escaped here, but networks is printed as it comes. A caller
    // that puts a network's name into it must pass it through printable first, as runReport does.
    std::printf("report from %s to %s, archive %s%s%s\n", printable(from).c_str(), printable(to).c_str(),
                printable(networkBooks.shown()).c_str(), networkBooks.isPresent() ? "" : " (none yet)",
                networks.c_str());
}

// The rows of the report by day: every day of the period, then the total.
std::vector<std::pair<std::string, dayFigures>> dayRows(const reportFigures &f) {
    // The rows come from everyDay and the total is appended under the key "total" in place of a
    // date. Code that reads the first member of these pairs as a day must expect that last row.
    std::vector<std::pair<std::string, dayFigures>> rows = everyDay(f);
    dayFigures total;
    bool added = true;
    // Adds the four tallies of a day to the four of the total, pairing each sum with its source.
    // addTally stands before && added, so it runs even after an earlier failure, and one failed
    // addition keeps added false to the end.
    for (const auto &[day, d] : rows)
        for (const auto &[into, add] : {std::pair{&total.taps, &d.taps}, std::pair{&total.bus, &d.bus},
                                        std::pair{&total.metro, &d.metro}, std::pair{&total.changes, &d.changes}})
            added = addTally(into, *add) && added;
    if (!added) fail("the report's sums are too large to add up", networkBooks.shown());
    rows.emplace_back("total", total);
    return rows;
}

// The cells of a row by day: taps and charged, charged by mode, card changes and amount.
std::vector<std::string> dayCells(const std::string &day, const dayFigures &d) {
    // The order of the cells is the order of the headings in printDays and printCsvHeading; change
    // the three together. For card changes the tally's taps field holds the number of changes and
    // charged their amount, so 2 top-ups of 500 give the last two cells 2 and 1000.
    return {day,
            std::to_string(d.taps.taps),
            std::to_string(d.taps.charged),
            std::to_string(d.bus.charged),
            std::to_string(d.metro.charged),
            std::to_string(d.changes.taps),
            std::to_string(d.changes.charged)};
}

// The table of the report by day.
void printDays(const reportFigures &f) {
    std::printf(
        "\nby day: taps and charged from the terminal ledgers, charged by mode, cards changed by "
        "fare-network\n");
    // The heading is the first row of the same table, so that tableLines makes a column wide
    // enough for its heading as well as for its numbers.
    std::vector<std::vector<std::string>> rows = {{"day", "taps", "charged", "bus", "metro", "changes", "amount"}};
    for (const auto &[day, d] : dayRows(f)) rows.push_back(dayCells(day, d));
    // One flag for each of the seven columns: the day to the left, the numbers to the right.
    for (const std::string &line : tableLines(rows, {false, true, true, true, true, true, true}))
        std::printf("%s\n", line.c_str());
}

// The tables of one set of figures (or its table by day), and what they count beside the
// archive's records.
void printText(const reportFigures &f, bool byDay) {
    // These records are already part of the figures below; the line tells how many of them do not
    // come from the archive. It is printed when either count is above zero, and then names both,
    // so one of them may be 0.
    if (f.unarchivedRecords > 0 || f.unarchivedChanges > 0)
        std::printf("counted too: %lld ledger record%s and %lld card change%s not archived yet\n", f.unarchivedRecords,
                    f.unarchivedRecords == 1 ? "" : "s", f.unarchivedChanges, f.unarchivedChanges == 1 ? "" : "s");
    if (byDay) printDays(f);
    // With byDay the loop runs over an empty list, and the notes on undated and lost records below
    // are still printed. Both branches give a temporary of the same type, which the loop keeps
    // alive until it ends.
    for (const reportTable &table : byDay ? std::vector<reportTable>{} : tablesOf(f)) {
        std::printf("\n%s\n", table.title);
        std::vector<std::vector<std::string>> rows = {{table.columns[0], table.columns[1], table.columns[2]}};
        // Stays 0 when no row has taps. Then the heading gets no scale, and the check for t.taps
        // == 0 skips each row before the division by busiest is reached.
        long long busiest = 0;
        for (const reportRow &row : table.rows) busiest = std::max(busiest, row.figures.taps);
        // The scale of the bars: the busiest hour's bar is BAR_WIDTH blocks long.
        if (table.withBars && busiest > 0)
            rows[0].push_back(std::to_string(BAR_WIDTH) + " █ = " + std::to_string(busiest) + " tap" +
                              (busiest == 1 ? "" : "s"));
        for (const reportRow &row : table.rows) {
            const tally &t = row.figures;
            // Three cells at first; the fourth, the bar, is added only for an hour with taps. So
            // the rows of the hours table differ in length, and tableLines is given shorter rows
            // among longer ones.
            rows.push_back({printable(row.shown), std::to_string(t.taps), std::to_string(t.charged)});
            if (!table.withBars || t.taps == 0) continue;
            // Rounded up, so that an hour with any tap shows at least one block.
            long long blocks = (t.taps * BAR_WIDTH + busiest - 1) / busiest;
            // With 80 taps in the busiest hour, 3 taps give (3 * 40 + 79) / 80 = 2 blocks and 80
            // taps give (80 * 40 + 79) / 80 = 40, so the rounding does not push the busiest bar
            // past BAR_WIDTH. The block character takes several bytes in UTF-8, so the length of
            // bar is not its number of blocks.
            std::string bar;
            for (long long b = 0; b < blocks; ++b) bar += "█";
            rows.back().push_back(bar);
        }
        // The first column is a name and goes to the left, except in the table with bars, where it
        // is an hour and lines up to the right as a number. The fourth flag is for the bars and
        // has no column in the other tables.
        for (const std::string &line : tableLines(rows, {table.withBars, true, true, false}))
            std::printf("%s\n", line.c_str());
    }
    // Undated records fall outside each period, so no table above includes them. They are said
    // here so that a reader who compares the report with the ledgers can account for the
    // difference.
    if (f.undated.taps > 0)
        std::printf("\n%lld ledger records, %lld charged, have a time that is no date and are in no period\n",
                    f.undated.taps, f.undated.charged);
    if (f.lostRecords > 0)
        std::printf("\nresets emptied %lld ledger record%s that no archive run had seen; they are in no figure\n",
                    f.lostRecords, f.lostRecords == 1 ? "" : "s");
}

// The heading of the CSV, with the first columns network and network_name when the lines
// carry them.
void printCsvHeading(bool byDay, bool withNetwork) {
    // withNetwork must agree with the network argument of printCsv: the two columns added here are
    // the two fields that the caller puts at the beginning of its lines.
    std::printf("%s%s\n", withNetwork ? "network,network_name," : "",
                byDay ? "day,taps,charged,bus,metro,changes,amount" : "from,to,table,row,count,amount");
}

// The CSV lines of one set of figures, or of its rows by day; network, when not empty,
// begins each line.
void printCsv(const reportFigures &f, bool byDay, const std::string &network = "") {
    // network is printed as it comes, so the caller escapes its fields. For a network without a
    // name the caller's text still holds the comma between the two fields, so it is not empty and
    // the columns stay in place.
    const std::string first = network.empty() ? "" : network + ",";
    if (byDay) {
        for (const auto &[day, d] : dayRows(f)) {
            std::string line = first;
            for (const std::string &cell : dayCells(day, d)) {
                line += cell;
                line += ",";
            }
            // Each cell was followed by a comma, and the last one is turned into the end of the
            // line. That relies on dayCells returning at least one cell, since back needs a string
            // that is not empty.
            line.back() = '\n';
            std::fputs(line.c_str(), stdout);
        }
        // Undated and lost records get no line by day: their lines are made of table, row, count
        // and amount, columns that the heading by day does not have.
        return;
    }
    // Writes one line in the order from,to,table,row,count,amount. The period is read from the
    // figures themselves, so figures added up by a caller need their from and to set first. table
    // is printed without csvField because the names passed to it are plain words fixed in this
    // code.
    auto line = [&](const char *table, const std::string &row, const tally &t) {
        std::printf("%s%s,%s,%s,%s,%lld,%lld\n", first.c_str(), csvField(f.from).c_str(), csvField(f.to).c_str(), table,
                    csvField(row).c_str(), t.taps, t.charged);
    };
    // The total rows become lines too, under the row name total. Whoever adds up the lines of one
    // table has to leave that line out.
    for (const reportTable &table : tablesOf(f))
        for (const reportRow &row : table.rows) line(table.csvName, row.key, row.figures);
    if (f.undated.taps > 0) line("undated", "records", f.undated);
    // Their amounts are not known: the records are gone.
    if (f.lostRecords > 0) line("lost", "records", tally{f.lostRecords, 0});
}

// The 40 blocks named in the text are BAR_WIDTH, and the CSV columns are those of printCsvHeading.
// The text is not built from them, so a change there has to be made here by hand.
constexpr const char *REPORT_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] report [--from DATE] [--to DATE] [--by day] [--csv | --html FILE] "
    "[--networks all|each]\n"
    "\n"
    "Prints the taps and the amount charged on the days --from DATE to --to DATE\n"
    "(YYYY-MM-DD, both included; the period ends today unless --to says otherwise, and\n"
    "begins on the day it ends unless --from does): per terminal from the terminal\n"
    "ledgers, per mode from the mode ledgers, per hour of the day with a bar (the busiest\n"
    "hour's bar is 40 blocks, a scale that the heading gives), and every change of money\n"
    "that fare-network made, with its count and amount for each kind: issue, replace,\n"
    "topup, correction, retirement, adjustment, a card's opening balance and the books'\n"
    "opening amount. Over all days the changes add up to those that check counts. It\n"
    "counts every record of the period once: those in the archive, and those that the\n"
    "ledgers and .card-changes hold and no archive run has copied yet. It says how many\n"
    "records resets removed before any archive run saw them, which no figure holds. A\n"
    "record's year is the latest year in which its month and day fall on or before the\n"
    "day it was archived, or today for one not archived yet. The folder is read under its\n"
    "lock, which is released before the archive's figures are read. --csv prints the same\n"
    "figures as lines of from,to,table,row,count,amount. An option may be given once.\n"
    "\n"
    "--by day prints one row for each day of the period instead, and a total: the taps and\n"
    "the amount charged from the terminal ledgers, the amount charged at the bus and at\n"
    "the metro, and the card changes and their amount. With --csv, its lines are\n"
    "day,taps,charged,bus,metro,changes,amount.\n"
    "\n"
    "--html FILE writes the same figures as one page of charts, each followed by the\n"
    "table of its numbers, to FILE (- for standard output): the takings per day, bus and\n"
    "metro apart, the taps per hour, the takings and taps per terminal, the takings per\n"
    "mode and the card changes per kind (a sum below zero below the axis); with --by day,\n"
    "the takings per day and the table by day alone. Each chart has an axis of values,\n"
    "a bar's value stands over it when it fits (in three figures, 1.23M, when only they\n"
    "do), and the tables write their sums in groups of three digits (1,234,567). It is a\n"
    "self-contained HTML file with inline style and drawings only, no script, and a\n"
    "policy that lets the browser load nothing; it reads at 360 pixels wide and prints on\n"
    "A4. FILE ends in .html; a relative FILE is taken from the network folder, and there\n"
    "it is a hidden name (.week.html) or lies in a sub-folder (reports/week.html). The\n"
    "page is written beside FILE and renamed over it, so a run stopped at any moment\n"
    "leaves the old page or the new one. It replaces no file of the network.\n"
    "\n"
    "A PostgreSQL archive holds many networks, and the report covers this one. With\n"
    "--networks all it covers every network that archives there, added up; with\n"
    "--networks each, every network apart, shown by its identity and its name (in CSV,\n"
    "the first columns network and network_name, empty for a network with no name).\n"
    "Another network's name is the one its last archive run stored; this network's\n"
    "comes from its .network. Other networks are counted from their archived records\n"
    "only.\n"
    "Without --archive, it reads the archive recorded in .fare-books (see 'fare-network\n"
    "archive --help').\n";

// A network as the report names it: by its identity, with its name last when it has one;
// both from outside, so the caller shows the text escaped (printable, or the page's own).
std::string networkTitle(const std::string &network, const std::string &name, bool own) {
    // An identity A1 with the name North reads "network A1 (this network): North" when own is
    // true, and "network A1" when it is not this network and has no name.
    return "network " + network + (own ? " (this network)" : "") + (name.empty() ? "" : ": " + name);
}

// Said wherever a report covers other networks than its own.
constexpr const char *OTHER_NETWORKS_NOTE = "other networks are counted from their archived records only";

// The local time now, as the page says when it was made.
std::string madeAt() {
    std::tm now{};
    if (!localTimeNow(&now)) fail("the clock cannot be read", "local time");
    return formatDateTime(now);
}

// Where --html puts the page: FILE, or standard output for "-". FILE is replaced whole
// (written beside it and renamed), so its name must be one that no run of the network
// writes: it ends in .html, and in the network folder itself it is hidden too, since any
// other name there could be a card's. A relative FILE is taken from the network folder.
void checkPageFile(const std::string &file) {
    if (file == "-") return;
    // Splits FILE at its last slash. "reports/week.html" gives the folder "reports", a bare
    // "week.html" gives ".", and "/week.html" gives "/": its slash is at 0, so one character is
    // kept instead of an empty folder name.
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string suffix = ".html";
    // A name of just ".html" is refused, as it has nothing before the suffix. The size test must
    // come first: for a shorter name the subtraction in compare would wrap round to a huge
    // position and throw.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        fail("the page's file name ends in .html (week.html), or - is standard output", file);
    fileFacts here{}, there{}, target{};
    if (!lookAt(folder.c_str(), true, &there))
        fail("cannot look at the page's folder: " + causeOf(lastFault.error), file);
    // A look that succeeds does not mean that the folder is there: a missing one, or something
    // that is no folder, is told by its kind.
    if (there.kind != fileKind::folder) fail("the page's folder does not exist", file);
    if (!lookAt(".", true, &here)) fail("cannot look at the network folder: " + causeOf(lastFault.error), file);
    // Compares device and inode rather than the text of the path, so the network folder is
    // recognised however FILE spells it, for example as "./", as an absolute path or through "..".
    // The suffix check above has made sure that name has a first character.
    if (here.device == there.device && here.inode == there.inode && name[0] != '.')
        fail(
            "in the network folder, give the page a hidden name ending in .html (.week.html) or put it in a "
            "sub-folder (reports/week.html): any other name could be a card's",
            file);
    if (!lookAt(file.c_str(), false, &target))
        fail("cannot look at the page's file: " + causeOf(lastFault.error), file);
    // Anything but a folder passes, and a page that does not exist yet is created by writePage.
    if (target.kind == fileKind::folder) fail("the page's file is a folder", file);
}

// Writes the page to standard output ("-") or in place of FILE.
void writePage(const std::string &file, const std::string &page) {
    // The caller builds the whole page before calling this, so figures that cannot be read or
    // added up end the run while the old page still stands.
    if (file == "-") {
        // Written and flushed at once, so that a failure names its own cause: the page is
        // longer than standard output's buffer.
        errno = 0;
        // errno was cleared above, so a failure that sets no cause is reported with 0 and not with
        // the error of some earlier call. The flush is tried only when the whole page was taken.
        if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0)
            outputFailed("the output cannot be written", errno);
        return;
    }
    if (!replaceWholeFile(file, page)) fail("cannot write the page: " + causeOf(lastFault.error), file);
}

// The report of every network of a PostgreSQL archive: added up (all) or apart (each);
// as a page in place of the file page names, when it names one.
void printEveryNetwork(reportRead read, const std::string &networks, bool csv, bool byDay, const std::string &from,
                       const std::string &to, const std::string &page) {
    std::string own;
    // The move gives up read, which may not be used afterwards. The map is ordered by identity, so
    // the networks appear in the same order from one run to the next. It also owns the figures
    // that the page sections below point to, and has to live until the page is written.
    const std::map<std::string, reportFigures> byNetwork = std::move(read).everyNetworksFigures(from, to, &own);
    // Begins with a comma because it continues the heading line: for three networks, ", 3
    // networks", to which " added up" or " apart" is joined.
    const std::string count = ", " + std::to_string(byNetwork.size()) + " network" + (byNetwork.size() == 1 ? "" : "s");
    if (!page.empty()) {
        const pageFacts facts{from,
                              to,
                              networkBooks.shown(),
                              networkBooks.isPresent(),
                              madeAt(),
                              count + (networks == "all" ? " added up; " : " apart; ") + OTHER_NETWORKS_NOTE};
        // sum, tables and days are declared outside the branches because the sections hold
        // pointers into them until reportPage has run at the end of this block.
        reportFigures sum;
        std::vector<std::vector<reportTable>> tables;
        std::vector<std::vector<std::pair<std::string, dayFigures>>> days;
        std::vector<pageSection> sections;
        // Without these reservations a later push_back could move the elements, and the addresses
        // already taken with back() would dangle. The added 1 covers the summed report, which
        // pushes one element even when the map is empty.
        tables.reserve(byNetwork.size() + 1);
        days.reserve(byNetwork.size() + 1);
        if (networks == "all") {
            sum.from = from;
            sum.to = to;
            for (const auto &[network, f] : byNetwork)
                if (!addFigures(&sum, f)) fail("the report's sums are too large to add up", networkBooks.shown());
            tables.push_back(tablesOf(sum));
            days.push_back(dayRows(sum));
            sections.push_back({"every network added up", &sum, &tables.back(), &days.back(), byDay});
        } else {
            for (const auto &[network, f] : byNetwork) {
                tables.push_back(tablesOf(f));
                days.push_back(dayRows(f));
                // f is a reference into the map, so &f stays good after the loop. The title is
                // passed without printable, since it goes into the page and not to the console.
                sections.push_back(
                    {networkTitle(network, f.name, network == own), &f, &tables.back(), &days.back(), byDay});
            }
        }
        writePage(page, reportPage(facts, sections));
        return;
    }
    if (networks == "all") {
        reportFigures sum;
        // A sum made here has no period of its own, and printCsv writes f.from and f.to into its
        // lines.
        sum.from = from;
        sum.to = to;
        for (const auto &[network, f] : byNetwork)
            if (!addFigures(&sum, f)) fail("the report's sums are too large to add up", networkBooks.shown());
        if (csv) {
            printCsvHeading(byDay, false);
            printCsv(sum, byDay);
            return;
        }
        printHeading(from, to, count + " added up");
        std::printf("%s\n", OTHER_NETWORKS_NOTE);
        printText(sum, byDay);
        return;
    }
    // The heading is printed once, before the loop, so that the CSV of several networks is one
    // table that a spreadsheet can read; its lines tell the networks apart by their first two
    // columns.
    if (csv) {
        printCsvHeading(byDay, true);
    } else {
        printHeading(from, to, count + " apart");
        std::printf("%s\n", OTHER_NETWORKS_NOTE);
    }
    for (const auto &[network, f] : byNetwork) {
        if (csv) {
            // Identity and name are escaped one by one and then joined, because the comma between
            // them has to stay a separator while a comma inside a name must not be one.
            printCsv(f, byDay, csvField(network) + "," + csvField(f.name));
        } else {
            std::printf("\n%s\n", printable(networkTitle(network, f.name, network == own)).c_str());
            printText(f, byDay);
        }
    }
}

// Works in a fixed order: parse the options, fill in the period, refuse what does not fit
// together, read the folder under its lock, release it, then query the archive and print. The
// refusals come before the lock, so a mistyped report does not hold up a tap.
int runReport(std::vector<std::string> args) {
    requireNetwork();
    std::string from, to, networks, page;
    bool csv = false, byDay = false, fromGiven = false, toGiven = false, networksGiven = false, pageGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option given twice would leave the operator unsure which one counted.
        auto once = [&](bool *given) {
            // i is captured by reference, so the message names the option being parsed. once
            // therefore has to be called before i moves on to the option's value.
            if (*given) usageError(args[i] + " may be given only once", args[i]);
            *given = true;
        };
        // A closing "--" is accepted and ends the options. With something after it, it falls
        // through to the last branch and is refused, as report takes no plain arguments.
        if (args[i] == "--" && i + 1 == args.size()) {
            break;
        } else if (args[i] == "--csv") {
            once(&csv);
        } else if (args[i] == "--from" || args[i] == "--to") {
            once(args[i] == "--from" ? &fromGiven : &toGiven);
            if (i + 1 == args.size()) usageError(args[i] + " needs a date", args[i]);
            (args[i] == "--from" ? from : to) = args[i + 1];
            ++i;
        } else if (args[i] == "--by") {
            once(&byDay);
            if (i + 1 == args.size()) usageError("--by needs day", args[i]);
            // i moves before the comparison, so the message shows the word that was given instead
            // of day, and the loop goes on after it.
            if (args[++i] != "day") usageError("--by is day (one row for each day of the period)", args[i]);
        } else if (args[i] == "--html") {
            once(&pageGiven);
            if (i + 1 == args.size()) usageError("--html needs a file, or - for standard output", args[i]);
            page = args[++i];
        } else if (args[i] == "--networks") {
            once(&networksGiven);
            if (i + 1 == args.size()) usageError("--networks needs all or each", args[i]);
            // Taken as typed; it is checked once the loop has ended. The networksGiven flag, not
            // the text, tells that the option was there, so an empty value is refused too.
            networks = args[++i];
        } else {
            if (isOptionWord(args[i])) refuseMistypedOption(args[i]);
            usageError("report takes --from DATE, --to DATE, --by day, --networks all|each and --csv or --html FILE",
                       args[i]);
        }
    }
    // The period ends today unless --to says otherwise, and begins on its last day unless
    // --from says otherwise: report alone is today's.
    if (!toGiven) {
        std::tm now{};
        if (!localTimeNow(&now)) fail("the clock cannot be read", "local time");
        char today[40];
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The zero padding
        // matters: it gives the fixed width that parseDay's format and the comparison of the two
        // dates need.
        std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
        to = today;
    }
    // With --to alone the report covers that one day. With --from alone it runs from there to
    // today, and a day in the future is then refused below as a period that ends before it begins.
    if (!fromGiven) from = to;
    // These three receive the parts of the date and are not used further; only parseDay's verdict
    // counts here.
    int y, m, d;
    for (const std::string *date : {&from, &to})
        if (!parseDay(*date, &y, &m, &d)) fail("a date is a day of the calendar written YYYY-MM-DD", *date);
    // Comparing text gives the order of the days, because the year comes first and the parts have
    // a fixed width. That holds only for dates that parseDay has accepted, so this check stays
    // after that loop.
    if (from > to) fail("the period ends before it begins", from + " to " + to);
    if (csv && pageGiven) usageError("--csv and --html are two views of the report; give one", "--html");
    if (networksGiven && networks != "all" && networks != "each")
        usageError("--networks is all (every network added up) or each (every network apart)", networks);
    if (networksGiven && !networkBooks.holdsManyNetworks())
        fail("only a PostgreSQL archive holds other networks (--archive postgresql://...)", "--networks");
    // The folder is read under its lock, which the archive's longer queries do without.
    if (pageGiven) checkPageFile(page);
    lockOrFail();
    // Has to be made while the lock is held, and used for its figures after unlockFolder: it
    // carries what the folder contributes over to the longer queries of the archive.
    reportRead read(networkBooks);
    networkState state{};
    // The identity is needed for the title of a page only, so the other views do not read the
    // state. It is read here because the lock is released on the next line. A state with an empty
    // id counts as not identified.
    const bool identified = pageGiven && readNetworkState(&state) == nullptr && state.id[0] != '\0';
    unlockFolder();
    if (networksGiven) {
        printEveryNetwork(std::move(read), networks, csv, byDay, from, to, page);
        return 0;
    }
    // Gives up read. The branch for several networks returned above, so read has not been moved
    // from before.
    const reportFigures figures = std::move(read).figures(from, to);
    if (pageGiven) {
        // tables and days are named variables because the section keeps their addresses; they have
        // to outlive the call of reportPage.
        const std::vector<reportTable> tables = tablesOf(figures);
        const std::vector<std::pair<std::string, dayFigures>> days = dayRows(figures);
        const pageFacts facts{from, to, networkBooks.shown(), networkBooks.isPresent(), madeAt(), ""};
        const pageSection section{
            identified ? networkTitle(state.id, figures.name, false)
                       : "this network (no identity yet)" + (figures.name.empty() ? "" : ": " + figures.name),
            &figures, &tables, &days, byDay};
        writePage(page, reportPage(facts, {section}));
    } else if (csv) {
        printCsvHeading(byDay, false);
        printCsv(figures, byDay);
    } else {
        printHeading(from, to, figures.name.empty() ? "" : ", network " + printable(figures.name));
        printText(figures, byDay);
    }
    return 0;
}

constexpr const char *MOVE_ARCHIVE_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] move-archive LOCATION\n"
    "\n"
    "Moves the books of this network into LOCATION, an SQLite archive file or a\n"
    "PostgreSQL database (a postgresql:// URI), from the archive where .fare-books\n"
    "records them (--archive, when given, must name that one; without a record it names\n"
    "the archive to move from, .fare-archive.sqlite unless it says otherwise). Every\n"
    "ledger record with its reset generation, every card change, the state of each ledger\n"
    "and the records that resets removed unseen are copied without the folder lock, so\n"
    "taps go on, in one transaction of LOCATION that commits only when LOCATION then\n"
    "holds exactly what the old place holds of this network. Then, under the folder lock,\n"
    "what was archived meanwhile is copied the same way, each wait on an archive kept\n"
    "short, and .fare-books records LOCATION in the same commit. From then on every\n"
    "command without --archive uses LOCATION, and the old place is refused for this\n"
    "network, whether or not it can be reached. The old place is then marked (in a\n"
    "PostgreSQL database, for this network alone), so that a run there is refused naming\n"
    "LOCATION even with an older .fare-books; a mark that cannot be written ends the move\n"
    "with status 3, and .fare-books-moved notes the place, which the next command that\n"
    "takes the folder marks. A move back clears the mark.\n"
    "The old place keeps what it holds. With .fare-books restored from before a move, a\n"
    "move into the place the books went, when it holds everything the old place holds,\n"
    "records it again and copies nothing.\n"
    "\n"
    "What LOCATION holds already is not stored again, so a move that was stopped is\n"
    "finished by running it again; once the books are recorded in LOCATION, it says so\n"
    "and changes nothing. A LOCATION that holds records of this network that the old\n"
    "place does not (or holds otherwise), or an SQLite archive of another network, is\n"
    "refused, nothing written; a PostgreSQL database keeps the other networks' records\n"
    "as they are. A network that has not archived yet has nothing to copy: LOCATION is\n"
    "laid out and recorded. A network with no identity yet gets one from 'fare-network\n"
    "archive' first.\n";

constexpr const char *COPY_ARCHIVE_HELP =
    "usage: fare-network [-C DIR] --archive URI copy-archive [FILE]\n"
    "\n"
    "The old name of a move from SQLite into PostgreSQL, kept for scripts: moves the\n"
    "books from the SQLite archive FILE (the one recorded in .fare-books, or\n"
    ".fare-archive.sqlite, unless FILE says otherwise) into the PostgreSQL database that\n"
    "URI names, as 'fare-network --archive FILE move-archive URI' does, and records the\n"
    "database in .fare-books.\n"
    "Once the books are recorded there, it says so and changes nothing.\n";

// A move as both spellings make it: from (none: the archive this run uses) into to.
int moveBooks(const std::optional<archiveLocation> &from, const archiveLocation &to) {
    // The first of two locked stretches. The move passes through types that keep its steps in
    // order: begin gives a booksMove, copyUnlocked consumes it and gives a booksMoveCopied, and
    // finish consumes that and gives the counts. So finish cannot be called before the long copy.
    lockOrFail();
    std::optional<booksMove> move = booksMove::begin(networkBooks, from, to, noteWorkDone);
    if (!move) {
        // An empty result means that the books are in the destination already. It ends with status
        // 0, so a script that repeats a finished move does not fail.
        unlockFolder();
        noteWorkDone();
        std::printf("the books of this network are kept in %s already; nothing to move\n",
                    printable(networkBooks.shown()).c_str());
        return 0;
    }
    // The long copy runs without the lock, so taps go on. What they and other runs add meanwhile
    // is the reason for the second locked stretch below.
    unlockFolder();
    booksMoveCopied copied = std::move(*move).copyUnlocked();
    pauseForTest("move-archive");
    lockOrFail();
    const moveCounts moved = std::move(copied).finish();
    // Comes before the messages and the marks: the old place may be marked as left only after the
    // folder records the new one. Marked earlier, a run stopped in between would leave the books
    // with a place that refuses them.
    commitOrFail();
    noteWorkDone();
    if (moved.recordedAgain) {
        std::printf("the books of this network were moved out of %s into %s; nothing was copied\n",
                    printable(moved.from).c_str(), printable(moved.to).c_str());
        return 0;
    }
    std::printf("copied %lld ledger record%s (%lld new) and %lld card change%s (%lld new) from %s into %s\n",
                moved.ledgerRecords, moved.ledgerRecords == 1 ? "" : "s", moved.newLedgerRecords, moved.cardChanges,
                moved.cardChanges == 1 ? "" : "s", moved.newCardChanges, printable(moved.from).c_str(),
                printable(moved.to).c_str());
    // Passing the old place makes a failure to mark it an error of this command, while a failure
    // at another pending place is only said.
    writePendingMarks(moved.old);
    return 0;
}

// Says on standard error, as a failure is said, that a place is still not marked; the
// command goes on.
void sayNotMarked(const networkFailure &failure) {
    // Gives the form "fare-network: what: why (where)", without the middle part when there is no
    // cause. The joined text is escaped as a whole, since a cause may come from outside.
    std::string what = failure.what();
    if (!failure.why().empty()) what.append(": ").append(failure.why());
    std::fprintf(stderr, "fare-network: %s (%s)\n", printable(what).c_str(), printable(failure.where()).c_str());
}

}  // namespace

// Marks the places that the books have left and takes those done off the pending list. Places are
// handled one by one, and what fails stays on the list for a later command. own is the place that
// the caller answers for: with it, its failure and a failure of the folder are thrown; without it,
// failures are said on standard error and the caller goes on.
void writePendingMarks(const std::optional<archiveLocation> &own) {
    std::vector<pendingMark> pending;
    networkState state{};
    try {
        pending = readPendingMarks();
        // The usual case: nothing is pending, and the network state is not read at all.
        if (pending.empty()) return;
        if (const char *problem = readNetworkState(&state)) throw archiveFailure{problem, NETWORK_STATE_FILE};
    } catch (const archiveFailure &failure) {
        // A folder that cannot tell is refused by the command that reads it next.
        if (own.has_value()) throw;
        sayNotMarked(failure);
        return;
    }
    std::vector<std::string> done;  // the places marked, or holding the books again
    // The places marked by this call, a subset of done. They are looked at again under the lock,
    // where a mark that has become wrong is cleared.
    std::vector<archiveLocation> marked;
    // Kept instead of thrown at once, so that the remaining places get their turn and the finished
    // ones leave the list before the command fails.
    std::optional<archiveFailure> ownFailure;
    for (const pendingMark &mark : pending) {
        try {
            // The books may have come back to a place that is still on the list. A mark there
            // would turn this network away from its own books, so the place is just counted as
            // done.
            if (!booksAreKeptIn(mark.place)) {
                markBooksMoved(mark, state.id);
                marked.push_back(mark.place);
            }
            // Reached only when nothing above threw, so a place whose mark failed does not enter
            // done and keeps its line in the file.
            done.push_back(mark.place.text());
        } catch (const archiveFailure &failure) {
            if (own && mark.place.text() == own->text())
                ownFailure = failure;
            else
                sayNotMarked(failure);
        }
    }
    // With nothing done the list would stay as it is, so neither the lock nor a commit is needed.
    if (!done.empty()) {
        try {
            lockOrFail();
            // A move of the books back into a place marked here, finished meanwhile.
            for (const archiveLocation &place : marked)
                if (booksAreKeptIn(place)) clearBooksMoved(place, state.id);
            // Read anew instead of using pending, which dates from before the marks were written:
            // a place that another run has added since must not be lost when the file is replaced.
            // If the file now holds A, B and D, and A and B are done, D stays.
            std::vector<pendingMark> now = readPendingMarks();
            now.erase(std::remove_if(now.begin(), now.end(),
                                     [&](const pendingMark &p) {
                                         return std::find(done.begin(), done.end(), p.place.text()) != done.end();
                                     }),
                      now.end());
            // Staging sets the whole content of the file, so the places still open have to be
            // written back along with the change.
            stage(BOOKS_MOVED_FILE, formatPendingMarks(now));
            commitOrFail();
            unlockFolder();
            noteWorkDone();
        } catch (const networkFailure &failure) {
            // The lock is released on failure too, before the failure is thrown on or said, so a
            // command that goes on does not keep the folder locked. The places are marked by then
            // but still listed, so a later run comes to them again.
            unlockFolder();
            if (own.has_value()) throw;
            sayNotMarked(failure);
        }
    }
    // Thrown last, after the list has been brought up to date for the places that did succeed.
    if (ownFailure) throw *ownFailure;
}

namespace {

int runMoveArchive(std::vector<std::string> args) {
    requireNetwork();
    rejectOptions(args);
    if (args.empty()) usageError("move-archive needs the archive to move the books into", "move-archive");
    if (args.size() > 1) usageError("move-archive takes one archive", args[1]);
    // An empty LOCATION would read as no archive, and is this command's argument, not --archive.
    if (args[0].empty())
        usageError("move-archive needs the archive to move the books into, not an empty one", "move-archive");
    // The location is parsed and checked before moveBooks takes the lock, so a destination that
    // cannot be used is refused with the folder untouched.
    const archiveLocation into(args[0]);
    refuseArchiveWithoutFolder(into);
    // No source is named: the move starts from the archive that this run uses, recorded or given
    // with --archive.
    return moveBooks(std::nullopt, into);
}

// The roles are turned round compared with move-archive: here --archive names the destination and
// the argument the source. Both end in moveBooks, so the two spellings share their locking,
// copying and marking.
int runCopyArchive(std::vector<std::string> args) {
    requireNetwork();
    rejectOptions(args);
    if (args.size() > 1) usageError("copy-archive takes at most one archive file", args[1]);
    // The old name of a move from an archive of one network into one of many.
    const archiveLocation &into = networkBooks.chosen();
    // given() is asked as well as the kind of archive, so a PostgreSQL archive that is merely
    // recorded does not pass for a destination that the operator named.
    if (!networkBooks.given() || !into.holdsManyNetworks())
        fail("the archive to copy into must be a PostgreSQL database (--archive postgresql://...)", into.text());
    const archiveLocation from = args.empty() ? networkBooks.recordedArchiveOfOneNetwork() : archiveLocation(args[0]);
    if (from.holdsManyNetworks()) fail("the archive to copy from must be an SQLite archive file", from.shown());
    return moveBooks(from, into);
}

constexpr const char *REJOIN_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] rejoin [--copy]\n"
    "\n"
    "Brings back into use a folder that stands behind its books: its .card-changes was\n"
    "removed or set back, or the folder was restored from an older copy, so that the\n"
    "archive holds later card changes or reset generations of this network than the\n"
    "folder records. Every command that writes the books refuses such a folder and names\n"
    "this one. In one commit, the folder takes what the archive holds as its record: the\n"
    "archive's last card change and its retirements (.network, .fare-retirements), and\n"
    "each ledger's resets where the archive has seen more. The lines of .card-changes that\n"
    "the archive holds as they are leave it; the others are numbered after the archive's\n"
    "last change, in their order, so that a change that gave a number again keeps its\n"
    "line beside the archive's. Money is left as it stands: check reports what differs,\n"
    "and correct or adjust closes it. The network keeps its identity. With --copy, asked\n"
    "to make a copy of the network's folder a network of its own, rejoin refuses, nothing\n"
    "changed: under a new identity no archive would hold the books the folder records,\n"
    "and it could archive no more. A folder that is not\n"
    "behind its books has nothing to bring back: rejoin refuses it, nothing changed. A\n"
    "rejoin stopped at any point left the folder as it was or brought it back; run it\n"
    "again.\n";

int runRejoin(std::vector<std::string> args) {
    // Takes --copy out and refuses other options, so whatever is left in args is a plain argument
    // and is refused by the next line.
    const bool copy = takeFlag(args, "--copy");
    if (!args.empty()) usageError("rejoin takes no arguments but --copy", args[0]);
    lockNetworkOrFail();
    // Runs under the lock taken above and only stages its changes; nothing in the folder changes
    // until commitOrFail. The counts are printed after that, so they describe a rejoin that took
    // effect.
    const rejoinCounts counts = stageRejoin(networkBooks, copy);
    commitOrFail();
    std::printf("the folder now records the changes archived in %s up to number %lld\n",
                printable(counts.shown).c_str(), counts.archiveHighest);
    if (counts.dropped > 0)
        std::printf("%lld line%s of %s that the archive holds left it\n", counts.dropped,
                    counts.dropped == 1 ? "" : "s", CARD_CHANGES_FILE);
    if (counts.renumbered > 0)
        std::printf("%lld line%s of %s numbered after it\n", counts.renumbered, counts.renumbered == 1 ? "" : "s",
                    CARD_CHANGES_FILE);
    if (counts.ledgers > 0)
        std::printf("%d ledger%s took the archive's resets\n", counts.ledgers, counts.ledgers == 1 ? "" : "s");
    std::printf("run 'fare-network check' for the money that differs\n");
    return 0;
}

}  // namespace

// The last two texts list the options that take a value and the flags that take none; here there
// is just a flag. extern is needed because a const at namespace scope is otherwise visible in its
// own source file only.
extern const networkCommand REJOIN_COMMAND = {"rejoin", REJOIN_HELP, runRejoin, "", "--copy"};
extern const networkCommand ARCHIVE_COMMAND = {"archive", ARCHIVE_HELP, runArchive};
// These lists repeat the options that runReport parses. An option added there belongs here too, in
// the first list when a value follows it.
extern const networkCommand REPORT_COMMAND = {"report", REPORT_HELP, runReport, "--from --to --networks --by --html",
                                              "--csv"};
extern const networkCommand MOVE_ARCHIVE_COMMAND = {"move-archive", MOVE_ARCHIVE_HELP, runMoveArchive};
extern const networkCommand COPY_ARCHIVE_COMMAND = {"copy-archive", COPY_ARCHIVE_HELP, runCopyArchive};
