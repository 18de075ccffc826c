// The operator's companion command against the terminal: a network from init to a
// shown tap and a reset, and the command's refusals.
#include <string>

#include "testSupport.h"

namespace {

// The arguments are pasted unquoted into a shell command line, so blanks split them and an empty
// string runs the command with no argument at all.
runResult network(const std::string &dir, const std::string &args) {
    return runShell(dir, std::string(FARE_NETWORK_BIN) + " " + args);
}

}  // namespace

class FareNetwork : public FolderTest {};

// Each step builds on the folder the previous one left, so the setup commands use ASSERT: going on
// after one failed would only bury the cause. Files are read by bare name, which relies on the
// current directory being the test's folder.
TEST_F(FareNetwork, InitCardTapShowAndReset) {
    ASSERT_EQ(network(folder, "init").status, 0);
    // A fresh terminal info value is the terminal number times 10000, here 7003 * 10000; the last
    // digits then count up with a tap.
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030000");
    EXPECT_EQ(readFile("enable.txt"), "0");
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    EXPECT_EQ(readFile("0012"), "0,0,0,5000,0");

    // The clock is pinned because the listing below prints these times. The two taps are 40
    // seconds apart, so the second ends the trip begun by the first.
    EXPECT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    EXPECT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
    runResult shown = network(folder, "show");
    EXPECT_EQ(shown.status, 0);
    // The balance is 5000 - 1050 - 200 = 3750 and the ledger total 1050 + 200 = 1250. A record
    // carries the info value from before its tap (70050000), while the terminal's own line shows
    // it after (70050001). Lines are sought one by one, so their order is not checked.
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
    // With the flag at 1 this tap is answered by the reset message instead of a fare, and it is
    // the tap that carries out the reset.
    EXPECT_EQ(runTerminal(folder, "0012 7005\n").out,
              std::string(DIALOGUE) + "***Server is Calculating Please, Wait Just Seconds***\n");
    ASSERT_EQ(network(folder, "maintenance off").status, 0);
    shown = network(folder, "show");
    EXPECT_NE(shown.out.find("metro mode ledger (paymentData_UM.txt): 0 records, 0 charged\n"), std::string::npos);
    EXPECT_NE(shown.out.find("terminal 7005 ledger, terminal info value 70050000"), std::string::npos);
    // The reset came from a tap at 7005, so it cleared the metro ledger and 7005's own value; 7003
    // keeps its count and its record.
    EXPECT_NE(shown.out.find("terminal 7003 ledger, terminal info value 70030001 (paymentData_7003.txt): 1 record"),
              std::string::npos);
}

TEST_F(FareNetwork, RefusesWhatWouldLoseOrMisplaceData) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    // The ledger gets a record so that a wrongly accepted init would show as a change, and so that
    // the forced init at the end has something to empty. The snapshot must come after this write.
    writeFile("paymentData_UM.txt", "305140710,0,1,1050,70030000\n");
    auto before = folderSnapshot();
    struct row {
        const char *args;
        const char *message;
    };
    // Limits are probed just outside: the long card number has 20 characters, one too many, and
    // 99999999999 exceeds a 32-bit int. The ledger's name must be refused as a reserved name, not
    // as an existing card.
    const row rows[] = {
        {"init", "a network is already laid out here; --force lays out a new one (enable.txt)"},
        {"card 0012 100", "card already exists; --force replaces it (0012)"},
        {"card ../0012 100", "card number may not contain / (../0012)"},
        {"card paymentData_UM.txt 100", "card number names one of the terminal's own files (paymentData_UM.txt)"},
        {"card 01234567890123456789 100", "card number must have 1 to 19 characters (01234567890123456789)"},
        {"card 0013 12x", "balance must be a whole number that fits an int (12x)"},
        {"card 0013 99999999999", "balance must be a whole number that fits an int (99999999999)"},
        {"card 0013", "card takes a card number and a balance; see 'fare-network --help' (0013)"},
        {"maintenance maybe", "maintenance takes on or off; see 'fare-network --help' (maybe)"},
        {"show extra", "show takes no arguments; see 'fare-network --help' (extra)"},
        {"frobnicate", "unknown command; see 'fare-network --help' (frobnicate)"},
        {"", "no command given; see 'fare-network --help' (fare-network)"},
    };
    for (const row &r : rows) {
        runResult result = network(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        // Compared after every row, so the first failing row names the command that changed the
        // folder.
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    for (const char *help : {"--help", "init --help", "card --help", "maintenance --help", "show --help"}) {
        runResult result = network(folder, help);
        EXPECT_EQ(result.status, 0) << help;
        // Searching backwards from position 0 can only match at the start, so this tests a prefix.
        EXPECT_EQ(result.out.rfind("usage: fare-network", 0), 0u) << help;
    }
    // The same commands refused above now pass. The card is replaced first, so the last check
    // shows that a forced init empties the ledger yet leaves the card with its 100.
    EXPECT_EQ(network(folder, "card 0012 100 --force").status, 0);
    EXPECT_EQ(readFile("0012"), "0,0,0,100,0");
    EXPECT_EQ(network(folder, "init --force").status, 0);
    EXPECT_EQ(readFile("paymentData_UM.txt"), "");
    EXPECT_EQ(readFile("0012"), "0,0,0,100,0");
}

TEST_F(FareNetwork, TerminalHelpAndVersionTouchNoFile) {
    auto before = folderSnapshot();
    runResult help = runShell(folder, std::string(FARE_TERMINAL_BIN) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fare-terminal", 0), 0u);
    runResult version = runShell(folder, std::string(FARE_TERMINAL_BIN) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "fare-terminal 1.0.0\n");
    // The input is a well-formed tap, so empty output shows that the bad argument stops the run
    // before even the dialogue is printed.
    runResult bad = runShell(folder, std::string(FARE_TERMINAL_BIN) + " 7003", "0012 7003\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "fare-terminal: unknown argument; see 'fare-terminal --help' (7003)\n");
    EXPECT_EQ(folderSnapshot(), before);
}
