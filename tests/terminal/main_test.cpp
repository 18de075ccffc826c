// Whole runs of the terminal: the dialogue, refused runs, whole trips across runs and
// terminals, and maintenance resets.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "terminal/sub.h"
#include "testSupport.h"

namespace {

// Each command prints its sound line and then its monitor line. The tests compare the whole
// standard output with these texts, so a changed wording or a lost exclamation mark fails them.
const std::string PASS_LINES = "SOUND: PASS!!\nMONITOR: PASS BRO.\n";
const std::string TRANS_LINES = "SOUND: TRANS!!\nMONITOR: TRANS BRO.\n";
const std::string OFF_LINES = "SOUND: OFF!!\nMONITOR: BYE BRO.\n";
const std::string DENY_LINES = "SOUND: DENY!!\nMONITOR: GET OUT RIGHT NOW!!!.\n";
const std::string MAINTENANCE = "***Server is Calculating Please, Wait Just Seconds***\n";

// The blank before the line break is part of what the terminal prints.
std::string remain(int balance) { return "REMAIN: " + std::to_string(balance) + " \n"; }

}  // namespace

// Each tap is a process of its own, started in the test folder with its answers on standard input
// and a set clock. Nothing but the files carries over from one tap to the next, so a trip is
// tested by tapping several times and reading cards, ledgers and counters in between.
class WholeRun : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        layOutNetwork();
    }
    // The default moment is stamped as 305140710, the time that many of the expected records below
    // begin with.
    runResult tap(const std::string &input, const std::string &moment = "2026-03-05 14:07:10") {
        return runTerminal(folder, input, moment);
    }
};

// The card number is text and the terminal number is a number: 07001 and +7001 both mean 7001,
// while 0012 keeps its zeros. Blanks, tabs and line breaks separate the answers, and words after
// the second one are ignored.
TEST_F(WholeRun, DialogueAcceptsEveryFormOfTheTwoAnswers) {
    // The last answers use all but one character of what the dialogue reads.
    const std::string inputs[] = {"0012 7001\n",          "0012\n7001\n",
                                  "  0012\t\n\n 07001",   "0012 +7001\n",
                                  "0012 7001 and more\n", std::string(DIALOGUE_INPUT_CAP - 10, '\n') + "0012 7001"};
    for (const std::string &input : inputs) {
        // Sets the counter of 7001 back, so that each form of the answers starts at 70010000 and
        // ends at 70010001.
        layOutNetwork();
        writeFile("0012", "0,0,0,5000,0");
        // A card that would be charged if 0012 were read as a number.
        writeFile("12", "0,0,0,9000,0");
        std::filesystem::remove("paymentData_UM.txt");
        std::filesystem::remove("paymentData_7001.txt");
        runResult r = tap(input);
        EXPECT_EQ(r.status, 0) << input << r.err;
        EXPECT_EQ(r.out, DIALOGUE + PASS_LINES + remain(3950)) << input;
        EXPECT_EQ(r.err, "");
        // The boarding fare of 1050 takes 5000 to 3950. The card gets the counter value from
        // before the tap, 70010000, and the info file then moves on to 70010001.
        EXPECT_EQ(readFile("0012"), "305140710,0,1,3950,70010000");
        EXPECT_EQ(readFile("12"), "0,0,0,9000,0");
        EXPECT_EQ(readFile("terminalInfo_7001.txt"), "70010001");
    }
}

// Each row plants its files, runs one tap and expects status 2, the one line on standard error,
// nothing but the dialogue on standard output, and a folder equal to the one before the run.
TEST_F(WholeRun, RefusedRunsSayWhyAndChangeNothing) {
    writeFile("0012", "0,0,0,5000,0");
    writeFile("poor", "0,0,0,100,0");
    writeFile("damaged", "0,0,0");
    writeFile("aboard", "305140700,0,1,5000,50010000");  // a transfer leg from the bus
    writeFile("paymentData_UB.txt", "305140700,1,0,0,50010000\n");
    std::string full;
    // Fills a ledger to its limit with valid records whose values, from 70021000 up, belong to
    // none of the cards here. One more line makes the ledger too long to read, while the full
    // ledger by itself can be read but has no room for another tap.
    for (int i = 0; i < MAX_LENGTH; ++i) full += "305140000,0,1,1050,7002" + std::to_string(1000 + i) + "\n";
    struct row {
        const char *name;
        // An empty content asks for the file to be removed, so a row cannot plant an empty file
        // this way.
        std::vector<std::pair<std::string, std::string>> files;
        std::string input;
        std::string message;
    };
    // Several literals are split after an escape because the next characters would otherwise join
    // it: \0 followed by 12 would become \012, a line break, and \x01 followed by b would become
    // \x01b. The two long terminal numbers end differently: a word of x's is refused as no number,
    // while a run of zeros could still become one and goes on until the limit on the answers stops
    // it.
    const std::vector<row> rows = {
        {"no input", {}, "", "no card number was given (standard input)"},
        {"input ends after the card", {}, "0012", "no terminal number was given (standard input)"},
        {"card number too long",
         {},
         "01234567890123456789 7003\n",
         "card number is longer than 19 characters (card number)"},
        {"NUL in the card number",
         {},
         std::string("00\0"
                     "12 7003\n",
                     8),
         "card number holds a NUL byte (card number)"},
        // The commit could not tell such a card's file from damage, so no run taps it; the
        // message shows the byte escaped.
        {"control character in the card number",
         {{"a\x01"
           "b",
           "0,0,0,5000,0"}},
         "a\x01"
         "b 7003\n",
         "card number may not hold control characters (a\\x01b)"},
        {"DEL in the card number",
         {{"a\x7f", "0,0,0,5000,0"}},
         "a\x7f 7003\n",
         "card number may not hold control characters (a\\x7f)"},
        {"no such card with a name that is not ASCII",
         {},
         "\xc3\xa9"
         "1 7003\n",
         "no card file for this card number (\\xc3\\xa91)"},
        {"card outside the folder", {}, "../0012 7003\n", "card number may not contain / (../0012)"},
        {"hidden card name", {}, ".commit 7003\n", "card number may not begin with a dot (.commit)"},
        {"card names the enable file",
         {},
         "enable.txt 7003\n",
         "card number names one of the terminal's own files (enable.txt)"},
        {"terminal not served",
         {},
         "0012 7006\n",
         "terminal number is not served here; the terminals are 5001 and 7001-7005 (7006)"},
        {"negative terminal",
         {},
         "0012 -7001\n",
         "terminal number is not served here; the terminals are 5001 and 7001-7005 (-7001)"},
        {"terminal not a number", {}, "0012 abc\n", "terminal number is not a number (abc)"},
        {"terminal a long word",
         {},
         "0012 " + std::string(5000, 'x'),
         "terminal number is not a number (xxxxxxxxxxxxxxxxxxxxxxxx...)"},
        {"endless blank lines",
         {},
         std::string(5000, '\n') + "0012 7003\n",
         "the answers are longer than 4096 characters (standard input)"},
        {"endless terminal number",
         {},
         "0012 " + std::string(5000, '0') + "7003\n",
         "the answers are longer than 4096 characters (standard input)"},
        {"no network here",
         {{"terminalInfo_5001.txt", ""},
          {"terminalInfo_7001.txt", ""},
          {"terminalInfo_7002.txt", ""},
          {"terminalInfo_7003.txt", ""},
          {"terminalInfo_7004.txt", ""},
          {"terminalInfo_7005.txt", ""},
          {"enable.txt", ""}},
         "0012 7003\n",
         "no network is laid out here; 'fare-network init' lays one out (.)"},
        {"terminal too large",
         {},
         "0012 99999999999\n",
         "terminal number is not served here; the terminals are 5001 and 7001-7005 (99999999999)"},
        {"no card file", {}, "nosuch 7003\n", "no card file for this card number (nosuch)"},
        {"damaged card", {}, "damaged 7003\n", "card file does not hold a card record (damaged)"},
        {"missing terminal info",
         {{"terminalInfo_7003.txt", ""}},
         "0012 7003\n",
         "terminal info file is missing (terminalInfo_7003.txt)"},
        {"damaged ledger",
         {{"paymentData_UM.txt", "1,0,1,1050,70030000\nnot a record\n"}},
         "0012 7003\n",
         "ledger holds a line that is not a record (paymentData_UM.txt line 2)"},
        {"ledger over capacity",
         {{"paymentData_7003.txt", full + "1,0,1,1050,70030000\n"}},
         "0012 7003\n",
         "ledger holds more than 100 records (paymentData_7003.txt line 101)"},
        {"damaged record of the card taps",
         {{".card-taps-7003", "1,1050,3950,0012\n1,0,3950,0012\n"}},
         "0012 7003\n",
         "record of the card taps holds a line that is not a card tap (.card-taps-7003 line 2)"},
        {"record of the card taps with a torn line",
         {{".card-taps-7003", "1,1050,3950,0012"}},
         "0012 7003\n",
         "record of the card taps holds a line that is not a card tap (.card-taps-7003 line 1)"},
        {"record of the card taps names no card",
         {{".card-taps-7003", "1,1050,3950,.commit\n"}},
         "0012 7003\n",
         "record of the card taps holds a line that is not a card tap (.card-taps-7003 line 1)"},
        {"full mode ledger",
         {{"paymentData_UM.txt", full}},
         "0012 7003\n",
         "mode ledger is full; a maintenance reset is needed (paymentData_UM.txt)"},
        {"exhausted counter",
         {{"terminalInfo_7003.txt", "70039999"}},
         "0012 7003\n",
         "tap counter is exhausted; a maintenance reset is needed (terminalInfo_7003.txt)"},
        {"unreadable enable file",
         {{"enable.txt", "maintenance"}},
         "0012 7003\n",
         "enable file does not begin with a number (enable.txt)"},
    };
    for (const row &r : rows) {
        for (const auto &[name, content] : r.files) {
            if (content.empty())
                std::filesystem::remove(name);
            else
                writeFile(name, content);
        }
        // Taken after the row's files are in place, so that a difference can come only from the
        // run.
        auto before = folderSnapshot();
        runResult result = tap(r.input);
        EXPECT_EQ(result.status, 2) << r.name;
        EXPECT_EQ(result.err, "fare-terminal: " + r.message + "\n") << r.name;
        EXPECT_EQ(result.out, DIALOGUE) << r.name;
        EXPECT_EQ(folderSnapshot(), before) << r.name;
        // Puts back the terminal files that a row removed or damaged. The ledgers and the record
        // of the card taps are removed by hand as well, since a damaged one would refuse the next
        // row with the wrong message.
        layOutNetwork();
        std::filesystem::remove("paymentData_UM.txt");
        std::filesystem::remove("paymentData_7003.txt");
        std::filesystem::remove(".card-taps-7003");
    }
    // A record of the card taps that is no regular file refuses even a maintenance run.
    std::filesystem::create_directory(".card-taps-7003");
    runResult folderInPlace = tap("0012 7003\n");
    EXPECT_EQ(folderInPlace.status, 2);
    EXPECT_EQ(folderInPlace.err, "fare-terminal: record of the card taps is not a regular file (.card-taps-7003)\n");
    // In maintenance mode the same tap would be a reset. It still has to end with status 2,
    // because the reset has to empty a record that here is a directory.
    writeFile("enable.txt", "1");
    EXPECT_EQ(tap("0012 7003\n").status, 2);
    writeFile("enable.txt", "0");
    std::filesystem::remove(".card-taps-7003");
    // A refusal of the fare rules still shows its lines, and changes nothing either.
    writeFile("paymentData_UM.txt", full);
    auto before = folderSnapshot();
    // The mode ledger is full, which refuses a tap that has to add a record. A denied tap adds
    // none, so it gets as far as its own lines and ends with status 0.
    runResult refused = tap("poor 7003\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, DIALOGUE + DENY_LINES + remain(100));
    EXPECT_EQ(folderSnapshot(), before);
    // A metro leg whose transfer boarding is in no station ledger ends with status 1.
    writeFile("paymentData_UM.txt", "305140700,0,1,0,50010000\n");
    before = folderSnapshot();
    // The card was stamped ten seconds ago with a bus value, and the metro mode ledger holds a
    // boarding with that value and time. The tap is therefore an alighting after a transfer, and
    // the fare needs the station ledger that holds the same boarding.
    runResult lost = tap("aboard 7003\n");
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, DIALOGUE);
    EXPECT_EQ(folderSnapshot(), before);
}

// A run that the fare rules or the reset cannot finish ends with its line on standard
// error, shows nothing past the dialogue and changes no file.
TEST_F(WholeRun, RunsThatEndInTheFareRulesOrTheResetShowNoLineOfTheirs) {
    // Time, mode 0, aboard, 5000, and the bus value that the transfer left on the card.
    const std::string transferLeg = "305140700,0,1,5000,50010000";  // aboard since the bus
    struct row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        int status;
        std::string message;
    };
    // In the third row the trip from 7001 to 7003 costs 200, and -2147483548 less 200 is 100 below
    // the smallest int. The last row turns maintenance on, so its failure comes from the reset and
    // not from a fare.
    const std::vector<row> rows = {
        {"a metro leg whose transfer boarding is in no station ledger",
         {{"C", transferLeg}, {"paymentData_UM.txt", "305140700,0,1,0,50010000\n"}},
         1,
         "no metro station ledger holds the card's transfer boarding (C)"},
        {"a metro leg that meets a damaged station ledger",
         {{"C", transferLeg}, {"paymentData_UM.txt", "305140700,0,1,0,50010000\n"}, {"paymentData_7001.txt", "x\n"}},
         2,
         "ledger holds a line that is not a record (paymentData_7001.txt line 1)"},
        {"a surcharge past the smallest balance",
         {{"C", "305140700,0,1,-2147483548,70010000"}, {"paymentData_UM.txt", "305140700,0,1,1050,70010000\n"}},
         2,
         "the fare would take the card's balance out of range (C)"},
        {"a reset that cannot read the network's state file",
         {{"C", transferLeg}, {"enable.txt", "1"}, {".network", "fare-network -\npaymentData_UB.txt one\n"}},
         2,
         "the network's state file is damaged (.network)"},
    };
    for (const row &r : rows) {
        layOutNetwork();
        // These are files that one row plants and another must not find, such as the damaged
        // ledger of 7001.
        for (const char *stale : {"paymentData_UM.txt", "paymentData_7001.txt", ".network"})
            std::filesystem::remove(stale);
        for (const auto &[name, content] : r.files) writeFile(name, content);
        auto before = folderSnapshot();
        runResult result = tap("C 7003\n");
        EXPECT_EQ(result.status, r.status) << r.name;
        EXPECT_EQ(result.err, "fare-terminal: " + r.message + "\n") << r.name;
        EXPECT_EQ(result.out, DIALOGUE) << r.name;
        EXPECT_EQ(folderSnapshot(), before) << r.name;
    }
}

// Follows one trip through every file it touches: the card, both counters, the metro mode ledger
// that holds both taps, and the ledger and card tap record of each station.
TEST_F(WholeRun, MetroTripFromBoardingToAlighting) {
    writeFile("0012", "0,0,0,5000,0");
    runResult on = tap("0012 7003\n", "2026-03-05 14:07:10");
    EXPECT_EQ(on.out, DIALOGUE + PASS_LINES + remain(3950));
    runResult off = tap("0012 7005\n", "2026-03-05 14:07:55");
    // From 7003 to 7005 is two stations, so the surcharge of 200 applies: 3950 becomes 3750, and
    // the alighting record carries the 200 as its amount.
    EXPECT_EQ(off.out, DIALOGUE + OFF_LINES + remain(3750));
    EXPECT_EQ(readFile("0012"), "305140755,0,0,3750,70050000");
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030001");
    EXPECT_EQ(readFile("terminalInfo_7005.txt"), "70050001");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "305140710,0,1,1050,70030000\n305140755,0,0,200,70050000\n");
    EXPECT_EQ(readFile("paymentData_7003.txt"), "305140710,0,1,1050,70030000\n");
    EXPECT_EQ(readFile("paymentData_7005.txt"), "305140755,0,0,200,70050000\n");
    EXPECT_EQ(readFile(".card-taps-7003"), "1,1050,3950,0012\n");
    // The fields are the line in the terminal's ledger, the amount, the balance after the tap and
    // the card number.
    EXPECT_EQ(readFile(".card-taps-7005"), "1,200,3750,0012\n");
    // No file of the commit stays: the only hidden files are the records of the card taps.
    for (const auto &[name, content] : folderSnapshot())
        EXPECT_TRUE(name[0] != '.' || name.starts_with(".card-taps-")) << name;
}

// Every tap that writes a ledger record names its card beside the terminal ledger, with
// the record's line there, the amount and the balance after; a reset empties it.
TEST_F(WholeRun, EachRecordOfTheTerminalLedgerNamesItsCard) {
    writeFile("0012", "0,0,0,5000,0");
    writeFile("a,b", "0,0,0,5000,0");                                    // a comma in a card number stays in its field
    writeFile("paymentData_7003.txt", "305140000,0,1,1050,70039000\n");  // a record from before
    tap("0012 7003\n", "2026-03-05 14:07:10");
    tap("a,b 7003\n", "2026-03-05 14:07:20");
    tap("a,b 7003\n", "2026-03-05 14:07:40");  // alighting where it boarded: charges 0
    // The card number is the last field, which is why the comma in a,b does no harm: whatever
    // follows the third comma belongs to it.
    EXPECT_EQ(readFile(".card-taps-7003"), "2,1050,3950,0012\n3,1050,3950,a,b\n4,0,3950,a,b\n");
    // The planted record is 28 characters long with its line break, so the comparison starts at
    // the first tap.
    EXPECT_EQ(readFile("paymentData_7003.txt").substr(28),
              "305140710,0,1,1050,70030000\n305140720,0,1,1050,70030001\n305140740,0,0,0,70030002\n");
    // A refused tap records nothing.
    writeFile("poor", "0,0,0,100,0");
    auto before = folderSnapshot();
    tap("poor 7003\n", "2026-03-05 14:08:00");
    EXPECT_EQ(folderSnapshot(), before);
    // The ledgers emptied without it (init --force): its lines stand for records that are
    // gone, and the next tap leaves them out.
    writeFile("paymentData_7003.txt", "");
    writeFile("paymentData_UM.txt", "");
    tap("0012 7003\n", "2026-03-05 15:00:00");
    EXPECT_EQ(readFile(".card-taps-7003"), "1,1250,2700,0012\n");  // an unclosed trip
    writeFile("enable.txt", "1");
    EXPECT_EQ(tap("0012 7003\n").status, 0);
    EXPECT_EQ(readFile(".card-taps-7003"), "");
    // The state file counts what the reset removed of the record, as it counts the ledgers'.
    networkState state{};
    ASSERT_EQ(readNetworkState(&state), nullptr);
    // The removed count is 1 although four records were written to this ledger before: those were
    // emptied by hand, and a reset counts what it finds in the file.
    EXPECT_EQ(state.ledgers[ledgerIndex("paymentData_7003.txt")].removed, 1);
    // The counts follow the order 5001, 7001 to 7005, so the fourth belongs to 7003.
    EXPECT_EQ((std::vector<long long>(state.removedCardTaps, state.removedCardTaps + NUM_TERMINALS)),
              (std::vector<long long>{0, 0, 0, 1, 0, 0}));
    EXPECT_NE(readFile(".network").find("\n.card-taps-7003 1\n.card-taps-7004 0\n"), std::string::npos);
}

// From 14:07:10 to 14:08:10 the packed times differ by 100, and an alighting needs less than 100.
// The second tap is thus a new boarding at 1250, which takes 3950 to 2700.
TEST_F(WholeRun, TapAMinuteLaterIsAnUnclosedTrip) {
    writeFile("0012", "0,0,0,5000,0");
    tap("0012 7003\n", "2026-03-05 14:07:10");
    runResult again = tap("0012 7005\n", "2026-03-05 14:08:10");
    EXPECT_EQ(again.out, DIALOGUE + PASS_LINES + remain(2700));
    EXPECT_EQ(readFile("0012"), "305140810,0,1,2700,70050000");
}

// The bus boarding costs 1050, and the alighting and the transfer cost nothing. The metro leg is
// paid on leaving, 300 for one station onward, so the balance goes 5000, 3950, 3950, 3950, 3650.
TEST_F(WholeRun, BusTripThenTransferToTheMetroAndAlightingAtTheNextStation) {
    writeFile("0012", "0,0,0,5000,0");
    EXPECT_EQ(tap("0012 5001\n", "2026-03-05 14:07:10").out, DIALOGUE + PASS_LINES + remain(3950));
    EXPECT_EQ(tap("0012 5001\n", "2026-03-05 14:07:40").out, DIALOGUE + OFF_LINES + remain(3950));
    EXPECT_EQ(tap("0012 7002\n", "2026-03-05 14:08:20").out, DIALOGUE + TRANS_LINES + remain(3950));
    // The transfer writes the new time and mode but keeps 50010001, the value of the bus
    // alighting. The alighting at 7003 uses that value to find the boarding in the ledger of 7002.
    EXPECT_EQ(readFile("0012"), "305140820,0,1,3950,50010001");
    EXPECT_EQ(tap("0012 7003\n", "2026-03-05 14:08:50").out, DIALOGUE + OFF_LINES + remain(3650));
    EXPECT_EQ(readFile("paymentData_UB.txt"), "305140710,1,1,1050,50010000\n305140740,1,0,0,50010001\n");
    EXPECT_EQ(readFile("paymentData_7002.txt"), "305140820,0,1,0,50010001\n");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "305140820,0,1,0,50010001\n305140850,0,0,300,70030000\n");
    // The counter moves on even though the card did not take the value 70020000.
    EXPECT_EQ(readFile("terminalInfo_7002.txt"), "70020001");
    EXPECT_EQ(readFile("0012"), "305140850,0,0,3650,70030000");
}

TEST_F(WholeRun, MetroTripThenTransferToTheBusPaysTheTimeFare) {
    writeFile("0012", "0,0,0,5000,0");
    tap("0012 7001\n", "2026-03-05 14:07:00");
    tap("0012 7002\n", "2026-03-05 14:07:30");
    EXPECT_EQ(tap("0012 5001\n", "2026-03-05 14:07:50").out, DIALOGUE + TRANS_LINES + remain(3950));
    // Thirty seconds pass, but 305140820 less 305140750 is 70, because the step into the next
    // minute adds 40 to the packed difference. Two whole thirties cost 200, and 3950 becomes 3750.
    EXPECT_EQ(tap("0012 5001\n", "2026-03-05 14:08:20").out, DIALOGUE + OFF_LINES + remain(3750));
    // The first record keeps the metro value because it is a transfer. The second has counter 1,
    // since the transfer used up the value 50010000 without writing it.
    EXPECT_EQ(readFile("paymentData_UB.txt"), "305140750,1,1,0,70020000\n305140820,1,0,200,50010001\n");
}

// Goes through the resets in order, and each step builds on the state file that the step before
// left. Besides the files of the typed terminal, a reset empties the ledger of its whole mode, and
// the counts in the state file add up from one reset to the next.
TEST_F(WholeRun, MaintenanceResetsTheTypedTerminalOnly) {
    writeFile("0012", "0,0,0,5000,0");
    tap("0012 7003\n");
    tap("0012 7005\n", "2026-03-05 14:07:30");
    writeFile("card2", "0,0,0,5000,0");
    tap("card2 5001\n");
    writeFile("enable.txt", "1");
    writeFile("terminalInfo_7003.txt", "damaged");  // a reset repairs it
    auto before = folderSnapshot();
    // No card file has this name, and the run still succeeds: in maintenance mode the card is not
    // looked up.
    runResult reset = tap("anything 7003\n");
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out, DIALOGUE + MAINTENANCE);
    auto after = folderSnapshot();
    // The record made at 7005 goes too, since the mode ledger is shared by all metro stations. The
    // ledger of 7005 itself stays.
    EXPECT_EQ(after["paymentData_UM.txt"], "");
    EXPECT_EQ(after["paymentData_7003.txt"], "");
    EXPECT_EQ(after["terminalInfo_7003.txt"], "70030000");
    for (const char *kept :
         {"paymentData_7005.txt", "terminalInfo_7005.txt", "paymentData_UB.txt", "0012", "enable.txt"})
        EXPECT_EQ(after[kept], before[kept]) << kept;
    // The reset counts itself, and the records it removed, in the network's state file.
    EXPECT_EQ(after[".network"],
              "fare-network -\npaymentData_UB.txt 0 0\npaymentData_UM.txt 1 2\npaymentData_5001.txt 0 0\n"
              "paymentData_7001.txt 0 0\npaymentData_7002.txt 0 0\npaymentData_7003.txt 1 1\n"
              "paymentData_7004.txt 0 0\npaymentData_7005.txt 0 0\n.card-taps-5001 0\n.card-taps-7001 0\n"
              ".card-taps-7002 0\n.card-taps-7003 1\n.card-taps-7004 0\n.card-taps-7005 0\n");
    EXPECT_EQ(after[".card-taps-7003"], "");
    // The state file is the one new file. The card tap record of 7003 was already there from the
    // first tap.
    EXPECT_EQ(after.size(), before.size() + 1);

    runResult bus = tap("card2 5001\n");
    EXPECT_EQ(bus.out, DIALOGUE + MAINTENANCE);
    const std::string TAPS_REMOVED =
        ".card-taps-5001 1\n.card-taps-7001 0\n.card-taps-7002 0\n.card-taps-7003 1\n.card-taps-7004 0\n"
        ".card-taps-7005 0\n";
    // After a ledger's name come its resets and then the records they removed. The bus reset adds
    // 1 and 1 to the bus mode ledger and to the ledger of 5001, and leaves the metro counts as
    // they were.
    EXPECT_EQ(readFile(".network"),
              "fare-network -\npaymentData_UB.txt 1 1\npaymentData_UM.txt 1 2\npaymentData_5001.txt 1 1\n"
              "paymentData_7001.txt 0 0\npaymentData_7002.txt 0 0\npaymentData_7003.txt 1 1\n"
              "paymentData_7004.txt 0 0\npaymentData_7005.txt 0 0\n" +
                  TAPS_REMOVED);
    // The mark of books that run stays through the reset, before the counts of the card taps.
    const std::string counted =
        "fare-network -\npaymentData_UB.txt 2 1\npaymentData_UM.txt 1 2\npaymentData_5001.txt 2 1\n"
        "paymentData_7001.txt 0 0\npaymentData_7002.txt 0 0\npaymentData_7003.txt 1 1\n"
        "paymentData_7004.txt 0 0\npaymentData_7005.txt 0 0\n";
    std::string marked = readFile(".network");
    // The order of the lines is fixed, so the mark has to be placed directly before the block of
    // card tap counts at the end of the file.
    marked.insert(marked.size() - TAPS_REMOVED.size(), "books opened\n");
    writeFile(".network", marked);
    EXPECT_EQ(tap("card2 5001\n").out, DIALOGUE + MAINTENANCE);
    EXPECT_EQ(readFile(".network"), counted + "books opened\n" + TAPS_REMOVED);
    // So does the network's name, at its longest, after what the archive runs recorded and
    // before the counts of the card taps.
    const std::string named = "archived 3 00000000000000aa 0 cbf29ce484222325\nname " + std::string(64, '\\') + "\n";
    writeFile(".network", counted + "books opened\n" + named + TAPS_REMOVED);
    // A reset at 7001 raises the resets of the metro mode ledger from 1 to 2. Its removed count
    // stays at 2 because that ledger was already empty.
    EXPECT_EQ(tap("card2 7001\n").out, DIALOGUE + MAINTENANCE);
    EXPECT_NE(readFile(".network").find("\npaymentData_UM.txt 2 2\n"), std::string::npos) << readFile(".network");
    // The 13 is the length of the line with the mark, its line break included, so the comparison
    // covers the mark and all that follows it.
    EXPECT_EQ(readFile(".network").substr(readFile(".network").size() - named.size() - TAPS_REMOVED.size() - 13),
              "books opened\n" + named + TAPS_REMOVED);
    writeFile(".network", counted + "books opened\n" + TAPS_REMOVED);
    // The file at its largest, every field at its longest: read whole, its counts full.
    std::string largest = "fare-network 0123456789abcdef0123456789abcdef\n";
    for (const char *ledger : {"UB", "UM", "5001", "7001", "7002", "7003", "7004", "7005"})
        largest += std::string("paymentData_") + ledger + ".txt 9223372036854775807 9223372036854775807\n";
    largest += "books opened\narchived 9223372036854775807 ffffffffffffffff 9223372036854775807 ffffffffffffffff\n";
    largest += "name " + std::string(64, '~') + "\n";
    for (const char *terminal : {"5001", "7001", "7002", "7003", "7004", "7005"})
        largest += std::string(".card-taps-") + terminal + " 9223372036854775807\n";
    // The sum is 46 for the first line, 2 times 59 and 6 times 61 for the ledgers, 13 for the
    // mark, 83 for the archive line, 70 for the name and 6 times 36 for the card taps.
    EXPECT_EQ(largest.size(), 912u);  // docs/formats.md gives it
    // A state file that no run wrote stops the reset, with nothing changed; so does one
    // whose counts cannot grow.
    const std::pair<std::string, std::string> planted[] = {
        {"fare-network -\npaymentData_UB.txt one\n", "the network's state file is damaged"},
        {counted + "books opened\nbooks opened\n", "the network's state file is damaged"},
        {counted + "books opened", "the network's state file is damaged"},
        {counted + "books closed\n", "the network's state file is damaged"},
        {counted + TAPS_REMOVED + "books opened\n", "the network's state file is damaged"},
        {counted + ".card-taps-5001 1\n", "the network's state file is damaged"},
        {counted + "name \x1b[2J\n", "the network's state file is damaged"},
        {counted + "name " + std::string(65, 'x') + "\n", "the network's state file is damaged"},
        {counted + "name North\nbooks opened\n", "the network's state file is damaged"},
        {counted + TAPS_REMOVED + "name North\n", "the network's state file is damaged"},
        {largest, "the network's state file cannot count another reset"},
        {"fare-network -\npaymentData_UB.txt 9223372036854775807 1\npaymentData_UM.txt 0 0\n"
         "paymentData_5001.txt 0 0\npaymentData_7001.txt 0 0\npaymentData_7002.txt 0 0\n"
         "paymentData_7003.txt 0 0\npaymentData_7004.txt 0 0\npaymentData_7005.txt 0 0\n",
         "the network's state file cannot count another reset"},
    };
    // The damaged texts break the form in different ways: a count that is no number, a line given
    // twice, a last line without its break, an unknown word, lines out of order, an incomplete
    // block of card tap counts, and a name that is too long or holds a control character. The last
    // text has no card tap counts at all and is still read as well formed: it fails because the
    // count of resets for the bus mode ledger cannot grow.
    for (const auto &[text, problem] : planted) {
        writeFile(".network", text);
        // Taken again for each text, because the planted file is itself part of the folder that
        // must not change.
        auto damaged = folderSnapshot();
        runResult refused = tap("card2 5001\n");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "fare-terminal: " + problem + " (.network)\n");
        EXPECT_EQ(folderSnapshot(), damaged);
    }
    std::filesystem::remove(".network");
    writeFile("enable.txt", "0");
    writeFile("card3", "0,0,0,2000,0");
    // An ordinary tap works again after the resets and starts from the first value, 50010000. The
    // fare of 1050 takes 2000 to 950.
    EXPECT_EQ(tap("card3 5001\n").out, DIALOGUE + PASS_LINES + remain(950));
    EXPECT_EQ(readFile("card3"), "305140710,1,1,950,50010000");
    EXPECT_EQ(readFile("terminalInfo_5001.txt"), "50010001");
    EXPECT_EQ(readFile("paymentData_UB.txt"), "305140710,1,1,1050,50010000\n");
    EXPECT_EQ(readFile("paymentData_5001.txt"), "305140710,1,1,1050,50010000\n");
}

#ifndef FARE_SANITIZE
// The terminal as shipped reads the time of the C library only: the test clock's
// variable changes nothing, and libfaketime sets the time. (libfaketime cannot be
// preloaded into a sanitizer build.)
TEST_F(WholeRun, ShippedBuildReadsTheClockOfTheCLibraryOnly) {
    if (std::string(FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime was not found at configure";
    writeFile("0012", "0,0,0,5000,0");
    // The two clocks name different months, so the stamp shows which one was read: the variable
    // would have given a time that begins with 1130, for 30 November.
    runResult r =
        runShippedTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10", "FARE_TEST_NOW='2026-11-30 08:00:00'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Holds 5 March, 14:07:10, the moment set through libfaketime.
    EXPECT_EQ(readFile("0012"), "305140710,0,1,3950,70030000");
}
#endif

// The packed time has no year: a card stamped later in the calendar than now was
// stamped last year, or before the clock was set back. That is no recent tap.
TEST_F(WholeRun, ACardStampedLaterThanNowHasNoRecentTap) {
    struct row {
        const char *name;
        std::string card;
        std::string modeLedger;
        std::string input;
        const char *moment;
        std::string out;
        std::string cardAfter;
    };
    // In each row the card's time is the larger number, so the difference is negative. A plain
    // test for less than 100 would accept it, and the two cards still aboard would alight. Instead
    // they pay 1250 as unclosed trips, 3000 to 1750 and 3950 to 2700, and the card that had left
    // the bus pays 1050.
    const row rows[] = {
        {"off the bus in December, at the metro in January: a plain boarding", "1228180000,1,0,3000,50010005", "",
         "C 7002\n", "2027-01-10 09:00:30", PASS_LINES + remain(1950), "110090030,0,1,1950,70020000"},
        {"aboard the metro since December: an unclosed trip", "1228180000,0,1,3000,70010005",
         "1228180000,0,1,1050,70010005\n", "C 7003\n", "2027-01-10 09:00:30", PASS_LINES + remain(1750),
         "110090030,0,1,1750,70030000"},
        {"the clock set back five seconds after a boarding: an unclosed trip", "305140710,0,1,3950,70030000",
         "305140710,0,1,1050,70030000\n", "C 7005\n", "2026-03-05 14:07:05", PASS_LINES + remain(2700),
         "305140705,0,1,2700,70050000"},
    };
    for (const row &r : rows) {
        layOutNetwork();
        writeFile("C", r.card);
        writeFile("paymentData_UM.txt", r.modeLedger);
        runResult result = tap(r.input, r.moment);
        EXPECT_EQ(result.status, 0) << r.name << result.err;
        EXPECT_EQ(result.out, DIALOGUE + r.out) << r.name;
        EXPECT_EQ(readFile("C"), r.cardAfter) << r.name;
    }
}

// A reset hands a terminal's old values out again while other ledgers still hold them;
// only the record with the card's value and time is the card's own tap.
TEST_F(WholeRun, AValueReusedAfterAResetIsNotTakenForAnotherCardsTap) {
    // Turns maintenance on for one run and off again, so that the taps after it are ordinary ones.
    // The card X does not exist and does not need to.
    auto reset = [&](const char *terminal) {
        writeFile("enable.txt", "1");
        EXPECT_EQ(tap(std::string("X ") + terminal + "\n").out, DIALOGUE + MAINTENANCE);
        writeFile("enable.txt", "0");
    };
    writeFile("A", "0,0,0,5000,0");
    writeFile("B", "0,0,0,5000,0");
    // Off the metro at 7003 and onto the bus: the bus ledger keeps 7003's value.
    tap("A 7001\n", "2026-03-05 14:07:00");
    tap("A 7003\n", "2026-03-05 14:07:20");
    EXPECT_EQ(tap("A 5001\n", "2026-03-05 14:07:40").out, DIALOGUE + TRANS_LINES + remain(3750));
    reset("7003");
    tap("B 7001\n", "2026-03-05 14:20:00");
    tap("B 7003\n", "2026-03-05 14:20:20");
    EXPECT_EQ(readFile("B"), "305142020,0,0,3750,70030000");  // 7003's value again
    // The bus ledger still holds A's transfer boarding under 70030000, the value that B now
    // carries. Matched by value alone, B would be taken as aboard the bus and would alight; the
    // time differs, so the tap is a transfer.
    EXPECT_EQ(tap("B 5001\n", "2026-03-05 14:20:40").out, DIALOGUE + TRANS_LINES + remain(3750));
    EXPECT_EQ(readFile("B"), "305142040,1,1,3750,70030000");

    // Off the bus and onto the metro at 7002; after a bus reset another card transfers
    // at 7004 with the same bus value, and pays the fare from 7004.
    writeFile("C", "0,0,0,5000,0");
    writeFile("D", "0,0,0,5000,0");
    // Starts the bus counter again, so C boards with 50010000 and leaves with 50010001. The second
    // reset below gives D the same two values.
    reset("5001");
    tap("C 5001\n", "2026-03-05 15:07:00");
    tap("C 5001\n", "2026-03-05 15:07:20");
    tap("C 7002\n", "2026-03-05 15:07:40");
    EXPECT_EQ(tap("C 7003\n", "2026-03-05 15:08:00").out, DIALOGUE + OFF_LINES + remain(3650));
    reset("5001");
    tap("D 5001\n", "2026-03-05 15:20:00");
    tap("D 5001\n", "2026-03-05 15:20:20");
    // The metro mode ledger was not reset in between and still holds C's boarding under 50010001.
    // Its time is not D's, so D is not taken as aboard.
    EXPECT_EQ(tap("D 7004\n", "2026-03-05 15:20:40").out, DIALOGUE + TRANS_LINES + remain(3950));
    EXPECT_EQ(readFile("D"), "305152040,0,1,3950,50010001");
    // From 7004 to 7005 the leg costs 300 and leaves 3650. With C's boarding at 7002 taken for
    // D's, it would cost 600 and leave 3350.
    EXPECT_EQ(tap("D 7005\n", "2026-03-05 15:21:00").out, DIALOGUE + OFF_LINES + remain(3650));
}

// An ordinary tap is refused in a folder without terminal files, but a reset creates what it
// needs: the typed terminal's ledger, info file and card tap record, the mode ledger and the state
// file. It does not add files for the other terminals.
TEST_F(WholeRun, MaintenanceResetsAFolderThatHoldsNoNetworkYet) {
    for (const terminalFiles &t : TERMINALS) std::filesystem::remove(t.infoFile);
    writeFile("enable.txt", "1");
    runResult reset = tap("anything 7003\n");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, DIALOGUE + MAINTENANCE);
    auto after = folderSnapshot();
    // Checks that the state file exists and takes it out, so that the rest can be compared as a
    // whole.
    EXPECT_EQ(after.erase(".network"), 1u);
    EXPECT_EQ(after, (std::map<std::string, std::string>{{".card-taps-7003", ""},
                                                         {"enable.txt", "1"},
                                                         {"paymentData_7003.txt", ""},
                                                         {"paymentData_UM.txt", ""},
                                                         {"terminalInfo_7003.txt", "70030000"}}));
}

TEST_F(WholeRun, ConsoleThatFailsOrGoesAwayIsNeverHidden) {
    writeFile("0012", "0,0,0,5000,0");
    writeFile("poor", "0,0,0,100,0");

    // The console closes right after the dialogue. A run ended by SIGPIPE would leave
    // status 141: instead, a tap or reset that was made says so with status 3, and a
    // refused tap, which changed nothing, with status 2.
    struct row {
        const char *card;
        const char *enable;
        int status;
        const char *message;
        const char *cardAfter;
        const char *counterAfter;
    };
    // The rows share one folder and depend on their order. The first charges the card and moves
    // the counter to 70030001, the second leaves that counter alone, and the third sets it back to
    // 70030000 while the card keeps its charge.
    const row rows[] = {
        {"0012", "0", 3, "the tap was made but its result could not be shown", "305140710,0,1,3950,70030000",
         "70030001"},
        {"poor", "0", 2, "the result of the tap could not be shown", "0,0,0,100,0", "70030001"},
        {"0012", "1", 3, "the reset was made but its message could not be shown", "305140710,0,1,3950,70030000",
         "70030000"},
    };
    for (const row &r : rows) {
        writeFile("enable.txt", r.enable);
        liveRun run = startTerminal(folder, "2026-03-05 14:07:10");
        // The terminal number is held back until the output is closed. If it were sent at once,
        // the terminal could print its result while someone was still reading, and the failure
        // under test would not happen.
        sendInput(run, std::string(r.card) + " ");
        EXPECT_EQ(readOutput(run, std::string(DIALOGUE).size()), DIALOGUE);
        closeOutput(run);
        sendInput(run, "7003\n");
        runResult result = finishRun(run);
        EXPECT_EQ(result.status, r.status) << r.message;
        EXPECT_EQ(result.err, std::string("fare-terminal: ") + r.message + " (standard output)\n");
        EXPECT_EQ(readFile(r.card), r.cardAfter) << r.message;
        EXPECT_EQ(readFile("terminalInfo_7003.txt"), r.counterAfter) << r.message;
    }
    writeFile("enable.txt", "0");

    // Prompts that cannot be written refuse the run before anything is read.
    auto before = folderSnapshot();
    // On Linux, writes to /dev/full fail for lack of space, so this run fails at its first output.
    runResult full = runShell(folder, std::string(FARE_TERMINAL_BIN) + " >/dev/full", "0012 7003\n");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "fare-terminal: the prompts cannot be written (standard output)\n");
    EXPECT_EQ(folderSnapshot(), before);
    // The option carries its own blank because it is joined directly to the path of the program.
    for (const char *option : {" --help", " --version"}) {
        runResult help = runShell(folder, std::string(FARE_TERMINAL_BIN) + option + " >/dev/full");
        EXPECT_EQ(help.status, 2) << option;
        EXPECT_EQ(help.err, "fare-terminal: the output cannot be written (standard output)\n") << option;
    }

    // Endless input is refused at once, and a card number at its 20th character, while
    // the rest of it has not even been typed.
    runResult zeros = runShell(folder, std::string(FARE_TERMINAL_BIN) + " </dev/zero");
    // The input consists of NUL bytes without end, yet the message is about the length: the limit
    // is reached before the bytes themselves are judged.
    EXPECT_EQ(zeros.status, 2);
    EXPECT_EQ(zeros.err, "fare-terminal: card number is longer than 19 characters (card number)\n");
    liveRun typing = startTerminal(folder);
    // One character more than a card number may have, with no blank or line break to end it.
    sendInput(typing, std::string(CARD_NAME_LENGTH + 1, '1'));
    std::string shown = readOutput(typing, std::string(DIALOGUE).size());
    int held = typing.in;  // still open: the terminal must not wait for more
    // With -1 in its place, finishRun has no input to close. Otherwise the end of input could
    // finish a terminal that was in fact still waiting.
    typing.in = -1;
    runResult cut = finishRun(typing);
    // Closed by hand now that the run is over, since the run no longer holds the descriptor.
    close(held);
    EXPECT_EQ(shown, DIALOGUE);
    EXPECT_EQ(cut.status, 2);
    EXPECT_EQ(cut.err, "fare-terminal: card number is longer than 19 characters (card number)\n");
    EXPECT_EQ(folderSnapshot(), before);
}

// The two outputs have to be equal to the letter, and the help has to list status 3, which tells a
// caller that the tap or reset did take effect.
TEST_F(WholeRun, ShortHelpIsTheHelp) {
    runResult shortHelp = runShell(folder, std::string(FARE_TERMINAL_BIN) + " -h");
    runResult longHelp = runShell(folder, std::string(FARE_TERMINAL_BIN) + " --help");
    EXPECT_EQ(shortHelp.status, 0);
    EXPECT_EQ(shortHelp.out, longHelp.out);
    EXPECT_NE(longHelp.out.find("3 the tap or reset was made but its result"), std::string::npos);
}

// A hard link would give one balance to two card numbers.
TEST_F(WholeRun, ACardFileWithASecondNameIsRefused) {
    writeFile("1001", "0,0,0,20000,0");
    std::filesystem::create_hard_link("1001", "9999");
    auto before = folderSnapshot();
    // Both names are refused, the first one too: the number of links belongs to the file itself,
    // so neither name counts as the right one.
    for (const char *card : {"9999", "1001"}) {
        runResult r = tap(std::string(card) + " 7003\n");
        EXPECT_EQ(r.status, 2) << card;
        EXPECT_EQ(r.err, std::string("fare-terminal: card file has another name too (a hard link) (") + card + ")\n");
        EXPECT_EQ(folderSnapshot(), before);
    }
    // The network tool changes balances as well, so it has to refuse such a card in the same way
    // and leave the folder as it was.
    runResult topup = runShell(folder, std::string(FARE_NETWORK_BIN) + " topup 9999 100");
    EXPECT_EQ(topup.status, 2);
    EXPECT_EQ(folderSnapshot(), before);
}
