// fare-network init and maintenance: laying out a network, and switching its terminals
// between taps and maintenance resets. Both archive the ledgers before they empty them
// or let a reset empty them.
#include <cstdio>
#include <string>
#include <vector>

#include "fareArchive.h"
#include "fileAccess.h"
#include "networkCommands.h"
#include "networkConsole.h"
#include "networkFolder.h"
#include "record.h"

namespace {

// What the eight ledgers hold. Every tap stands in one mode ledger and one terminal
// ledger, so the two counts are kept apart.
struct ledgerCensus {
    // The two counters are sums over several ledgers, and ledgers that could not be read add
    // nothing to them.
    int modeRecords = 0;
    int terminalRecords = 0;
    // Stays empty while no readable ledger has held a record, which is how runInit tests for
    // leftovers.
    std::string firstWithRecords;
    std::vector<std::string> unreadable;  // the ledgers whose records cannot be counted
    // Belongs to unreadable[0]: it is set on the first failure alone, so the two are reported
    // together.
    std::string firstProblem;
};

// Reads the mode ledgers first and then the terminal ledgers. A ledger that cannot be read is
// noted and passed over, so one bad file does not hide what the others hold.
ledgerCensus countLedgerRecords() {
    ledgerCensus census;
    std::vector<const char *> ledgers = {BUS_MODE_LEDGER, METRO_MODE_LEDGER};
    for (const terminalFiles &t : TERMINALS) ledgers.push_back(t.terminalLedger);
    for (const char *name : ledgers) {
        // Static storage keeps MAX_LENGTH records off the stack. Each ledger overwrites the same
        // table, which is fine because just the count is used afterwards.
        static paymentData table[MAX_LENGTH];
        int count = 0, line = 0;
        // A null result means the ledger was read; otherwise the result is the text that says why
        // not.
        if (const char *problem = readLedger(name, table, &count, &line)) {
            if (census.unreadable.empty()) census.firstProblem = problem;
            census.unreadable.push_back(name);
            continue;
        }
        // The first find in list order is kept, so a mode ledger is named ahead of a terminal
        // ledger.
        if (count > 0 && census.firstWithRecords.empty()) census.firstWithRecords = name;
        (name == BUS_MODE_LEDGER || name == METRO_MODE_LEDGER ? census.modeRecords : census.terminalRecords) += count;
    }
    return census;
}

constexpr const char *INIT_HELP =
    "usage: fare-network [-C DIR] init [--force]\n"
    "\n"
    "Writes terminalInfo_5001.txt and terminalInfo_7001.txt to terminalInfo_7005.txt with\n"
    "their counters at 0, and enable.txt holding 0. An existing network, or ledgers that\n"
    "still hold records, are left alone unless --force is given; then the eight ledgers\n"
    "are emptied too, since their records carry the counters being reset, and the number\n"
    "of records removed is printed. Their records are archived first, and nothing changes\n"
    "when that fails. Card files are never touched.\n";

// All refusals come before the first stage call, so a refused init has nothing waiting to be
// committed.
int runInit(std::vector<std::string> args) {
    const bool force = takeFlag(args, "--force");
    if (!args.empty()) usageError("init takes no arguments", args[0]);
    // Taken before the first look at the folder, so the checks below do not run while another
    // holder of the lock is changing the files.
    lockOrFail();
    // One file is enough to refuse, so a network that is only partly laid out is protected as
    // well.
    if (!force) {
        std::vector<std::string> existing;
        if (fileIsPresent(ENABLE_FILE)) existing.push_back(ENABLE_FILE);
        for (const terminalFiles &t : TERMINALS)
            if (fileIsPresent(t.infoFile)) existing.push_back(t.infoFile);
        // Only the first name found is shown, with the enable file ahead of the terminals' files.
        if (!existing.empty()) fail("a network is already laid out here; --force lays out a new one", existing[0]);
    }
    // The counters start again at 0, so old records would carry the terminal info values
    // of the new network's taps.
    const ledgerCensus census = countLedgerRecords();
    // A ledger that cannot be counted may still hold records, so without --force it stops the run
    // just as a filled one does.
    if (!force && !census.unreadable.empty())
        fail(census.firstProblem + "; --force empties the ledgers", census.unreadable[0]);
    if (!force && !census.firstWithRecords.empty())
        fail("the ledgers still hold records of an earlier network; --force empties them", census.firstWithRecords);
    // Must stay ahead of the staging below, which replaces the ledgers with empty ones.
    if (force) archiveLedgers();
    for (const terminalFiles &t : TERMINALS) {
        char value[VALUE_TEXT_CAP];
        // The formatter fills value and returns its length. Both constructor arguments are
        // evaluated before the string copies the buffer, so the text is there by then.
        stage(t.infoFile, std::string(value, formatTerminalInfoValue(firstTerminalInfoValue(t.number), value)));
    }
    stage(ENABLE_FILE, "0");
    if (force) {
        // The ledgers' records carry the counters being reset: a new network starts empty.
        stage(BUS_MODE_LEDGER, "");
        stage(METRO_MODE_LEDGER, "");
        for (const terminalFiles &t : TERMINALS) stage(t.terminalLedger, "");
    }
    // The messages follow the commit, so that they report a network that has been written.
    commitOrFail();
    std::printf("laid out a network: terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n");
    if (force) {
        // Counts records, not taps: 10 taps recorded in both kinds of ledger give 10 + 10 = 20
        // removed. Unreadable ledgers are missing from the sum and are therefore listed by name
        // below.
        int removed = census.modeRecords + census.terminalRecords;
        std::printf("removed %d ledger record%s: %d from the two mode ledgers, %d from the six terminal ledgers\n",
                    removed, removed == 1 ? "" : "s", census.modeRecords, census.terminalRecords);
        for (const std::string &name : census.unreadable)
            std::printf("emptied %s, whose records could not be counted\n", name.c_str());
    }
    return 0;
}

constexpr const char *MAINTENANCE_HELP =
    "usage: fare-network [-C DIR] maintenance on|off\n"
    "\n"
    "on writes 1 into enable.txt: every run of the terminal then resets the ledgers and the\n"
    "counter of the terminal typed at it, and taps nothing. off writes 0: normal taps.\n"
    "on first archives the ledgers (see 'fare-network archive --help') and changes nothing\n"
    "when that fails.\n";

// Accepts exactly one word, in lower case; anything else ends as a usage error before the lock is
// taken.
int runMaintenance(std::vector<std::string> args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        usageError("maintenance takes on or off", args.empty() ? "maintenance" : args[0]);
    lockNetworkOrFail();
    // Has to precede the switch: once enable.txt holds 1, terminal runs empty ledgers. Turning
    // maintenance off empties nothing, so it skips this step.
    if (args[0] == "on") archiveLedgers();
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

}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes it
// visible to the code that looks commands up.
extern const networkCommand INIT_COMMAND = {"init", INIT_HELP, runInit};
extern const networkCommand MAINTENANCE_COMMAND = {"maintenance", MAINTENANCE_HELP, runMaintenance};
