// fare-network check: the network audits itself. The command reads one consistent
// snapshot of the folder without holding up taps, hands it to the audit and prints its
// findings.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "audit/audit.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

constexpr const char *CHECK_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] check [--csv] [--quiet] [--recount]\n"
    "\n"
    "Checks that the network's files agree with each other, with the fare rules and with\n"
    "the archive: every card file holds a card record; the terminal info files and the\n"
    "ledgers can be read by the terminal and stay within their capacity; each tap counter\n"
    "equals the records in its terminal ledger; the bus mode ledger equals the ledger of\n"
    "5001 and the metro mode ledger holds the latest records of the station ledgers in\n"
    "their order; every payment is one that a fare charges; each card fits the record of\n"
    "its last tap; every card file has a recorded issue and every issued card a file; the\n"
    "card changes have no gaps and the archive's generations none; and the money on the\n"
    "cards equals every recorded card change less every payment, from the terminal\n"
    "ledgers and the archive. It prints one line per finding, with its file and line, or\n"
    "its amount, and what it means for money, then a summary line. Notices (riders aboard\n"
    "whose boarding record a reset removed, records not archived yet, no archive yet,\n"
    "retirements, adjustments and corrections not archived yet, and a ledger that holds 90\n"
    "or more of its 100 records or a tap counter at 9900 or more, with the reset that makes\n"
    "room before taps are refused) do not count as faults; once archived, a retirement,\n"
    "adjustment or correction shows in 'fare-network report'. --csv prints the findings as\n"
    "lines of kind,file,line,amount,cause instead.\n"
    "\n"
    "The archive keeps the totals of its ledger records by day, hour, ledger and\n"
    "generation, which reports and check read rather than every record. --recount\n"
    "compares those totals with every archived record, a fault where they differ, and\n"
    "checks the generations from the records themselves; it reads the whole archive.\n"
    "\n"
    "The folder is read while taps go on, as of one commit: check takes the folder lock\n"
    "only for short steps, now and then among the card files and at the end, which read\n"
    "again the files that the commits made since the step before wrote, as the commit's\n"
    "log names them; the archive is read after the folder, and again when a commit since\n"
    "was an archive run's, a reset's or a card change's. When runs made more commits\n"
    "between two steps than the log holds (16), check reads the folder again, eight times\n"
    "at most, then gives up (status 2). A clock set back costs it nothing. It writes\n"
    "nothing of the books; like every command it first finishes a commit that a run left\n"
    "unfinished, and marks a place the books were moved out of that a move could not mark\n"
    "(.fare-books-moved; one it still cannot mark shows as a notice). 'fare-network\n"
    "retire' and 'fare-network adjust' close a difference that has been looked into.\n"
    "Without --archive, it reads the archive recorded in .fare-books (see 'fare-network\n"
    "archive --help').\n"
    "\n"
    "As a daily cron job, check --quiet tells only what needs doing: it prints nothing when\n"
    "nothing needs the operator, and otherwise the faults and the notices that ask for\n"
    "action (a ledger or a counter near its end, a place the books were moved out of that\n"
    "is not marked yet, records left unarchived for more than a day), with the summary\n"
    "line. A commit that cannot be finished stops check with status 2 and its line on\n"
    "standard error, --quiet or not. Status 0 with notices means that the books are fine,\n"
    "but that a notice asks for action, such as a reset.\n"
    "\n"
    "exit status: 0 no fault was found (notices may show); 1 faults were found; 2 the\n"
    "folder could not be checked (among others: a network whose cards no recorded change\n"
    "issued, until 'fare-network open-books' opens its books), or the findings could not\n"
    "be written. Status 1 is check's alone.\n";

// How many times check reads the folder, or the archive after it, before it gives up on a
// folder that runs changed more than the commit's log holds during each read.
constexpr int MAX_READS = 8;

// Reads the folder and the archive as of one commit, while taps go on: the lock is held
// only for short steps (audit/audit.h, folderView).
void readConsistentSnapshot(networkSnapshot *snapshot) {
    if (readLiveSnapshot(snapshot, networkBooks, liveSteps{lockOrFail, unlockFolder, pauseForTest}, MAX_READS)) return;
    fail("runs changed the folder more than the commit's log holds during each of " + std::to_string(MAX_READS) +
             " reads, so no consistent view of it could be taken; check again when fewer runs are made",
         folderShown);
}

// ---- output ----

// The words of a finding's remedy: the command that the operator runs.
std::string remedyWords(const checkFinding &f) {
    switch (f.remedy) {
        case findingRemedy::none: break;
        case findingRemedy::settle: return "'fare-network settle'";
        case findingRemedy::reset: return "'fare-network reset " + std::to_string(f.remedyTerminal) + "'";
        case findingRemedy::resetOfAnyStation:
            return "a reset of any metro station ('fare-network reset 7001', or 7002 to 7005)";
        case findingRemedy::retire: return "'fare-network retire'";
        case findingRemedy::maintenanceOn: return "'fare-network maintenance on'";
        case findingRemedy::archive: return "'fare-network archive'";
        case findingRemedy::correct:
            return "'fare-network correct', or 'fare-network adjust AMOUNT REASON --card NUMBER' for the card's books,";
    }
    return "";
}

// A finding's cause whole: what the audit says, with its remedy worded.
std::string causeShown(const checkFinding &f) { return f.cause + remedyWords(f) + f.afterRemedy; }

// A finding's file and cause may carry texts of the folder or the archive (a card
// number, a ledger's name, the reason of an adjustment, a network's identity): both are
// shown as printable, so that no finding starts a line of its own.
std::string placeOf(const checkFinding &f) {
    std::string place = printable(f.file);
    if (f.line > 0) place += " line " + std::to_string(f.line);
    return place;
}

// The summary names the network by its name, when its state file gives it one.
std::string textOf(const std::vector<checkFinding> &list, std::size_t cards, const std::string &name) {
    std::string text;
    int faults = 0, notices = 0;
    for (const checkFinding &f : list) {
        (f.notice ? notices : faults) += 1;
        std::string place = placeOf(f);
        if (place.empty()) place = f.hasAmount ? "amount " + std::to_string(f.amount) : f.kind;
        text += std::string(f.notice ? "notice" : "fault") + ": " + place + ": " + printable(causeShown(f)) + "\n";
    }
    auto count = [](int n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    std::string read = " (" + count(static_cast<int>(cards), "card") + ", 8 ledgers, 6 terminal info files)";
    text += "check: ";
    if (!name.empty()) text += "network " + printable(name) + ": ";
    if (faults == 0)
        text += "no faults" + read + (notices > 0 ? "; " + count(notices, "notice") : "") + "\n";
    else
        text += count(faults, "fault") + (notices > 0 ? " and " + count(notices, "notice") : "") + read +
                "; the network's books cannot be trusted until they are looked into\n";
    return text;
}

std::string csvOf(const std::vector<checkFinding> &list) {
    std::string text = "kind,file,line,amount,cause\n";
    for (const checkFinding &f : list)
        text += csvField(f.kind) + "," + csvField(f.file) + "," + (f.line > 0 ? std::to_string(f.line) : "") + "," +
                (f.hasAmount ? std::to_string(f.amount) : "") + "," + csvField(causeShown(f)) + "\n";
    return text;
}

void writeOrFail(const std::string &text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        outputFailed("the findings cannot be written", errno);
}

// The day before a moment, "YYYY-MM-DD hh:mm:ss": what was recorded before it has waited
// for more than a day.
std::string dayBefore(std::tm at) {
    at.tm_mday -= 1;
    at.tm_isdst = -1;
    if (std::mktime(&at) == static_cast<std::time_t>(-1)) fail("the clock cannot be read", "local time");
    return formatDateTime(at);
}

// Whether a finding needs the operator: every fault, a ledger or counter near its end, a
// place the books were moved out of that is not marked yet, and records that wait for
// the archive for more than a day. The rest is what ordinary
// use leaves behind, which --quiet leaves out.
bool needsTheOperator(const checkFinding &f, const std::string &oldest, const std::string &dayAgo) {
    if (!f.notice || f.kind == "notice-ledger-full" || f.kind == "notice-counter-end" || f.kind == "notice-books-moved")
        return true;
    if (f.kind == "notice-unarchived" || f.kind == "notice-no-archive") return !oldest.empty() && oldest < dayAgo;
    return false;
}

int runCheck(std::vector<std::string> args) {
    bool csv = false, quiet = false, recount = false;
    if (!args.empty() && args.back() == "--") args.pop_back();
    for (const std::string &a : args) {
        bool *flag = a == "--csv" ? &csv : a == "--quiet" ? &quiet : a == "--recount" ? &recount : nullptr;
        if (flag == nullptr && isOptionWord(a)) refuseMistypedOption(a);
        if (flag == nullptr) usageError("check takes only --csv, --quiet and --recount", a);
        if (*flag) usageError(a + " may be given only once", a);
        *flag = true;
    }
    requireNetwork();
    static networkSnapshot snapshot;
    snapshot.recountArchive = recount;
    readConsistentSnapshot(&snapshot);
    // The check never adopts an archive, nor gives a network its identity: an archive run
    // does both.
    if (snapshot.archivePresent && snapshot.stateProblem == nullptr) {
        if (snapshot.state.id[0] == '\0')
            fail(
                "this network has no identity yet, so its archive cannot be told to be its own; 'fare-network "
                "archive' gives it one",
                NETWORK_STATE_FILE);
        if (snapshot.books.networkId.empty())
            fail("the archive belongs to no network yet; 'fare-network archive' makes it this network's",
                 snapshot.archiveName);
    }
    // A network laid out before card changes were recorded has cards that no change
    // issued: its books have to be opened before they can be checked. One whose folder
    // records changes archived has run its books: what it lacks is a fault.
    booksOpening opening;
    const bool archiveOfThisNetwork = snapshot.books.networkId.empty() || snapshot.stateProblem != nullptr ||
                                      snapshot.books.networkId == snapshot.state.id;
    if (archiveOfThisNetwork && planOpening(snapshot, &opening) == nullptr && !opening.opened &&
        !opening.anySequenced && !opening.cards.empty() &&
        (snapshot.stateProblem != nullptr || snapshot.state.archived.recorded == 0))
        fail("the books have no opening: " + std::to_string(opening.cards.size()) + " card file" +
                 (opening.cards.size() == 1 ? " has" : "s have") +
                 " no recorded issue, as in a network laid out before card changes were recorded; 'fare-network "
                 "open-books' records their balances as the opening",
             folderShown);
    std::vector<checkFinding> list = checkNetwork(snapshot);
    // A place the books were moved out of that is still not marked (the command's own
    // attempt to mark it failed, and said why).
    try {
        for (const pendingMark &mark : readPendingMarks()) {
            checkFinding f;
            f.notice = true;
            f.kind = "notice-books-moved";
            f.file = mark.place.shown();
            f.cause = "the books were moved out of this archive into " + mark.movedTo + " on " + mark.at +
                      ", but it is not marked as the place they were moved out of, so a run there with an older "
                      ".fare-books is not refused; the next command that can reach it marks it";
            list.push_back(f);
        }
    } catch (const archiveFailure &failure) {
        checkFinding f;
        f.kind = "file";
        f.file = failure.where();
        f.cause = failure.what();
        list.push_back(f);
    }
    if (quiet) {
        const std::tm now = localNow();
        const std::string oldest = oldestUnarchived(snapshot, now), dayAgo = dayBefore(now);
        std::erase_if(list, [&](const checkFinding &f) { return !needsTheOperator(f, oldest, dayAgo); });
        if (list.empty()) return 0;
    }
    writeOrFail(csv ? csvOf(list)
                    : textOf(list, snapshot.cards.size(), snapshot.stateProblem == nullptr ? snapshot.state.name : ""));
    bool faults = std::any_of(list.begin(), list.end(), [](const checkFinding &f) { return !f.notice; });
    return faults ? 1 : 0;
}

}  // namespace

const networkCommand CHECK_COMMAND = {"check", CHECK_HELP, runCheck, "", "--csv --quiet"};
