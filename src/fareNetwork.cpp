// fare-network: the operator's companion to the terminal. It lays out a network folder,
// issues cards, switches maintenance on and off, and shows the cards and ledgers. It
// takes the terminal's folder lock and writes through the same all-or-nothing commit,
// so it never sees or leaves a half-written tap.

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fareArchive.h"
#include "fileAccess.h"
#include "record.h"

namespace {

// The help texts spell their limits out as plain text (19 characters, 90 of 100 records, 9900,
// exit status 2). A change to CARD_NAME_LENGTH, MAX_LENGTH, the two warning constants or the
// status that fail exits with needs the matching words here and below edited by hand.
constexpr const char *USAGE =
    "usage: fare-network [-C DIR] [--archive PATH] COMMAND [ARGS]\n"
    "       fare-network --help | --version\n"
    "\n"
    "Sets up and inspects the folder of a fare-terminal network (the current folder,\n"
    "or DIR). --archive names the archive of the ledgers (.fare-archive.sqlite there).\n"
    "\n"
    "commands:\n"
    "  init [--force]              lay out a new network: the six terminal info files at\n"
    "                              counter 0 and enable.txt holding 0\n"
    "  card NUMBER BALANCE [--force]\n"
    "                              issue a card: not aboard, no recent tap\n"
    "  topup NUMBER AMOUNT         add AMOUNT to the balance of card NUMBER\n"
    "  maintenance on|off          set the maintenance flag in enable.txt\n"
    "  show [NUMBER]               print the maintenance flag, warnings, the cards and the\n"
    "                              payment ledgers; or one card\n"
    "  settle [--discard]          finish a commit that a run left unfinished, or show why\n"
    "                              it cannot be; --discard discards it\n"
    "  archive                     copy the ledger records not archived yet into the archive\n"
    "  report --from DATE --to DATE [--csv]\n"
    "                              taps and takings per terminal, mode and hour, from the\n"
    "                              archive\n"
    "\n"
    "options:\n"
    "  -C DIR                      work in the network folder DIR; it may also follow the\n"
    "                              command\n"
    "  -h, --help                  print this help; 'fare-network COMMAND --help' tells\n"
    "                              more of each command\n"
    "  --version                   print the version\n"
    "\n"
    "Every command but init refuses a folder that holds none of the six terminal info\n"
    "files. Commands take the terminal's folder lock, waiting a few seconds at most, and\n"
    "write through the terminal's all-or-nothing commit.\n"
    "\n"
    "exit status: 0 done; 2 refused, with one line on standard error that says why and\n"
    "names the file or argument, and no file changed.\n";

constexpr const char *INIT_HELP =
    "usage: fare-network [-C DIR] init [--force]\n"
    "\n"
    "Writes terminalInfo_5001.txt and terminalInfo_7001.txt to terminalInfo_7005.txt with\n"
    "their counters at 0, and enable.txt holding 0. An existing network, or ledgers that\n"
    "still hold records, are left alone unless --force is given; then the eight ledgers\n"
    "are emptied too, since their records carry the counters being reset, and the number\n"
    "of records removed is printed. Their records are archived first, and nothing changes\n"
    "when that fails. Card files are never touched.\n";

constexpr const char *CARD_HELP =
    "usage: fare-network [-C DIR] card NUMBER BALANCE [--force]\n"
    "\n"
    "Writes the card file NUMBER holding 0,0,0,BALANCE,0: a card whose holder is not\n"
    "aboard and which has no recent tap. NUMBER is at most 19 characters and names a file\n"
    "of the folder that is none of the terminal's own. BALANCE is a whole number between\n"
    "-2147483648 and 2147483647. An existing card is replaced only with --force; a folder\n"
    "or any other file that is not a regular file never is.\n";

constexpr const char *TOPUP_HELP =
    "usage: fare-network [-C DIR] topup NUMBER AMOUNT\n"
    "\n"
    "Adds AMOUNT, a whole number from 1 to 2147483647, to the balance of card NUMBER and\n"
    "leaves the card's other fields as they are. It is refused when the balance would\n"
    "pass 2147483647, the most a card can hold.\n";

constexpr const char *MAINTENANCE_HELP =
    "usage: fare-network [-C DIR] maintenance on|off\n"
    "\n"
    "on writes 1 into enable.txt: every run of the terminal then resets the ledgers and the\n"
    "counter of the terminal typed at it, and taps nothing. off writes 0: normal taps.\n"
    "on first archives the ledgers (see 'fare-network archive --help') and changes nothing\n"
    "when that fails.\n";

constexpr const char *SHOW_HELP =
    "usage: fare-network [-C DIR] show [NUMBER]\n"
    "\n"
    "Prints whether maintenance is on; a commit that could not be finished; a warning for\n"
    "each ledger that holds 90 or more of its 100 records and each tap counter at 9900 or\n"
    "more; then each card (number, aboard or not, balance, last tap and its terminal),\n"
    "then each payment ledger's records (time, terminal, boarding or alighting, charged\n"
    "amount) with their count and the total charged, for each terminal and each mode.\n"
    "With NUMBER it prints that one card. The files are read under the folder lock, which\n"
    "is released before anything is printed.\n";

constexpr const char *SETTLE_HELP =
    "usage: fare-network [-C DIR] settle [--discard]\n"
    "\n"
    "A commit that a run began and could not finish (its record .commit and the pending\n"
    "files .pending-N holding the new contents) stops every later run. settle finishes it\n"
    "when it can. Otherwise it shows why it cannot, the files the commit would replace and\n"
    "its pending files; with --discard it removes the record and the pending files, and the\n"
    "files the commit would have replaced keep what they hold now.\n";

// show warns this early, so that a maintenance reset can be planned before taps are refused.
constexpr int LEDGER_WARNING_RECORDS = 90;
// Compared with the counter alone, which terminalTitle gets by taking the terminal's share off the
// value in its info file, not with the value as it stands in the file.
constexpr int COUNTER_WARNING = 9900;

constexpr const char *BALANCE_RANGE = "between -2147483648 and 2147483647";

// The folder as the operator named it, for messages.
std::string folderShown = ".";

// Error 0 means that no system call failed and the file was of the wrong kind. Callers pass errno
// or lastFault.error, so they must do it before another call can overwrite either.
std::string causeOf(int error) { return error != 0 ? std::strerror(error) : "not a regular file"; }

// Ends the process from whatever depth it is called, so helpers need no error results of their
// own. Lines gathered with say are dropped, as printReport is never reached. Only where goes
// through printable, so text typed by the operator or found in the folder belongs there rather
// than in what.
[[noreturn]] void fail(const std::string &what, const std::string &where) {
    std::fprintf(stderr, "fare-network: %s (%s)\n", what.c_str(), printable(where).c_str());
    std::exit(2);
}

[[noreturn]] void usageError(const std::string &what, const std::string &where) {
    fail(what + "; see 'fare-network --help'", where);
}

// Refuses a command that did not get the folder lock, or found the last commit unsettled.
[[noreturn]] void refuseLock(lockStatus status) {
    // ok is listed without a message of its own because callers come here only with another
    // status; failed shares the general message after the switch.
    switch (status) {
        case lockStatus::busy: fail("the folder is busy", folderShown);
        case lockStatus::damagedCommit:
            fail("the last commit record is damaged; 'fare-network settle' shows it", ".commit");
        case lockStatus::unfinishedCommit:
            // lastFault must still be the one that the failed lock call left, so nothing that may
            // set it can run between that call and this one.
            fail("cannot complete the last commit: " + causeOf(lastFault.error) + "; 'fare-network settle' shows it",
                 lastFault.file);
        case lockStatus::ok:
        case lockStatus::failed: break;
    }
    fail("the network folder cannot be locked: " + causeOf(lastFault.error), folderShown);
}

// Taking the lock also finishes a commit that an earlier run left, if it can be finished. A
// command that must see such a commit untouched, as settle does, takes lockFolderAsIs instead.
void lockOrFail() {
    if (lockStatus status = lockFolder(isNetworkFileName); status != lockStatus::ok) refuseLock(status);
}

// Every command but init works only on a laid-out network, so that it never writes into,
// or reports an empty network for, a folder that holds none.
void requireNetwork() {
    if (!networkIsLaidOut()) fail("no network is laid out here; 'fare-network init' lays one out", folderShown);
}

// The network check comes first, so that a folder without a network is refused before lockFolder
// gets to act on anything in it.
void lockNetworkOrFail() {
    requireNetwork();
    lockOrFail();
}

// commitStagedFiles returns null on success and otherwise the name of the file that failed, which
// becomes the file named in the message.
void commitOrFail() {
    if (const char *failed = commitStagedFiles()) fail("cannot write the network's files", failed);
}

void rejectOptions(const std::vector<std::string> &args) {
    // A dash followed by a digit is let through, so that "card 123 -50" can give a negative
    // balance; a lone "-" passes too. "-x" and "--force" are refused here. "-5x" passes this test
    // and is left to parseWholeNumber.
    for (const std::string &a : args)
        if (!a.empty() && a[0] == '-' && a != "-" && !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))))
            usageError("unknown option", a);
}

// Takes a flag such as --force out of the arguments and refuses any other option.
bool takeFlag(std::vector<std::string> &args, const char *flag) {
    // Only the first occurrence is taken out. A flag given twice therefore stays in the list once
    // and is refused by rejectOptions as unknown. The flag must be erased before that check, or it
    // would itself be refused.
    auto it = std::find(args.begin(), args.end(), flag);
    bool given = it != args.end();
    if (given) args.erase(it);
    rejectOptions(args);
    return given;
}

void takeForce(std::vector<std::string> &args, bool *force) { *force = takeFlag(args, "--force"); }

// A whole number as the operator types it: an optional sign and digits, nothing else.
bool parseWholeNumber(const std::string &text, int *value) {
    // White space in front is refused before scanInt is asked, and the comparison of pos with the
    // size refuses anything behind the number: in "12x" the number ends at position 2 of 3, so the
    // text is no whole number.
    std::size_t pos = 0;
    return !text.empty() && std::isspace(static_cast<unsigned char>(text[0])) == 0 &&
           scanInt(text.data(), text.size(), &pos, value) && pos == text.size();
}

// Refuses a card number that cannot name a card file.
void checkCardNumber(const std::string &number) {
    if (number.empty() || number.size() > CARD_NAME_LENGTH) fail("card number must have 1 to 19 characters", number);
    // The length 7 is given because the last character of the list is NUL; without it the view
    // would end before the NUL and not look for it.
    if (number.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string::npos)
        fail("card number may not hold white space or NUL", number);
    // The commit would take such a name for damage, as no run writes it.
    if (std::any_of(number.begin(), number.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        fail("card number may not hold control characters", number);
    // This check takes a C string, which would end at a NUL inside the name. It comes after the
    // NUL test so that the whole name is judged.
    if (const char *problem = cardNameProblem(number.c_str())) fail(problem, number);
}

// Refuses a card name under which something other than a regular file stands; says
// whether a card file stands there.
bool cardFileIsPresent(const std::string &number) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a symbolic link is refused
    // below even when it leads to a regular file.
    if (lstat(number.c_str(), &st) != 0) {
        // Only ENOENT counts as absent. Any other error, such as a denied permission, is a
        // refusal, because taking it for absence would let runCard issue a card over a file it
        // could not see.
        if (errno == ENOENT) return false;
        fail("card file cannot be looked at: " + causeOf(errno), number);
    }
    if (S_ISDIR(st.st_mode)) fail("card number names a folder, not a card file", number);
    if (!S_ISREG(st.st_mode)) fail("card number names a link, FIFO, device or socket, not a card file", number);
    return true;
}

// Reads a card file under the folder lock, refusing anything that is not a card.
tempData readCardOrFail(const std::string &number) {
    // The checks go from the kind of file to its content, so that the operator gets the most exact
    // reason. topup and show NUMBER both read their card here, after taking the lock.
    if (!cardFileIsPresent(number)) fail("no such card", number);
    char text[4096];
    std::size_t len = 0;
    tempData card{};
    if (readFilePrefix(number.c_str(), text, sizeof text, &len) != readStatus::ok)
        fail("card file cannot be read: " + causeOf(lastFault.error), number);
    if (fileHasOtherNames(number.c_str())) fail("card file has another name too (a hard link)", number);
    if (!parseCardRecord(text, len, &card)) fail("card file does not hold a card record", number);
    return card;
}

// Staging changes none of the network's files; the commit that follows does. A refusal here
// therefore still leaves the folder as it was. Several callers pass a temporary as text, which
// lives only until this call ends.
void stage(const std::string &name, const std::string &text) {
    if (!stageFile(name.c_str(), text.data(), text.size())) fail("too much to write at once", name);
}

// What the eight ledgers hold. Every tap stands in one mode ledger and one terminal
// ledger, so the two counts are kept apart.
struct ledgerCensus {
    int modeRecords = 0;
    int terminalRecords = 0;
    // Empty as long as no readable ledger was found to hold a record, so runInit uses it both as
    // the test and as the file to name.
    std::string firstWithRecords;
    std::vector<std::string> unreadable;  // the ledgers whose records cannot be counted
    // Belongs to unreadable[0]; runInit prints the two together.
    std::string firstProblem;
};

ledgerCensus countLedgerRecords() {
    ledgerCensus census;
    // The loop tells mode ledgers from terminal ledgers by comparing pointers, so this list has to
    // hold these constants themselves and not copies of their text.
    std::vector<const char *> ledgers = {BUS_MODE_LEDGER, METRO_MODE_LEDGER};
    for (const terminalFiles &t : TERMINALS) ledgers.push_back(t.terminalLedger);
    for (const char *name : ledgers) {
        // One table serves all the ledgers in turn and each read overwrites the last, as only the
        // count is kept. Being static, it stays off the stack, and the function cannot run twice
        // at the same time.
        static paymentData table[MAX_LENGTH];
        int count = 0, line = 0;
        // count is used only when no problem is returned. A ledger that cannot be read is noted
        // and passed over, so that the others are still counted and the caller decides whether
        // that is a reason to refuse.
        if (const char *problem = readLedger(name, table, &count, &line)) {
            if (census.unreadable.empty()) census.firstProblem = problem;
            census.unreadable.push_back(name);
            continue;
        }
        if (count > 0 && census.firstWithRecords.empty()) census.firstWithRecords = name;
        (name == BUS_MODE_LEDGER || name == METRO_MODE_LEDGER ? census.modeRecords : census.terminalRecords) += count;
    }
    return census;
}

int runInit(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(INIT_HELP, stdout), 0;
    bool force = false;
    takeForce(args, &force);
    if (!args.empty()) usageError("init takes no arguments", args[0]);
    // init takes the lock without requireNetwork, because a folder that holds no network yet is
    // its normal case.
    lockOrFail();
    if (!force) {
        std::vector<std::string> existing;
        // enable.txt alone is enough to count as an existing network here, although requireNetwork
        // asks for terminal info files.
        if (fileIsPresent(ENABLE_FILE)) existing.push_back(ENABLE_FILE);
        for (const terminalFiles &t : TERMINALS)
            if (fileIsPresent(t.infoFile)) existing.push_back(t.infoFile);
        if (!existing.empty()) fail("a network is already laid out here; --force lays out a new one", existing[0]);
    }
    // The counters start again at 0, so old records would carry the terminal info values
    // of the new network's taps.
    const ledgerCensus census = countLedgerRecords();
    // An unreadable ledger may hold records, so without --force it is as good a reason to stop as
    // one that is known to hold some.
    if (!force && !census.unreadable.empty())
        fail(census.firstProblem + "; --force empties the ledgers", census.unreadable[0]);
    if (!force && !census.firstWithRecords.empty())
        fail("the ledgers still hold records of an earlier network; --force empties them", census.firstWithRecords);
    // Stands after the lock and before the ledgers are staged empty. Under the lock no terminal
    // run can add a tap between the copy and the commit that empties the ledgers, so the records
    // removed are those that were there to be archived.
    if (force) archiveFirst();
    // The product is the terminal info value at counter 0: each terminal owns COUNTER_LIMIT
    // consecutive values starting there. terminalTitle subtracts the same product to get the
    // counter back, so the two must change together.
    for (const terminalFiles &t : TERMINALS) stage(t.infoFile, std::to_string(t.number * COUNTER_LIMIT));
    stage(ENABLE_FILE, "0");
    if (force) {
        // The ledgers' records carry the counters being reset: a new network starts empty.
        stage(BUS_MODE_LEDGER, "");
        stage(METRO_MODE_LEDGER, "");
        for (const terminalFiles &t : TERMINALS) stage(t.terminalLedger, "");
    }
    // The six info files and enable.txt, and with --force the eight ledgers, go through one
    // commit. Were they split, a stop in between could leave counters at 0 beside records that
    // carry the old ones.
    commitOrFail();
    std::printf("laid out a network: terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n");
    if (force) {
        // This counts records, not taps. Each tap stands in two ledgers, so 10 taps at 7001 give
        // 10 mode records and 10 terminal records, reported as 20 removed.
        int removed = census.modeRecords + census.terminalRecords;
        std::printf("removed %d ledger record%s: %d from the two mode ledgers, %d from the six terminal ledgers\n",
                    removed, removed == 1 ? "" : "s", census.modeRecords, census.terminalRecords);
        // The records of these ledgers are in neither count, so the total printed above does not
        // include them.
        for (const std::string &name : census.unreadable)
            std::printf("emptied %s, whose records could not be counted\n", name.c_str());
    }
    return 0;
}

int runCard(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(CARD_HELP, stdout), 0;
    bool force = false;
    takeForce(args, &force);
    // All arguments are checked before the lock is taken, so that a mistyped command neither waits
    // for the folder nor holds up a tap.
    if (args.size() != 2) usageError("card takes a card number and a balance", args.empty() ? "card" : args[0]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int balance = 0;
    if (!parseWholeNumber(args[1], &balance))
        fail(std::string("balance must be a whole number ") + BALANCE_RANGE, args[1]);
    lockNetworkOrFail();
    // Looked up under the lock, so that the answer still holds for other lock takers when the card
    // is committed, and kept in a variable because after the commit a card file stands there in
    // either case.
    const bool replaced = cardFileIsPresent(number);
    if (replaced && !force) fail("card already exists; --force replaces it", number);
    // The fields are in the order that formatRecord takes them in commitTopUp: time, mot_t,
    // inOut_t, balance, terminal info. A balance of 500 gives "0,0,0,500,0", which show prints as
    // not aboard, with "-" for both the last tap and the terminal.
    stage(number, "0,0,0," + std::to_string(balance) + ",0");
    // Takes the place of commitOrFail for an issued card; the staged card file must be in place
    // before it is called.
    commitIssuedCard(number.c_str(), balance);
    std::printf("%s card %s with balance %d\n", replaced ? "replaced" : "issued", printable(number).c_str(), balance);
    return 0;
}

int runMaintenance(const std::vector<std::string> &args) {
    if (wantsHelp(args)) return std::fputs(MAINTENANCE_HELP, stdout), 0;
    // Exactly one argument, on or off, is accepted, which refuses options as well, so
    // rejectOptions is not needed here.
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        usageError("maintenance takes on or off", args.empty() ? "maintenance" : args[0]);
    lockNetworkOrFail();
    // Once the flag is committed, the next terminal runs empty ledgers, so their records have to
    // be in the archive by then. Switching off empties nothing and needs no archive run.
    if (args[0] == "on") archiveFirst();
    stage(ENABLE_FILE, args[0] == "on" ? "1" : "0");
    commitOrFail();
    std::printf("maintenance %s\n", args[0].c_str());
    if (args[0] == "on")
        std::fputs(
            "every run of fare-terminal now resets the terminal typed at it instead of making a tap:\n"
            "  at 5001 it empties paymentData_UB.txt and paymentData_5001.txt;\n"
            "  at 7001 to 7005 it empties paymentData_UM.txt, which the five stations share, and the\n"
            "  station's own ledger;\n"
            "  either way it puts that terminal's counter back to 0. 'fare-network maintenance off'\n"
            "  lets taps resume.\n",
            stdout);
    else
        std::fputs("runs of fare-terminal make taps again\n", stdout);
    return 0;
}

// Writes a topped-up card through the commit: the card as it was, with amount added to
// its balance. The caller has checked that the new balance is one a card can hold.
void commitTopUp(const std::string &number, const tempData &card, int amount) {
    // The new balance is worked out twice, once for the card's text and once for the recorded
    // change. Both must stay the same sum, or the archive would report a balance that the card
    // does not hold.
    char text[RECORD_TEXT_CAP];
    // This addition is made in int, where passing INT_MAX is undefined behaviour; the check in
    // runTopUp must therefore come before any call of this function.
    std::size_t n = formatRecord(card.lastTimeInfo_t, card.mot_t, card.inOut_t, card.balance_t + amount,
                                 card.terminalInfoFromCard_t, text);
    stage(number, std::string(text, n));
    // The top-up is recorded in the archive together with the card's new balance.
    commitCardChange(number.c_str(), "topup", &card.balance_t, card.balance_t + amount);
}

int runTopUp(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(TOPUP_HELP, stdout), 0;
    rejectOptions(args);
    if (args.size() != 2) usageError("topup takes a card number and an amount", args.empty() ? "topup" : args[0]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int amount = 0;
    // The parse comes first in the condition, so amount is compared only when a number was read.
    // Zero and negative amounts are refused, so a top-up can never lower a balance; "-5" gets past
    // rejectOptions and is turned away here with the fitting message.
    if (!parseWholeNumber(args[1], &amount) || amount < 1)
        fail("amount must be a whole number from 1 to 2147483647", args[1]);
    lockNetworkOrFail();
    // Read only after the lock is held. A balance read earlier could be changed by a tap in the
    // meantime, and the commit would then undo that tap's charge.
    const tempData card = readCardOrFail(number);
    // Widened before adding, so that the sum itself cannot overflow: 2147483600 plus 100 gives
    // 2147483700, which is above 2147483647 and refused. The lower limit needs no check, as amount
    // is at least 1.
    long long balance = static_cast<long long>(card.balance_t) + amount;
    if (balance > INT_MAX)
        fail("the balance would be " + std::to_string(balance) + "; a balance must be " + BALANCE_RANGE, number);
    commitTopUp(number, card, amount);
    std::printf("topped up card %s by %d: balance %lld, was %d\n", printable(number).c_str(), amount, balance,
                card.balance_t);
    return 0;
}

// ---- show ----

std::string showTime(int packed) {
    // 0 is what a newly issued card holds and stands for no tap yet.
    if (packed == 0) return "-";
    // The time is packed in decimal as month, day, hour, minute and second, two digits each.
    // 315083005 splits into 3, 15, 08, 30 and 05 and is shown as "03-15 08:30:05". There is no
    // year in it. The largest real time, 1231235960, still fits an int.
    int month = packed / 100000000, day = packed / 1000000 % 100, hour = packed / 10000 % 100;
    int minute = packed / 100 % 100, second = packed % 100;
    // A value that splits into no possible time is shown as the bare number, so that an odd record
    // stays visible. Second 60 is allowed for a leap second, and day 31 is accepted in every
    // month.
    if (packed < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::to_string(packed);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", month, day, hour, minute, second);
    return text;
}

std::string showTerminal(int value) {
    if (value == 0) return "-";
    // terminalNumberOf takes the value as text, hence the detour through a string.
    return std::to_string(terminalNumberOf(std::to_string(value).c_str()));
}

// show and settle gather their report under the folder lock and print it once the lock
// is released, so that a slow reader of their output holds up no tap.
std::string report;

void say(const std::string &line) {
    report += line;
    report += '\n';
}

int printReport() {
    // Output is buffered, so a full disk or a closed pipe may show only at the flush; both results
    // are checked. fail does not return, so callers can use the 0 as their exit status.
    if (std::fputs(report.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        fail("the report cannot be written: " + causeOf(errno), "standard output");
    return 0;
}

// Prints rows as columns; the first row is the header.
void printTable(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &alignRight) {
    for (const std::string &line : tableLines(rows, alignRight)) say(line);
}

// A name that a card file may have: none of the network's own files, nothing hidden.
bool isCardName(const std::string &name) {
    return isNetworkFileName(name.c_str()) && cardNameProblem(name.c_str()) == nullptr;
}

// The order is shared with cardRow and with the alignment list in printCardTable; a new column has
// to be added in all three places.
const std::vector<std::string> CARD_COLUMNS = {"card", "aboard", "balance", "last tap", "terminal"};

std::vector<std::string> cardRow(const std::string &name, const tempData &card) {
    // Any value but 0 and 1 is printed as it is instead of being taken for aboard or not.
    return {printable(name), card.inOut_t == 1 ? "yes" : (card.inOut_t == 0 ? "no" : std::to_string(card.inOut_t)),
            std::to_string(card.balance_t), showTime(card.lastTimeInfo_t), showTerminal(card.terminalInfoFromCard_t)};
}

void printCardTable(const std::vector<std::vector<std::string>> &rows) {
    printTable(rows, {false, false, true, false, false});
}

void showCards() {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms are used, so a failure ends the loop instead of throwing. It is tested
    // after the loop, and a listing that broke off halfway is refused rather than shown as the
    // complete set of cards.
    for (std::filesystem::directory_iterator it(".", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isCardName(name)) names.push_back(name);
    }
    if (error) fail("the folder cannot be listed: " + error.message(), folderShown);
    // A directory is listed in no particular order; sorting makes the output the same from run to
    // run.
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> rows = {CARD_COLUMNS};
    for (const std::string &name : names) {
        char text[4096];
        std::size_t len = 0;
        tempData card{};
        // Links, FIFOs and folders are never opened as cards; other files are no cards.
        if (readFilePrefix(name.c_str(), text, sizeof text, &len) != readStatus::ok ||
            !parseCardRecord(text, len, &card))
            continue;
        rows.push_back(cardRow(name, card));
    }
    // rows starts with the header, hence the 1 taken off. Files that could not be read or parsed
    // were skipped above and are not counted. With no card at all only "cards: 0" is printed.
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
        // line stays 0 when the problem concerns no particular line, and then no place is named.
        std::string place = line > 0 ? " at line " + std::to_string(line) : "";
        say("\n" + title + " (" + fileName + "): " + problem + place);
        // A reset archives the ledger's records first, and cannot archive these.
        warnings.push_back("warning: " + title + " (" + fileName + "): " + problem + place +
                           "; taps that use it are refused until it is mended by hand (a maintenance reset "
                           "archives a ledger first, and cannot archive this one)");
        return;
    }
    // From 90 to 99 records the warning says what happens once the ledger is full; at 100 those
    // words are left out, because taps are already being refused.
    if (count >= LEDGER_WARNING_RECORDS)
        warnings.push_back("warning: " + title + " (" + fileName + ") holds " + std::to_string(count) + " of its " +
                           std::to_string(MAX_LENGTH) + " records; " + (count < MAX_LENGTH ? "once it is full, " : "") +
                           "taps that use it are refused until a maintenance reset at " + resetAt + " empties it");
    // Wider than the payments added up, since the sum of 100 int values may not fit an int.
    long long total = 0;
    std::vector<std::vector<std::string>> rows = {{"time", "terminal", "tap", "charged", "value"}};
    for (int i = 0; i < count; ++i) {
        const paymentData &r = table[i];
        total += r.payment;
        // A value that is neither 1 nor 0 gets "?", and its amount still counts in the total.
        const char *kind = r.inOut_P == 1 ? "boarding" : (r.inOut_P == 0 ? "alighting" : "?");
        rows.push_back({showTime(r.lastTimeInfo_P), showTerminal(r.terminalInfo), kind, std::to_string(r.payment),
                        std::to_string(r.terminalInfo)});
    }
    // An empty ledger still gets its heading, with 0 records and 0 charged, so that it can be told
    // from one that was not looked at.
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
        // Gives both the warning and a title without a value, so showLedger can still list the
        // terminal's records when its info file is of no use.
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
    // Undoes the product that runInit writes: a file of terminal 5001 holding 5001 * COUNTER_LIMIT
    // + 42 gives counter 42.
    long long counter = static_cast<long long>(value) - static_cast<long long>(t.number) * COUNTER_LIMIT;
    // A value from another terminal's range falls outside 0 to COUNTER_LIMIT - 1: any value of
    // 7001 found in the file of 7002 gives a negative counter. This case is tested first, so that
    // such a value is not reported as a counter that is running out.
    if (counter < 0 || counter >= COUNTER_LIMIT)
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
        // A missing file means off, whereas one that exists but cannot be read or parsed is
        // unknown; the two must stay apart, as taps go on in the first case and are refused in the
        // second.
        case readStatus::missing: return "maintenance: off (there is no enable.txt)";
        case readStatus::ok: break;
        default:
            return "maintenance: unknown: enable.txt cannot be read (" + causeOf(lastFault.error) +
                   "), so every run of fare-terminal is refused";
    }
    if (!parseLeadingInt(text, len, &flag))
        return "maintenance: unknown: enable.txt does not begin with a number, so every run of fare-terminal is "
               "refused";
    // Any number but 0 counts as on, not just the 1 that the maintenance command writes, so the
    // number found is shown as well.
    if (flag == 0) return "maintenance: off";
    return "maintenance: on (enable.txt holds " + std::to_string(flag) +
           "): every run of fare-terminal resets the terminal typed at it and makes no tap";
}

// What a commit that could not be settled left in the folder: why, the files it would
// replace and its pending files. cause is the fault that stopped it.
void describeUnfinished(lockStatus status, const fileFault &cause) {
    // cause may refer to lastFault itself, as it does when settle calls. It is therefore put into
    // words before describeUnfinishedCommit runs, which may set lastFault anew.
    if (status == lockStatus::damagedCommit)
        say("unfinished commit: the commit record is damaged (.commit)");
    else
        say("unfinished commit: it cannot be completed: " + causeOf(cause.error) + " (" + printable(cause.file) + ")");
    unfinishedCommitInfo info{};
    if (!describeUnfinishedCommit(&info)) {
        say("  the commit record cannot be read: " + causeOf(lastFault.error));
        return;
    }
    std::string targets, pending;
    // These names come from the commit record and the folder rather than from this program, so
    // each goes through printable.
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
    // A busy folder or a failed lock stops even a reader, since the files could change while they
    // are read. Only the two states of an unsettled commit are read around.
    if (status != lockStatus::damagedCommit && status != lockStatus::unfinishedCommit) refuseLock(status);
    // Copied, not referred to, because the next lock call may overwrite lastFault.
    const fileFault cause = lastFault;
    // lockFolder refuses a folder whose commit it cannot settle, so the lock is asked for again,
    // this time without touching the commit.
    if (lockStatus held = lockFolderAsIs(); held != lockStatus::ok) refuseLock(held);
    describeUnfinished(status, cause);
    say("  no run can be made until it is settled; 'fare-network settle' tells more");
}

int runShow(const std::vector<std::string> &args) {
    if (wantsHelp(args)) return std::fputs(SHOW_HELP, stdout), 0;
    rejectOptions(args);
    if (args.size() > 1) usageError("show takes at most one card number", args[1]);
    if (args.size() == 1) checkCardNumber(args[0]);
    requireNetwork();
    lockForReading();
    if (args.size() == 1) {
        // The card is read before the lock is released and printed after it. Notes on an
        // unfinished commit, if lockForReading left any, stand before the card in the report.
        tempData card = readCardOrFail(args[0]);
        unlockFolder();
        printCardTable({CARD_COLUMNS, cardRow(args[0], card)});
        return printReport();
    }
    // At this point report holds only what lockForReading said about an unfinished commit. It is
    // moved behind the maintenance line and report is cleared, so that the cards and ledgers
    // gather in a text of their own.
    std::string header = maintenanceLine() + "\n" + report;
    report.clear();
    showCards();
    showLedger(BUS_MODE_LEDGER, "bus mode ledger", "5001");
    showLedger(METRO_MODE_LEDGER, "metro mode ledger", "any metro station");
    // terminalTitle runs before showLedger starts, so a warning about a terminal's info file comes
    // ahead of the one about its ledger.
    for (const terminalFiles &t : TERMINALS) showLedger(t.terminalLedger, terminalTitle(t), std::to_string(t.number));
    unlockFolder();
    // The warnings are known only once every ledger has been read, yet belong above them, so the
    // report is put together last: maintenance, unfinished commit, warnings, then cards and
    // ledgers.
    for (const std::string &w : warnings) header += w + "\n";
    report = header + "\n" + report;
    return printReport();
}

// ---- settle ----

int runSettle(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(SETTLE_HELP, stdout), 0;
    bool discard = takeFlag(args, "--discard");
    if (!args.empty()) usageError("settle takes no arguments but --discard", args[0]);
    requireNetwork();
    // lockFolder would settle the commit or refuse before settle could say anything about it, so
    // the lock is taken with the commit left as it is.
    if (lockStatus held = lockFolderAsIs(); held != lockStatus::ok) refuseLock(held);
    unfinishedCommitInfo info{};
    if (!describeUnfinishedCommit(&info))
        fail("the commit record cannot be read: " + causeOf(lastFault.error), ".commit");
    // info is filled before recovery is tried, because its present and damaged flags choose the
    // message afterwards, when the folder may no longer show them.
    lockStatus status = info.present ? recoverFolder(isNetworkFileName) : lockStatus::ok;
    if (!info.present) {
        say("nothing to settle: no commit is unfinished");
    } else if (status == lockStatus::ok) {
        // Recovery that succeeds on a damaged record has only cleared leftovers away; on a sound
        // record it has put the new contents in place.
        say(info.damaged ? "removed the leftovers of a commit that was never made; no other file changed"
                         : "completed the last commit; the folder is ready for runs");
    } else {
        describeUnfinished(status, lastFault);
        // Reached only when recovery has failed. A commit that can be finished is thus finished
        // even when --discard was given. Without the flag nothing is removed, and the exit status
        // is still 0, as the report was what was asked for.
        if (!discard) {
            say("'fare-network settle --discard' removes the commit record and the pending files; the files it");
            say("would replace keep what they hold now");
        } else {
            if (!discardUnfinishedCommit())
                fail("cannot remove the unfinished commit: " + causeOf(lastFault.error), lastFault.file);
            say("discarded the commit record and its pending files; the files it would replace keep what they hold");
            say("now, and the folder is ready for runs");
        }
    }
    unlockFolder();
    return printReport();
}

// ---- the command line ----

int runCommand(std::vector<std::string> args) {
    // -C DIR may stand before or after the command.
    std::string folder;
    // i moves on only past arguments that are kept. After the erase below, the next argument
    // already stands at i, and a step forward would skip it.
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] != "-C") {
            ++i;
            continue;
        }
        // An empty DIR is refused, so an empty folder string can go on meaning that -C was not
        // given.
        if (i + 1 == args.size() || args[i + 1].empty()) usageError("-C needs the network folder after it", "-C");
        if (!folder.empty()) usageError("-C may be given only once", args[i + 1]);
        folder = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if (!folder.empty()) {
        // After this, plain file names used by every command lead into the network folder.
        // folderShown changes only once the move has succeeded; a failure names the folder typed.
        if (chdir(folder.c_str()) != 0) fail("cannot enter the network folder: " + causeOf(errno), folder);
        folderShown = folder;
    }
    // --archive PATH may stand anywhere; a relative path is taken from the network folder.
    if (auto at = std::find(args.begin(), args.end(), "--archive"); at != args.end()) {
        if (at + 1 == args.end()) usageError("--archive needs a path", "--archive");
        // The path is copied out before the erase, which makes the iterator invalid.
        archivePath = *(at + 1);
        args.erase(at, at + 2);
    }
    if (args.empty()) usageError("no command given", "fare-network");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "--version" && args.empty()) return std::printf("fare-network %s\n", FARE_VERSION), 0;
    // "help card" is turned into "card --help" and goes through the same dispatch, so an unknown
    // name after help ends as an unknown command.
    if (command == "help" && !args.empty()) {
        command = args[0];
        args = {"--help"};
    }
    if (command == "--help" || command == "-h" || command == "help") return std::fputs(USAGE, stdout), 0;
    if (command == "init") return runInit(args);
    if (command == "card") return runCard(args);
    if (command == "topup") return runTopUp(args);
    if (command == "maintenance") return runMaintenance(args);
    if (command == "show") return runShow(args);
    if (command == "settle") return runSettle(args);
    if (command == "archive" || command == "report") {
        // Help is given without a network and without the lock. archive needs the lock, because
        // archiveLedgers expects its caller to hold it; report is let through without it, as its
        // figures come from the archive and not from the ledgers.
        if (!wantsHelp(args)) {
            requireNetwork();
            if (command == "archive") lockOrFail();
        }
        return command == "archive" ? runArchive(args) : runReport(args);
    }
    usageError("unknown command", command);
}

}  // namespace

int main(int argc, char **argv) {
    // fare-network never aborts: whatever goes wrong ends in one line and status 2.
    try {
        // archiveFailure does not derive from std::exception, so the handler below does not catch
        // it. Code that calls the archive functions has to turn it into a call of fail before it
        // gets this far.
        return runCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &e) {
        fail(std::string("unexpected failure: ") + e.what(), folderShown);
    }
}
