// fare-network show and settle: what the folder holds, read under the folder lock, and
// the commit that a run left unfinished.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

namespace {

// show warns this early, so that a maintenance reset can be planned before taps are refused.
constexpr int LEDGER_WARNING_RECORDS = 90;
constexpr int COUNTER_WARNING = 9900;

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

const std::vector<std::string> CARD_COLUMNS = {"card", "aboard", "balance", "last tap", "terminal"};

std::vector<std::string> cardRow(const std::string &name, const tempData &card) {
    return {printable(name), card.inOut_t == 1 ? "yes" : (card.inOut_t == 0 ? "no" : std::to_string(card.inOut_t)),
            std::to_string(card.balance_t), showTime(card.lastTimeInfo_t), showTerminal(card.terminalInfoFromCard_t)};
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

void showCards() {
    std::vector<std::vector<std::string>> rows = {CARD_COLUMNS};
    const std::vector<std::string> retired = retiredNumbers();
    const std::set<std::string> retiredSet(retired.begin(), retired.end());
    for (const folderCard &c : readCards())
        rows.push_back(shownCardRow(c.number, c.card, retiredSet.count(c.number) > 0));
    say("cards: " + std::to_string(rows.size() - 1));
    if (rows.size() > 1) printCardTable(rows);
}

// Warnings printed before the cards and ledgers: what will soon stop taps.
std::vector<std::string> warnings;

// resetAt names the terminals whose maintenance reset empties the ledger.
void showLedger(const char *fileName, const std::string &title, const std::string &resetAt) {
    static paymentData table[MAX_LENGTH];
    int count = 0, line = 0;
    if (const char *problem = readLedger(fileName, table, &count, &line)) {
        std::string place = line > 0 ? " at line " + std::to_string(line) : "";
        say("\n" + title + " (" + fileName + "): " + problem + place);
        // A reset archives the ledger's records first, and cannot archive these.
        warnings.push_back("warning: " + title + " (" + fileName + "): " + problem + place +
                           "; taps that use it are refused until it is mended by hand (a maintenance reset "
                           "archives a ledger first, and cannot archive this one)");
        return;
    }
    if (count >= LEDGER_WARNING_RECORDS)
        warnings.push_back("warning: " + title + " (" + fileName + ") holds " + std::to_string(count) + " of its " +
                           std::to_string(MAX_LENGTH) + " records; " + (count < MAX_LENGTH ? "once it is full, " : "") +
                           "taps that use it are refused until a maintenance reset at " + resetAt + " empties it");
    long long total = 0;
    std::vector<std::vector<std::string>> rows = {{"time", "terminal", "tap", "charged", "value"}};
    for (int i = 0; i < count; ++i) {
        const paymentData &r = table[i];
        total += r.payment;
        const char *kind = r.inOut_P == 1 ? "boarding" : (r.inOut_P == 0 ? "alighting" : "?");
        rows.push_back({showTime(r.lastTimeInfo_P), showTerminal(r.terminalInfo), kind, std::to_string(r.payment),
                        std::to_string(r.terminalInfo)});
    }
    say("\n" + title + " (" + fileName + "): " + std::to_string(count) + " record" + (count == 1 ? "" : "s") + ", " +
        std::to_string(total) + " charged");
    if (count > 0) printTable(rows, {false, false, false, true, false});
}

// The title of a terminal's ledger, with its terminal info value; warns of a counter
// that will soon be exhausted, or a value that is not this terminal's.
std::string terminalTitle(const terminalFiles &t) {
    char text[256];
    std::size_t len = 0;
    int value = 0;
    std::string number = std::to_string(t.number);
    // A terminal info file that cannot serve stops every tap at its terminal until a reset there.
    auto unusable = [&](const std::string &problem) {
        warnings.push_back("warning: " + std::string(t.infoFile) + " " + problem + "; the taps at " + number +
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
        warnings.push_back("warning: " + std::string(t.infoFile) + " holds " + std::to_string(value) +
                           ", no terminal info value of " + number +
                           "; its taps are refused until a maintenance reset at " + number);
    else if (counter >= COUNTER_WARNING)
        warnings.push_back("warning: terminal " + number + "'s tap counter stands at " + std::to_string(counter) +
                           " (" + t.infoFile + "); at " + std::to_string(COUNTER_LIMIT - 1) +
                           " its taps are refused until a maintenance reset at " + number);
    return "terminal " + number + " ledger, terminal info value " + std::to_string(value);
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
    "usage: fare-network [-C DIR] show [--numbers [PREFIX]] [NUMBER]\n"
    "\n"
    "Prints whether maintenance is on; a commit that could not be finished; a warning for\n"
    "each ledger that holds 90 or more of its 100 records and each tap counter at 9900 or\n"
    "more; then each card (number, aboard or not, balance, last tap and its terminal),\n"
    "then each payment ledger's records (time, terminal, boarding or alighting, charged\n"
    "amount) with their count and the total charged, for each terminal and each mode.\n"
    "With NUMBER it prints that one card. The files are read under the folder lock, which\n"
    "is released before anything is printed. --numbers prints only the card numbers (those\n"
    "that begin with PREFIX), one a line as they stand in the folder, for the completion\n"
    "of a shell; it takes the folder lock only to read again a card file that does not\n"
    "read as a card (one that a tap may be writing).\n";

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
    if (takeFlag(args, "--numbers")) {
        if (args.size() > 1) usageError("show --numbers takes at most the beginning of a number", args[1]);
        requireNetwork();
        return listCardNumbers(args.empty() ? "" : args[0]);
    }
    if (args.size() > 1) usageError("show takes at most one card number", args[1]);
    if (args.size() == 1) checkCardNumber(args[0]);
    requireNetwork();
    lockForReading();
    if (args.size() == 1) {
        tempData card = readCardOrFail(args[0]);
        const bool retired = !retiredAt(args[0]).empty();
        unlockFolder();
        printCardTable({CARD_COLUMNS, shownCardRow(args[0], card, retired)});
        return printReport();
    }
    std::string header = maintenanceLine() + "\n" + report;
    report.clear();
    showCards();
    showLedger(BUS_MODE_LEDGER, "bus mode ledger", "5001");
    showLedger(METRO_MODE_LEDGER, "metro mode ledger", "any metro station");
    for (const terminalFiles &t : TERMINALS) showLedger(t.terminalLedger, terminalTitle(t), std::to_string(t.number));
    unlockFolder();
    for (const std::string &w : warnings) header += w + "\n";
    report = header + "\n" + report;
    return printReport();
}

constexpr const char *SETTLE_HELP =
    "usage: fare-network [-C DIR] settle [--discard]\n"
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
    if (!layOutMissingLogSlots(&laidOut)) {
        if (lastFault.error != 0)
            fail("the commit's log cannot be laid out again: " + causeOf(lastFault.error), lastFault.file);
        fail("a slot of the commit's log is not a regular file; remove it and settle again, which lays it out",
             lastFault.file);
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

extern const networkCommand SHOW_COMMAND = {"show", SHOW_HELP, runShow};
extern const networkCommand SETTLE_COMMAND = {"settle", SETTLE_HELP, runSettle};
