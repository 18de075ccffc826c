// fare-network init, name, maintenance and reset: laying out a network and naming it, switching its terminals
// between taps and maintenance resets, and resetting terminals from the back office.
// Each archives the ledgers before it empties them or lets a reset empty them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccess.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"
#include "shared/terminalReset.h"

namespace {

// What the eight ledgers hold. Every tap stands in one mode ledger and one terminal
// ledger, so the two counts are kept apart.
struct ledgerCensus {
    int modeRecords = 0;
    int terminalRecords = 0;
    std::string firstWithRecords;
    std::vector<std::string> unreadable;  // the ledgers whose records cannot be counted
    std::string firstProblem;
    int counts[NUM_LEDGERS] = {};  // each ledger's records, in the order of LEDGERS
};

ledgerCensus countLedgerRecords() {
    ledgerCensus census;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        const char *name = LEDGERS[k];
        static paymentData table[MAX_LENGTH];
        int count = 0, line = 0;
        if (const char *problem = ledgerProblemText(readLedger(name, table, &count, &line))) {
            if (census.unreadable.empty()) census.firstProblem = problem;
            census.unreadable.push_back(name);
            continue;
        }
        census.counts[k] = count;
        if (count > 0 && census.firstWithRecords.empty()) census.firstWithRecords = name;
        (k < 2 ? census.modeRecords : census.terminalRecords) += count;  // LEDGERS begins with the two mode ledgers
    }
    return census;
}

// Says how many ledger records the command archived before it emptied the ledgers or let
// a reset empty them.
void sayArchived(int records) {
    std::printf("archived %d new ledger record%s into %s first\n", records, records == 1 ? "" : "s",
                printable(networkBooks.shown()).c_str());
}

constexpr const char *INIT_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] init [--force] [--name NAME] [FOLDER]\n"
    "\n"
    "Lays out a network in FOLDER (taken from the network folder that -C names, or from\n"
    "the working folder), made first when it does not exist: its last level only, the\n"
    "folder above it must stand; without FOLDER, in the network folder itself. It says\n"
    "where: FOLDER as given, or else DIR or the working folder. Writes\n"
    "terminalInfo_5001.txt and terminalInfo_7001.txt to terminalInfo_7005.txt with\n"
    "their counters at 0, enable.txt holding 0, and .network with the network's identity,\n"
    "which ties its archive to it and which --force keeps. An existing network, or ledgers\n"
    "that still hold records, are left alone unless --force is given; then the eight\n"
    "ledgers are emptied too, since their records carry the counters being reset, and the\n"
    "number of records removed is printed; it counts as a reset of all eight. Their\n"
    "records are archived first (and the number archived printed), and nothing changes\n"
    "when that fails. Card files are never touched. init --archive PATH records PATH in\n"
    ".fare-books as where the books are kept (a PATH in a folder that does not exist is\n"
    "refused, naming it, and nothing laid out); without --archive, the recorded archive is\n"
    "used (see 'fare-network archive --help'), and --force records none. --name NAME\n"
    "gives the network a name beside its identity, kept in .network (see 'fare-network\n"
    "name --help'); --force keeps the name it had unless --name gives another.\n";

// Refuses a text that cannot be a network's name, naming it as given.
void refuseBadName(const std::string &name) {
    if (const char *problem = networkNameProblem(name.data(), name.size())) fail(problem, name);
}

// Takes --name NAME out of init's arguments (before any "--"); "" when it is not given.
std::string takeName(std::vector<std::string> &args) {
    std::string name;
    bool given = false;
    for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
        if (args[i] != "--name") {
            ++i;
            continue;
        }
        if (given) usageError("--name may be given only once", args[i]);
        if (i + 1 == args.size()) usageError("--name needs the network's name", args[i]);
        given = true;
        name = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if (given) refuseBadName(name);
    return name;
}

// Enters the folder that init FOLDER names, made first when it does not stand (its last
// level only); an archive file that --archive names in a sub-folder of it is refused
// before anything is made, as that sub-folder cannot stand in a new folder.
void enterFolderToLayOut(const std::string &dir) {
    if (networkBooks.given()) refuseArchiveWithoutFolder(networkBooks.chosen(), dir);
    fileFacts facts{};
    if (!lookAt(dir.c_str(), true, &facts))
        fail("the network folder cannot be looked at: " + causeOf(lastFault.error), dir);
    if (facts.kind == fileKind::missing) {
        if (!makeFolder(dir))
            fail(lastFault.error == ENOENT ? "cannot make the network folder: the folder above it does not exist; init "
                                             "makes the last level alone"
                                           : "cannot make the network folder: " + causeOf(lastFault.error),
                 dir);
        noteWorkDone();
    } else if (facts.kind != fileKind::folder) {
        fail("the network folder is not a folder", dir);
    }
    if (!enterFolder(dir.c_str())) fail("cannot enter the network folder: " + causeOf(lastFault.error), dir);
    folderShown = dir[0] == '/' ? dir : folderShown + "/" + dir;
}

int runInit(std::vector<std::string> args) {
    const std::string name = takeName(args);
    const bool force = takeFlag(args, "--force");
    if (args.size() > 1) usageError("init takes at most the folder to lay the network out in", args[1]);
    if (args.size() == 1)
        enterFolderToLayOut(args[0]);
    else if (networkBooks.given())
        refuseArchiveWithoutFolder(networkBooks.chosen());
    lockOrFail();
    if (!force) {
        std::vector<std::string> existing;
        if (fileIsPresent(ENABLE_FILE)) existing.push_back(ENABLE_FILE);
        for (const terminalFiles &t : TERMINALS)
            if (fileIsPresent(t.infoFile)) existing.push_back(t.infoFile);
        if (!existing.empty()) fail("a network is already laid out here; --force lays out a new one", existing[0]);
    }
    // The counters start again at 0, so old records would carry the terminal info values
    // of the new network's taps.
    ledgerCensus census = countLedgerRecords();
    if (!force && !census.unreadable.empty())
        fail(census.firstProblem + "; --force empties the ledgers", census.unreadable[0]);
    if (!force && !census.firstWithRecords.empty())
        fail("the ledgers still hold records of an earlier network; --force empties them", census.firstWithRecords);
    // The network keeps its identity: the same network, its counters reset, whose archive
    // goes on. A new network gets one. A state file that cannot be read stops init before
    // anything changes.
    networkState state{};
    if (const char *problem = readNetworkState(&state)) fail(problem, NETWORK_STATE_FILE);
    // Its commit has no room for the record of card changes, whose lines the next archive
    // run copies again and stores once. The archive run gives a network laid out before
    // identities the identity that this commit writes.
    int archived = 0;
    if (force) {
        // The archive before the folder: the backlog is stored without the folder lock, and
        // the lock is taken again for the last records (each wait on the archive short)
        // and the commit; the ledgers are counted again for what they hold then.
        archiveRun run(networkBooks, noteWorkDone);
        unlockFolder();
        archiveRunStored stored = std::move(run).storeBacklog(lockOrFail, unlockFolder);
        lockOrFail();
        census = countLedgerRecords();
        const archiveRunCommitted committed = std::move(stored).finish();
        archived = committed.counts().ledgerRecords;
        state = committed.networkStateRead();
        // init's commit has no room left for the record of where the books are kept: the
        // next archive run records it.
    } else {
        // init --archive LOCATION records where the new network's books are to be kept.
        networkBooks.chooseForInit();
        (void)networkBooks.stage();
    }
    if (force) {
        // The records of the card taps are emptied with their terminal ledgers, and the
        // lines they lose counted, in a commit of their own before init's, which has no
        // room for them; the archive run above stored them with their ledger records.
        bool any = false;
        for (const terminalFiles &t : TERMINALS) {
            cardTapData taps[MAX_LENGTH];
            int count = 0, line = 0;
            const ledgerProblem problem = readCardTaps(t.cardTaps, taps, &count, &line);
            if (problem == ledgerProblem::notRegular || problem == ledgerProblem::unreadable)
                fail(cardTapsProblemText(problem), t.cardTaps);
            if (count == 0 && problem == ledgerProblem::none) continue;  // empty, or missing
            if (!countRemovedCardTaps(&state, t.number, count))
                fail("the network's state file cannot count another reset", NETWORK_STATE_FILE);
            stage(t.cardTaps, "");
            any = true;
        }
        if (any) {
            char text[NETWORK_STATE_TEXT_CAP];
            stage(NETWORK_STATE_FILE, std::string(text, formatNetworkState(state, text, sizeof text)));
            commitOrFail();
        }
    }
    for (const terminalFiles &t : TERMINALS) {
        char value[VALUE_TEXT_CAP];
        stage(t.infoFile, std::string(value, formatTerminalInfoValue(firstTerminalInfoValue(t.number), value)));
    }
    stage(ENABLE_FILE, "0");
    // --force counts as a reset of all eight ledgers.
    if (state.id[0] == '\0' && !makeNetworkId(&state))
        fail("the network's identity cannot be made: " + causeOf(errno), "random source");
    // A new network's books run from its first card: they are never opened by open-books.
    if (!force) state.booksOpened = 1;
    if (!name.empty()) std::snprintf(state.name, sizeof state.name, "%s", name.c_str());
    if (force)
        for (int k = 0; k < NUM_LEDGERS; ++k)
            if (!countReset(&state, LEDGERS[k], census.counts[k]))
                fail("the network's state file cannot count another reset", NETWORK_STATE_FILE);
    char stateText[NETWORK_STATE_TEXT_CAP];
    stage(NETWORK_STATE_FILE, std::string(stateText, formatNetworkState(state, stateText, sizeof stateText)));
    if (force) {
        // The ledgers' records carry the counters being reset: a new network starts empty.
        stage(BUS_MODE_LEDGER, "");
        stage(METRO_MODE_LEDGER, "");
        for (const terminalFiles &t : TERMINALS) stage(t.terminalLedger, "");
    }
    commitOrFail();
    // The folder as FOLDER gives it, or the network folder as -C gives it or the working
    // folder is.
    const std::string laidOutIn = args.size() == 1 ? args[0] : folderShown;
    std::printf("laid out a network in %s: terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n",
                printable(laidOutIn).c_str());
    if (force) {
        sayArchived(archived);
        int removed = census.modeRecords + census.terminalRecords;
        std::printf("removed %d ledger record%s: %d from the two mode ledgers, %d from the six terminal ledgers\n",
                    removed, removed == 1 ? "" : "s", census.modeRecords, census.terminalRecords);
        for (const std::string &name : census.unreadable)
            std::printf("emptied %s, whose records could not be counted\n", name.c_str());
    }
    return 0;
}

constexpr const char *MAINTENANCE_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] maintenance on|off\n"
    "\n"
    "on writes 1 into enable.txt: every run of the terminal then resets the ledgers and the\n"
    "counter of the terminal typed at it, and taps nothing. off writes 0: normal taps.\n"
    "on first archives the ledgers (see 'fare-network archive --help'), says how many\n"
    "records it archived, and changes nothing when that fails. It then lists the cards\n"
    "aboard whose boarding a reset will remove: a reset at 5001 empties the bus mode\n"
    "ledger, and one at any metro station the metro mode ledger that all five share, so\n"
    "such a card's next tap finds no boarding. It is charged as a boarding on an unclosed\n"
    "trip (1250 to 1750) and the card stays aboard. Without --archive, on uses the archive\n"
    "recorded in .fare-books.\n";

// A card aboard whose boarding stands in a mode ledger, and the terminals whose reset
// empties that ledger.
struct strandedCard {
    std::string number;
    tempData card;
    const char *resetAt;
};

// Whether a ledger holds the card's boarding: a boarding record with both the card's
// terminal info value and its time, as a tap looks for it.
bool holdsBoarding(const paymentData *table, int count, const tempData &card) {
    for (int i = 0; i < count; ++i)
        if (table[i].inOut_P == 1 && table[i].terminalInfo == card.terminalInfoFromCard_t &&
            table[i].lastTimeInfo_P == card.lastTimeInfo_t)
            return true;
    return false;
}

// The cards aboard whose boarding a reset will remove from its mode ledger.
std::vector<strandedCard> strandedCards() {
    static paymentData bus[MAX_LENGTH], metro[MAX_LENGTH];
    int busCount = 0, metroCount = 0, line = 0;
    // The ledgers were archived just now, so they can be read; one that cannot holds no
    // boarding to lose.
    if (readLedger(BUS_MODE_LEDGER, bus, &busCount, &line) != ledgerProblem::none) busCount = 0;
    if (readLedger(METRO_MODE_LEDGER, metro, &metroCount, &line) != ledgerProblem::none) metroCount = 0;
    std::vector<strandedCard> stranded;
    for (const folderCard &c : readCards()) {
        if (c.card.inOut_t != 1) continue;
        // The mode digit of the boarding's terminal info value names its mode ledger.
        const std::string value = std::to_string(c.card.terminalInfoFromCard_t);
        if (value[0] == '5' && holdsBoarding(bus, busCount, c.card))
            stranded.push_back({c.number, c.card, "5001"});
        else if (value[0] == '7' && holdsBoarding(metro, metroCount, c.card))
            stranded.push_back({c.number, c.card, "any metro station"});
    }
    return stranded;
}

void sayStrandedCards(const std::vector<strandedCard> &stranded) {
    if (stranded.empty()) {
        std::fputs("no card is aboard on a boarding that a reset removes\n", stdout);
        return;
    }
    std::printf(
        "%zu card%s aboard whose boarding a reset removes: the next tap of each is then charged as a\n"
        "boarding on an unclosed trip (1250 to 1750), and the card stays aboard\n",
        stranded.size(), stranded.size() == 1 ? "" : "s");
    std::vector<std::vector<std::string>> rows = {{"card", "boarded", "at", "removed by a reset at"}};
    for (const strandedCard &s : stranded)
        rows.push_back({printable(s.number), showTime(s.card.lastTimeInfo_t),
                        showTerminal(s.card.terminalInfoFromCard_t), s.resetAt});
    for (const std::string &line : tableLines(rows, {})) std::printf("%s\n", line.c_str());
}

int runMaintenance(std::vector<std::string> args) {
    rejectOptions(args);
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        usageError("maintenance takes on or off", args.empty() ? "maintenance" : args[0]);
    const bool on = args[0] == "on";
    lockNetworkOrFail();
    // on archives first, the archive before the folder: the backlog is stored without the
    // folder lock, and the lock is taken again for the last records (each wait on the
    // archive short), which the archive holds before the flag is set.
    int archived = 0;
    if (on) {
        archiveRun run(networkBooks, noteWorkDone);
        unlockFolder();
        archiveRunStored stored = std::move(run).storeBacklog(lockOrFail, unlockFolder);
        lockOrFail();
        archiveRunCommitted committed = std::move(stored).finish();
        archived = committed.counts().ledgerRecords;
        // The flag and the emptied record of card changes stand or fall together. A network
        // laid out before identities gets its identity from archive or init, not here.
        std::move(committed).stageFolderFiles(false);
    }
    stage(ENABLE_FILE, on ? "1" : "0");
    commitOrFail();
    // Read under the lock, before any reset can run.
    const std::vector<strandedCard> stranded = on ? strandedCards() : std::vector<strandedCard>{};
    unlockFolder();
    std::printf("maintenance %s\n", args[0].c_str());
    if (!on) {
        std::fputs("runs of fare-terminal make taps again\n", stdout);
        return 0;
    }
    sayArchived(archived);
    std::fputs(
        "every run of fare-terminal now resets the terminal typed at it instead of making a tap:\n"
        "  at 5001 it empties paymentData_UB.txt and paymentData_5001.txt;\n"
        "  at 7001 to 7005 it empties paymentData_UM.txt, which the five stations share, and the\n"
        "  station's own ledger;\n"
        "  either way it puts that terminal's counter back to 0. 'fare-network maintenance off'\n"
        "  lets taps resume.\n",
        stdout);
    sayStrandedCards(stranded);
    return 0;
}

constexpr const char *RESET_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] reset [TERMINAL...]\n"
    "\n"
    "Resets the terminals named by their numbers (5001, 7001 to 7005), all six when none\n"
    "is named, as a run of the terminal does while maintenance is on: it empties the\n"
    "terminal's ledger and its mode ledger (paymentData_UB.txt at 5001,\n"
    "paymentData_UM.txt, which the five stations share, at 7001 to 7005) and puts its\n"
    "counter back to 0. It first archives every ledger (see 'fare-network archive\n"
    "--help') and resets nothing when that fails. Then it resets one terminal at a time,\n"
    "in the order 5001, 7001 to 7005, each in one commit, archiving first the records\n"
    "that came in since: no record is removed unarchived, and a tap waits for one\n"
    "terminal's reset at most. It prints a line for each terminal, with the records\n"
    "removed and the counter now; a terminal whose two ledgers are empty and whose\n"
    "counter stands at 0 has nothing to reset, is left as it is and says so. Then it\n"
    "lists the cards aboard whose boarding the resets removed, as maintenance on warns of\n"
    "them. The maintenance flag in enable.txt stays as it was. A reset that was stopped\n"
    "has reset each terminal or not; running it again finishes it. One that fails after\n"
    "it reset some terminals exits with status 3 after their lines. A number that is no\n"
    "terminal of the network, or one named twice, is refused with nothing changed.\n"
    "Without --archive, it uses the archive recorded in .fare-books.\n";

// What the last archive run of a reset stored of each ledger: the reset count that the
// state file held then, and the records. A ledger that still holds exactly these (or
// none) loses nothing unarchived when it is reset.
struct archivedLedger {
    long long resets = 0;
    std::vector<paymentData> records;
};

struct resetRun {
    archivedLedger archived[NUM_LEDGERS];
    // The boarding records that the resets removed from a mode ledger, each with the
    // terminals whose reset removes such a boarding, as maintenance on names them.
    std::vector<std::pair<paymentData, const char *>> removedBoardings;
};

networkState stateOrFail() {
    networkState state{};
    if (const char *problem = readNetworkState(&state)) fail(problem, NETWORK_STATE_FILE);
    return state;
}

// Reads a ledger whose records the reset looks at, or refuses the command.
std::vector<paymentData> ledgerOrFail(const char *name) {
    static paymentData table[MAX_LENGTH];
    int count = 0, line = 0;
    if (const char *problem = ledgerProblemText(readLedger(name, table, &count, &line)))
        fail(problem, line > 0 ? std::string(name) + " line " + std::to_string(line) : std::string(name));
    return std::vector<paymentData>(table, table + count);
}

// Notes what an archive run just stored, under the folder lock it read the folder under.
void noteArchived(resetRun *run) {
    const networkState state = stateOrFail();
    for (int k = 0; k < NUM_LEDGERS; ++k) run->archived[k] = {state.ledgers[k].resets, ledgerOrFail(LEDGERS[k])};
}

// Whether a ledger holds nothing that the last archive run did not store.
bool holdsOnlyArchived(const resetRun &run, const networkState &state, const char *ledger) {
    const int k = ledgerIndex(ledger);
    const std::vector<paymentData> records = ledgerOrFail(ledger);
    if (records.empty()) return true;
    const archivedLedger &a = run.archived[k];
    return state.ledgers[k].resets == a.resets && records.size() == a.records.size() &&
           std::equal(records.begin(), records.end(), a.records.begin(), sameRecord);
}

// The counter that a terminal's info file holds, or -1 when it holds no value of it.
int counterOf(const terminalFiles &t) {
    char text[256];
    std::size_t len = 0;
    int value = 0;
    if (readFilePrefix(t.infoFile, text, sizeof text, &len) != readStatus::ok || !parseLeadingInt(text, len, &value))
        return -1;
    return tapCounterOf(t.number, value);
}

// Whether a reset of the terminal would change nothing but its count in the state file:
// its info file holds the value at counter 0 and its two ledgers hold no record.
bool nothingToReset(const terminalFiles &t) {
    char text[256];
    std::size_t len = 0;
    char first[VALUE_TEXT_CAP];
    const std::size_t firstLength = formatTerminalInfoValue(firstTerminalInfoValue(t.number), first);
    if (readFilePrefix(t.infoFile, text, sizeof text, &len) != readStatus::ok ||
        std::string(text, len) != std::string(first, firstLength))
        return false;
    return ledgerOrFail(t.modeLedger).empty() && ledgerOrFail(t.terminalLedger).empty();
}

// The archive run of a reset, in the lock order of every archive run: it begins under
// the folder lock, stores the backlog without it, and takes the lock again for the last
// records, every wait on the archive bounded, with the lock held on return. Returns the
// records it archived.
int archiveBeforeReset(resetRun *run) {
    archiveRun archiving(networkBooks, noteWorkDone);
    unlockFolder();
    archiveRunStored stored = std::move(archiving).storeBacklog(lockOrFail, unlockFolder);
    lockOrFail();
    archiveRunCommitted committed = std::move(stored).finish();
    const int archived = committed.counts().ledgerRecords;
    noteArchived(run);
    // The record of card changes loses the lines that the archive now holds, in the
    // caller's commit; the network's identity is not given here, as maintenance on does
    // not give it.
    std::move(committed).stageFolderFiles(false);
    return archived;
}

// Resets one terminal in one commit, under the folder lock, after archiving what its
// ledgers hold that the last archive run did not store. Prints its line.
void resetOne(resetRun *run, const terminalFiles &t) {
    lockOrFail();
    if (nothingToReset(t)) {
        unlockFolder();
        std::printf("reset %d: nothing to reset, no records and counter already 0\n", t.number);
        return;
    }
    int archivedSince = 0;
    const networkState state = stateOrFail();
    if (!holdsOnlyArchived(*run, state, t.modeLedger) || !holdsOnlyArchived(*run, state, t.terminalLedger))
        archivedSince = archiveBeforeReset(run);
    const int counterBefore = counterOf(t);
    for (const paymentData &r : ledgerOrFail(t.modeLedger))
        if (r.inOut_P == 1) run->removedBoardings.emplace_back(r, t.number == 5001 ? "5001" : "any metro station");
    // A FIFO, device, socket or link in place of the info file holds no counter: it goes,
    // and the commit writes the file at counter 0 where it stood.
    if (fileFacts info{};
        lookAt(t.infoFile, false, &info) && (info.kind == fileKind::other || info.kind == fileKind::link))
        if (!removeFile(t.infoFile))
            fail("the terminal info file, which is not a regular file, cannot be replaced: " + causeOf(lastFault.error),
                 t.infoFile);
    const resetOutcome reset = stageTerminalReset(t);
    switch (reset.fault) {
        case resetFault::none: break;
        case resetFault::stateUnreadable: fail(reset.problem, reset.where);
        case resetFault::ledgerUnreadable:
            fail("the ledger cannot be counted before it is reset: " + causeOf(lastFault.error), reset.where);
        case resetFault::countsFull: fail("the network's state file cannot count another reset", reset.where);
        case resetFault::tooMuchToStage: fail("too much to write at once", reset.where);
        case resetFault::commitFailed: fail("cannot write the network's files", reset.where);
    }
    commitOrFail();
    // The emptied ledgers hold nothing to archive, whatever their counts say.
    for (const char *ledger : {t.modeLedger, t.terminalLedger}) run->archived[ledgerIndex(ledger)].records.clear();
    unlockFolder();
    const int removed = reset.removedFromMode + reset.removedFromTerminal;
    std::printf("reset %d: removed %d ledger record%s (%d of %s, %d of %s), counter now 0 (was %s)", t.number, removed,
                removed == 1 ? "" : "s", reset.removedFromMode, t.modeLedger, reset.removedFromTerminal,
                t.terminalLedger,
                counterBefore < 0 ? "no counter of this terminal" : std::to_string(counterBefore).c_str());
    if (archivedSince > 0)
        std::printf("; archived %d record%s that came in since first", archivedSince, archivedSince == 1 ? "" : "s");
    std::fputs("\n", stdout);
}

// The cards still aboard on a boarding that the resets removed.
std::vector<strandedCard> strandedByReset(const resetRun &run) {
    std::vector<strandedCard> stranded;
    if (run.removedBoardings.empty()) return stranded;
    // Read without the folder lock, so that no tap waits for the cards to be read: a card
    // tapped meanwhile has left its boarding behind, and is no longer stranded.
    for (const folderCard &c : readCards()) {
        if (c.card.inOut_t != 1) continue;
        for (const auto &[boarding, resetAt] : run.removedBoardings)
            if (boarding.terminalInfo == c.card.terminalInfoFromCard_t &&
                boarding.lastTimeInfo_P == c.card.lastTimeInfo_t) {
                stranded.push_back({c.number, c.card, resetAt});
                break;
            }
    }
    return stranded;
}

int runReset(std::vector<std::string> args) {
    rejectOptions(args);
    std::vector<const terminalFiles *> named;
    for (const std::string &a : args) {
        const terminalFiles *t = nullptr;
        for (const terminalFiles &candidate : TERMINALS)
            if (a == std::to_string(candidate.number)) t = &candidate;
        if (t == nullptr) usageError("terminal number is not served here; the terminals are 5001 and 7001-7005", a);
        if (std::find(named.begin(), named.end(), t) != named.end()) usageError("a terminal is named twice", a);
        named.push_back(t);
    }
    lockNetworkOrFail();
    // A folder in place of an info file is the operator's to take away: reset writes the
    // file again once it is gone.
    for (const terminalFiles &t : TERMINALS)
        if (fileFacts info{}; (args.empty() || std::find(named.begin(), named.end(), &t) != named.end()) &&
                              lookAt(t.infoFile, false, &info) && info.kind == fileKind::folder)
            fail("a folder stands in place of the terminal info file; once it is taken away, a reset writes the file",
                 t.infoFile);
    // The archive first, with the lock order of every archive run: nothing is reset when
    // it cannot be written.
    resetRun run;
    const int archived = archiveBeforeReset(&run);
    commitOrFail();
    unlockFolder();
    sayArchived(archived);
    for (const terminalFiles &t : TERMINALS)
        if (args.empty() || std::find(named.begin(), named.end(), &t) != named.end()) resetOne(&run, t);
    sayStrandedCards(strandedByReset(run));
    return 0;
}

constexpr const char *NAME_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] name NAME\n"
    "\n"
    "Gives the network the name NAME beside its identity, in place of the one it had, in\n"
    "one commit of .network; init --name gives a new network one. A name has 1 to 64\n"
    "printable ASCII characters (a space to a tilde: no control character, tab or line\n"
    "end, nothing beyond ASCII) and neither begins nor ends with a space; the identity\n"
    "stays what it is. report, its page, check's summary and report --networks each\n"
    "show it, escaped as every text from outside (a backslash doubled). The next archive\n"
    "run stores it in the archive beside the identity, where the other networks of a\n"
    "PostgreSQL archive see it in their report --networks each. A NAME that begins with\n"
    "'-' follows \"--\".\n";

int runName(std::vector<std::string> args) {
    rejectOptions(args);
    if (args.empty()) usageError("name needs the network's name", "name");
    if (args.size() > 1) usageError("name takes one name; quote a name with spaces", args[1]);
    refuseBadName(args[0]);
    lockNetworkOrFail();
    networkState state = stateOrFail();
    const std::string before = state.name;
    if (before == args[0]) {
        unlockFolder();
        std::printf("this network is named %s already; nothing changed\n", printable(before).c_str());
        return 0;
    }
    std::snprintf(state.name, sizeof state.name, "%s", args[0].c_str());
    char stateText[NETWORK_STATE_TEXT_CAP];
    stage(NETWORK_STATE_FILE, std::string(stateText, formatNetworkState(state, stateText, sizeof stateText)));
    commitOrFail();
    unlockFolder();
    std::printf("named this network %s%s\n", printable(args[0]).c_str(),
                before.empty() ? "" : (" (was " + printable(before) + ")").c_str());
    return 0;
}

}  // namespace

extern const networkCommand INIT_COMMAND = {"init", INIT_HELP, runInit, "--name", "--force"};
extern const networkCommand NAME_COMMAND = {"name", NAME_HELP, runName};
extern const networkCommand MAINTENANCE_COMMAND = {"maintenance", MAINTENANCE_HELP, runMaintenance};
extern const networkCommand RESET_COMMAND = {"reset", RESET_HELP, runReset};
