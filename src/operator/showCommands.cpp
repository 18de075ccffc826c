// fare-network show and settle: what the folder holds, its card files read as of one
// commit while taps go on and the rest under the folder lock, and the commit that a run
// left unfinished.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

// show and settle gather their report under the folder lock and print it once the lock
// is released, so that a slow reader of their output holds up no tap.
std::string report;

void say(const std::string &line) {
    report += line;
    report += '\n';
}

int printReport() {
    errno = 0;
    if (std::fputs(report.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        outputFailed("the report cannot be written", errno);
    return 0;
}

// Prints rows as columns; the first row is the header.
void printTable(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &alignRight) {
    for (const std::string &line : tableLines(rows, alignRight)) say(line);
}

// How show lists the folder: as a text for the operator, or for scripts as CSV or JSON.
enum class listingFormat { text, csv, json };

const std::vector<std::string> CARD_COLUMNS = {"card", "aboard", "balance", "last tap", "terminal"};

// Whether a card is aboard: the terminal takes only 1 for aboard.
bool isAboard(const tempData &card) { return card.inOut_t == 1; }
// A card issued or replaced and not tapped since has no last tap, and so no mode.
bool hasTapped(const tempData &card) { return card.lastTimeInfo_t != 0 || card.terminalInfoFromCard_t != 0; }

std::string aboardText(const tempData &card) {
    return card.inOut_t == 1 ? "yes" : (card.inOut_t == 0 ? "no" : std::to_string(card.inOut_t));
}

std::string modeText(int mot) { return mot == 1 ? "bus" : (mot == 0 ? "metro" : std::to_string(mot)); }

std::vector<std::string> cardRow(const std::string &name, const tempData &card) {
    return {printable(name), aboardText(card), std::to_string(card.balance_t), showTime(card.lastTimeInfo_t),
            showTerminal(card.terminalInfoFromCard_t)};
}

void printCardTable(const std::vector<std::vector<std::string>> &rows) {
    printTable(rows, {false, false, true, false, false});
}

// A retired card keeps its file, holding 0; the aboard column says that it is retired.
std::vector<std::string> shownCardRow(const std::string &name, const tempData &card, bool retired) {
    std::vector<std::string> row = cardRow(name, card);
    if (retired) row[1] = "retired";
    return row;
}

bool isAllDigits(const std::string &number) {
    return std::all_of(number.begin(), number.end(), [](char c) { return isScanDigit(c); });
}

// The order of the listing: the numbers of digits alone first, by their value (0012
// after 9 and before 100; of two with the same value, such as 012 and 12, the one with
// more zeros first), then every other number in the order of its bytes.
struct listingKey {
    bool digits;
    std::string_view value;  // the digits without their leading zeros
};

listingKey keyOf(const std::string &number) {
    if (!isAllDigits(number)) return {false, {}};
    std::string_view v(number);
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    return {true, v};
}

bool listedBefore(const std::string &a, const listingKey &ka, const std::string &b, const listingKey &kb) {
    if (ka.digits != kb.digits) return ka.digits;
    if (ka.digits) {
        if (ka.value.size() != kb.value.size()) return ka.value.size() < kb.value.size();
        if (int c = ka.value.compare(kb.value); c != 0) return c < 0;
    }
    return a < b;
}

void sortForListing(std::vector<folderCard> *cards) {
    std::vector<std::pair<listingKey, folderCard *>> keyed;
    keyed.reserve(cards->size());
    for (folderCard &c : *cards) keyed.push_back({keyOf(c.number), &c});
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return listedBefore(a.second->number, a.first, b.second->number, b.first);
    });
    std::vector<folderCard> sorted;
    sorted.reserve(cards->size());
    for (auto &k : keyed) sorted.push_back(std::move(*k.second));
    *cards = std::move(sorted);
}

// What show found in a ledger: how full it is and what it charged, or what keeps it
// from being read.
struct ledgerFill {
    const char *file;
    int mot;       // 1 bus, 0 metro
    int terminal;  // 0 for a mode ledger
    int records = 0;
    long long charged = 0;
    std::string problem;  // empty when the ledger was read
};

// The cards, the ledgers and the warnings as show read them.
struct listing {
    std::vector<folderCard> cards;  // those to list, in the order of the listing
    std::set<std::string> retired;  // the numbers that were retired
    std::size_t inFolder = 0;       // every card of the folder, listed or not
    long long balance = 0;          // the balance of the listed cards together
    std::vector<ledgerFill> ledgers;
    std::vector<std::string> warnings;  // what will soon stop taps, printed before the cards
    std::string ledgerText;             // the ledgers' records as the text listing prints them
};

// Reads a ledger into the listing; the text listing also gets its records. resetAt names
// the terminals whose maintenance reset empties the ledger.
void readLedgerFill(listing *l, const char *fileName, const std::string &title, const std::string &resetAt, int mot,
                    int terminal, bool withRecords) {
    static paymentData table[MAX_LENGTH];
    ledgerFill fill{fileName, mot, terminal, 0, 0, {}};
    int count = 0, line = 0;
    if (const char *problem = ledgerProblemText(readLedger(fileName, table, &count, &line))) {
        std::string place = line > 0 ? " at line " + std::to_string(line) : "";
        fill.problem = problem + place;
        l->ledgers.push_back(fill);
        l->ledgerText += "\n" + title + " (" + fileName + "): " + problem + place + "\n";
        // A reset archives the ledger's records first, and cannot archive these.
        l->warnings.push_back("warning: " + title + " (" + fileName + "): " + problem + place +
                              "; taps that use it are refused until it is mended by hand (a maintenance reset "
                              "archives a ledger first, and cannot archive this one)");
        return;
    }
    if (count >= LEDGER_NEARLY_FULL)
        l->warnings.push_back("warning: " + title + " (" + fileName + ") holds " + std::to_string(count) + " of its " +
                              std::to_string(MAX_LENGTH) + " records; " +
                              (count < MAX_LENGTH ? "once it is full, " : "") +
                              "taps that use it are refused until a maintenance reset at " + resetAt + " empties it");
    fill.records = count;
    for (int i = 0; i < count; ++i) fill.charged += table[i].payment;
    l->ledgers.push_back(fill);
    if (!withRecords) return;
    std::vector<std::vector<std::string>> rows = {{"time", "terminal", "tap", "charged", "value"}};
    for (int i = 0; i < count; ++i) {
        const paymentData &r = table[i];
        const char *kind = r.inOut_P == 1 ? "boarding" : (r.inOut_P == 0 ? "alighting" : "?");
        rows.push_back({showTime(r.lastTimeInfo_P), showTerminal(r.terminalInfo), kind, std::to_string(r.payment),
                        std::to_string(r.terminalInfo)});
    }
    l->ledgerText += "\n" + title + " (" + fileName + "): " + std::to_string(count) + " record" +
                     (count == 1 ? "" : "s") + ", " + std::to_string(fill.charged) + " charged\n";
    if (count > 0)
        for (const std::string &text : tableLines(rows, {false, false, false, true, false}))
            l->ledgerText += text + "\n";
}

// The title of a terminal's ledger, with its terminal info value; warns of a counter
// that will soon be exhausted, or a value that is not this terminal's.
std::string terminalTitle(const terminalFiles &t, std::vector<std::string> *warnings) {
    char text[256];
    std::size_t len = 0;
    int value = 0;
    std::string number = std::to_string(t.number);
    // A terminal info file that cannot serve stops every tap at its terminal until a reset there.
    auto unusable = [&](const std::string &problem) {
        warnings->push_back("warning: " + std::string(t.infoFile) + " " + problem + "; the taps at " + number +
                            " are refused until a maintenance reset at " + number);
        return "terminal " + number + " ledger, " + t.infoFile + " " + problem;
    };
    switch (readFilePrefix(t.infoFile, text, sizeof text, &len)) {
        case readStatus::ok: break;
        case readStatus::missing: return unusable("is missing");
        case readStatus::notRegular: return unusable("is not a regular file");
        default: return unusable("cannot be read");
    }
    if (!parseLeadingInt(text, len, &value)) return unusable("does not begin with a number");
    int counter = tapCounterOf(t.number, value);
    if (counter < 0)
        warnings->push_back("warning: " + std::string(t.infoFile) + " holds " + std::to_string(value) +
                            ", no terminal info value of " + number +
                            "; its taps are refused until a maintenance reset at " + number);
    else if (counter >= COUNTER_NEAR_END)
        warnings->push_back("warning: terminal " + number + "'s tap counter stands at " + std::to_string(counter) +
                            " (" + t.infoFile + "); at " + std::to_string(COUNTER_LIMIT - 1) +
                            " its taps are refused until a maintenance reset at " + number);
    return "terminal " + number + " ledger, terminal info value " + std::to_string(value);
}

// Takes into the listing the cards that show lists and the numbers that were retired.
void takeCards(listing *l, std::vector<folderCard> cards, const std::vector<std::string> &retired, bool aboardOnly) {
    l->cards = std::move(cards);
    l->retired = std::set<std::string>(retired.begin(), retired.end());
    l->inFolder = l->cards.size();
    if (aboardOnly) std::erase_if(l->cards, [](const folderCard &c) { return !isAboard(c.card); });
    sortForListing(&l->cards);
    for (const folderCard &c : l->cards) l->balance += c.card.balance_t;
}

// Reads the ledgers and the terminal info files into the listing, under the folder lock
// that the caller holds.
void readLedgers(listing *l, bool withRecords) {
    readLedgerFill(l, BUS_MODE_LEDGER, "bus mode ledger", "5001", 1, 0, withRecords);
    readLedgerFill(l, METRO_MODE_LEDGER, "metro mode ledger", "any metro station", 0, 0, withRecords);
    for (const terminalFiles &t : TERMINALS) {
        std::string title = terminalTitle(t, &l->warnings);
        readLedgerFill(l, t.terminalLedger, title, std::to_string(t.number), t.number == 5001 ? 1 : 0, t.number,
                       withRecords);
    }
}

std::string maintenanceLine();

// How many times show reads the card files before it gives up on a folder that runs
// changed more than the commit's log holds during each read.
constexpr int MAX_READS = 8;

// Reads what show lists as of one commit while taps go on, the lock held by the caller
// on the way in and released on the way out: the card files and the markers without the
// lock (audit/audit.h, folderView), then the enable file, the ledgers and the terminal
// info files under it, at the last step of the card files' read. withMaintenance puts
// the maintenance line first.
void readLiveListing(listing *l, bool aboardOnly, bool withRecords, bool withMaintenance) {
    for (int reads = 0; reads < MAX_READS; ++reads) {
        folderView view(liveSteps{lockOrFail, unlockFolder, pauseForTest}, false, [](const std::string &) {});
        if (reads > 0) lockOrFail();
        view.start();
        unlockFolder();
        bool lost = false;
        if (!view.readCards(&lost)) fail("the folder cannot be listed: " + causeOf(lastFault.error), folderShown);
        if (lost) continue;
        pauseForTest("show");
        if (!view.step()) continue;
        if (withMaintenance) say(maintenanceLine());
        readLedgers(l, withRecords);
        unlockFolder();
        // The view stands as of that step: the cards are sorted without the lock.
        std::vector<folderCard> cards;
        for (cardEntry &c : view.cards())
            if (c.what == cardFile::state::card) cards.push_back({std::move(c.name), c.card});
        takeCards(l, std::move(cards), view.retiredMarkers(), aboardOnly);
        return;
    }
    fail("runs changed the folder more than the commit's log holds during each of " + std::to_string(MAX_READS) +
             " reads of its card files, so no consistent listing could be made; show again when fewer runs are made",
         folderShown);
}

// The text listing after the maintenance line: the warnings, the cards with their
// balance together, and the ledgers.
void sayText(const listing &l, bool aboardOnly) {
    for (const std::string &w : l.warnings) say(w);
    say("");
    say(aboardOnly ? "cards aboard: " + std::to_string(l.cards.size()) + " of " + std::to_string(l.inFolder)
                   : "cards: " + std::to_string(l.cards.size()));
    if (!l.cards.empty()) {
        std::vector<std::vector<std::string>> rows;
        rows.reserve(l.cards.size() + 1);
        rows.push_back(CARD_COLUMNS);
        for (const folderCard &c : l.cards)
            rows.push_back(shownCardRow(c.number, c.card, l.retired.count(c.number) > 0));
        printCardTable(rows);
    }
    say((aboardOnly ? "balance of the cards aboard: " : "balance of all cards: ") + std::to_string(l.balance));
    report += l.ledgerText;
}

// CSV for scripts: one header, then a line for each card, one with the balance of the
// listed cards together and one for each ledger, each named by its first field.
const char *const CSV_HEADER =
    "table,name,balance,aboard,retired,mode,last_tap,terminal,records,capacity,charged,problem\n";

void sayCsv(const listing &l) {
    report.reserve(report.size() + 64 * (l.cards.size() + 16));
    report += CSV_HEADER;
    for (const folderCard &c : l.cards) {
        const tempData &card = c.card;
        const bool tapped = hasTapped(card);
        report.append("card,").append(csvField(c.number)).append(",").append(std::to_string(card.balance_t));
        report.append(",").append(aboardText(card)).append(l.retired.count(c.number) > 0 ? ",yes," : ",no,");
        report.append(tapped ? modeText(card.mot_t) : "");
        report.append(",").append(card.lastTimeInfo_t != 0 ? showTime(card.lastTimeInfo_t) : "");
        report.append(",").append(card.terminalInfoFromCard_t != 0 ? showTerminal(card.terminalInfoFromCard_t) : "");
        report.append(",,,,\n");
    }
    report.append("total,,").append(std::to_string(l.balance)).append(",,,,,,,,,\n");
    for (const ledgerFill &f : l.ledgers) {
        report.append("ledger,").append(f.file).append(",,,,").append(modeText(f.mot)).append(",,");
        report.append(f.terminal != 0 ? std::to_string(f.terminal) : "").append(",");
        if (f.problem.empty())
            report.append(std::to_string(f.records))
                .append(",")
                .append(std::to_string(MAX_LENGTH))
                .append(",")
                .append(std::to_string(f.charged))
                .append(",\n");
        else
            report.append(",").append(std::to_string(MAX_LENGTH)).append(",,").append(csvField(f.problem)).append("\n");
    }
}

// JSON for scripts: the cards, the balance of the listed cards together and the
// ledgers' fill, one object a line.
void sayJson(const listing &l) {
    report.reserve(report.size() + 128 * (l.cards.size() + 16));
    report += "{\n  \"cards\": [";
    const char *separator = "\n";
    for (const folderCard &c : l.cards) {
        const tempData &card = c.card;
        const bool tapped = hasTapped(card);
        report.append(separator).append("    {\"number\": ").append(jsonString(c.number));
        report.append(", \"balance\": ").append(std::to_string(card.balance_t)).append(", \"aboard\": ");
        report.append(card.inOut_t == 1 ? "true" : (card.inOut_t == 0 ? "false" : std::to_string(card.inOut_t)));
        report.append(", \"retired\": ").append(l.retired.count(c.number) > 0 ? "true" : "false");
        report.append(", \"mode\": ");
        if (!tapped)
            report.append("null");
        else if (card.mot_t == 0 || card.mot_t == 1)
            report.append("\"").append(modeText(card.mot_t)).append("\"");
        else
            report.append(std::to_string(card.mot_t));
        report.append(", \"last_tap\": ")
            .append(card.lastTimeInfo_t != 0 ? "\"" + showTime(card.lastTimeInfo_t) + "\"" : "null");
        report.append(", \"terminal\": ")
            .append(card.terminalInfoFromCard_t != 0 ? showTerminal(card.terminalInfoFromCard_t) : "null")
            .append("}");
        separator = ",\n";
    }
    report.append(l.cards.empty() ? "],\n" : "\n  ],\n");
    report.append("  \"total_balance\": ").append(std::to_string(l.balance)).append(",\n  \"ledgers\": [");
    separator = "\n";
    for (const ledgerFill &f : l.ledgers) {
        report.append(separator).append("    {\"file\": \"").append(f.file).append("\", \"mode\": \"");
        report.append(modeText(f.mot)).append("\", \"terminal\": ");
        report.append(f.terminal != 0 ? std::to_string(f.terminal) : "null");
        if (f.problem.empty())
            report.append(", \"records\": ")
                .append(std::to_string(f.records))
                .append(", \"capacity\": ")
                .append(std::to_string(MAX_LENGTH))
                .append(", \"charged\": ")
                .append(std::to_string(f.charged))
                .append(", \"problem\": null}");
        else
            report.append(", \"records\": null, \"capacity\": ")
                .append(std::to_string(MAX_LENGTH))
                .append(", \"charged\": null, \"problem\": ")
                .append(jsonString(f.problem))
                .append("}");
        separator = ",\n";
    }
    report.append("\n  ]\n}\n");
}

std::string maintenanceLine() {
    char text[256];
    std::size_t len = 0;
    int flag = 0;
    switch (readFilePrefix(ENABLE_FILE, text, sizeof text, &len)) {
        case readStatus::missing: return "maintenance: off (there is no enable.txt)";
        case readStatus::ok: break;
        default:
            return "maintenance: unknown: enable.txt cannot be read (" + causeOf(lastFault.error) +
                   "), so every run of fare-terminal is refused";
    }
    if (!parseLeadingInt(text, len, &flag))
        return "maintenance: unknown: enable.txt does not begin with a number, so every run of fare-terminal is "
               "refused";
    if (flag == 0) return "maintenance: off";
    return "maintenance: on (enable.txt holds " + std::to_string(flag) +
           "): every run of fare-terminal resets the terminal typed at it and makes no tap";
}

// What a commit that could not be settled left in the folder: why, the files it would
// replace and its pending files. cause is the fault that stopped it.
void describeUnfinished(lockStatus status, const fileFault &cause) {
    if (status == lockStatus::damagedCommit)
        say("unfinished commit: the commit record is damaged (" + printable(damagedRecordName(cause)) + ")");
    else
        say("unfinished commit: it cannot be completed: " + causeOf(cause.error) + " (" + printable(cause.file) + ")");
    unfinishedCommitInfo info{};
    if (!describeUnfinishedCommit(&info)) {
        say("  the commit record cannot be read: " + causeOf(lastFault.error));
        return;
    }
    std::string targets, pending;
    for (int k = 0; k < info.targetCount; ++k) targets.append(" ").append(printable(info.targets[k]));
    for (int k = 0; k < info.pendingCount; ++k) pending.append(" ").append(printable(info.pending[k]));
    say("  it would replace:" + (targets.empty() ? std::string(" (no file that it names can be read)") : targets));
    say("  pending files:" + (pending.empty() ? std::string(" none") : pending));
}

// Takes the folder lock for reading. A commit that can be finished is finished first;
// one that cannot is left as it is and reported, read under the lock.
void lockForReading() {
    lockStatus status = lockFolder(isNetworkFileName);
    if (status == lockStatus::ok) return;
    if (status != lockStatus::damagedCommit && status != lockStatus::unfinishedCommit) refuseLock(status);
    const fileFault cause = lastFault;
    if (lockStatus held = lockFolderAsIs(); held != lockStatus::ok) refuseLock(held);
    describeUnfinished(status, cause);
    say("  no run can be made until it is settled; 'fare-network settle' tells more");
}

constexpr const char *SHOW_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] show [--csv] [--json] [--aboard] [--numbers [PREFIX]] [NUMBER]\n"
    "\n"
    "Prints whether maintenance is on; a commit that could not be finished; a warning for\n"
    "each ledger that holds 90 or more of its 100 records and each tap counter at 9900 or\n"
    "more; then each card (number, aboard or not, balance, last tap and its terminal) and\n"
    "a line with the balance of the cards listed, added up; then each payment ledger's\n"
    "records (time, terminal, boarding or alighting, charged amount) with their count and\n"
    "the total charged, for each terminal and each mode. The cards whose numbers are\n"
    "digits alone come first, in the order of their values (9, 0012, 100), then the\n"
    "others in the order of their bytes. A byte of a number that is not printable ASCII\n"
    "shows as \\xNN, and a backslash as \\\\. With NUMBER it prints that one card. --aboard\n"
    "lists only the cards that are aboard. The card files are read while taps go on, as of\n"
    "one commit, the folder lock held only for short steps, as check reads them (see\n"
    "'fare-network check --help'); the ledgers and the terminal info files are read under\n"
    "it at the last step, and the lock is released before anything is printed. NUMBER\n"
    "reads its card under the lock.\n"
    "\n"
    "--csv and --json print the cards, the balance of the cards listed and the fill of each\n"
    "ledger for scripts instead, with --aboard too, and nothing else; a commit that could\n"
    "not be finished refuses them. --csv prints a header line, then lines of\n"
    "table,name,balance,aboard,retired,mode,last_tap,terminal,records,capacity,charged,\n"
    "problem: one 'card' line for each card (name is its number; aboard and retired yes or\n"
    "no; mode, bus or metro, last_tap as MM-DD hh:mm:ss and terminal of its last tap, empty\n"
    "when it has none), one 'total' line with the balance of the cards listed, and one\n"
    "'ledger' line for each ledger (name is its file; its mode, its terminal for a terminal\n"
    "ledger, the records it holds of its capacity and what they charged, or the problem\n"
    "that keeps it from being read); a field that holds a comma or a quote is quoted.\n"
    "--json prints one object: \"cards\", each with number, balance, aboard and retired\n"
    "(true or false), mode, last_tap and terminal (null where the card has no last tap);\n"
    "\"total_balance\"; and \"ledgers\", each with file, mode, terminal, records, capacity,\n"
    "charged and problem (null where there is none). A card number is the text the listing\n"
    "shows, \\xNN included, which JSON writes with its backslashes doubled. A card field\n"
    "that holds neither of the values the terminal writes shows as the number it holds.\n"
    "\n"
    "--numbers prints only the card numbers (those that begin with PREFIX), one a line as\n"
    "they stand in the folder, in the order of their bytes, for the completion of a\n"
    "shell; it takes the folder lock only to read again a card file that does not read as\n"
    "a card (one that a tap may be writing).\n";

// The card numbers of the folder that begin with prefix, one a line as they stand, for
// the completion of a shell: every number is one that the terminal can tap, so none holds
// white space or a control character. Only the files under such numbers are read.
//
// The files are read without the folder lock, so that a listing does not wait for taps.
// A commit writes a card file in place (its new text over the old, then cut to its
// length), so a file read meanwhile may hold part of each, or a stopped commit may have
// left it so. Every text a commit writes under a card number is a card record, so a file
// that reads as a card is one before the commit or after it, and its number is the line
// that a whole read prints. A file that does not read as a card may be torn: it is read
// again under the folder lock, which completes a commit that a run left unfinished and
// which no commit holds half made, and its number is listed only when it holds a card
// then. Only such a file makes the listing wait for the lock.
int listCardNumbers(const std::string &prefix) {
    std::vector<cardFile> files = listCardFilesOrFail(prefix);
    bool locked = false;
    for (cardFile &f : files) {
        if (f.what != cardFile::state::noRecord && f.what != cardFile::state::unreadable) continue;
        if (!locked) lockOrFail();
        locked = true;
        if (!readCardFile(f.name, false, &f)) f.what = cardFile::state::notRegular;  // gone, or a folder now
    }
    if (locked) unlockFolder();
    for (const cardFile &f : files)
        if (f.what == cardFile::state::card) say(f.name);
    return printReport();
}

int runShow(std::vector<std::string> args) {
    const auto optionsEnd = std::find(args.begin(), args.end(), "--");
    if (std::find(args.begin(), optionsEnd, "--numbers") != optionsEnd) {
        for (const char *flag : {"--csv", "--json", "--aboard"})
            if (std::find(args.begin(), optionsEnd, flag) != optionsEnd)
                usageError(std::string("show --numbers lists the card numbers alone; it takes no ") + flag, flag);
        if (std::count(args.begin(), optionsEnd, "--numbers") > 1)
            usageError("--numbers may be given only once", "--numbers");
        takeFlag(args, "--numbers");
        if (args.size() > 1) usageError("show --numbers takes at most the beginning of a number", args[1]);
        requireNetwork();
        return listCardNumbers(args.empty() ? "" : args[0]);
    }
    auto given = [&](const char *flag) {
        const auto n = std::count(args.begin(), optionsEnd, flag);
        if (n > 1) usageError(std::string(flag) + " may be given only once", flag);
        return n == 1;
    };
    const bool csv = given("--csv"), json = given("--json"), aboard = given("--aboard");
    args.erase(std::remove_if(args.begin(), optionsEnd,
                              [](const std::string &a) { return a == "--csv" || a == "--json" || a == "--aboard"; }),
               optionsEnd);
    rejectOptions(args);
    if (csv && json) usageError("show prints either --csv or --json", "--json");
    if (args.size() > 1) usageError("show takes at most one card number", args[1]);
    if (args.size() == 1 && (csv || json || aboard))
        usageError("--csv, --json and --aboard list the cards of the folder; show NUMBER prints one card alone",
                   args[0]);
    if (args.size() == 1) checkCardNumber(args[0]);
    requireNetwork();
    const listingFormat format = csv ? listingFormat::csv : (json ? listingFormat::json : listingFormat::text);
    // A script's listing holds nothing but its records: a commit that cannot be finished
    // refuses it, where the text listing describes the commit.
    if (format == listingFormat::text)
        lockForReading();
    else
        lockOrFail();
    if (args.size() == 1) {
        tempData card = readCardOrFail(args[0]);
        const bool retired = !retiredAt(args[0]).empty();
        unlockFolder();
        printCardTable({CARD_COLUMNS, shownCardRow(args[0], card, retired)});
        return printReport();
    }
    listing read;
    if (report.empty()) {
        readLiveListing(&read, aboard, format == listingFormat::text, format == listingFormat::text);
    } else {
        // A commit that could not be finished stops every run: the folder is read under the
        // lock as it stands, described after the maintenance line.
        const std::string unfinished = report;
        report.clear();
        say(maintenanceLine());
        report += unfinished;
        takeCards(&read, readCards(), retiredNumbers(), aboard);
        readLedgers(&read, true);
        unlockFolder();
    }
    switch (format) {
        case listingFormat::text: sayText(read, aboard); break;
        case listingFormat::csv: sayCsv(read); break;
        case listingFormat::json: sayJson(read); break;
    }
    return printReport();
}

constexpr const char *SETTLE_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] settle [--discard]\n"
    "\n"
    "A commit that a run began and could not finish stops every later run: its record\n"
    "stands in the commit's log (.fare-log-N, with its state in .fare-state; an earlier\n"
    "release kept it in .commit) and a new file it puts in place waits as .fare-new-N (an\n"
    "earlier release's .pending-N). settle finishes it when it can. Otherwise it shows why\n"
    "it cannot, the files the commit would replace and its pending files, and exits with\n"
    "status 2: mend the cause (a read-only file, a folder in the way) and settle again.\n"
    "With --discard it drops the commit instead, and the files it would have replaced keep\n"
    "what they hold now. A commit past its commit point is a tap that has happened, which\n"
    "the terminal may have shown: discarding it undoes it, and once any of its files holds\n"
    "its new content it cannot be discarded at all, only completed. settle also lays out\n"
    "again a slot of the log (.fare-log-N) that is missing.\n";

// How many slots of the commit's log a look at them found missing.
long missingSlots(const std::vector<std::pair<std::string, bool>> &amiss) {
    return std::count_if(amiss.begin(), amiss.end(), [](const auto &slot) { return slot.second; });
}

int runSettle(std::vector<std::string> args) {
    bool discard = takeFlag(args, "--discard");
    if (!args.empty()) usageError("settle takes no arguments but --discard", args[0]);
    requireNetwork();
    if (lockStatus held = lockFolderAsIs(); held != lockStatus::ok) refuseLock(held);
    unfinishedCommitInfo info{};
    if (!describeUnfinishedCommit(&info))
        fail("the commit record cannot be read: " + causeOf(lastFault.error), lastFault.file);
    lockStatus status = info.present ? recoverFolder(isNetworkFileName) : lockStatus::ok;
    if (!info.present) {
        say("nothing to settle: no commit is unfinished");
    } else if (status == lockStatus::ok) {
        noteWorkDone();
        say(info.damaged ? "removed the leftovers of a commit that was never made; no other file changed"
                         : "completed the last commit; the folder is ready for runs");
    } else {
        const fileFault cause = lastFault;
        describeUnfinished(status, cause);
        // What the commit left, now that it could not be completed.
        if (!describeUnfinishedCommit(&info, isNetworkFileName))
            fail("the commit record cannot be read: " + causeOf(lastFault.error), lastFault.file);
        if (info.partlyWritten) {
            say("it cannot be discarded: its tap is partly made, " + printable(info.writtenFile) +
                " holds its new content already;");
            say("mend the cause and 'fare-network settle' completes it");
            printReport();
            fail("the last commit is left unfinished", cause.file);
        }
        if (!discard) {
            say("'fare-network settle --discard' removes the commit record and the pending files; the files it");
            say("would replace keep what they hold now");
            if (info.pastCommitPoint)
                say("(its tap has happened, and the terminal may have shown it: discarding undoes it)");
            printReport();
            fail("the last commit is left unfinished", cause.file);
        }
        if (!discardUnfinishedCommit())
            fail("cannot remove the unfinished commit: " + causeOf(lastFault.error), lastFault.file);
        noteWorkDone();
        say("discarded the commit record and its pending files; the files it would replace keep what they hold");
        say("now, and the folder is ready for runs");
        if (info.pastCommitPoint) say("the tap it made, which the terminal may have shown as made, is undone");
    }
    // A slot of the log that is missing refuses every commit that falls in it: it is laid
    // out again as the commit lays out its log.
    int laidOut = 0;
    std::vector<std::pair<std::string, bool>> amiss;
    const bool looked = findLogSlotsAmiss(&amiss);
    if (!layOutMissingLogSlots(&laidOut)) {
        const fileFault cause = lastFault;
        // The slots laid out before the one that stopped it stay: the folder changed.
        std::vector<std::pair<std::string, bool>> still;
        if (looked && findLogSlotsAmiss(&still) && missingSlots(still) < missingSlots(amiss)) noteWorkDone();
        if (cause.error != 0) fail("the commit's log cannot be laid out again: " + causeOf(cause.error), cause.file);
        fail("a slot of the commit's log is not a regular file; remove it and settle again, which lays it out",
             cause.file);
    }
    if (laidOut > 0) {
        noteWorkDone();
        say("laid out again " + std::to_string(laidOut) + " slot" + (laidOut == 1 ? "" : "s") +
            " of the commit's log that " + (laidOut == 1 ? "was" : "were") + " missing");
    }
    unlockFolder();
    return printReport();
}

}  // namespace

extern const networkCommand SHOW_COMMAND = {"show", SHOW_HELP, runShow, "--numbers", "--csv --json --aboard"};
extern const networkCommand SETTLE_COMMAND = {"settle", SETTLE_HELP, runSettle, "", "--discard"};
