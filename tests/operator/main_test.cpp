// The operator's companion command against the terminal: a network from init to a
// shown tap and a reset, top-ups, what show reports and warns of, settling a commit
// that could not be finished, the command's refusals in hostile folders, and the
// installed manual pages and completion.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "injection.h"
#include "testSupport.h"

// The tests mix commands started in folder with bare relative names given to mkdir, symlink and
// readFile, so the test process has to stand in that same folder. A helper that changes the
// working directory would break them.
class FareNetwork : public FolderTest {};

// Follows one card through a whole trip and then a reset. The boarding at 7003 takes 1050 from
// 5000 and leaves 3950, the alighting at 7005 forty seconds later takes 200 and leaves 3750, and
// the two charges add up to the 1250 that the metro mode ledger reports.
TEST_F(FareNetwork, InitCardTapShowAndReset) {
    ASSERT_EQ(network(folder, "init").status, 0);
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030000");
    EXPECT_EQ(readFile("enable.txt"), "0");
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    EXPECT_EQ(readFile("0012"), "0,0,0,5000,0");

    // The moment is handed to the terminal so that the printed times are known: 14:07:10 and
    // 14:07:50 come back in the listing below. The terminal info value in a record is the one
    // before the tap, hence 70030000 in the ledger while the file has moved on to 70030001.
    EXPECT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    EXPECT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
    runResult shown = network(folder, "show");
    EXPECT_EQ(shown.status, 0);
    for (const char *line : {"  0012  no         3750  03-05 14:07:50  7005\n",
                             "metro mode ledger (paymentData_UM.txt): 2 records, 1250 charged\n",
                             "  03-05 14:07:10  7003      boarding      1050  70030000\n",
                             "  03-05 14:07:50  7005      alighting      200  70050000\n",
                             "terminal 7005 ledger, terminal info value 70050001 (paymentData_7005.txt): 1 record, 200 "
                             "charged\n",
                             "bus mode ledger (paymentData_UB.txt): 0 records, 0 charged\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\nin\n" << shown.out;

    ASSERT_EQ(network(folder, "maintenance on").status, 0);
    EXPECT_EQ(readFile("enable.txt"), "1");
    // The typed line is the same as for a tap, but with enable.txt at 1 the run resets 7005
    // instead, and the line after the dialogue is how the terminal tells it.
    EXPECT_EQ(runTerminal(folder, "0012 7005\n").out,
              std::string(DIALOGUE) + "***Server is Calculating Please, Wait Just Seconds***\n");
    ASSERT_EQ(network(folder, "maintenance off").status, 0);
    shown = network(folder, "show");
    // A reset at one station empties the shared metro ledger and that station's own ledger, and
    // puts its counter back to 0. Terminal 7003 was not typed, so it keeps its counter at 1 and
    // its one record, which the last check below holds on to.
    EXPECT_NE(shown.out.find("metro mode ledger (paymentData_UM.txt): 0 records, 0 charged\n"), std::string::npos);
    EXPECT_NE(shown.out.find("terminal 7005 ledger, terminal info value 70050000"), std::string::npos);
    EXPECT_NE(shown.out.find("terminal 7003 ledger, terminal info value 70030001 (paymentData_7003.txt): 1 record"),
              std::string::npos);
}

TEST_F(FareNetwork, RefusesWhatWouldLoseOrMisplaceData) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    auto before = folderSnapshot();
    const refusal rows[] = {
        {"init", "a network is already laid out here; --force lays out a new one (enable.txt)"},
        {"card 0012 100", "card already exists; --force replaces it (0012)"},
        {"card ../0012 100", "card number may not contain / (../0012)"},
        {"card paymentData_UM.txt 100", "card number names one of the terminal's own files (paymentData_UM.txt)"},
        {"card 01234567890123456789 100", "card number must have 1 to 19 characters (01234567890123456789)"},
        {"card 0013 12x", "balance must be a whole number between -2147483648 and 2147483647 (12x)"},
        {"card 0013 99999999999", "balance must be a whole number between -2147483648 and 2147483647 (99999999999)"},
        {"card 0013", "card takes a card number and a balance; see 'fare-network card --help' (0013)"},
        {"card 0013 ' 5'", "balance must be a whole number between -2147483648 and 2147483647 ( 5)"},
        {"card \"$(printf 'a\\033[2Jb')\" 5", "card number may not hold control characters (a\\x1b[2Jb)"},
        {"topup 0012 0", "amount must be a whole number from 1 to 2147483647 (0)"},
        {"topup 0012 -5", "amount must be a whole number from 1 to 2147483647 (-5)"},
        {"topup 0012 2147483648", "amount must be a whole number from 1 to 2147483647 (2147483648)"},
        {"topup 0099 5", "no such card (0099)"},
        {"topup 0012", "topup takes a card number and an amount; see 'fare-network topup --help' (0012)"},
        {"topup 0012 5 --force", "unknown option; see 'fare-network topup --help' (--force)"},
        {"maintenance maybe", "maintenance takes on or off; see 'fare-network maintenance --help' (maybe)"},
        {"show 0012 extra", "show takes at most one card number; see 'fare-network show --help' (extra)"},
        {"show 0099", "no such card (0099)"},
        {"show paymentData_UM.txt", "card number names one of the terminal's own files (paymentData_UM.txt)"},
        {"settle now", "settle takes no arguments but --discard; see 'fare-network settle --help' (now)"},
        {"frobnicate", "unknown command; see 'fare-network --help' (frobnicate)"},
        {"", "no command given; see 'fare-network --help' (fare-network)"},
        {"-C", "-C needs the network folder after it; see 'fare-network --help' (-C)"},
        {"show -C", "-C needs the network folder after it; see 'fare-network --help' (-C)"},
        {"-C . show -C .", "-C may be given only once; see 'fare-network --help' (.)"},
        {"-C nosuchfolder show", "cannot enter the network folder: No such file or directory (nosuchfolder)"},
    };
    for (const refusal &r : rows) {
        runResult result = network(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    for (const char *help :
         {"--help", "-h", "help", "help topup", "init --help", "card --help", "topup --help", "maintenance --help",
          "show -h", "settle --help", "archive -h", "report -h", "move-archive --help", "copy-archive --help"}) {
        runResult result = network(folder, help);
        EXPECT_EQ(result.status, 0) << help;
        EXPECT_EQ(result.out.rfind("usage: fare-network", 0), 0u) << help;
    }
    EXPECT_EQ(network(folder, "card 0012 100 --force").status, 0);
    EXPECT_EQ(readFile("0012"), "0,0,0,100,0");
    runResult forced = network(folder, "init --force");
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out,
              "laid out a network in " + folder +
                  ": terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n"
                  "archived 1 new ledger record into .fare-archive.sqlite first\n"
                  "removed 1 ledger record: 1 from the two mode ledgers, 0 from the six terminal ledgers\n");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "");
    EXPECT_EQ(readFile("0012"), "0,0,0,100,0");
}

// Neither the options nor a wrong argument may start the dialogue. The folder has no network in
// it, so the snapshot would also show a file made by a run that got further than its arguments.
TEST_F(FareNetwork, TerminalHelpAndVersionTouchNoFile) {
    auto before = folderSnapshot();
    runResult help = runShell(folder, std::string(FARE_TERMINAL_BIN) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fare-terminal", 0), 0u);
    runResult version = runShell(folder, std::string(FARE_TERMINAL_BIN) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "fare-terminal 1.0.0\n");
    // A complete tap waits on standard input here. Empty standard output shows that the argument
    // is refused before the terminal prints its dialogue.
    runResult bad = runShell(folder, std::string(FARE_TERMINAL_BIN) + " 7003", "0012 7003\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "fare-terminal: unknown argument; see 'fare-terminal --help' (7003)\n");
    EXPECT_EQ(folderSnapshot(), before);
}

namespace {

// A ledger of count records of taps at a terminal.
std::string ledgerOf(int count, int terminalInfo) {
    // The records are copies of one another, with the same time and terminal info value, because
    // the tests that use them look at how many there are. A count of 0 gives an empty ledger.
    std::string text;
    for (int i = 0; i < count; ++i) text += "305140710,0,1,1050," + std::to_string(terminalInfo) + "\n";
    return text;
}

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(FareNetwork, TopUpAddsToTheBalanceWithinWhatACardHolds) {
    layOutNetwork();
    // The third field is 1, so this card is aboard. The top-up must replace the fourth field
    // alone, 3950 + 1000 = 4950, and keep the time and terminal info value that the alighting will
    // need.
    writeFile("0012", "305140710,0,1,3950,70030000");
    runResult topped = network(folder, "topup 0012 1000");
    EXPECT_EQ(topped.status, 0) << topped.err;
    EXPECT_EQ(topped.out, "topped up card 0012 by 1000: balance 4950, was 3950\n");
    EXPECT_EQ(readFile("0012"), "305140710,0,1,4950,70030000");  // the trip stays as it was
    runResult shown = network(folder, "show 0012");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out,
              "  card  aboard  balance  last tap        terminal\n"
              "  0012  yes        4950  03-05 14:07:10  7003\n");

    struct row {
        const char *card;
        const char *amount;
        const char *after;  // nullptr: refused, the card unchanged
    };
    // The rows stand on both sides of the limit: 2147483000 + 647 is exactly 2147483647 and goes
    // through, 648 is one too many. Starting from -2147483648, the largest amount gives -1, so a
    // wide range between the two numbers is no reason to refuse.
    const row rows[] = {
        {"0,0,0,-500,0", "200", "0,0,0,-300,0"}, {"0,0,0,2147483000,0", "647", "0,0,0,2147483647,0"},
        {"0,0,0,2147483000,0", "648", nullptr},  {"0,0,0,-2147483648,0", "2147483647", "0,0,0,-1,0"},
        {"0,0,0,1,0", "2147483647", nullptr},
    };
    for (const row &r : rows) {
        writeFile("0013", r.card);
        runResult result = network(folder, std::string("topup 0013 ") + r.amount);
        if (r.after != nullptr) {
            EXPECT_EQ(result.status, 0) << r.card << " + " << r.amount << result.err;
            EXPECT_EQ(readFile("0013"), r.after);
        } else {
            EXPECT_EQ(result.status, 2) << r.card << " + " << r.amount;
            // Works out the refused balance that the message must name. Skipping six characters
            // passes the leading "0,0,0,", so each row's card must begin that way, and stoll stops
            // at the next comma. The sum needs long long: 2147483000 + 648 = 2147483648 no longer
            // fits an int.
            long long would = std::stoll(std::string(r.card).substr(6)) + std::stoll(r.amount);
            EXPECT_EQ(result.err, "fare-network: the balance would be " + std::to_string(would) +
                                      "; a balance must be between -2147483648 and 2147483647 (0013)\n");
            EXPECT_EQ(readFile("0013"), r.card);
        }
    }
    // A file whose text is no card record is refused with the same line by a command that would
    // change it and by one that just reads it.
    writeFile("0014", "not a card");
    EXPECT_EQ(network(folder, "topup 0014 5").err, "fare-network: card file does not hold a card record (0014)\n");
    EXPECT_EQ(network(folder, "show 0014").err, "fare-network: card file does not hold a card record (0014)\n");
}

// Output that cannot be written is said on standard error, and the status tells whether
// the command's work was done (3) or nothing changed (2).
TEST_F(FareNetwork, OutputThatCannotBeWrittenIsNeverReportedAsSuccess) {
    // The card and the ledger record give the commands below something to change: without the
    // record, init --force would find paymentData_UM.txt empty and leave it looking the same.
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    const std::string noOutput =
        "fare-network: the output cannot be written: No space left on device (standard output)\n";
    const std::string doneNoOutput =
        "fare-network: done, but its output cannot be written: No space left on device (standard output)\n";
    struct row {
        const char *args;
        // 2 where nothing changed, so that the command can simply be run again; 3 where the work
        // is done and just the message was lost.
        int status;
        const char *changes;  // the file that the command changes, or nullptr
    };
    // The rows share one folder and their order counts. Maintenance goes on before it goes off, so
    // that each of the two changes enable.txt, and init --force comes last because it empties the
    // ledger.
    const row rows[] = {
        {"--help", 2, nullptr},
        {"--version", 2, nullptr},
        {"topup --help", 2, nullptr},
        {"show --help", 2, nullptr},
        {"topup 0012 1000", 3, "0012"},
        {"card 0013 700", 3, "0013"},
        {"archive", 3, ".fare-archive.sqlite"},
        {"report", 2, nullptr},
        {"report --csv", 2, nullptr},
        {"maintenance on", 3, "enable.txt"},
        {"maintenance off", 3, "enable.txt"},
        {"init --force", 3, "paymentData_UM.txt"},
    };
    for (const row &r : rows) {
        auto before = folderSnapshot();
        // Linux's /dev/full takes the open but fails each write with "No space left on device",
        // which stands in for a full disk behind a redirected output.
        runResult result = network(folder, std::string(r.args) + " >/dev/full");
        EXPECT_EQ(result.status, r.status) << r.args;
        EXPECT_EQ(result.err, r.status == 3 ? doneNoOutput : noOutput) << r.args;
        auto after = folderSnapshot();
        if (r.changes == nullptr) {
            EXPECT_EQ(after, before) << r.args;
        } else {
            // Indexing a map with a missing name yields an empty text, so a file that the command
            // creates, such as 0013, counts as changed too. This is also why both snapshots are
            // plain variables and not const.
            EXPECT_NE(after[r.changes], before[r.changes]) << r.args;
        }
    }
    // 5000 + 1000, added once although the command ended with 3. A script that took 3 for a
    // failure and ran the top-up again would add the money twice.
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
    // A closed standard output is no place to write either.
    runResult closed = network(folder, "topup 0012 1 >&-");
    // With ">&-" the program starts without a standard output at all, so its write fails with
    // another error than on a full disk. The top-up is still carried out, 6000 + 1 = 6001, and
    // status 3 says so.
    EXPECT_EQ(closed.status, 3);
    EXPECT_EQ(closed.err,
              "fare-network: done, but its output cannot be written: Bad file descriptor (standard output)\n");
    EXPECT_EQ(readFile("0012"), "0,0,0,6001,0");
    // show keeps its own line for the listing it could not print.
    runResult shown = network(folder, "show >/dev/full");
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "fare-network: the report cannot be written: No space left on device (standard output)\n");
}

TEST_F(FareNetwork, ShowSaysWhetherMaintenanceIsOnAndWarnsBeforeLimits) {
    layOutNetwork();
    runResult on = network(folder, "maintenance on");
    EXPECT_EQ(on.status, 0);
    EXPECT_TRUE(holds(on.out, "every run of fare-terminal now resets the terminal typed at it instead of making a tap"))
        << on.out;
    // Checking the beginning of the output pins the maintenance line above everything else, where
    // an operator sees it before the lists.
    runResult shown = network(folder, "show");
    EXPECT_EQ(shown.out.rfind("maintenance: on (enable.txt holds 1): every run of fare-terminal resets the terminal "
                              "typed at it and makes no tap\n\ncards: 0\n",
                              0),
              0u)
        << shown.out;
    EXPECT_EQ(network(folder, "maintenance off").out, "maintenance off\nruns of fare-terminal make taps again\n");
    EXPECT_EQ(network(folder, "show").out.rfind("maintenance: off\n\ncards: 0\n", 0), 0u);

    // Just below each limit there is no warning; at it there is one.
    writeFile("paymentData_UM.txt", ledgerOf(90, 70030000));
    // The ledger of 7003 stays at 89 while the metro ledger above has 90, the first count that is
    // warned of. The counters do the same: 9900 at 7003 warns and 9899 at 7004 does not. The value
    // in the file of 7005 is well formed but belongs to another number, so it is refused as not
    // being its own.
    writeFile("paymentData_7003.txt", ledgerOf(89, 70030000));
    writeFile("paymentData_UB.txt", ledgerOf(100, 50010000));
    writeFile("terminalInfo_7003.txt", "70039900");
    writeFile("terminalInfo_7004.txt", "70049899");
    writeFile("terminalInfo_7005.txt", "70060000");
    shown = network(folder, "show");
    EXPECT_EQ(shown.status, 0);
    // The text runs on to the line "cards: 0", so the comparison also fails on a warning too many,
    // such as one for 7004 or for the ledger with 89 records. It fixes the order as well: the bus
    // ledger, the metro ledger, then the terminals by number.
    EXPECT_EQ(shown.out.rfind(
                  "maintenance: off\n"
                  "warning: bus mode ledger (paymentData_UB.txt) holds 100 of its 100 records; taps that use it are "
                  "refused until a maintenance reset at 5001 empties it\n"
                  "warning: metro mode ledger (paymentData_UM.txt) holds 90 of its 100 records; once it is full, taps "
                  "that use it are refused until a maintenance reset at any metro station empties it\n"
                  "warning: terminal 7003's tap counter stands at 9900 (terminalInfo_7003.txt); at 9999 its taps are "
                  "refused until a maintenance reset at 7003\n"
                  "warning: terminalInfo_7005.txt holds 70060000, no terminal info value of 7005; its taps are "
                  "refused until a maintenance reset at 7005\n"
                  "\ncards: 0\n",
                  0),
              0u)
        << shown.out;

    // What a reset cannot mend is said so: a damaged ledger, whose records cannot be
    // archived first, and a terminal info file that a tap cannot use.
    writeFile("paymentData_UM.txt", "garbage\n");
    // Clears the earlier warnings, so that what is left to report is the garbage in the metro
    // ledger and the file of 7001.
    writeFile("paymentData_UB.txt", "");
    writeFile("terminalInfo_7003.txt", "70030000");
    writeFile("terminalInfo_7005.txt", "70050000");
    writeFile("terminalInfo_7001.txt", "PWNED");
    shown = network(folder, "show");
    EXPECT_EQ(shown.out.rfind(
                  "maintenance: off\n"
                  "warning: metro mode ledger (paymentData_UM.txt): ledger holds a line that is not a record at line "
                  "1; taps that use it are refused until it is mended by hand (a maintenance reset archives a ledger "
                  "first, and cannot archive this one)\n"
                  "warning: terminalInfo_7001.txt does not begin with a number; the taps at 7001 are refused until a "
                  "maintenance reset at 7001\n"
                  "\ncards: 0\n",
                  0),
              0u)
        << shown.out;
    // The same fault shows up a second time further down, in the heading of the terminal's ledger,
    // where the terminal info value would otherwise stand.
    EXPECT_TRUE(holds(shown.out,
                      "terminal 7001 ledger, terminalInfo_7001.txt does not begin with a number "
                      "(paymentData_7001.txt)"))
        << shown.out;
}

TEST_F(FareNetwork, InitCountsTheLedgerRecordsItRemovesAndKeepsThemWithoutForce) {
    // Ledgers left behind by a network whose terminal info files are gone.
    writeFile("paymentData_UM.txt", ledgerOf(2, 70030000));
    writeFile("paymentData_7003.txt", ledgerOf(1, 70030000));
    auto before = folderSnapshot();
    runResult refused = network(folder, "init");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "fare-network: the ledgers still hold records of an earlier network; --force empties them "
              "(paymentData_UM.txt)\n");
    EXPECT_EQ(folderSnapshot(), before);
    writeFile("paymentData_UM.txt", "1,2,3\n");
    EXPECT_EQ(network(folder, "init").err,
              "fare-network: ledger holds a line that is not a record; --force empties the ledgers "
              "(paymentData_UM.txt)\n");

    // --force archives every record first, and a damaged line cannot be archived: nothing
    // changes until the operator mends the line.
    before = folderSnapshot();
    runResult damaged = network(folder, "init --force");
    EXPECT_EQ(damaged.status, 2);
    EXPECT_EQ(damaged.err,
              "fare-network: ledger holds a line that is not a record, so it cannot be archived "
              "(paymentData_UM.txt line 1)\n");
    EXPECT_EQ(folderSnapshot(), before);
    writeFile("paymentData_UM.txt", "");
    runResult forced = network(folder, "init --force");
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out,
              "laid out a network in " + folder +
                  ": terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n"
                  "archived 1 new ledger record into .fare-archive.sqlite first\n"
                  "removed 1 ledger record: 0 from the two mode ledgers, 1 from the six terminal ledgers\n");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "");
    EXPECT_EQ(readFile("paymentData_7003.txt"), "");
}

TEST_F(FareNetwork, ArgumentsWorkAsInOtherUnixTools) {
    runResult version = network(folder, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "fare-network 1.0.0\n");
    // The network goes into a folder inside the test's folder, so that a command which ignored -C
    // would work in the wrong place and be noticed.
    ASSERT_EQ(mkdir("net", 0755), 0);
    // -C before or after the command; messages name the folder as it was given.
    EXPECT_EQ(network(folder, "-C net init").status, 0);
    EXPECT_EQ(network(folder, "card 0012 5000 -C net").status, 0);
    EXPECT_EQ(readFile("net/0012"), "0,0,0,5000,0");
    runResult shown = network(folder, "show -C net 0012");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(holds(shown.out, "  0012  no         5000")) << shown.out;
    // The parent folder has no network of its own, and the one in net is not searched for. Without
    // -C the message gives the full path of the folder it looked in.
    EXPECT_EQ(network(folder, "show").err,
              "fare-network: no network is laid out here; 'fare-network init' lays one out (" + folder + ")\n");
}

// Every form of an option that git and the GNU tools take does what its spaced form does,
// and "--" ends the options of every command; mistakes point to the command's own help.
TEST_F(FareNetwork, TakesTheOptionFormsOfOtherTools) {
    ASSERT_EQ(mkdir("net", 0755), 0);
    ASSERT_EQ(network(folder, "-Cnet init").status, 0);
    ASSERT_EQ(network(folder, "-C net card 0012 5000").status, 0);
    struct form {
        const char *args;
        int status;
        const char *outBegins;
    };
    const form forms[] = {
        {"-Cnet show 0012", 0, "  card  aboard"},
        {"show 0012 -Cnet", 0, "  card  aboard"},
        {"-C net --archive=.north.sqlite archive", 0, "archived 0 new ledger records into .north.sqlite"},
        {"-Cnet archive --archive .north.sqlite", 0, "archived 0 new ledger records into .north.sqlite"},
        {"-Cnet report --from=2026-01-01 --to=2026-01-31 --csv", 0, "from,to,table,row,count,amount"},
        {"-Cnet report --csv --to 2026-01-31 --from=2026-01-01", 0, "from,to,table,row,count,amount"},
        {"-Cnet adjust -- -50 'counted short'", 0, "recorded an adjustment of -50: counted short"},
        {"-Cnet adjust -50 -- -refund", 0, "recorded an adjustment of -50: -refund"},
        {"-Cnet topup -- 0012 5", 0, "topped up card 0012"},
        {"-Cnet archive --", 0, "archived 0 new ledger records"},
        {"-Cnet maintenance -- off", 0, "maintenance off"},
        {"--version --help", 0, "fare-network 1.0.0"},
        {"--help --version", 0, "usage: fare-network"},
        {"--help report", 0, "usage: fare-network [-C DIR] [--archive PATH] report"},
        {"help report", 0, "usage: fare-network [-C DIR] [--archive PATH] report"},
        {"help --help", 0, "usage: fare-network"},
        {"-C=net show 0012", 0, "  card  aboard"},
        {"-Cnet -- show 0012", 0, "  card  aboard"},
        {"-- show 0012 -C net", 0, "  card  aboard"},
        {"-Cnet show --numbers=00", 0, "0012\n"},
        {"-Cnet show --numbers 00", 0, "0012\n"},
        {"-Cnet report -- --csv", 2, ""},
        {"-Cnet report --csv=yes", 2, ""},
        {"--version show", 2, ""},
    };
    for (const form &f : forms) {
        runResult r = network(folder, f.args);
        EXPECT_EQ(r.status, f.status) << f.args << "\n" << r.err;
        EXPECT_EQ(r.out.rfind(f.outBegins, 0), 0u) << f.args << "\n" << r.out;
    }
    const refusal mistakes[] = {
        {"-Cnet shwo",
         "unknown command; did you mean 'fare-network show'? 'fare-network --help' lists the commands (shwo)"},
        {"-Cnet reprot --csv",
         "unknown command; did you mean 'fare-network report'? 'fare-network --help' lists the "
         "commands (reprot)"},
        {"-Cnet arch",
         "unknown command; did you mean 'fare-network archive'? 'fare-network --help' lists the commands "
         "(arch)"},
        {"-Cnet zzz", "unknown command; see 'fare-network --help' (zzz)"},
        {"-Cnet report --pdf",
         "report takes --from DATE, --to DATE, --by day, --networks all|each and --csv or --html "
         "FILE; see 'fare-network report --help' (--pdf)"},
        {"-Cnet report --by=week",
         "--by is day (one row for each day of the period); see 'fare-network report --help' "
         "(week)"},
        {"-Cnet adjust 5", "adjust takes an amount and a reason; see 'fare-network adjust --help' (5)"},
        {"-Cnet check --fast",
         "check takes only --csv, --quiet and --recount; see 'fare-network check --help' (--fast)"},
        // A mistyped option, as a mistyped command, with the one it most likely meant.
        {"-Cnet show --numbrs",
         "unknown option; did you mean '--numbers'? 'fare-network show --help' lists the options (--numbrs)"},
        {"-Cnet show --num",
         "unknown option; did you mean '--numbers'? 'fare-network show --help' lists the options "
         "(--num)"},
        {"-Cnet show --archiv .x.sqlite",
         "unknown option; did you mean '--archive'? 'fare-network show --help' lists the options (--archiv)"},
        {"--C net show", "unknown option; did you mean '-C'? 'fare-network --help' lists the options (--C)"},
        {"-Cnet report --htm x.html",
         "unknown option; did you mean '--html'? 'fare-network report --help' lists the options (--htm)"},
        {"-Cnet check --cvs",
         "unknown option; did you mean '--csv'? 'fare-network check --help' lists the options "
         "(--cvs)"},
        {"-Cnet init --froce",
         "unknown option; did you mean '--force'? 'fare-network init --help' lists the options "
         "(--froce)"},
        {"-Cnet show --zzz", "unknown option; see 'fare-network show --help' (--zzz)"},
        {"--zzz show", "unknown option; see 'fare-network --help' (--zzz)"},
        {"-Cnet init --force=yes", "--force takes no value; see 'fare-network init --help' (--force=yes)"},
        {"-Cnet show --aboard --numbers",
         "show --numbers lists the card numbers alone; it takes no --aboard; see 'fare-network show --help' "
         "(--aboard)"},
        {"-Cnet show --numbers --csv",
         "show --numbers lists the card numbers alone; it takes no --csv; see 'fare-network show --help' (--csv)"},
        {"-Cnet show --numbers 0 --numbers=1",
         "--numbers may be given only once; see 'fare-network show --help' (--numbers)"},
        {"-Cnet move-archive ''",
         "move-archive needs the archive to move the books into, not an empty one; see 'fare-network move-archive "
         "--help' (move-archive)"},
        // -C names a folder that stands; init FOLDER makes one.
        {"-C nonet init",
         "cannot enter the network folder: No such file or directory; 'fare-network init FOLDER' makes a new folder "
         "and lays the network out in it (nonet)"},
        {"-C nonet show", "cannot enter the network folder: No such file or directory (nonet)"},
    };
    for (const refusal &m : mistakes) {
        runResult r = network(folder, m.args);
        EXPECT_EQ(r.status, 2) << m.args;
        EXPECT_EQ(r.err, std::string("fare-network: ") + m.message + "\n") << m.args;
    }
}

// Every option that takes a value refuses an empty one, in either form, before it reads or
// writes anything: an empty value would read as no option at all (retire --to "" retired
// the card and moved its balance nowhere). The table holds every option that a usage line
// of the helps gives a value.
TEST_F(FareNetwork, EveryOptionThatTakesAValueRefusesAnEmptyOne) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0015 300").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    writeFile(".list", "0013,100\n");
    const auto before = folderSnapshot(".", true);
    struct emptyValue {
        const char *command;  // the command whose option it is; "" for an option of every command
        const char *head;     // what stands before the option
        const char *option;
        const char *tail;  // and after its value
    };
    const emptyValue rows[] = {
        {"", "", "-C", " show"},
        {"", "show ", "-C", ""},
        {"", "", "--archive", " archive"},
        {"", "reset ", "--archive", ""},
        {"", "", "--archive", " copy-archive .fare-archive.sqlite"},
        {"init", "init ", "--name", ""},
        {"card", "card ", "--from", ""},
        {"retire", "retire 0015 ", "--to", ""},
        {"retire", "retire ", "--to", " 0015"},
        {"adjust", "adjust 5 why ", "--card", ""},
        {"adjust", "adjust ", "--card", " 5 why"},
        {"report", "report ", "--from", " --to 2026-03-05"},
        {"report", "report --from 2026-03-05 ", "--to", ""},
        {"report", "report ", "--by", " --csv"},
        {"report", "report ", "--html", ""},
        {"report", "report ", "--networks", ""},
        {"show", "show ", "--numbers", ""},
        {"history", "history 0012 ", "--from", ""},
        {"history", "history ", "--to", " 0012"},
    };
    std::set<std::string> covered;
    for (const emptyValue &row : rows) {
        const std::string option = row.option;
        covered.insert(std::string(row.command) + (*row.command != '\0' ? " " : "") + option);
        std::vector<std::string> forms = {row.head + option + " ''" + row.tail};
        // -CDIR with no DIR is -C itself, which takes the next word.
        if (option != "-C") forms.push_back(row.head + option + "=" + row.tail);
        const std::string help = std::string("see 'fare-network ") + row.command + (*row.command != '\0' ? " " : "");
        for (const std::string &args : forms) {
            runResult r = network(folder, args);
            EXPECT_EQ(r.status, 2) << args;
            EXPECT_EQ(r.out, "") << args;
            EXPECT_EQ(r.err, "fare-network: " + option + " may not be given an empty value; " + help + "--help' (" +
                                 option + ")\n")
                << args;
            EXPECT_EQ(folderSnapshot(".", true), before) << args;
        }
    }
    // The options that the usage lines give a value ("[--to NEW]", "--archive URI"): those
    // before the command are every command's.
    runResult usage = network(folder, "--help");
    ASSERT_EQ(usage.status, 0);
    std::set<std::string> commands;
    std::istringstream listed(usage.out.substr(usage.out.find("\ncommands:\n")));
    for (std::string line; std::getline(listed, line) && line != "options:";)
        if (line.size() > 2 && line.rfind("  ", 0) == 0 && std::islower(static_cast<unsigned char>(line[2])))
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
    commands.insert("copy-archive");
    ASSERT_GT(commands.size(), 15u);
    const std::regex valued("(?:^|[ \\[])(-{1,2}[A-Za-z][a-z-]*) \\[?[A-Za-z][A-Za-z|]*(?=[ \\]]|$)");
    std::set<std::string> given;
    for (const std::string &command : commands) {
        std::istringstream help(network(folder, command + " --help").out);
        for (std::string line; std::getline(help, line);) {
            if (line.rfind("usage: fare-network ", 0) != 0 && line.rfind("       fare-network ", 0) != 0) continue;
            const std::size_t named = (line + " ").find(" " + command + " ");
            for (auto m = std::sregex_iterator(line.begin(), line.end(), valued); m != std::sregex_iterator(); ++m) {
                const bool everyCommand = static_cast<std::size_t>(m->position(1)) < named;
                given.insert(everyCommand ? m->str(1) : command + " " + m->str(1));
            }
        }
    }
    EXPECT_EQ(given, covered);
}

// The general help gives each command as its own help's usage line does, option for
// option, and each usage line the options of every command as the general help's first
// line does.
TEST_F(FareNetwork, TheGeneralHelpGivesEachCommandAsItsOwnUsageLine) {
    runResult usage = network(folder, "--help");
    ASSERT_EQ(usage.status, 0);
    const std::string everyCommand = "fare-network [-C DIR] [--archive PATH] ";
    ASSERT_EQ(usage.out.rfind("usage: " + everyCommand + "COMMAND [ARGS]\n", 0), 0u) << usage.out;
    std::istringstream listed(usage.out.substr(usage.out.find("\ncommands:\n") + 11));
    int compared = 0;
    for (std::string line; std::getline(listed, line) && !line.empty();) {
        if (line.size() < 3 || line.rfind("  ", 0) != 0 || !std::islower(static_cast<unsigned char>(line[2]))) continue;
        const std::string synopsis = line.substr(2, line.find("  ", 2) - 2);
        const std::string command = synopsis.substr(0, synopsis.find(' '));
        if (command == "help") continue;
        runResult help = network(folder, command + " --help");
        ASSERT_EQ(help.status, 0) << command;
        bool found = false;
        std::istringstream lines(help.out);
        for (std::string usageLine; std::getline(lines, usageLine);)
            found = found || usageLine == "usage: " + everyCommand + synopsis ||
                    usageLine == "       " + everyCommand + synopsis;
        EXPECT_TRUE(found) << synopsis << "\n" << help.out.substr(0, help.out.find("\n\n"));
        ++compared;
    }
    EXPECT_GT(compared, 15);
}

// The examples of the manual page, as a new operator types them, one after the other in
// an empty folder (the cron and systemd lines aside): each runs, and the network they leave checks
// clean, so that no file they write stands in the network folder as a card's.
TEST_F(FareNetwork, TheManualPagesExamplesRunInAnEmptyFolder) {
    std::istringstream page(readFile(std::string(FARE_SOURCE_DIR) + "/man/fare-network.h2m"));
    std::string script = "set -e\n", bin = FARE_NETWORK_BIN, terminal = FARE_TERMINAL_BIN;
    bool inExample = false;
    int lines = 0;
    for (std::string line; std::getline(page, line);) {
        if (line == ".nf" || line == ".fi") {
            inExample = line == ".nf";
        } else if (inExample && line.find("* * *") == std::string::npos &&
                   line.find("systemctl") == std::string::npos) {
            script += line + "\n";
            ++lines;
        }
    }
    ASSERT_GT(lines, 8);
    const std::string path =
        "PATH='" + bin.substr(0, bin.rfind('/')) + ":" + terminal.substr(0, terminal.rfind('/')) + ":'\"$PATH\" ";
    writeFile(".examples.sh", script + "fare-network check\n");
    runResult r = runShell(folder, frozenClock("2026-03-05 10:00:00") + path + "sh .examples.sh");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("laid out a network"), std::string::npos);
    EXPECT_NE(r.out.find("check: network North line, depot 2: no faults"), std::string::npos) << r.out;
    EXPECT_TRUE(fileExists("north/reports/march.html"));
}

// A command run in the wrong folder must not start treating it as a network. The file 0012 holds a
// valid card record, so topup and show would have something to work on if they looked at the card
// before they looked for a network.
TEST_F(FareNetwork, EveryCommandButInitRefusesAFolderWithoutANetwork) {
    writeFile("0012", "0,0,0,5000,0");
    writeFile("notes.txt", "an unrelated folder");
    auto before = folderSnapshot();
    for (const char *args : {"show", "show 0012", "card 0013 100", "topup 0012 5", "maintenance on", "maintenance off",
                             "settle --discard", "archive", "report --from 2026-01-01 --to 2026-01-02"}) {
        runResult r = network(folder, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err,
                  "fare-network: no network is laid out here; 'fare-network init' lays one out (" + folder + ")\n")
            << args;
        EXPECT_EQ(folderSnapshot(), before) << args;
    }
    // Files that have nothing to do with a network, and even a card file, do not keep init from
    // laying one out.
    EXPECT_EQ(network(folder, "init").status, 0);
}

TEST_F(FareNetwork, HostileFilesNeitherHangNorAbortIt) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    // A link to itself cannot be followed to any file. The next one, 9999, leads to a real card,
    // so a command that followed it would change 0012 under another number.
    ASSERT_EQ(symlink("loop", "loop"), 0);
    ASSERT_EQ(symlink("0012", "9999"), 0);
    // Opening a FIFO for reading waits until some process opens it for writing, and nobody does
    // here. A command that opened it without looking first would hang.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("adir", 0755), 0);
    ASSERT_EQ(mkdir("adir/x", 0755), 0);
    const refusal rows[] = {
        {"card loop 100", "card number names a link, FIFO, device or socket, not a card file (loop)"},
        {"card 9999 100 --force", "card number names a link, FIFO, device or socket, not a card file (9999)"},
        {"card fifo 100 --force", "card number names a link, FIFO, device or socket, not a card file (fifo)"},
        {"card adir 100 --force", "card number names a folder, not a card file (adir)"},
        {"topup loop 5", "card number names a link, FIFO, device or socket, not a card file (loop)"},
        {"topup adir 5", "card number names a folder, not a card file (adir)"},
        {"show fifo", "card number names a link, FIFO, device or socket, not a card file (fifo)"},
    };
    for (const refusal &r : rows) {
        // If a command hangs, timeout ends it after 30 seconds and returns 124, so the row fails
        // on its status instead of stopping the whole test run.
        runResult result = runShell(folder, std::string("timeout 30 ") + FARE_NETWORK_BIN + " " + r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
    }
    runResult shown = runShell(folder, std::string("timeout 30 ") + FARE_NETWORK_BIN + " show");
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The listing counts one card: the link 9999 is passed over, although what it leads to is a
    // card record, and so are the FIFO and the folder.
    EXPECT_TRUE(holds(shown.out, "cards: 1\n  card  aboard  balance  last tap  terminal\n  0012  no ")) << shown.out;
    // None of the refused commands may have begun a commit, and none may have written through the
    // link or put a file in its place, not even with --force.
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_EQ(readFile("0012"), "0,0,0,5000,0");
    EXPECT_TRUE(std::filesystem::is_symlink("9999"));
}

namespace {

// Issues a card with every rename failing: the commit passes its point, but its new card
// file, waiting as a new file, is not put in place.
void leaveUnfinishedCardCommit(const std::string &dir, const std::string &card) {
    // The command reports success although each rename fails, because the commit is already
    // certain by then and a later run can finish it. The pending balance of 77 is what settle must
    // bring out. A failed ASSERT here leaves this helper alone and not the test that called it.
    runResult r = runNetworkUnderStrace(dir, injectAt("rename", "error=EIO"), "card " + card + " 77");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fileExists(dir + "/.fare-new-0"));
    ASSERT_FALSE(fileExists(dir + "/" + card));
}

}  // namespace

TEST_F(FareNetwork, SettleShowsAndDiscardsACommitThatCannotBeFinished) {
    layOutNetwork();
    leaveUnfinishedCardCommit(folder, "0013");
    ASSERT_EQ(mkdir("0013", 0755), 0);  // now the card can never be put in place
    auto before = folderSnapshot();
    const std::string report =
        "unfinished commit: it cannot be completed: Is a directory (0013)\n"
        "  it would replace: 0013 .card-changes .network\n"
        "  pending files: .fare-new-0 .fare-new-1 .fare-new-2 .fare-log-1\n";

    runResult shown = network(folder, "show");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out.rfind("maintenance: off\n" + report +
                                  "  no run can be made until it is settled; 'fare-network settle' tells more\n\n",
                              0),
              0u)
        << shown.out;
    // A listing for scripts holds its records alone: it is refused instead.
    for (const char *listing : {"show --csv", "show --json --aboard"}) {
        runResult refused = network(folder, listing);
        EXPECT_EQ(refused.status, 2) << listing;
        EXPECT_EQ(refused.out, "") << listing;
        EXPECT_EQ(refused.err,
                  "fare-network: cannot complete the last commit: Is a directory; 'fare-network settle' shows it "
                  "(0013)\n")
            << listing;
    }
    runResult card = network(folder, "card 0014 5");
    EXPECT_EQ(card.status, 2);
    EXPECT_EQ(card.err,
              "fare-network: cannot complete the last commit: Is a directory; 'fare-network settle' shows it (0013)\n");
    // Left unfinished: settle says so with its status.
    runResult settle = network(folder, "settle");
    EXPECT_EQ(settle.status, 2);
    EXPECT_EQ(settle.out, report +
                              "'fare-network settle --discard' removes the commit record and the pending files; the "
                              "files it\nwould replace keep what they hold now\n"
                              "(its tap has happened, and the terminal may have shown it: discarding undoes it)\n");
    EXPECT_EQ(settle.err, "fare-network: the last commit is left unfinished (0013)\n");
    EXPECT_EQ(folderSnapshot(), before);

    settle = network(folder, "settle --discard");
    EXPECT_EQ(settle.status, 0);
    EXPECT_TRUE(holds(settle.out, "discarded the commit record and its pending files")) << settle.out;
    EXPECT_TRUE(holds(settle.out, "the tap it made, which the terminal may have shown as made, is undone"))
        << settle.out;
    before.erase(".fare-new-0");
    before.erase(".fare-new-1");
    before.erase(".fare-new-2");
    EXPECT_EQ(folderSnapshot(), before);
    EXPECT_EQ(network(folder, "settle").out, "nothing to settle: no commit is unfinished\n");
    EXPECT_EQ(network(folder, "card 0014 5").status, 0);
}

// A tap whose commit passed its point and then met an I/O error: one of its files holds
// the new content, the others not, and a read-only ledger keeps settle from completing it.
// Discarding it would leave the tap half made, so it is refused; once the cause is
// mended, settle completes it.
TEST_F(FareNetwork, SettleNeverLeavesATapHalfMade) {
    layOutNetwork();
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 1001 5000").status, 0);
    // Another card's tap comes first, so the ledgers and the counter of 7003 already hold
    // something. The final check can then tell a record that was added from a ledger that was
    // overwritten.
    ASSERT_EQ(runTerminal(folder, "1001 7003\n", "2026-03-05 14:07:10").status, 0);
    auto before = folderSnapshot();
    // The state, the record, the first file: the second file's write fails.
    runResult tap =
        runTerminalUnderStrace(folder, "0012 7003\n", "2026-03-05 14:07:20", injectAt("pwrite64", "error=EIO", 4));
    // The rider has been let through, and the tap stands from that moment on. This is why the
    // commands below may complete it but not drop it.
    EXPECT_EQ(tap.status, 0) << tap.err;
    EXPECT_TRUE(holds(tap.out, "SOUND: PASS!!")) << tap.out;
    auto halfMade = folderSnapshot();
    // Which file was written and which was not is found by comparing with the state before the
    // tap, so the test does not depend on the order in which a commit writes its files. The first
    // of each is enough: one proves the tap partly made, the other is the file to block.
    std::string written, unwritten;
    for (const char *file : {"0012", "terminalInfo_7003.txt", "paymentData_UM.txt", "paymentData_7003.txt"}) {
        if (halfMade[file] != before[file] && written.empty()) written = file;
        if (halfMade[file] == before[file] && unwritten.empty()) unwritten = file;
    }
    ASSERT_FALSE(written.empty());
    ASSERT_FALSE(unwritten.empty());
    // Taking the write permission away keeps settle from finishing the job, so that it has to
    // decide between leaving the tap as it is and undoing it.
    std::filesystem::permissions(unwritten, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);

    runResult settle = network(folder, "settle");
    EXPECT_EQ(settle.status, 2);
    EXPECT_TRUE(holds(settle.out, "it cannot be discarded: its tap is partly made, " + written +
                                      " holds its new content already;\nmend the cause and 'fare-network settle' "
                                      "completes it\n"))
        << settle.out;
    // Asking for the discard outright makes no difference. With one file already changed, dropping
    // the commit record would lose the means to bring the others in line with it.
    runResult discard = network(folder, "settle --discard");
    EXPECT_EQ(discard.status, 2);
    EXPECT_EQ(discard.err, "fare-network: the last commit is left unfinished (" + unwritten + ")\n");
    std::filesystem::permissions(unwritten, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    settle = network(folder, "settle");
    EXPECT_EQ(settle.status, 0) << settle.err;
    EXPECT_EQ(settle.out, "completed the last commit; the folder is ready for runs\n");
    // The finished tap is whole in all four files: the balance is 5000 - 1050 = 3950, the record
    // carries counter value 1, the terminal moves on to 2, and both ledgers have the new record
    // once, behind the earlier one.
    EXPECT_EQ(readFile("0012"), "305140720,0,1,3950,70030001");
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030002");
    EXPECT_EQ(readFile("paymentData_7003.txt"), "305140710,0,1,1050,70030000\n305140720,0,1,1050,70030001\n");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "305140710,0,1,1050,70030000\n305140720,0,1,1050,70030001\n");
}

TEST_F(FareNetwork, SettleFinishesWhatCanBeFinishedAndDiscardsWhatNoRunWrites) {
    layOutNetwork();
    leaveUnfinishedCardCommit(folder, "0013");
    // The renames failed just while the helper ran. Nothing stands in the way now, so plain settle
    // puts the waiting card with its 77 in place without being asked to discard anything.
    runResult settle = network(folder, "settle");
    EXPECT_EQ(settle.status, 0);
    EXPECT_EQ(settle.out, "completed the last commit; the folder is ready for runs\n");
    EXPECT_EQ(readFile("0013"), "0,0,0,77,0");
    EXPECT_FALSE(fileExists(".fare-new-0"));

    // An earlier release's torn record is a commit that was never made.
    writeFile(".commit", "fare-terminal-commit 1\n");
    // The record above has its first line and names no file, so there is nothing that could be
    // completed. Settle clears it away without --discard, since no change is lost by it.
    writeFile(".pending-0", "0,0,0,1,0");
    settle = network(folder, "settle");
    EXPECT_EQ(settle.out, "removed the leftovers of a commit that was never made; no other file changed\n");
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_FALSE(fileExists(".pending-0"));

    // A link in place of the record is damage: shown, refused, and removed on request
    // without touching what it points at.
    const std::string outside = folder + ".outside";
    // The target lies beside the test's folder and not in it, so a write or removal through the
    // links would reach a file that the commands have no business with. For the same reason the
    // test removes it itself at the end.
    writeFile(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), ".commit"), 0);
    ASSERT_EQ(symlink(outside.c_str(), ".pending-0"), 0);
    runResult shown = network(folder, "show");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(holds(shown.out,
                      "unfinished commit: the commit record is damaged (.commit)\n"
                      "  it would replace: (no file that it names can be read)\n"
                      "  pending files: .pending-0\n"))
        << shown.out;
    EXPECT_EQ(network(folder, "topup 0013 1").err,
              "fare-network: the last commit record is damaged; 'fare-network settle' shows it (.commit)\n");
    // The discard removes the links themselves. The target still says "keep" afterwards, and the
    // top-up that was refused a moment ago now gives 77 + 1 = 78.
    EXPECT_EQ(network(folder, "settle --discard").status, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(".commit"));
    EXPECT_FALSE(std::filesystem::is_symlink(".pending-0"));
    EXPECT_EQ(readFile(outside), "keep");
    std::filesystem::remove(outside);
    EXPECT_EQ(network(folder, "topup 0013 1").status, 0);
    EXPECT_EQ(readFile("0013"), "0,0,0,78,0");
}

// A reader that stops reading (head, a pager quit early) is no failure of a command that
// changed nothing: it ends silently, killed by SIGPIPE, as the tools of a pipeline do.
TEST_F(FareNetwork, AClosedPipeEndsACommandThatChangedNothingSilently) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    // The arguments are separate words here and not one text, because the helper takes them as a
    // list and no shell splits them.
    const std::vector<std::vector<std::string>> rows = {
        {"show"},
        {"show", "0012"},
        {"show", "--numbers"},
        {"report"},
        {"report", "--csv"},
        {"check"},
        {"check", "--csv"},
        {"--help"},
        {"help", "topup"},
        {"topup", "--help"},
        {"--version"},
        {"settle"},
    };
    const auto before = folderSnapshot();
    for (const auto &args : rows) {
        int signal = 0;
        runResult r = networkIntoClosedPipe(folder, args, &signal);
        // 141 is 128 + 13, the way a shell reports a process that signal 13, SIGPIPE, has ended.
        // The signal is checked as well, since a program could also return 141 by itself.
        EXPECT_EQ(r.status, 141) << args[0] << " " << r.err;
        EXPECT_EQ(signal, SIGPIPE) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(folderSnapshot(), before) << args[0];
    }
    // A listing longer than a pipe holds: show is still writing when its reader goes,
    // whether the reader reads nothing or one line.
    for (int i = 0; i < 4000; ++i) writeFile(std::string("c").append(std::to_string(100000 + i)), "0,0,0,5000,0");
    // A pipe on Linux holds 65536 bytes by default, and 4000 cards at about 40 bytes a line come
    // to some 160000. show therefore cannot finish writing before the reader has gone. "true"
    // reads nothing, "head -1" takes the first line and quits.
    for (const char *reader : {"true", "head -1"}) {
        // The status of a pipeline is that of its last command, here the reader. The status of
        // show is therefore written to a file inside the braces, and its standard error goes to
        // another.
        runResult r = runShell(
            folder, std::string("{ ") + FARE_NETWORK_BIN + " show 2>show.err; echo $? >show.status; } | " + reader);
        EXPECT_EQ(readFile("show.status"), "141\n") << reader;
        EXPECT_EQ(readFile("show.err"), "") << reader;
        EXPECT_EQ(r.out, std::string(reader) == "true" ? "" : "maintenance: off\n") << reader;
    }
}

// A command that changed something says so, however its reader went away.
TEST_F(FareNetwork, ACommandThatChangedSomethingSaysSoThroughAClosedPipe) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    // Gives the settle row below a commit to complete. That row has to be the first, because
    // another command would finish the commit on its way and leave settle nothing to do.
    leaveUnfinishedCardCommit(folder, "0013");
    struct row {
        std::vector<std::string> args;
        const char *changes;    // the file that the command changes
        const char *unwritten;  // what it says could not be written
    };
    const row rows[] = {
        {{"settle"}, "0013", "the report"},
        {{"topup", "0012", "1000"}, "0012", "its output"},
        {{"card", "0014", "700"}, "0014", "its output"},
        {{"maintenance", "on"}, "enable.txt", "its output"},
        {{"archive"}, ".fare-archive.sqlite", "its output"},
    };
    for (const row &r : rows) {
        auto before = folderSnapshot();
        int signal = 0;
        runResult result = networkIntoClosedPipe(folder, r.args, &signal);
        EXPECT_EQ(result.status, 3) << r.args[0];
        // The program must outlive the closed pipe: it ends by itself with 3 instead of being
        // killed, since a silent death would leave the operator unsure whether the money was
        // added.
        EXPECT_EQ(signal, 0) << r.args[0];
        EXPECT_EQ(result.err, std::string("fare-network: done, but ") + r.unwritten +
                                  " cannot be written: Broken pipe (standard output)\n")
            << r.args[0];
        EXPECT_NE(folderSnapshot()[r.changes], before[r.changes]) << r.args[0];
    }
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
}

TEST_F(FareNetwork, InstalledTreeHoldsTheManualPagesAndTheCompletion) {
    runResult installed =
        runShell(folder, std::string(CMAKE_BIN) + " --install " + FARE_BUILD_DIR + " --prefix " + folder + "/tree");
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::string terminalPage = readFile("tree/share/man/man1/fare-terminal.1");
    const std::string networkPage = readFile("tree/share/man/man1/fare-network.1");
    EXPECT_TRUE(holds(terminalPage, ".TH FARE-TERMINAL \"1\"")) << terminalPage;
    EXPECT_TRUE(holds(networkPage, ".TH FARE-NETWORK \"1\"")) << networkPage;
    // The page holds each command's own help, made from the program itself.
    for (const char *part : {".SS \"topup NUMBER AMOUNT:\"", ".SS \"settle [--discard]:\"",
                             ".SS \"reset [TERMINAL...]:\"", "fare-terminal (1)"})
        EXPECT_TRUE(holds(networkPage, part)) << part;
    // Each page has the sections a reader looks for, in the order man pages keep; the
    // terminal's has the fares.
    for (const auto &[page, sections] :
         {std::pair{networkPage,
                    std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "\"EXIT STATUS\"",
                                             "ENVIRONMENT", "FILES", "EXAMPLES", "\"SEE ALSO\""}},
          std::pair{terminalPage,
                    std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FARES", "\"EXIT STATUS\"",
                                             "ENVIRONMENT", "FILES", "EXAMPLES", "\"SEE ALSO\""}}}) {
        std::size_t at = 0;
        for (const std::string &section : sections) {
            at = page.find("\n.SH " + section + "\n", at);
            EXPECT_NE(at, std::string::npos) << section;
        }
    }
    EXPECT_TRUE(holds(terminalPage, "charged 1050; admitted from a balance of 1050")) << terminalPage;
    EXPECT_TRUE(holds(networkPage, "fare-network report")) << networkPage;

    // The completion asks the installed program for its commands and their usage, and
    // offers the folder's cards where a card number stands, -C included.
    ASSERT_EQ(mkdir("net", 0755), 0);
    ASSERT_EQ(network(folder, "-C net init").status, 0);
    ASSERT_EQ(network(folder, "-C net card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "-C net card 0345 5000").status, 0);
    struct row {
        const char *words;
        const char *offered;
    };
    const row rows[] = {
        {"fare-network ''",
         "init name card topup correct maintenance reset show settle archive report move-archive rejoin history check "
         "retire "
         "adjust "
         "open-books "
         "help "
         "-C --archive -h --help --version"},
        {"fare-network ma", "maintenance"},
        {"fare-network -C net maintenance ''", "on off"},
        {"fare-network -C net show ''", "0012 0345"},
        {"fare-network -C net topup 03", "0345"},
        {"fare-network show -C net ''", "0012 0345"},
        {"fare-network settle --d", "--discard"},
        {"fare-network check -", "--help --csv --quiet --recount"},
        {"fare-network show -", "--help --csv --json --aboard --numbers"},
        {"fare-network show --aboard --j", "--json"},
        {"fare-network card 0012 5 -", "--help --force --from"},
        {"fare-network help to", "topup"},
    };
    for (const row &r : rows) {
        std::string script = std::string(
                                 "PATH=$PWD/tree/bin:$PATH\n"
                                 "source tree/share/bash-completion/completions/fare-network; COMP_WORDS=(") +
                             r.words +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _fare_network; echo \"${COMPREPLY[*]}\"";
        writeFile("complete.sh", script);
        runResult offered = runShell(folder, "bash complete.sh");
        EXPECT_EQ(offered.out, std::string(r.offered) + "\n") << r.words << offered.err;
    }

    // The daily check as the guide's crontab line and the installed systemd service run
    // it: under cron's PATH, by the full path of the installed program, printing nothing
    // while nothing needs the operator.
    auto lineAfter = [](const std::string &text, const std::string &start) {
        std::size_t at = text.find("\n" + start);
        if (at == std::string::npos) return std::string();
        at += 1 + start.size();
        return text.substr(at, text.find('\n', at) - at);
    };
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        if (std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::string cron = lineAfter(readFile(std::string(FARE_SOURCE_DIR) + "/docs/guide.md"), "30 5 * * *  ");
    EXPECT_EQ(cron, "/usr/bin/fare-network -C /srv/fare/network check --quiet");
    const std::string exec = lineAfter(readFile("tree/lib/systemd/system/fare-network-check@.service"), "ExecStart=");
    EXPECT_EQ(exec, folder + "/tree/bin/fare-network -C %f check --quiet");
    EXPECT_TRUE(fileExists(folder + "/tree/lib/systemd/system/fare-network-check@.timer"));
    for (const std::string &command :
         {replaced(replaced(cron, "/usr/bin/fare-network", folder + "/tree/bin/fare-network"), "/srv/fare/network",
                   folder + "/net"),
          replaced(exec, "%f", folder + "/net")}) {
        runResult daily = runShell(folder, "env -i PATH=/usr/bin:/bin sh -c '" + command + "'");
        EXPECT_EQ(daily.status, 0) << command << ": " << daily.err;
        EXPECT_EQ(daily.out + daily.err, "") << command;
    }
}

TEST_F(FareNetwork, ShowHoldsUpNoTapWhileItsReaderIsSlowAndWaitsABoundedTime) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    // More cards than a pipe holds, so that show must wait for its reader. The reader
    // taps once show has begun to print, and reads the rest only after the tap.
    // Each name is appended to, not prepended to: g++ 12 at -O3 takes a literal put
    // before a temporary string for an overlapping copy, a false -Wrestrict.
    for (int i = 0; i < 3000; ++i) writeFile(std::string("c").append(std::to_string(100000 + i)), "0,0,0,5000,0");
    // The order of the steps is the test. dd takes one byte, which proves that show has begun to
    // print; the tap is made while show waits on the full pipe; cat then reads the rest. If show
    // kept the folder locked while it prints, the tap would find the folder busy.
    runResult r = runShell(folder, std::string(FARE_NETWORK_BIN) +
                                       " show | { dd bs=1 count=1 of=/dev/null status=none; echo 0012 7003 | " +
                                       FARE_TERMINAL_BIN + " >tap.out 2>tap.err; echo $? >tap.status; cat >shown; }");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile("tap.status"), "0\n") << readFile("tap.err");
    // 3000 cards and 0012. The listing arrives complete except for the first byte, which dd took
    // away, so the text is searched for and not compared from its start.
    EXPECT_TRUE(holds(readFile("shown"), "cards: 3001\n"));

    // The other side of the matter: while another program holds the folder, show must give up
    // after a while, print no partial listing and name the holder with its process id.
    heldLock held = holdFolderLock(folder, "fare-terminal");
    runResult busy = network(folder, "show");
    releaseFolderLock(held);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "fare-network: the folder is busy: fare-terminal (pid " + std::to_string(held.pid) +
                            ") holds it; try again when it ends (" + folder + ")\n");
}

// A busy folder names who holds it, as the system tells (the name escaped: a process sets
// its own), and the folder as the operator named it; where the system cannot tell, the
// message says what to do all the same.
TEST_F(FareNetwork, ABusyFolderNamesItsHolder) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    const auto before = folderSnapshot();
    const std::string wait = "FARE_TEST_LOCK_WAIT=50 ";
    struct row {
        const char *program;
        bool handedOn;
        const char *shown;  // the program as the message shows it; nullptr: the system cannot tell
    };
    // The second name contains an escape sequence that would clear a screen, and the message has
    // to show it as text. In the last row the lock has been handed on, so the system cannot name a
    // holder and the message speaks of another program.
    const row rows[] = {
        {"fare-network", false, "fare-network"},
        {"night\x1b[2Jshift", false, "night\\x1b[2Jshift"},
        {"fare-terminal", true, nullptr},
    };
    for (const row &r : rows) {
        heldLock held = holdFolderLock(folder, r.program, r.handedOn);
        const std::string holder =
            r.shown == nullptr ? std::string("another program") : r.shown + (" (pid " + std::to_string(held.pid) + ")");
        const std::string busy = "the folder is busy: " + holder + " holds it; try again when it ends (";
        // Each command names the folder its own way: topup with the path given to -C, show with
        // the full path of the folder it runs in, and the terminal with a dot.
        runResult topup = runShell(".", wait + FARE_NETWORK_BIN + " -C " + folder + " topup 0012 5");
        runResult shown = runShell(folder, wait + FARE_NETWORK_BIN + " show");
        runResult tap = runShell(folder, wait + FARE_TERMINAL_BIN, "0012 7003\n");
        releaseFolderLock(held);
        EXPECT_EQ(topup.status, 2) << r.program;
        EXPECT_EQ(topup.err, "fare-network: " + busy + folder + ")\n") << r.program;
        EXPECT_EQ(shown.status, 2) << r.program;
        EXPECT_EQ(shown.err, "fare-network: " + busy + folder + ")\n") << r.program;
        EXPECT_EQ(tap.status, 2) << r.program;
        // The dialogue is printed in full even though the folder is busy; the refusal goes to
        // standard error, and no tap is made.
        EXPECT_EQ(tap.out, DIALOGUE) << r.program;
        EXPECT_EQ(tap.err, "fare-terminal: " + busy + ".)\n") << r.program;
        EXPECT_EQ(folderSnapshot(), before) << r.program;
    }
}

TEST_F(FareNetwork, SumsThatBeginWithZeroAreRefusedWithTheLikelyOrder) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    const auto before = folderSnapshot();
    // Card numbers often begin with 0 and sums do not, so "card 5000 0012" looks like two swapped
    // words. An order is suggested just where it would work: swapping "topup -5 0012" would give a
    // negative amount, swapping "card 0013 00" a balance of 0013, and A7 is no sum at all.
    const refusal rows[] = {
        {"card 5000 0012",
         "a balance of two or more digits may not begin with 0; did you mean 'card 0012 5000'? (0012)"},
        {"card 5000 0012 --force",
         "a balance of two or more digits may not begin with 0; did you mean 'card 0012 5000 --force'? (0012)"},
        {"card -5000 0012",
         "a balance of two or more digits may not begin with 0; did you mean 'card 0012 -5000'? (0012)"},
        {"topup 5000 0012",
         "an amount of two or more digits may not begin with 0; did you mean 'topup 0012 5000'? (0012)"},
        // Where the two do not look swapped, the refusal gives no order.
        {"card 0013 00", "a balance of two or more digits may not begin with 0 (00)"},
        {"card 0013 -012", "a balance of two or more digits may not begin with 0 (-012)"},
        {"card A7 0012", "a balance of two or more digits may not begin with 0 (0012)"},
        {"card 5000 0.12", "balance must be a whole number between -2147483648 and 2147483647 (0.12)"},
        {"topup -5 0012", "an amount of two or more digits may not begin with 0 (0012)"},
        {"topup 0013 07", "an amount of two or more digits may not begin with 0 (07)"},
    };
    for (const refusal &r : rows) {
        runResult result = network(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    // 0 itself is a balance, and a sum without a leading 0 is taken as it is.
    EXPECT_EQ(network(folder, "card 0013 0").out, "issued card 0013 with balance 0\n");
    // A minus sign before a single 0 is accepted and means plain 0, while -012 above is refused
    // for its leading zero.
    EXPECT_EQ(network(folder, "card 0014 -0").out, "issued card 0014 with balance 0\n");
    EXPECT_EQ(network(folder, "topup 0013 10").out, "topped up card 0013 by 10: balance 10, was 0\n");
}

TEST_F(FareNetwork, NewCardsGetPlainNumbersAndEveryCardTheTerminalTapsIsReached) {
    layOutNetwork();
    // Cards made outside the tool, under names the terminal taps.
    const std::string accented =
        "\xc3\xa9"
        "1";
    // Three names that invite mistakes: one looks like an option, one would make a file p if a
    // shell ever ran it, and one has bytes outside ASCII.
    for (const std::string &name : {std::string("-5"), std::string("$(id>p)"), accented})
        writeFile(name, "0,0,0,5000,0");
    auto before = folderSnapshot();
    // The rule for the characters of a number applies to new cards. "card -5 10" is therefore
    // refused because that card exists, whereas "card -6 10" is refused for its dash, even after
    // "--". In the messages unusual bytes and the backslash are escaped, so that the operator can
    // tell what was really typed.
    const refusal rows[] = {
        {"card -5 10", "card already exists; --force replaces it (-5)"},
        {"card -6 10", "a new card number may not begin with - (-6)"},
        {"card -- -6 10", "a new card number may not begin with - (-6)"},
        {"card --force -- -6 10", "a new card number may not begin with - (-6)"},
        {"card 'a$b' 10", "a new card number may hold only the letters A-Z and a-z, digits, - and _ (a$b)"},
        {"card 12.txt 10", "a new card number may hold only the letters A-Z and a-z, digits, - and _ (12.txt)"},
        {"card \xc3\xa8"
         "1 10",
         "a new card number may hold only the letters A-Z and a-z, digits, - and _ (\\xc3\\xa81)"},
        {"card 'a b' 10", "card number may not hold white space (a b)"},
        {"show \"$(printf 'a\\001b')\"", "card number may not hold control characters (a\\x01b)"},
        {"topup 'a\\b' 5", "no such card (a\\\\b)"},
        {"show --bogus", "unknown option; see 'fare-network show --help' (--bogus)"},
        {"show --numbers 0 1",
         "show --numbers takes at most the beginning of a number; see 'fare-network show --help' (1)"},
    };
    for (const refusal &r : rows) {
        runResult result = network(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }

    // show, topup and card --force reach each of them, "--" letting a number begin with -.
    EXPECT_EQ(network(folder, "show -- -5").out,
              "  card  aboard  balance  last tap  terminal\n"
              "  -5    no         5000  -         -\n");
    EXPECT_EQ(network(folder, "topup -- -5 5").out, "topped up card -5 by 5: balance 5005, was 5000\n");
    EXPECT_EQ(network(folder, "topup '$(id>p)' 5").out, "topped up card $(id>p) by 5: balance 5005, was 5000\n");
    // The two bytes of the accented letter are escaped in the message, but the file that is
    // written has the name as it was given.
    EXPECT_EQ(network(folder, "card --force " + accented + " 2000").out,
              "replaced card \\xc3\\xa91 with balance 2000\n");
    EXPECT_EQ(readFile(accented), "0,0,0,2000,0");
    // No file p has appeared, so the name $(id>p) was not run as a command on its way through the
    // tool.
    EXPECT_FALSE(fileExists("p"));
    // The terminal taps the same cards.
    runResult tapped = runTerminal(folder, accented + " 7003\n", "2026-03-05 14:07:10");
    EXPECT_EQ(tapped.status, 0) << tapped.err;
    // 2000 - 1050 = 950. The card with the dash is tapped next at the same station: 5005 - 1050 =
    // 3955, with the counter one further at 70030001.
    EXPECT_EQ(readFile(accented), "305140710,0,1,950,70030000");
    EXPECT_EQ(runTerminal(folder, "-5 7003\n", "2026-03-05 14:07:10").status, 0);
    EXPECT_EQ(readFile("-5"), "305140710,0,1,3955,70030001");

    // The listing for the shell's completion: the cards' numbers as they stand, and nothing
    // that is no card.
    writeFile("a b", "0,0,0,1,0");
    writeFile("archive.sql", "CREATE TABLE t (x);\n");
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("folder", 0755), 0);
    ASSERT_EQ(symlink("-5", "link"), 0);
    runResult listed = network(folder, "show --numbers");
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The order is by byte value: $ is 0x24, - is 0x2d, and the accented letter begins with 0xc3.
    // Numbers appear here unescaped, since a completion needs the real name to put on the command
    // line.
    EXPECT_EQ(listed.out, "$(id>p)\n-5\n" + accented + "\n");
    EXPECT_EQ(network(folder, "show --numbers '$'").out, "$(id>p)\n");
    EXPECT_EQ(network(folder, "show --numbers -- -").out, "-5\n");
    // The file "a b" and archive.sql both begin with a, and neither is offered.
    EXPECT_EQ(network(folder, "show --numbers -- a").out, "");
    runResult shown = network(folder, "show");
    EXPECT_TRUE(holds(shown.out, "cards: 3\n")) << shown.out;
    EXPECT_TRUE(holds(shown.out, "  \\xc3\\xa91  yes         950  03-05 14:07:10  7003\n")) << shown.out;
}

TEST_F(FareNetwork, MaintenanceOnNamesTheRidersWhoseBoardingAResetRemoves) {
    layOutNetwork();
    writeFile("0012", "0,0,0,5000,0");
    writeFile("1001", "0,0,0,20000,0");
    writeFile("2002", "305010000,0,1,5000,70010000");  // aboard, but its boarding is in no ledger
    writeFile("3003", "0,0,0,500,0");
    const std::string resets =
        "every run of fare-terminal now resets the terminal typed at it instead of making a tap:\n"
        "  at 5001 it empties paymentData_UB.txt and paymentData_5001.txt;\n"
        "  at 7001 to 7005 it empties paymentData_UM.txt, which the five stations share, and the\n"
        "  station's own ledger;\n"
        "  either way it puts that terminal's counter back to 0. 'fare-network maintenance off'\n"
        "  lets taps resume.\n";
    // With no ledger records, the list of affected riders has to be empty. 2002 is marked as
    // aboard, but no reset can remove a boarding that no ledger holds, so it is not named here or
    // below.
    EXPECT_EQ(network(folder, "maintenance on").out,
              "maintenance on\n"
              "archived 0 new ledger records into .fare-archive.sqlite first\n" +
                  resets +
                  "no card is aboard on a boarding that a reset removes\n"
                  "the books of this network are now recorded as kept in .fare-archive.sqlite\n");
    ASSERT_EQ(network(folder, "maintenance off").status, 0);

    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(runTerminal(folder, "1001 5001\n", "2026-03-05 14:08:00").status, 0);
    runResult on = network(folder, "maintenance on");
    EXPECT_EQ(on.status, 0) << on.err;
    // Two taps make four records, since each is written to a mode ledger and to its terminal's
    // own. The last column differs because the metro stations share one ledger: a reset at any of
    // them removes the boarding of 0012, while that of 1001 goes just with a reset at 5001.
    EXPECT_EQ(on.out,
              "maintenance on\n"
              "archived 4 new ledger records into .fare-archive.sqlite first\n" +
                  resets +
                  "2 cards aboard whose boarding a reset removes: the next tap of each is then charged as a\n"
                  "boarding on an unclosed trip (1250 to 1750), and the card stays aboard\n"
                  "  card  boarded         at    removed by a reset at\n"
                  "  0012  03-05 14:07:10  7003  any metro station\n"
                  "  1001  03-05 14:08:00  5001  5001\n");
    EXPECT_EQ(readFile("enable.txt"), "1");

    // What the list warns of: a reset at another station strands 0012, whose alighting is
    // then charged as a new boarding on an unclosed trip.
    ASSERT_EQ(runTerminal(folder, "x 7001\n").status, 0);
    ASSERT_EQ(network(folder, "maintenance off").status, 0);
    runResult alighting = runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:40");
    EXPECT_EQ(alighting.status, 0);
    EXPECT_TRUE(holds(alighting.out, "SOUND: PASS!!\n")) << alighting.out;
    // The boarding left 5000 - 1050 = 3950 on the card. After the reset at 7001 this tap costs
    // 1250 instead of 200, which leaves 2700, and the third field is still 1: the card counts as
    // aboard from 7005.
    EXPECT_EQ(readFile("0012"), "305140740,0,1,2700,70050000");
}

// ---- Card changes interrupted at every system call ----

namespace {

// One command to be interrupted, with what the archive must say about it afterwards in either
// outcome.
struct cardScenario {
    const char *name;
    const char *command;
    const char *card;     // the card that the command changes
    const char *kind;     // the kind of change that the archive gets
    const char *made;     // the report's "count,amount" of that kind once the change is made
    const char *notMade;  // and when it is not: the earlier issues of 0012 and 0020 are two
    // A kind that the report does not count: made and notMade are then how many changes
    // of the kind the archive holds.
    bool countedApart = false;
};

// The figures follow from cardNetwork. Its two issues make 5000 + 800 = 5800, and a third of 700
// makes 6500. Replacing a card with 3950 by one with 100 is a change of -3850. The test parameters
// are indexes into this array, so a new row needs the range at the end of the file widened.
const cardScenario CARD_SCENARIOS[] = {
    {"topup", "topup 0012 1000", "0012", "topup", "1,1000", "0,0"},
    {"issue", "card 0013 700", "0013", "issue", "3,6500", "2,5800"},
    {"replace", "card 0012 100 --force", "0012", "replace", "1,-3850", "0,0"},
    // The retirement, its marker and the new card with the balance are one commit.
    {"retireTo", "retire 0020 --to 0021", "0020", "retire", "1", "0", true},
    // A card aboard keeps its trip through a correction.
    {"correct", "correct 0012 -500 'a mistaken top-up'", "0012", "correct", "1", "0", true},
};

// A network with a card aboard, one that has alighted, and their issues waiting in the
// record: no archive run has taken any line from it, as none has made an archive beside it.
snapshot cardNetwork() {
    snapshot s = networkWithACardAboard();
    s["0020"] = "305140755,0,0,800,70050000";
    s[".card-changes"] =
        "fare-card-changes next 3\n1 2026-03-05 14:00:00 issue - 5000 0012\n2 2026-03-05 14:00:00 issue - 800 0020\n";
    return s;
}

// Every run of these tests sees the same moment, so that a change's line is the same in
// every run.
const std::string FROZEN_CLOCK = frozenClock("2026-03-05 15:00:00");

runResult networkFrozen(const std::string &dir, const std::string &args) {
    return runShell(dir, FROZEN_CLOCK + FARE_NETWORK_BIN + " " + args);
}

// Same frozen moment as networkFrozen, but run under strace with the given options. Without it,
// the time in a change's line would differ from that of the reference run and the folders could
// not be compared.
runResult networkTraced(const std::string &dir, const std::string &straceOptions, const std::string &args) {
    return runNetworkUnderStrace(dir, straceOptions, args, FROZEN_CLOCK);
}

// Every system call that can change a file or the folder.
constexpr const char *CHANGING_CALLS =
    "openat,write,pwrite64,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,ftruncate,fallocate,"
    "fchmod,fchown,link,symlink,mkdir";

// The changes of a kind that the archive holds, from the report of every day.
std::string archivedChanges(const std::string &dir, const std::string &kind) {
    // The period is wide enough to take in the frozen moment. From the row
    // "2000-01-01,2099-12-31,card,topup,1,1000" the part behind the kind is returned, "1,1000". A
    // kind without a change has a row with "0,0", so "none" means that the row itself is missing.
    runResult r = network(dir, "report --from 2000-01-01 --to 2099-12-31 --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string row = "2000-01-01,2099-12-31,card," + kind + ",";
    std::size_t at = r.out.find(row);
    if (at == std::string::npos) return "none";
    return r.out.substr(at + row.size(), r.out.find('\n', at) - at - row.size());
}

// How many changes of a kind the archive holds, for a kind that the report does not count.
std::string archivedOfKind(const std::string &dir, const std::string &kind) {
    // Reads the archive directly, without going through the program under test, and opens it
    // read-only so that the look cannot change it. A count query returns one row even if nothing
    // matches, which gives "0"; "none" would mean that the query failed.
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir + "/.fare-archive.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM card_change WHERE kind = ?1", -1, &count, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(count, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    std::string held = sqlite3_step(count) == SQLITE_ROW ? std::to_string(sqlite3_column_int64(count, 0)) : "none";
    sqlite3_finalize(count);
    sqlite3_close(db);
    return held;
}

void interruptEveryCardCall(const cardScenario &sc, const char *action) {
    const snapshot before = cardNetwork();
    std::string reference = freshFolder(cardNetwork());
    ASSERT_EQ(networkFrozen(reference, sc.command).status, 0);
    const snapshot after = folderSnapshot(reference);
    ASSERT_NE(after, before);
    std::filesystem::remove_all(reference);

    std::string counted = freshFolder(cardNetwork());
    countedRun traced = countCalls(
        CHANGING_CALLS, [&](const std::string &options) { return networkTraced(counted, options, sc.command); });
    ASSERT_EQ(traced.result.status, 0);
    callCounts calls = traced.calls;
    std::filesystem::remove_all(counted);
    // The commit point is one flush of the log.
    ASSERT_GT(calls["fdatasync"], 0);

    int moved = 0, unmoved = 0;
    for (const injectionPoint &at : everyCall(calls, action)) {
        std::string dir = freshFolder(cardNetwork());
        runResult r = networkTraced(dir, at.options, sc.command);
        SCOPED_TRACE(std::string(sc.name) + " " + at.where + ": " + r.err);
        // The next run settles what the interrupted one left.
        EXPECT_EQ(network(dir, "show").status, 0);
        snapshot state = folderSnapshot(dir);
        // The balance moved exactly when the change is recorded: the whole folder is
        // as before the command or as after it.
        const bool changed = state == after;
        EXPECT_TRUE(changed || state == before);
        (changed ? moved : unmoved) += 1;
        if (r.status == 0) {
            EXPECT_TRUE(changed);
        } else if (r.status == 3) {
            // Done, but its line could not be printed, which one line on standard
            // error says.
            EXPECT_TRUE(changed);
            EXPECT_EQ(r.err.rfind("fare-network: done, but its output cannot be written: ", 0), 0u);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        } else if (std::strcmp(action, "signal=KILL") != 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("fare-network: ", 0), 0u);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
            EXPECT_FALSE(changed);
        }
        // The archive then holds the change once exactly when the card holds it.
        ASSERT_EQ(network(dir, "archive").status, 0);
        EXPECT_EQ(sc.countedApart ? archivedOfKind(dir, sc.kind) : archivedChanges(dir, sc.kind),
                  changed ? sc.made : sc.notMade);
        std::filesystem::remove_all(dir);
    }
    EXPECT_GT(unmoved, 0);
    if (std::strcmp(action, "signal=KILL") == 0) {
        EXPECT_GT(moved, 0);
    }
}

}  // namespace

// The parameter is an index into CARD_SCENARIOS, so that every command appears as a test of its
// own.
class CardChangesInterrupted : public ::testing::TestWithParam<int> {};

// A kill gives the program no chance to tidy up, so recovery rests entirely on the next run.
TEST_P(CardChangesInterrupted, KilledAtAnyChangeMoveTheBalanceExactlyWhenTheChangeIsRecorded) {
    interruptEveryCardCall(CARD_SCENARIOS[GetParam()], "signal=KILL");
}

// Here the program lives on and must handle the error itself: either it reports a refusal and
// leaves the folder as it was, or the change is made and it says so.
TEST_P(CardChangesInterrupted, IoErrorAtAnyChangeLeavesTheCardAndItsRecordAsTheyWere) {
    interruptEveryCardCall(CARD_SCENARIOS[GetParam()], "error=EIO");
}

// The end of the range is not included, so this runs indexes 0 to 4. The scenario names become
// part of the test names, for which GoogleTest wants them unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Commands, CardChangesInterrupted, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(CARD_SCENARIOS[info.param].name);
                         });
